#include "worktree/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/progress.hpp"
#include "base/try.hpp"
#include "kra/kra.hpp"
#include "repo/ops_log.hpp"
#include "worktree/scan.hpp"
#include "objects/store_files.hpp"

namespace lom::restore {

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
  repo.set_index_entry(rel, TrackedFile{hash, is_kra, size, mtime, false});
}

// Moves a working file whose content no version holds into the store's
// "recovered" folder (copying it when the store is on another file system)
// instead of deleting it; returns where it went. A symbolic link is
// followed: the file it names is kept and the link is left dangling.
Result<fs::path> keep_in_store(Repo& repo, const fs::path& path) {
  fs::path file = link_target(path);
  fs::path folder = repo.store() / store_files::kRecovered;
  LOM_TRY(make_dirs(folder));
  std::error_code ec;
  const std::string time = clock::now_iso_filesafe();
  fs::path dest = folder / store_files::recovered_file(time, file.filename().native());
  for (unsigned n = 2; fs::exists(fs::symlink_status(dest, ec)); ++n) {
    dest = folder / store_files::recovered_file(time, file.filename().native(), n);
  }
  if (::rename(file.c_str(), dest.c_str()) != 0) {
    if (errno != EXDEV) return std::unexpected(io_at(file, errno));
    LOM_TRY_ASSIGN(auto bytes, read_file(file));
    LOM_TRY(write_via_temp(dest, lomtmp_of(dest), bytes));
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
  LOM_TRY(tmp.sync_and_close());
  LOM_TRY_ASSIGN(auto hash, hash_file(tmp.path(), &checking));
  checking.finish();
  if (before_rename) {
    LOM_TRY(before_rename(tmp.path(), hash));
  }
  LOM_TRY(tmp.commit(target));
  return hash;
}

}  // namespace

Result<std::string> rewrite_document(const fs::path& path, const BuildInto& build, const BeforeRename& before_rename) {
  const fs::path target = link_target(path);
  LOM_TRY_ASSIGN(auto tmp, TempFile::create(lomtmp_of(target)));
  LOM_TRY(build(tmp.fd()));
  return put_in_place(tmp, target, before_rename);
}

Result<std::string> fast_rewrite(Repo& repo, const std::string& rel, const std::string& to_id,
                                 const std::string& from_id, const fs::path& path, const BeforeRename& before_rename) {
  return rewrite_document(
      path,
      [&](int fd) -> Status {
        int base = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (base < 0) return std::unexpected(io_at(path, errno));
        // The working file is only read; materialize closes it.
        return kra::materialize_kra_into(repo.objects(), rel, to_id, from_id, base, fd);
      },
      before_rename);
}

Result<std::string> write_committed(Repo& repo, const CommittedFile& file, const fs::path& destination,
                                    const BeforeRename& before_rename) {
  if (!file.content) return std::unexpected(LomError::file_not_tracked(file.path + " (no content)"));
  return rewrite_document(
      destination,
      [&](int fd) -> Status {
        LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), file.path, *file.content));
        return kra::write_kra_from(repo.objects(), file.path, manifest->entries, fd);
      },
      before_rename);
}

Status materialize_tree(Repo& repo, const tree::Tree& from, const tree::Tree& to) {
  if (auto r = repo.ensure_writable(); !r) return r;
  repo.objects().set_verify_reads(true);
  for (const auto& [rel, entry] : to) {
    auto f = from.find(rel);
    if (f != from.end() && f->second.content == entry.content) continue;
    LOM_TRY_ASSIGN(auto path, repo.path_of(rel));
    if (auto r = make_parent_dirs(path); !r) return r;
    std::optional<std::string> hash;
    if (f != from.end() && f->second.content && entry.content) {
      // Any failure of the fast path falls back to a full rewrite.
      if (auto h = fast_rewrite(repo, rel, *entry.content, *f->second.content, path)) hash = std::move(*h);
    }
    if (!hash) {
      LOM_TRY_ASSIGN(auto h, write_committed(repo, entry, path));
      hash = std::move(h);
    }
    record_written(repo, rel, path, *hash, entry.is_kra);
  }
  for (const auto& [rel, entry] : from) {
    if (to.contains(rel)) continue;
    LOM_TRY_ASSIGN(auto path, repo.path_of(rel));
    // The tree was clean, so the file holds the version `from` records.
    fs::path file = link_target(path);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_at(file, errno));
    repo.drop_index_entry(rel);
  }
  return {};
}

Result<std::vector<fs::path>> discard_working_changes(Repo& repo, const std::string& commit_id,
                                                      const std::optional<std::vector<std::string>>& paths) {
  LOM_TRY(repo.ensure_writable());
  auto tree = tree::tree_at_commit(repo.commits(), commit_id);
  if (!tree) return std::unexpected(LomError::no_such_commit(commit_id));
  LOM_TRY_ASSIGN(auto found, scan::chosen_changes(repo, paths, false));
  std::vector<scan::ScanChange> chosen = std::move(found);
  repo.objects().set_verify_reads(true);
  std::vector<fs::path> kept;
  std::string notes;
  for (const auto& c : chosen) {
    LOM_TRY_ASSIGN(auto path, repo.path_of(c.path));
    if (c.status == FileStatus::Untracked) {
      // An untracked document is held by no version: it leaves the working
      // folder, but into the store, where it can be recovered.
      LOM_TRY_ASSIGN(auto dest, keep_in_store(repo, path));
      notes += fmt::format("; untracked {} kept as {}", c.path, path_text(dest));
      kept.push_back(std::move(dest));
      continue;
    }
    auto it = tree->find(c.path);
    if (it == tree->end()) return std::unexpected(LomError::file_not_tracked(c.path));
    LOM_TRY(make_parent_dirs(path));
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
      if (auto h = fast_rewrite(repo, c.path, *it->second.content, *it->second.content, path, note_in_index)) {
        hash = std::move(*h);
      }
    }
    if (!hash) {
      LOM_TRY_ASSIGN(auto h, write_committed(repo, it->second, path, note_in_index));
      hash = std::move(h);
    }
    record_written(repo, c.path, path, *hash, it->second.is_kra);
  }
  LOM_TRY(repo.save());
  // The audit line is best effort: the discard itself has succeeded.
  (void)ops_log::append(repo, "discard", commit_id, commit_id, fmt::format("{} file(s){}", chosen.size(), notes));
  return kept;
}

Result<Bytes> bytes_of(Repo& repo, const CommittedFile& file, std::string_view step) {
  if (!file.content) return std::unexpected(LomError::file_not_tracked(file.path + " (no content)"));
  LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), file.path, *file.content));
  if (step.empty()) return kra::reconstruct_kra(repo.objects(), file.path, *manifest);
  uint64_t total = 0;
  for (const auto& e : manifest->entries) total += e.size;
  progress::Step rebuilding(std::string(step), total);
  auto bytes = kra::reconstruct_kra(repo.objects(), file.path, *manifest, &rebuilding);
  if (bytes) rebuilding.finish();
  return bytes;
}

}  // namespace lom::restore
