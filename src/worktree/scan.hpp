// scan: what changed in the working folder since the index was written.
//
// Looks at the one tracked document (`doc.relpath`) only. Trusts size and
// modification time when the index is newer than the document; otherwise a
// plain scan answers from the one-entry hash cache "worktree.json" (which it
// refreshes best-effort) and a detailed scan hashes the file and hands its
// bytes on when it is no larger than one commit batch (64 MiB; a larger
// document is read again by the commit, entry by entry). Also deletes a
// stale "{document}.lomtmp" left by a crash more than an hour ago. Commit
// and discard pick the changes they act on here, catching the index up when
// the document turns out to hold the tip's bytes.
// Errors: UnsafePath, IoAt / PermissionDenied for the document.
// Single-threaded; the scans may run without RepoLock (status).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "repo/repo.hpp"

namespace lom::scan {

struct ScanChange {
  std::string path;
  FileStatus status = FileStatus::Modified;  // Untracked, Modified or Deleted
  std::string hash;    // empty when not hashed
  std::optional<Bytes> bytes;
  uint64_t size = 0;
  uint64_t mtime = 0;
  bool partial = false;
  // A staged document (a layer-selected save) committed instead of the file.
  std::shared_ptr<ScratchFile> staged;
};

inline constexpr uint64_t kKeepBytesMax = 67108864;

Result<std::vector<ScanChange>> scan_detailed(Repo& repo, bool detailed);
Result<std::vector<std::pair<std::string, FileStatus>>> scan(Repo& repo);

// When the working document's bytes are the tip's own, records it as the
// tip's in the index, so that plain scans agree with the detailed one (after
// a save whose history reached the disk but whose index did not, or when the
// committed file was put back over a rebuilt one). Best effort: a failure
// leaves the index as it was. Needs RepoLock (it may save the index).
void catch_up_index(Repo& repo);
// The changes of the working folder (a detailed scan when `detailed`)
// among `paths` (all when none are given); NothingToCommit, after the index
// catch-up, when there are none. Needs RepoLock.
Result<std::vector<ScanChange>> chosen_changes(Repo& repo, const std::optional<std::vector<std::string>>& paths,
                                               bool detailed);

}  // namespace lom::scan
