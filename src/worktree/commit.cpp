#include "worktree/commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/progress.hpp"
#include "base/durable.hpp"
#include "base/try.hpp"
#include "kra/kra.hpp"
#include "repo/ops_log.hpp"
#include "worktree/restore.hpp"
#include "worktree/stage.hpp"
#include "objects/store_files.hpp"

namespace lom::commit {

namespace {

bool ends_with_kra(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".kra";
}


}  // namespace

std::string record_id(const std::string& header, const std::vector<CommittedFile>& files) {
  std::string text = header;
  for (const auto& f : files) text += fmt::format("{}:{}\n", f.path, f.content ? *f.content : "-");
  return hash_text(text).substr(0, 12);
}

// ---- commit --------------------------------------------------------------------

namespace {

// Replaces a document's change by its staged form: chosen layers from the
// working file, every other layer as last committed (`content`). The working
// file is read entry by entry and both archives made on the way go to
// nameless files in the store, so memory follows the batches of the rebuild
// and of the commit, not the document's size. The staged document is then
// committed like any document.
Status stage_layers(Repo& repo, scan::ScanChange& c, const std::string& content, const std::set<std::string>& chosen) {
  LOM_TRY_ASSIGN(auto path, repo.path_of(c.path));
  c.bytes.reset();  // the scan's copy: the file is read again entry by entry
  const Fd working(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!working.is_open()) return std::unexpected(io_at(path, errno));
  LOM_TRY_ASSIGN(auto wz, kra::ZipReader::open_fd(working.get()));
  LOM_TRY_ASSIGN(auto base, ScratchFile::create(repo.store()));
  if (auto st = stage::committed_subset(repo, c.path, content, wz, chosen, base.fd()); !st) return st;
  LOM_TRY_ASSIGN(auto bz, kra::ZipReader::open_fd(base.fd()));
  LOM_TRY_ASSIGN(auto staged, ScratchFile::create(repo.store()));
  if (auto st = stage::stage_kra(wz, bz, chosen, staged.fd()); !st) return st;
  struct stat st {};
  if (::fstat(staged.fd(), &st) != 0) return std::unexpected(io_at(repo.store(), errno));
  LOM_TRY_ASSIGN(auto hash, hash_fd(staged.fd(), repo.store()));
  c.size = static_cast<uint64_t>(st.st_size);
  c.hash = std::move(hash);
  c.staged = std::make_shared<ScratchFile>(std::move(staged));
  c.partial = true;
  return {};
}

}  // namespace

Result<std::pair<CommittedFile, std::optional<TrackedFile>>> store_change(Repo& repo, scan::ScanChange change,
                                                                          const tree::Tree& tree) {
  if (change.status == FileStatus::Deleted) {
    CommittedFile f{change.path, FileStatus::Deleted, std::nullopt, false, std::nullopt, 0};
    return std::pair{std::move(f), std::optional<TrackedFile>{}};
  }
  LOM_TRY_ASSIGN(auto path, repo.path_of(change.path));
  std::shared_ptr<const kra::KraManifest> previous;
  if (auto it = tree.find(change.path); it != tree.end() && it->second.content) {
    if (auto m = kra::load_manifest(repo.objects(), change.path, *it->second.content)) previous = *m;
  }
  Result<std::string> content;
  if (change.staged) {
    LOM_TRY_ASSIGN(auto zip, kra::ZipReader::open_fd(change.staged->fd()));
    content = kra::commit_kra(repo.objects(), change.path, zip, previous.get());
  } else if (change.bytes) {
    Bytes bytes = std::move(*change.bytes);
    change.bytes.reset();
    content = kra::commit_kra(repo.objects(), change.path, bytes, previous.get());
  } else {
    // The document is read entry by entry through one descriptor, so memory
    // follows the commit's batches, not the document's size.
    const Fd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned.is_open()) return std::unexpected(io_at(path, errno));
    const int fd = owned.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_at(path, errno));
    if (!change.partial &&
        (static_cast<uint64_t>(st.st_size) != change.size || mtime_ns_of_stat(st) != change.mtime)) {
      // Saved again since the scan hashed it: the recorded hash must be that
      // of the bytes stored now.
      LOM_TRY_ASSIGN(auto h, hash_fd(fd, path));
      change.hash = std::move(h);
      change.size = static_cast<uint64_t>(st.st_size);
      change.mtime = mtime_ns_of_stat(st);
    }
    LOM_TRY_ASSIGN(auto zip, kra::ZipReader::open_fd(fd));
    content = kra::commit_kra(repo.objects(), change.path, zip, previous.get());
  }
  if (!content) return std::unexpected(content.error());
  uint64_t size = change.size, mtime = change.mtime;
  if (change.partial) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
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
  LOM_TRY(repo.ensure_writable());
  LOM_TRY_ASSIGN(auto found, scan::chosen_changes(repo, paths, true));
  std::vector<scan::ScanChange> changes = std::move(found);
  tree::Tree tree = tree::current_tree(repo);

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
      LOM_TRY(stage_layers(repo, c, *it->second.content, chosen));
    }
  }

  repo.objects().reset_stored_bytes();
  std::vector<CommittedFile> files;
  for (auto& c : changes) {
    bool partial = c.partial;
    std::string path = c.path;
    LOM_TRY_ASSIGN(auto stored, store_change(repo, std::move(c), tree));
    auto& [file, tracked] = stored;
    if (partial && file.content) {
      auto it = tree.find(path);
      if (it != tree.end() && it->second.content == file.content) continue;
    }
    if (tracked) {
      repo.set_index_entry(path, *tracked);
    } else {
      repo.drop_index_entry(path);
    }
    files.push_back(std::move(file));
  }
  if (files.empty()) return std::unexpected(LomError::nothing_to_commit());

  Commit commit;
  commit.timestamp = clock::now_iso();
  if (auto tip = repo.branches().tip()) commit.parents.push_back(*tip);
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
  commit.branch = repo.branches().current;
  commit.files = std::move(files);
  commit.stored_bytes = repo.objects().stored_bytes();
  repo.append_commit(commit);
  repo.set_branch_tip(repo.branches().current, commit.id);
  if (auto r = repo.save(); !r) {
    // Once the commit log and the branch table hold the commit, it happened:
    // only the stash list or the index is behind, and an index saved with an
    // older tip is not trusted by the next scan.
    if (!repo.history_saved()) return std::unexpected(r.error());
  }
  return commit;
}

}  // namespace lom::commit
