#include "worktree/commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "kra/kra.hpp"
#include "repo/ops_log.hpp"
#include "worktree/stage.hpp"
#include "objects/store_files.hpp"

namespace lom {

namespace {

bool ends_with_kra(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".kra";
}

bool selected(const std::optional<std::vector<std::string>>& paths, const std::string& p) {
  return !paths || std::find(paths->begin(), paths->end(), p) != paths->end();
}

// Index of commits by id; later records win.
std::unordered_map<std::string_view, const Commit*> by_id(const std::vector<Commit>& commits) {
  std::unordered_map<std::string_view, const Commit*> m;
  m.reserve(commits.size());
  for (const auto& c : commits) m[c.id] = &c;
  return m;
}

}  // namespace

// ---- history walks -------------------------------------------------------------

std::optional<Tree> tree_at_commit(const std::vector<Commit>& commits, const std::string& id) {
  auto index = by_id(commits);
  auto it = index.find(id);
  if (it == index.end()) return std::nullopt;
  std::vector<const Commit*> chain{it->second};
  // A first-parent loop (only possible in a damaged log) cannot be longer than the log.
  while (!chain.back()->parents.empty()) {
    if (chain.size() > commits.size()) return std::nullopt;
    auto p = index.find(chain.back()->parents.front());
    if (p == index.end()) return std::nullopt;
    chain.push_back(p->second);
  }
  Tree tree;
  for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
    for (const auto& f : (*c)->files) {
      if (f.status == FileStatus::Deleted) {
        tree.erase(f.path);
      } else {
        tree[f.path] = f;
      }
    }
  }
  return tree;
}

Tree current_tree(const Repo& repo) {
  auto tip = repo.branches.tip();
  if (!tip) return {};
  auto t = tree_at_commit(repo.commits, *tip);
  return t ? std::move(*t) : Tree{};
}

std::set<std::string> ancestors(const std::vector<Commit>& commits, const std::string& id) {
  auto index = by_id(commits);
  std::set<std::string> out;
  std::vector<std::string> stack{id};
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    if (!out.insert(cur).second) continue;
    if (auto it = index.find(cur); it != index.end()) {
      for (const auto& p : it->second->parents) stack.push_back(p);
    }
  }
  return out;
}

std::string record_id(const std::string& header, const std::vector<CommittedFile>& files) {
  std::string text = header;
  for (const auto& f : files) text += fmt::format("{}:{}\n", f.path, f.content ? *f.content : "-");
  return hash_text(text).substr(0, 12);
}

// ---- commit --------------------------------------------------------------------

namespace {

// Closes a descriptor the scope opened.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The detailed scan takes a document whose bytes are the tip's own for
// clean, whatever the index says: after a save whose history reached the
// disk but whose index did not, or when the committed file was put back over
// a rebuilt one. Records the document as the tip's in the index, so that
// plain scans agree. Best effort: a failure leaves the index as it was.
void catch_up_index(Repo& repo) {
  if (!repo.ensure_writable()) return;
  const std::string& rel = repo.doc.relpath;
  Tree tip = current_tree(repo);
  auto it = tip.find(rel);
  if (it == tip.end() || !it->second.file_hash) return;
  auto entry = repo.index.find(rel);
  if (!repo.index_is_stale() && entry != repo.index.end() && entry->second.hash == *it->second.file_hash) return;
  auto path = safe_join(repo.root(), rel);
  if (!path) return;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto hash = hash_file(*path);
  if (!hash || *hash != *it->second.file_hash) return;
  repo.index[rel] = TrackedFile{*hash, it->second.is_kra, static_cast<uint64_t>(st.st_size), mtime_ns_of_stat(st), false};
  (void)repo.save();
}

// Replaces a document's change by its staged form: chosen layers from the
// working file, every other layer as last committed (`content`). The working
// file is read entry by entry and both archives made on the way go to
// nameless files in the store, so memory follows the batches of the rebuild
// and of the commit, not the document's size. The staged document is then
// committed like any document.
Status stage_layers(Repo& repo, ScanChange& c, const std::string& content, const std::set<std::string>& chosen) {
  auto path = safe_join(repo.root(), c.path);
  if (!path) return std::unexpected(path.error());
  c.bytes.reset();  // the scan's copy: the file is read again entry by entry
  int wfd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (wfd < 0) return std::unexpected(io_at(*path, errno));
  FdCloser closer{wfd};
  auto wz = kra::ZipReader::open_fd(wfd);
  if (!wz) return std::unexpected(wz.error());
  auto base = ScratchFile::create(repo.store());
  if (!base) return std::unexpected(base.error());
  if (auto st = stage::committed_subset(repo, c.path, content, *wz, chosen, base->fd()); !st) return st;
  auto bz = kra::ZipReader::open_fd(base->fd());
  if (!bz) return std::unexpected(bz.error());
  auto staged = ScratchFile::create(repo.store());
  if (!staged) return std::unexpected(staged.error());
  if (auto st = stage::stage_kra(*wz, *bz, chosen, staged->fd()); !st) return st;
  struct stat st {};
  if (::fstat(staged->fd(), &st) != 0) return std::unexpected(io_at(repo.store(), errno));
  auto hash = hash_fd(staged->fd(), repo.store());
  if (!hash) return std::unexpected(hash.error());
  c.size = static_cast<uint64_t>(st.st_size);
  c.hash = std::move(*hash);
  c.staged = std::make_shared<ScratchFile>(std::move(*staged));
  c.partial = true;
  return {};
}

}  // namespace

