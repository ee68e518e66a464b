#include "worktree/restore_version.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/durable.hpp"
#include "base/try.hpp"
#include "objects/hash.hpp"
#include "repo/ops_log.hpp"
#include "worktree/history.hpp"
#include "worktree/restore.hpp"
#include "worktree/scan.hpp"
#include "worktree/tree.hpp"

namespace lom::restore_version {

namespace {

// Refuses a working document that holds work no version holds: one that
// changed since the tip, unless its bytes are those the index recorded
// when a version was last gone back to (an entry marked as not the tip's).
Status refuse_unrecorded(Repo& repo, const fs::path& path) {
  LOM_TRY_ASSIGN(auto changes, scan::scan_detailed(repo, false));
  const std::string& rel = repo.doc().relpath;
  for (const auto& c : changes) {
    if (c.status == FileStatus::Deleted) continue;  // nothing on disk to lose
    if (c.status == FileStatus::Modified && !repo.index_is_stale()) {
      auto it = repo.index().find(rel);
      if (it != repo.index().end() && it->second.partial) {
        LOM_TRY_ASSIGN(auto hash, hash_file(path));
        if (hash == it->second.hash) continue;
      }
    }
    return std::unexpected(LomError::uncommitted_work(rel));
  }
  return {};
}

// The index entry of a document just written at `file` (the temporary
// sibling, or the document itself once renamed).
void note_written(Repo& repo, const fs::path& file, const std::string& hash, bool tip) {
  struct stat st {};
  uint64_t size = 0, mtime = 0;
  if (::stat(file.c_str(), &st) == 0) {
    size = static_cast<uint64_t>(st.st_size);
    mtime = mtime_ns_of_stat(st);
  }
  repo.set_index_entry(repo.doc().relpath, TrackedFile{hash, true, size, mtime, !tip});
}

}  // namespace

Result<Restored> restore(Repo& repo, const std::string& name) {
  LOM_TRY(repo.ensure_writable());
  LOM_TRY_ASSIGN(auto id, history::resolve(repo, name));
  const std::string& rel = repo.doc().relpath;
  auto tree = tree::tree_at_commit(repo.commits(), id);
  if (!tree) return std::unexpected(LomError::no_such_commit(id));
  auto entry = tree->find(rel);
  if (entry == tree->end() || !entry->second.content) {
    return std::unexpected(LomError::file_not_tracked(fmt::format("{} (version {} does not hold it)", rel, id)));
  }
  LOM_TRY_ASSIGN(auto path, repo.doc_path());
  LOM_TRY(refuse_unrecorded(repo, path));

  tree::Tree tip_tree = tree::current_tree(repo);
  std::optional<std::string> tip_content;
  if (auto t = tip_tree.find(rel); t != tip_tree.end()) tip_content = t->second.content;
  Restored r{id, rel, tip_content == entry->second.content};

  repo.objects().set_verify_reads(true);
  LOM_TRY(make_parent_dirs(path));
  // The index learns the rebuilt file before it goes in place (as a discard
  // does): killed after the rename, the document is the version and shows
  // as changed; killed before it, the index names a file that is not there.
  restore::BeforeRename note = [&](const fs::path& tmp, const std::string& hash) -> Status {
    note_written(repo, tmp, hash, r.tip);
    return repo.save_index();
  };
  std::optional<std::string> hash;
  struct stat st {};
  // Entries the working file shares with the tip's version are copied from
  // it; any failure of that path falls back to a full rewrite.
  if (tip_content && ::stat(path.c_str(), &st) == 0) {
    if (auto h = restore::fast_rewrite(repo, rel, *entry->second.content, *tip_content, path, note)) hash = std::move(*h);
  }
  if (!hash) {
    LOM_TRY_ASSIGN(auto h, restore::write_committed(repo, entry->second, path, note));
    hash = std::move(h);
  }
  note_written(repo, path, *hash, r.tip);
  LOM_TRY(repo.save());
  // The audit line is best effort: the document is back already.
  const std::optional<std::string> tip = repo.branches().tip();
  (void)ops_log::append(repo, "restore", tip, tip, fmt::format("version {}", id));
  return r;
}

}  // namespace lom::restore_version
