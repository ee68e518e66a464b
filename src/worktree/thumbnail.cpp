#include "worktree/thumbnail.hpp"

#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"
#include "kra/kra.hpp"
#include "kra/shrink.hpp"
#include "worktree/tree.hpp"
#include "worktree/history.hpp"
#include "worktree/outfile.hpp"

namespace lom::thumbnail {

namespace {

const kra::KraEntry* entry_named(const kra::KraManifest& m, std::string_view path) {
  for (const auto& e : m.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

// A whole stored entry decoded as a PNG and scaled down; nothing when it does not decode.
Result<std::optional<shrink::Picture>> png_entry(Repo& repo, const kra::KraEntry& e, uint32_t size) {
  LOM_TRY_ASSIGN(Bytes bytes, objects::reconstruct(repo.objects(), kra::entry_key(repo.doc().relpath, e.path), e.blob));
  return shrink::from_png(bytes, size);
}

}  // namespace

std::string_view source_name(Source s) { return s == Source::Preview ? "preview" : "image"; }

namespace {

// The picture of version `id`, or nothing when the version keeps none (a
// version of chosen layers).
Result<std::optional<std::pair<shrink::Picture, Source>>> picture_of(Repo& repo, const std::string& id,
                                                                      uint32_t size) {
  auto tree = tree::tree_at_commit(repo.commits(), id);
  if (!tree) return std::unexpected(LomError::no_such_commit(id));
  auto it = tree->find(repo.doc().relpath);
  if (it == tree->end()) {
    return std::unexpected(LomError::file_not_tracked(fmt::format("{} (not in version {})", repo.doc().relpath, id)));
  }
  if (!it->second.content) return std::unexpected(LomError::file_not_tracked(repo.doc().relpath + " (no content)"));
  LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), repo.doc().relpath, *it->second.content));
  std::optional<shrink::Picture> picture;
  Source source = Source::Preview;
  const kra::KraEntry* preview = entry_named(*manifest, "preview.png");
  const kra::KraEntry* image = entry_named(*manifest, "mergedimage.png");
  if (!preview && !image) return std::nullopt;
  if (preview && preview->kind == kra::EntryKind::Raw) {
    // A preview that does not decode gives way to the flattened image.
    LOM_TRY_ASSIGN(picture, png_entry(repo, *preview, size));
  }
  if (!picture && image) {
    source = Source::Image;
    if (image->kind == kra::EntryKind::CompositePng) {
      LOM_TRY_ASSIGN(picture, shrink::from_composite(repo.objects(), repo.doc().relpath, *image, size));
    } else if (image->kind == kra::EntryKind::Raw) {
      LOM_TRY_ASSIGN(picture, png_entry(repo, *image, size));
    }
  }
  if (!picture) return std::unexpected(LomError::no_picture(fmt::format("the pictures in version {} do not decode", id)));
  return std::pair{std::move(*picture), source};
}

// The first parent of version `id`, when it has one.
std::optional<std::string> first_parent(const Repo& repo, const std::string& id) {
  for (const auto& c : repo.commits()) {
    if (c.id == id) return c.parents.empty() ? std::nullopt : std::optional<std::string>(c.parents.front());
  }
  return std::nullopt;
}

}  // namespace

Result<Made> write(Repo& repo, std::string_view name, const fs::path& out, uint32_t size) {
  LOM_TRY_ASSIGN(std::string id, history::resolve(repo, name));
  // Refused before any work; checked again as the file is created.
  LOM_TRY(outfile::check(repo, out));
  repo.objects().set_verify_reads(true);
  // Versions of chosen layers keep no pictures: the nearest one before that
  // has one stands in, each version looked at once.
  std::optional<std::pair<shrink::Picture, Source>> got;
  std::string from = id;
  std::set<std::string> seen;
  while (true) {
    LOM_TRY_ASSIGN(got, picture_of(repo, from, size));
    if (got) break;
    seen.insert(from);
    auto parent = first_parent(repo, from);
    if (!parent || seen.contains(*parent)) {
      return std::unexpected(LomError::no_picture(
          from == id ? fmt::format("version {} holds neither preview.png nor mergedimage.png", id)
                     : fmt::format("neither version {} nor any before it holds preview.png or mergedimage.png", id)));
    }
    from = *parent;
  }
  LOM_TRY_ASSIGN(Bytes png, shrink::encode_png(got->first));
  LOM_TRY(outfile::write_new(repo, out, png));
  return Made{id, from, got->first.width, got->first.height, got->second};
}

}  // namespace lom::thumbnail