Result<std::pair<CommittedFile, std::optional<TrackedFile>>> store_change(Repo& repo, ScanChange change,
                                                                          const Tree& tree) {
  if (change.status == FileStatus::Deleted) {
    CommittedFile f{change.path, FileStatus::Deleted, std::nullopt, false, std::nullopt, 0};
    return std::pair{std::move(f), std::optional<TrackedFile>{}};
  }
  auto path = safe_join(repo.root(), change.path);
  if (!path) return std::unexpected(path.error());
  std::shared_ptr<const kra::KraManifest> previous;
  if (auto it = tree.find(change.path); it != tree.end() && it->second.content) {
    if (auto m = kra::load_manifest(repo, change.path, *it->second.content)) previous = *m;
  }
  Result<std::string> content;
  if (change.staged) {
    auto zip = kra::ZipReader::open_fd(change.staged->fd());
    if (!zip) return std::unexpected(zip.error());
    content = kra::commit_kra(repo, change.path, *zip, previous.get());
  } else if (change.bytes) {
    Bytes bytes = std::move(*change.bytes);
    change.bytes.reset();
    content = kra::commit_kra(repo, change.path, bytes, previous.get());
  } else {
    // The document is read entry by entry through one descriptor, so memory
    // follows the commit's batches, not the document's size.
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(io_at(*path, errno));
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_at(*path, errno));
    if (!change.partial &&
        (static_cast<uint64_t>(st.st_size) != change.size || mtime_ns_of_stat(st) != change.mtime)) {
      // Saved again since the scan hashed it: the recorded hash must be that
      // of the bytes stored now.
      auto h = hash_fd(fd, *path);
      if (!h) return std::unexpected(h.error());
      change.hash = std::move(*h);
      change.size = static_cast<uint64_t>(st.st_size);
      change.mtime = mtime_ns_of_stat(st);
    }
    auto zip = kra::ZipReader::open_fd(fd);
    if (!zip) return std::unexpected(zip.error());
    content = kra::commit_kra(repo, change.path, *zip, previous.get());
  }
  if (!content) return std::unexpected(content.error());
  uint64_t size = change.size, mtime = change.mtime;
  if (change.partial) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      size = static_cast<uint64_t>(st.st_size);
      mtime = mtime_ns_of_stat(st);
    } else {
      size = mtime = 0;
    }
  }
  CommittedFile f{change.path, change.status == FileStatus::Untracked ? FileStatus::Added : FileStatus::Modified, *content, true, change.hash, change.size};
  TrackedFile t{change.hash, true, size, mtime, change.partial};
  return std::pair{std::move(f), std::optional<TrackedFile>(std::move(t))};
}

