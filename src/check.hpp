// check: is the history intact?
//
// Reads only: branch tips and parents against the commit log, every log
// line, every stream version that a reachable commit or a stash needs
// (present in its chain, its object stored, and with scrub rebuilt and
// verified against its id), and every shard and pack file on disk. Every
// finding is a Problem, sorted by kind then detail. Runs without RepoLock.
// Errors: IoAt when "commits.log" exists but cannot be read.
#pragma once

#include "commands.hpp"
#include "repo.hpp"

namespace lom {

Result<commands::CheckReport> check_repository(Repo& repo, bool scrub);

}  // namespace lom
