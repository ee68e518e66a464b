// check: is the history intact?
//
// Reads only: branch tips and parents against the commit log, every log
// line, every stream version that a reachable commit or a stash needs
// (present in its chain, its object stored, and with scrub rebuilt and
// verified against its id), and every shard and pack file on disk. Every
// finding is a Problem, sorted by kind then detail. Runs without RepoLock.
// Errors: IoAt when "commits.log" exists but cannot be read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repo/repo.hpp"

namespace lom {

struct Problem {
  std::string kind;
  std::string detail;
  bool operator==(const Problem&) const = default;
};

struct CheckReport {
  std::vector<Problem> problems;
  uint64_t commits_checked = 0;
  uint64_t objects_checked = 0;
  uint64_t versions_scrubbed = 0;
  bool scrub_performed = false;
};

Result<CheckReport> check_repository(Repo& repo, bool scrub);

}  // namespace lom