Result<Commit> commit_selected(Repo& repo, const std::string& message, const std::string& author,
                               const std::optional<std::vector<std::string>>& paths,
                               const std::optional<std::vector<std::string>>& layers) {
  if (auto r = repo.ensure_writable(); !r) return std::unexpected(r.error());
  auto scanned = scan_detailed(repo, true);
  if (!scanned) return std::unexpected(scanned.error());
  std::vector<ScanChange> changes;
  for (auto& c : *scanned) {
    if (selected(paths, c.path)) changes.push_back(std::move(c));
  }
  if (changes.empty()) {
    catch_up_index(repo);
    return std::unexpected(LomError::nothing_to_commit());
  }
  Tree tree = current_tree(repo);

  if (layers) {
    for (auto& c : changes) {
      if (!ends_with_kra(c.path) || c.status == FileStatus::Deleted) continue;
      if (c.status == FileStatus::Untracked) {
        return std::unexpected(LomError::partial_save_failed(
            "this is the first version of the artwork \u2014 save all of it once, then you can choose layers"));
      }
      auto it = tree.find(c.path);
      if (it == tree.end() || !it->second.is_kra) {
        return std::unexpected(LomError::partial_save_failed(
            "no saved version to compare against \u2014 save the whole artwork once first"));
      }
      if (!it->second.content) {
        return std::unexpected(LomError::partial_save_failed("the saved version has no content to compare against"));
      }
      std::set<std::string> chosen(layers->begin(), layers->end());
      if (auto st = stage_layers(repo, c, *it->second.content, chosen); !st) return std::unexpected(st.error());
    }
  }

  repo.stored_bytes = 0;
  std::vector<CommittedFile> files;
  for (auto& c : changes) {
    bool partial = c.partial;
    std::string path = c.path;
    auto stored = store_change(repo, std::move(c), tree);
    if (!stored) return std::unexpected(stored.error());
    auto& [file, tracked] = *stored;
    if (partial && file.content) {
      auto it = tree.find(path);
      if (it != tree.end() && it->second.content == file.content) continue;
    }
    if (tracked) {
      repo.index[path] = *tracked;
    } else {
      repo.index.erase(path);
    }
    files.push_back(std::move(file));
  }
  if (files.empty()) return std::unexpected(LomError::nothing_to_commit());

  Commit commit;
  commit.timestamp = now_iso();
  if (auto tip = repo.branches.tip()) commit.parents.push_back(*tip);
  std::string parents;
  for (size_t i = 0; i < commit.parents.size(); ++i) {
    if (i) parents += ",";
    parents += commit.parents[i];
  }
  std::string header = fmt::format("{}\n{}\n{}\n", commit.timestamp, message, parents);
  commit.id = record_id(header, files);
  commit.hash = commit.id;
  commit.message = message;
  commit.author = author;
  commit.branch = repo.branches.current;
  commit.files = std::move(files);
  commit.stored_bytes = repo.stored_bytes.load();
  repo.commits.push_back(commit);
  repo.branches.set_tip(commit.id);
  if (auto r = repo.save(); !r) {
    // Once the commit log and the branch table hold the commit, it happened:
    // only the stash list or the index is behind, and an index saved with an
    // older tip is not trusted by the next scan.
    if (!repo.history_saved) return std::unexpected(r.error());
  }
  return commit;
}

// ---- restore and discard -------------------------------------------------------

namespace {

// Re-reads size and time of a file just written and records it in the index.
void record_written(Repo& repo, const std::string& rel, const fs::path& path, const std::string& hash, bool is_kra) {
  struct stat st {};
  uint64_t size = 0, mtime = 0;
  if (::stat(path.c_str(), &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
    mtime = mtime_ns_of_stat(st);
  }
  repo.index[rel] = TrackedFile{hash, is_kra, size, mtime, false};
}

// Moves a working file whose content no version holds into the store's
// "recovered" folder (copying it when the store is on another file system)
// instead of deleting it; returns where it went. A symbolic link is
// followed: the file it names is kept and the link is left dangling.
Result<fs::path> keep_in_store(Repo& repo, const fs::path& path) {
  fs::path file = link_target(path);
  fs::path folder = repo.store() / store_files::kRecovered;
  if (auto made = make_dirs(folder); !made) return std::unexpected(made.error());
  std::error_code ec;
  std::string stem = now_iso_filesafe() + "-" + file.filename().native();
  fs::path dest = folder / stem;
  for (int n = 2; fs::exists(fs::symlink_status(dest, ec)); ++n) dest = folder / fmt::format("{}-{}", n, stem);
  if (::rename(file.c_str(), dest.c_str()) != 0) {
    if (errno != EXDEV) return std::unexpected(io_at(file, errno));
    auto bytes = read_file(file);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto r = write_via_temp(dest, lomtmp_of(dest), *bytes); !r) return std::unexpected(r.error());
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_at(file, errno));
  }
  sync_parent_dir(dest);
  sync_parent_dir(file);
  return dest;
}

