/*
 * Opens one version of a document for reading in one of three ways: absent (no content), committed
 * (entries taken from a stored manifest) or working (entries taken from the working file's ZIP
 * directory). Both present constructors list the entries, find "maindoc.xml", refuse it when it is
 * larger than maindoc::kMaxBytes, and parse it, requiring an <IMAGE> element. `bytes` then serves
 * entry contents. For the working file it uses a positioned read and a decode. For a committed
 * version it rebuilds whole entries from the store.
 */
#include "worktree/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/try.hpp"
#include "objects/object_store.hpp"

namespace lom::snapshot {

namespace {

constexpr const char* kMaindoc = "maindoc.xml";

LomError missing_maindoc() { return LomError::corrupt_kra("missing maindoc.xml"); }

// Both failures become CorruptKra, the first carrying the parser's reason. Every Maindoc this
// returns has an image, which Snapshot::image dereferences without checking.
Result<maindoc::Maindoc> parsed(ByteView text) {
  auto doc = maindoc::parse_maindoc(as_text(text));
  if (!doc) return std::unexpected(LomError::corrupt_kra(fmt::format("maindoc.xml: {}", doc.error())));
  if (!doc->image) return std::unexpected(LomError::corrupt_kra("maindoc.xml: no <IMAGE> element"));
  return std::move(*doc);
}

}  // namespace

std::unique_ptr<Snapshot> Snapshot::absent(Repo& repo, std::string doc) {
  return std::unique_ptr<Snapshot>(new Snapshot(repo, std::move(doc), Source::Absent));
}

Result<std::unique_ptr<Snapshot>> Snapshot::committed(Repo& repo, std::string doc, std::string manifest_id) {
  std::unique_ptr<Snapshot> s(new Snapshot(repo, std::move(doc), Source::Committed));
  LOM_TRY_ASSIGN(auto m, kra::load_manifest(repo.objects(), s->doc_, manifest_id));
  s->manifest_ = m;
  const kra::KraEntry* doc_entry = nullptr;
  // Each Entry points into the manifest's entry vector, and manifest_ keeps that manifest alive
  // for as long as the snapshot lives. Only a Raw "maindoc.xml" is accepted; if several are
  // listed, the last one wins.
  for (const auto& e : s->manifest_->entries) {
    Entry en;
    en.path = e.path;
    en.manifest = &e;
    s->entries_.push_back(std::move(en));
    if (e.path == kMaindoc && e.kind == kra::EntryKind::Raw) doc_entry = &e;
  }
  if (!doc_entry) return std::unexpected(missing_maindoc());
  LOM_TRY_ASSIGN(auto text, objects::reconstruct(repo.objects(), kra::entry_key(s->doc_, kMaindoc), doc_entry->blob));
  // For a committed version, the size is known only after the entry is rebuilt. The working file
  // checks the directory's uncompressed size before reading anything.
  if (text.size() > maindoc::kMaxBytes) return std::unexpected(LomError::corrupt_kra("maindoc.xml is implausibly large"));
  LOM_TRY_ASSIGN(s->maindoc_, parsed(text));
  return s;
}

Result<std::unique_ptr<Snapshot>> Snapshot::working(Repo& repo, std::string doc, const fs::path& file) {
  std::unique_ptr<Snapshot> s(new Snapshot(repo, std::move(doc), Source::Working));
  s->fd_.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!s->fd_.is_open()) return std::unexpected(io_at(file, errno));
  LOM_TRY_ASSIGN(auto zip, kra::ZipReader::open_fd(s->fd_.get()));
  s->zip_.emplace(std::move(zip));
  const auto& list = s->zip_->entries();
  const Entry* doc_entry = nullptr;
  // Directory entries are skipped. A failure to find any entry's data offset fails the whole open.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].is_dir()) continue;
    LOM_TRY_ASSIGN(auto off, s->zip_->data_offset(i));
    Entry en;
    en.path = list[i].name;
    en.info = list[i];
    en.data_offset = off;
    s->entries_.push_back(std::move(en));
  }
  // A second pass, because pointers taken while entries_ was still growing could dangle after the
  // vector reallocates.
  for (const auto& e : s->entries_) {
    if (e.path == kMaindoc) doc_entry = &e;
  }
  if (!doc_entry) return std::unexpected(missing_maindoc());
  if (doc_entry->info.usize > maindoc::kMaxBytes) {
    return std::unexpected(LomError::corrupt_kra("maindoc.xml is implausibly large"));
  }
  LOM_TRY_ASSIGN(auto text, s->bytes(*doc_entry));
  LOM_TRY_ASSIGN(s->maindoc_, parsed(text));
  return s;
}

const Entry* Snapshot::find(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

Result<Bytes> Snapshot::bytes(const Entry& e) const {
  if (source_ == Source::Working) {
    LOM_TRY_ASSIGN(auto raw, zip_->read_raw_at(e.data_offset, e.info.csize));
    return kra::decode_entry(raw, e.info);
  }
  if (source_ == Source::Committed && e.manifest && e.manifest->kind == kra::EntryKind::Raw) {
    return objects::reconstruct(repo_->objects(), kra::entry_key(doc_, e.path), e.manifest->blob);
  }
  // Absent snapshots and committed tiled entries end here.
  return std::unexpected(LomError::corrupt_index("not a whole entry: " + e.path));
}

}  // namespace lom::snapshot
