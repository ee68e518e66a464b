// commit: recording new versions of the document, the history walks, and
// writing committed versions back into the working folder (restore and
// discard).
//
// Every working-file write goes through "{document}.lomtmp", synced and
// renamed into place, so the document on disk is always its old or its new
// complete self. Commits and discards end with one `Repo::save`.
// Errors: HistoryDamaged, NothingToCommit, NoSuchCommit, FileNotTracked,
// PartialSaveFailed, UnsafePath, IoAt / PermissionDenied, and the codec's
// and store's errors. The caller holds RepoLock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "repo/repo.hpp"
#include "worktree/scan.hpp"

namespace lom {

// The state of the working folder at one commit: path -> committed file.
using Tree = std::map<std::string, CommittedFile>;

Result<Commit> commit_selected(Repo& repo, const std::string& message, const std::string& author,
                               const std::optional<std::vector<std::string>>& paths,
                               const std::optional<std::vector<std::string>>& layers);
Result<std::pair<CommittedFile, std::optional<TrackedFile>>> store_change(Repo& repo, ScanChange change,
                                                                          const Tree& tree);
std::string record_id(const std::string& header, const std::vector<CommittedFile>& files);
std::optional<Tree> tree_at_commit(const std::vector<Commit>& commits, const std::string& id);
Tree current_tree(const Repo& repo);
std::set<std::string> ancestors(const std::vector<Commit>& commits, const std::string& id);

// Restore and discard.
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
Status materialize_tree(Repo& repo, const Tree& from, const Tree& to);
// Returns where untracked documents were kept: a discarded document that no
// version holds is moved into the store's "recovered" folder, never deleted.
Result<std::vector<fs::path>> discard_working_changes(Repo& repo, const std::string& commit_id,
                                                      const std::optional<std::vector<std::string>>& paths);
// The committed document rebuilt in memory; with `step`, a progress step of
// that name counts its entries' sizes.
Result<Bytes> bytes_of(Repo& repo, const CommittedFile& file, std::string_view step = {});

}  // namespace lom