// Syncs a rebuilt temporary file, hashes it and renames it over `target`;
// returns the hash.
Result<std::string> put_in_place(TempFile& tmp, const fs::path& target, const BeforeRename& before_rename) {
  struct stat st {};
  const uint64_t size = ::fstat(tmp.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Syncing a large file takes a while too: it is part of the step, which
  // then counts the bytes read back for the hash.
  progress::Step checking("checking the written document", size);
  if (auto r = tmp.sync_and_close(); !r) return std::unexpected(r.error());
  auto hash = hash_file(tmp.path(), &checking);
  if (!hash) return std::unexpected(hash.error());
  checking.finish();
  if (before_rename) {
    if (auto r = before_rename(tmp.path(), *hash); !r) return std::unexpected(r.error());
  }
  if (auto r = tmp.commit(target); !r) return std::unexpected(r.error());
  return hash;
}

}  // namespace

Result<std::string> rewrite_document(const fs::path& path, const BuildInto& build, const BeforeRename& before_rename) {
  const fs::path target = link_target(path);
  auto tmp = TempFile::create(lomtmp_of(target));
  if (!tmp) return std::unexpected(tmp.error());
  if (auto r = build(tmp->fd()); !r) return std::unexpected(r.error());
  return put_in_place(*tmp, target, before_rename);
}

Result<std::string> fast_rewrite(Repo& repo, const std::string& rel, const std::string& to_id,
                                 const std::string& from_id, const fs::path& path, const BeforeRename& before_rename) {
  return rewrite_document(
      path,
      [&](int fd) -> Status {
        int base = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (base < 0) return std::unexpected(io_at(path, errno));
        // The working file is only read; materialize closes it.
        return kra::materialize_kra_into(repo, rel, to_id, from_id, base, fd);
      },
      before_rename);
}

Result<std::string> write_committed(Repo& repo, const CommittedFile& file, const fs::path& destination,
                                    const BeforeRename& before_rename) {
  if (!file.content) return std::unexpected(LomError::file_not_tracked(file.path + " (no content)"));
  return rewrite_document(
      destination,
      [&](int fd) -> Status {
        auto manifest = kra::load_manifest(repo, file.path, *file.content);
        if (!manifest) return std::unexpected(manifest.error());
        return kra::write_kra_from(repo, file.path, (*manifest)->entries, fd);
      },
      before_rename);
}

Status materialize_tree(Repo& repo, const Tree& from, const Tree& to) {
  if (auto r = repo.ensure_writable(); !r) return r;
  repo.verify_reads = true;
  for (const auto& [rel, entry] : to) {
    auto f = from.find(rel);
    if (f != from.end() && f->second.content == entry.content) continue;
    auto path = safe_join(repo.root(), rel);
    if (!path) return std::unexpected(path.error());
    if (auto r = make_parent_dirs(*path); !r) return r;
    std::optional<std::string> hash;
    if (f != from.end() && f->second.content && entry.content) {
      // Any failure of the fast path falls back to a full rewrite.
      if (auto h = fast_rewrite(repo, rel, *entry.content, *f->second.content, *path)) hash = std::move(*h);
    }
    if (!hash) {
      auto h = write_committed(repo, entry, *path);
      if (!h) return std::unexpected(h.error());
      hash = std::move(*h);
    }
    record_written(repo, rel, *path, *hash, entry.is_kra);
  }
  for (const auto& [rel, entry] : from) {
    if (to.contains(rel)) continue;
    auto path = safe_join(repo.root(), rel);
    if (!path) return std::unexpected(path.error());
    // The tree was clean, so the file holds the version `from` records.
    fs::path file = link_target(*path);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_at(file, errno));
    repo.index.erase(rel);
  }
  return {};
}

