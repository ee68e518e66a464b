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
#include <string_view>
#include <vector>

#include "repo/repo.hpp"

namespace lom::check {

// What a problem is about; its name is the "kind" key of the check document.
enum class ProblemKind {
  BadChains,       // a chain shard cannot be read or decoded
  BadLogLine,      // a commits.log line cannot be read
  BadPack,         // a pack file cannot be read
  BrokenChain,     // a needed stream version has no chain entry, or a manifest cannot be loaded
  CorruptContent,  // a rebuilt version does not match its identifier
  DanglingTip,     // a branch names a version the history does not have
  MissingObject,   // a needed object is stored nowhere
  MissingParent,   // a version builds on one the history does not have
};
// "badChains", "badLogLine", ...
std::string_view kind_name(ProblemKind kind);

struct Problem {
  ProblemKind kind;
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

}  // namespace lom::check
