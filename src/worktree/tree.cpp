/*
 * Rebuilds the working folder at a commit by replaying its first-parent chain from the root
 * forward, and yields the current branch's tip state or an empty tree. Also collects every commit
 * reachable through any parent. All walks index the commit list by id, and the index borrows the
 * list's strings and records.
 */
#include "worktree/tree.hpp"

#include <unordered_map>

namespace lom::tree {

namespace {

// Index of commits by id; later records win.
std::unordered_map<std::string_view, const Commit*> by_id(const std::vector<Commit>& commits) {
  std::unordered_map<std::string_view, const Commit*> m;
  m.reserve(commits.size());
  // Keys are views of ids inside `commits` and values point into it, so the vector must outlive
  // the returned map. A repeated id keeps the last record.
  for (const auto& c : commits) m[c.id] = &c;
  return m;
}


}  // namespace

std::optional<Tree> tree_at_commit(const std::vector<Commit>& commits, const std::string& id) {
  auto index = by_id(commits);
  auto it = index.find(id);
  if (it == index.end()) return std::nullopt;
  std::vector<const Commit*> chain{it->second};
  // A first-parent loop (only possible in a damaged log) cannot be longer than the log.
  while (!chain.back()->parents.empty()) {
    if (chain.size() > commits.size()) return std::nullopt;
    auto p = index.find(chain.back()->parents.front());
    // A parent absent from the log gives no tree at all rather than a partial one.
    if (p == index.end()) return std::nullopt;
    chain.push_back(p->second);
  }
  Tree tree;
  // The chain runs tip to root, so it is replayed in reverse. A path added in one commit and
  // deleted in a later one ends up absent.
  for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
    for (const auto& f : (*c)->files) {
      if (f.status == FileStatus::Deleted) {
        tree.erase(f.path);
      } else {
        tree[f.path] = f;
      }
    }
  }
  return tree;
}

Tree current_tree(const Repo& repo) {
  auto tip = repo.branches().tip();
  // No tip, or a chain that cannot be rebuilt, both give an empty tree.
  if (!tip) return {};
  auto t = tree_at_commit(repo.commits(), *tip);
  return t ? std::move(*t) : Tree{};
}

std::set<std::string> ancestors(const std::vector<Commit>& commits, const std::string& id) {
  auto index = by_id(commits);
  std::set<std::string> out;
  std::vector<std::string> stack{id};
  while (!stack.empty()) {
    std::string cur = std::move(stack.back());
    stack.pop_back();
    // A failed insert means the commit was already visited, so shared history after merges is
    // walked once. `id` itself is always in the result, even when the log lacks it.
    if (!out.insert(cur).second) continue;
    if (auto it = index.find(cur); it != index.end()) {
      for (const auto& p : it->second->parents) stack.push_back(p);
    }
  }
  return out;
}

}  // namespace lom::tree