Result<std::vector<fs::path>> discard_working_changes(Repo& repo, const std::string& commit_id,
                                                      const std::optional<std::vector<std::string>>& paths) {
  if (auto r = repo.ensure_writable(); !r) return std::unexpected(r.error());
  auto tree = tree_at_commit(repo.commits, commit_id);
  if (!tree) return std::unexpected(LomError::no_such_commit(commit_id));
  auto changes = scan_detailed(repo, false);
  if (!changes) return std::unexpected(changes.error());
  std::vector<ScanChange> chosen;
  for (auto& c : *changes) {
    if (selected(paths, c.path)) chosen.push_back(std::move(c));
  }
  if (chosen.empty()) {
    catch_up_index(repo);
    return std::unexpected(LomError::nothing_to_commit());
  }
  repo.verify_reads = true;
  std::vector<fs::path> kept;
  std::string notes;
  for (const auto& c : chosen) {
    auto path = safe_join(repo.root(), c.path);
    if (!path) return std::unexpected(path.error());
    if (c.status == FileStatus::Untracked) {
      // An untracked document is held by no version: it leaves the working
      // folder, but into the store, where it can be recovered.
      auto dest = keep_in_store(repo, *path);
      if (!dest) return std::unexpected(dest.error());
      notes += fmt::format("; untracked {} kept as {}", c.path, path_text(*dest));
      kept.push_back(std::move(*dest));
      continue;
    }
    auto it = tree->find(c.path);
    if (it == tree->end()) return std::unexpected(LomError::file_not_tracked(c.path));
    if (auto r = make_parent_dirs(*path); !r) return std::unexpected(r.error());
    std::optional<std::string> hash;
    // The index learns the rebuilt file before it goes in place: killed after
    // the rename, the document is then the tip's and clean, not a change
    // that a later stash-pop would merge into; killed before it, the index
    // names a file that is not there, and the working one still shows as
    // changed.
    const bool is_kra = it->second.is_kra;
    BeforeRename note_in_index = [&](const fs::path& tmp, const std::string& h) -> Status {
      record_written(repo, c.path, tmp, h, is_kra);
      return repo.save_index();
    };
    // A modified document still holds most of the committed version: entries
    // whose CRC-32 and size are unchanged are copied from it instead of being
    // rebuilt and recompressed. Any failure falls back to a full rewrite.
    if (c.status == FileStatus::Modified && it->second.content) {
      if (auto h = fast_rewrite(repo, c.path, *it->second.content, *it->second.content, *path, note_in_index)) {
        hash = std::move(*h);
      }
    }
    if (!hash) {
      auto h = write_committed(repo, it->second, *path, note_in_index);
      if (!h) return std::unexpected(h.error());
      hash = std::move(*h);
    }
    record_written(repo, c.path, *path, *hash, it->second.is_kra);
  }
  if (auto r = repo.save(); !r) return std::unexpected(r.error());
  // The audit line is best effort: the discard itself has succeeded.
  (void)ops_log::append(repo, "discard", commit_id, commit_id, fmt::format("{} file(s){}", chosen.size(), notes));
  return kept;
}

Result<Bytes> bytes_of(Repo& repo, const CommittedFile& file, std::string_view step) {
  if (!file.content) return std::unexpected(LomError::file_not_tracked(file.path + " (no content)"));
  auto manifest = kra::load_manifest(repo, file.path, *file.content);
  if (!manifest) return std::unexpected(manifest.error());
  if (step.empty()) return kra::reconstruct_kra(repo, file.path, **manifest);
  uint64_t total = 0;
  for (const auto& e : (*manifest)->entries) total += e.size;
  progress::Step rebuilding(std::string(step), total);
  auto bytes = kra::reconstruct_kra(repo, file.path, **manifest, &rebuilding);
  if (bytes) rebuilding.finish();
  return bytes;
}

}  // namespace lom
