// branch: creating branches and switching between them.
//
// Branch names are at most 60 bytes after trimming, hold a visible
// character, and have no control characters or  " * / : < > ? \ |; names are
// compared after Unicode normalisation (NFC), so "caf\u00e9" composed and
// decomposed are one name. A base is a branch of the store (by either
// spelling) or a remote-tracking branch ("origin/main"; the store's own
// names hold no slash). Switching, and branching from another branch,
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
// Creates branch `name` at version `tip` and makes it current, rewriting
// the document to that version as switch does: the one way a branch is
// made at another version than the current one.
Status create_branch_at(Repo& repo, const std::string& name, const std::string& tip);
// What a switch did besides rewriting the document.
struct Switched {
  bool document_removed = false;  // the branch has no versions, so the document left the folder
};
Result<Switched> switch_branch(Repo& repo, const std::string& name);
// The trimmed name, or InvalidBranchName.
Result<std::string> valid_branch_name(const std::string& name);
// The trimmed name for a new branch: valid, and no branch of the store has
// it (spelt either way), else BranchExists.
Result<std::string> new_branch_name(const Repo& repo, const std::string& name);

}  // namespace lom::branch
