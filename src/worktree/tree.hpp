// tree: the history walks. The working folder's state at a commit (its
// files, by path), the current branch's tip state, and the commits a
// commit reaches through its parents. They read the commit list only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "repo/repo.hpp"

namespace lom::tree {

// The state of the working folder at one commit: path -> committed file.
using Tree = std::map<std::string, CommittedFile>;

std::optional<Tree> tree_at_commit(const std::vector<Commit>& commits, const std::string& id);
Tree current_tree(const Repo& repo);
std::set<std::string> ancestors(const std::vector<Commit>& commits, const std::string& id);

}  // namespace lom::tree
