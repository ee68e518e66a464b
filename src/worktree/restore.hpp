// restore: writing committed versions back into the working folder
// (switch, discard, stash-pop, restore-layer, pull).
//
// Every working-file write goes through "{document}.lomtmp", synced and
// renamed into place, so the document on disk is always its old or its new
// complete self; a symbolic link stays a link and the file it names is
// rewritten. Discards end with one `Repo::save`.
// Errors: NoSuchCommit, FileNotTracked, UnsafePath, IoAt / PermissionDenied,
// and the codec's and store's errors. The caller holds RepoLock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/repo.hpp"
#include "worktree/scan.hpp"
#include "worktree/tree.hpp"

namespace lom::restore {

// Called with the finished temporary file and its hash just before it is
// renamed over the destination; a failure stops the write.
using BeforeRename = std::function<Status(const fs::path& tmp, const std::string& hash)>;
// Fills a temporary file (an empty descriptor open for writing).
using BuildInto = std::function<Status(int fd)>;
// Every rewrite of a working document goes through here: `build` fills the
// temporary sibling of the file `path` finally names (a symbolic link stays
// a link and the file it names is rewritten), which is synced, hashed,
// shown to `before_rename` and renamed over that file. Returns the new
// file's hash; on failure the document is untouched and no temporary stays.
Result<std::string> rewrite_document(const fs::path& path, const BuildInto& build,
                                     const BeforeRename& before_rename = {});
Result<std::string> write_committed(Repo& repo, const CommittedFile& file, const fs::path& destination,
                                    const BeforeRename& before_rename = {});
// Rebuilds the version `to_id` over the working document at `path`, which
// holds `from_id` or an edit of it, copying the entries that did not change.
Result<std::string> fast_rewrite(Repo& repo, const std::string& rel, const std::string& to_id,
                                 const std::string& from_id, const fs::path& path,
                                 const BeforeRename& before_rename = {});
Status materialize_tree(Repo& repo, const tree::Tree& from, const tree::Tree& to);
// Returns where untracked documents were kept: a discarded document that no
// version holds is moved into the store's "recovered" folder, never deleted.
Result<std::vector<fs::path>> discard_working_changes(Repo& repo, const std::string& commit_id,
                                                      const std::optional<std::vector<std::string>>& paths);
// The committed document rebuilt in memory; with `step`, a progress step of
// that name counts its entries' sizes.
Result<Bytes> bytes_of(Repo& repo, const CommittedFile& file, std::string_view step = {});

}  // namespace lom::restore
