// commit: recording new versions of the document (the whole document or
// chosen layers). A commit ends with one `Repo::save`.
// Errors: HistoryDamaged, NothingToCommit, FileNotTracked,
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
#include "worktree/tree.hpp"

namespace lom::commit {

Result<Commit> commit_selected(Repo& repo, const std::string& message, const std::string& author,
                               const std::optional<std::vector<std::string>>& paths,
                               const std::optional<std::vector<std::string>>& layers);
Result<std::pair<CommittedFile, std::optional<TrackedFile>>> store_change(Repo& repo, scan::ScanChange change,
                                                                          const tree::Tree& tree);
std::string record_id(const std::string& header, const std::vector<CommittedFile>& files);

}  // namespace lom::commit
