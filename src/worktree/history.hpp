// history: reading the recorded versions — the log of a branch, and
// naming a version by commit id, branch name or id prefix.
//
// Reads "commits.log" (tolerantly: unreadable lines are reported, not
// fatal), the branch table already loaded in the handle and the
// remote-tracking branches of "remotes.json"; writes nothing
// and needs no lock. Errors: IoAt / PermissionDenied (the log), NoSuchBranch,
// NoSuchCommit, AmbiguousCommit. Single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/repo.hpp"

namespace lom::history {

// Lines of the log that could not be read (1-based; a torn last line, which
// an append cut short, is not among them).
struct LogDamage {
  std::vector<size_t> unreadable_lines;
};

// Reads the commit log into `repo.commits()` (for a handle opened without it).
Result<LogDamage> load_log(Repo& repo);

struct LogResult {
  std::string branch;
  std::vector<const Commit*> commits;  // newest first
  bool more = false;                   // the limit left older versions out
  std::vector<std::string> missing;    // parents named by listed versions but not in the log, sorted
};

// The versions reachable from the tip of `branch` (default: the current
// branch; a remote-tracking branch "origin/main" too) through their parents, newest first (a version always after the
// versions made on top of it), at most `limit` of them after the first
// `skip` (a page of the history). A branch without versions gives an empty
// list.
Result<LogResult> log(const Repo& repo, const std::optional<std::string>& branch, std::optional<uint64_t> limit,
                      uint64_t skip = 0);

// The commit id a person means by `name`: a commit id, a branch name (its
// tip), a remote-tracking branch ("origin/main", its tip), or a prefix of
// at least 6 characters that begins exactly one id.
Result<std::string> resolve(const Repo& repo, std::string_view name);

inline constexpr size_t kMinPrefix = 6;

}  // namespace lom::history
