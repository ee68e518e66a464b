#include "worktree/history.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/durable.hpp"
#include "base/try.hpp"
#include "repo/remotes.hpp"

namespace lom::history {

namespace {

// Position in the log of each id (the later record wins, as everywhere).
std::unordered_map<std::string_view, size_t> positions(const std::vector<Commit>& commits) {
  std::unordered_map<std::string_view, size_t> m;
  m.reserve(commits.size());
  for (size_t i = 0; i < commits.size(); ++i) m[commits[i].id] = i;
  return m;
}

}  // namespace

Result<LogDamage> load_log(Repo& repo) {
  LOM_TRY_ASSIGN(auto bad_lines, repo.load_log());
  return LogDamage{std::move(bad_lines)};
}

Result<LogResult> log(const Repo& repo, const std::optional<std::string>& branch, std::optional<uint64_t> limit,
                      uint64_t skip) {
  LogResult out;
  std::string start;
  if (branch && remotes::split_tracking_name(*branch)) {
    // A remote-tracking branch ("origin/main"): the store's own names hold no slash.
    LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo.store()));
    auto tip = remotes::tracking_tip(table, *branch);
    if (!tip) return std::unexpected(LomError::no_such_branch(*branch));
    out.branch = *branch;
    start = *tip;
  } else {
    out.branch = branch ? repo.branches().find(*branch).value_or(*branch) : repo.branches().current;
    auto b = repo.branches().branches.find(out.branch);
    if (b == repo.branches().branches.end()) {
      // The current branch may be missing from the table: it simply has no versions.
      if (branch) return std::unexpected(LomError::no_such_branch(out.branch));
      return out;
    }
    start = b->second;
  }
  if (start.empty()) return out;
  auto pos = positions(repo.commits());
  // Everything reachable through parents. Parents are appended to the log
  // before their children, so log order, newest first, lists every version
  // after the versions made on top of it.
  std::vector<size_t> found;
  std::set<std::string> seen{start}, missing;
  std::vector<std::string> stack{start};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    auto it = pos.find(id);
    if (it == pos.end()) {
      missing.insert(id);
      continue;
    }
    found.push_back(it->second);
    for (const auto& p : repo.commits()[it->second].parents) {
      if (seen.insert(p).second) stack.push_back(p);
    }
  }
  std::sort(found.begin(), found.end(), std::greater<>());
  uint64_t cap = limit.value_or(UINT64_MAX);
  for (size_t k = static_cast<size_t>(std::min<uint64_t>(skip, found.size())); k < found.size(); ++k) {
    if (out.commits.size() >= cap) {
      out.more = true;
      break;
    }
    out.commits.push_back(&repo.commits()[found[k]]);
  }
  out.missing.assign(missing.begin(), missing.end());
  return out;
}

Result<std::string> resolve(const Repo& repo, std::string_view name) {
  if (name.empty()) return std::unexpected(LomError::no_such_commit(std::string(name)));
  for (const auto& c : repo.commits()) {
    if (c.id == name) return c.id;
  }
  if (auto b = repo.branches().branches.find(repo.branches().find(name).value_or(std::string(name)));
      b != repo.branches().branches.end()) {
    if (b->second.empty()) {
      return std::unexpected(LomError::no_such_commit(fmt::format("{} (the branch has no versions yet)", name)));
    }
    return b->second;
  }
  if (remotes::split_tracking_name(name)) {
    // A remote-tracking branch names its tip.
    LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo.store()));
    if (auto tip = remotes::tracking_tip(table, name)) return *tip;
    return std::unexpected(LomError::no_such_commit(fmt::format("{} (no such remote branch)", name)));
  }
  if (name.size() < kMinPrefix) {
    // A few hex digits look like the start of a commit id: say how many it takes.
    const bool hex = std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!hex) return std::unexpected(LomError::no_such_commit(std::string(name)));
    return std::unexpected(LomError::no_such_commit(
        fmt::format("{} (at least {} characters of a commit id are needed to name it)", name, kMinPrefix)));
  }
  std::set<std::string> matches;
  for (const auto& c : repo.commits()) {
    if (c.id.starts_with(name)) matches.insert(c.id);
  }
  if (matches.empty()) return std::unexpected(LomError::no_such_commit(std::string(name)));
  if (matches.size() > 1) {
    std::string list;
    size_t shown = 0;
    for (const auto& m : matches) {
      if (shown++ == 5) {
        list += ", ...";
        break;
      }
      if (!list.empty()) list += ", ";
      list += m;
    }
    return std::unexpected(
        LomError::ambiguous_commit(fmt::format("{} begins {} commit ids ({})", name, matches.size(), list)));
  }
  return *matches.begin();
}

}  // namespace lom::history
