// branch: creating branches and switching between them.
//
// Branch names are at most 60 bytes after trimming, hold a visible
// character, and have no control characters or  " * / : < > ? \ |; names are
// compared after Unicode normalisation (NFC), so "caf\u00e9" composed and
// decomposed are one name. Switching, and branching from another branch,
// rewrite the working folder through `materialize_tree` and refuse while it
// has unsaved changes. Creating a branch from the current one writes only
// the branch table. The caller holds RepoLock.
// Errors: InvalidBranchName, BranchExists, NoSuchBranch, UnsavedChanges,
// HistoryDamaged, and the errors of restoring.
#pragma once

#include <optional>
#include <string>

#include "repo/repo.hpp"

namespace lom::branch {

inline constexpr size_t kMaxBranchNameBytes = 60;

Status ensure_clean(Repo& repo);
Status create_branch(Repo& repo, const std::string& name, const std::optional<std::string>& base);
// What a switch did besides rewriting the document.
struct Switched {
  bool document_removed = false;  // the branch has no versions, so the document left the folder
};
Result<Switched> switch_branch(Repo& repo, const std::string& name);
// The trimmed name, or InvalidBranchName.
Result<std::string> valid_branch_name(const std::string& name);

}  // namespace lom::branch
