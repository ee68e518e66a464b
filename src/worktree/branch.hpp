// branch: creating branches and switching between them.
//
// Branch names are 1-60 bytes after trimming, without control characters
// or  " * / : < > ? \ |. Switching, and branching from another branch,
// rewrite the working folder through `materialize_tree` and refuse while it
// has unsaved changes. Creating a branch from the current one writes only
// the branch table. The caller holds RepoLock.
// Errors: InvalidBranchName, BranchExists, NoSuchBranch, UnsavedChanges,
// HistoryDamaged, and the errors of restoring.
#pragma once

#include <optional>
#include <string>

#include "repo/repo.hpp"

namespace lom {

Status ensure_clean(Repo& repo);
Status create_branch(Repo& repo, const std::string& name, const std::optional<std::string>& base);
Status switch_branch(Repo& repo, const std::string& name);
// The trimmed name, or InvalidBranchName.
Result<std::string> valid_branch_name(const std::string& name);

}  // namespace lom
