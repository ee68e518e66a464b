// reach: the reachability marks that check and gc share.
//
// `mark` says which commits the branch tips (the store's own and its
// remote-tracking ones, from "remotes.json") reach and which stream versions
// those commits and the set-aside work still need. It reads the commit list,
// the branch table, the stash list and the manifests (rebuilt through the
// caller's memo) and never writes; manifest load failures are collected, not
// returned, so one damaged document hides nothing else.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "objects/object_store.hpp"
#include "repo/repo.hpp"

namespace lom::reach {

struct Marks {
  std::set<std::string> reachable;                              // commit ids
  std::set<std::pair<std::string, std::string>> needed;         // (stream key, object id)
  std::vector<std::pair<std::string, std::string>> load_failures;  // (document, error text)
};

Marks mark(Repo& repo, objects::ReconstructMemo& memo);

}  // namespace lom::reach
