// restore_version: making the working document a version's painting again.
//
// `restore` rewrites the document as the named version (of any branch) as
// work not yet recorded on the current branch: the history, the branches
// and the set-aside list stay as they are, and recording the document makes
// a new version of the current branch. A document that holds work no version
// holds (changes since the last version, or since the version last gone
// back to) is refused before anything is written.
//
// The document is written like every rewrite (a synced temporary sibling
// renamed over it; a symbolic link stays a link and the file it names is
// rewritten). The index learns the new file before the rename, marked as
// not the tip's own unless the version holds what the tip holds, so that a
// kill leaves the old document or the version, and neither is ever taken
// for a clean one. Adds a "restore" line to "ops.log".
// Errors: HistoryDamaged, NoSuchCommit, AmbiguousCommit, UncommittedWork,
// FileNotTracked (a version without the document), UnsafePath,
// IoAt / PermissionDenied, and the codec's and store's errors. The caller
// holds RepoLock.
#pragma once

#include <string>

#include "repo/repo.hpp"

namespace lom::restore_version {

struct Restored {
  std::string commit;    // the version the document holds now (full id)
  std::string document;  // the working document's path in the folder
  bool tip = false;      // the version holds what the branch's last version holds
};

// Makes the working document hold version `name` (a commit id, a unique
// prefix of one, or a branch name).
Result<Restored> restore(Repo& repo, const std::string& name);

}  // namespace lom::restore_version
