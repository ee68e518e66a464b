// gc: reachability marks — which commits the branch tips reach and which
// stream versions those commits and the set-aside work still need.
//
// Reads the commit list, the branch table, the stash list and the manifests
// (rebuilt through the caller's memo). Never writes. Manifest load failures
// are collected, not returned, so one damaged document hides nothing else.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "objects/object_store.hpp"
#include "repo/repo.hpp"

namespace lom::gc {

struct Marks {
  std::set<std::string> reachable;                              // commit ids
  std::set<std::pair<std::string, std::string>> needed;         // (stream key, object id)
  std::vector<std::pair<std::string, std::string>> load_failures;  // (document, error text)
};

Marks mark(Repo& repo, objects::ReconstructMemo& memo);

}  // namespace lom::gc
