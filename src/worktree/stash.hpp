// stash: setting work aside and bringing it back.
//
// `create` stores the changed document like a commit would, records it in
// the set-aside list ("stashes.json", with the tip it was set aside from)
// instead of the history, and restores the document to the branch tip (a
// "discard" line in "ops.log"). `pop` writes the set-aside version over an
// unchanged document, or merges the layers it changed into a document that
// changed meanwhile, or whose recorded version moved on (a merged copy of a
// layer the document still holds comes back hidden); every refusal
// (unknown id, conflict, a merge that cannot be made) comes before anything
// is written, and a failed pop leaves the work in the list. `drop` takes
// work out of the list without bringing it back. Objects of popped or
// dropped work stay in the store until gc finds nothing needs them.
// Errors: HistoryDamaged, NoSuchCommit, NothingToCommit, NoSuchStash,
// StashConflict, StashMergeFailed, UnsafePath, IoAt / PermissionDenied, and
// the codec's and store's errors. The caller holds RepoLock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repo/repo.hpp"
#include "worktree/merge.hpp"

namespace lom::stash {

// What a pop brought back: the work, and the layers it added to a document
// painted on meanwhile (none when the set-aside version was written whole).
struct Popped {
  Stash stash;
  bool merged = false;
  std::vector<merge::Inserted> layers;
};

Result<Stash> create(Repo& repo, const std::string& label, const std::string& author,
                     const std::optional<std::vector<std::string>>& paths);
Result<Popped> pop(Repo& repo, const std::string& id);
// Removes the work `id` from the list; NoSuchStash when it is not there.
Result<Stash> drop(Repo& repo, const std::string& id);

}  // namespace lom::stash
