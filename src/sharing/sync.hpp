// sync: the sharing commands around push and fetch — naming a remote,
// bringing the current branch up to its remote branch (pull), and making a
// new document from a remote (clone).
//
// Pull and clone write the document through `materialize_tree`, the way
// switch does, and pull refuses before anything changes while the document
// holds work no version holds. A pull whose histories diverged changes only
// what the fetch brought in, and says how to keep both.
// Store files: "remotes.json" (see repo/remotes.hpp); clone makes the store.
// The caller holds RepoLock for everything but `clone`, which takes it.
// Errors: those of exchange.hpp, UncommittedWork, HistoriesDiverged,
// NoSuchBranch, UnsavedChanges, OutputRefused, AlreadyTracked, and the
// errors of restoring.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "repo/remotes.hpp"
#include "repo/repo.hpp"
#include "sharing/exchange.hpp"

namespace lom::sharing {

inline constexpr const char* kDefaultRemote = "origin";

struct RemoteSet {
  std::string name;
  std::string url;
  std::string endpoint;  // empty for a folder
};

// Names (or renames the place of) a remote; `cwd` makes a relative folder absolute.
Result<RemoteSet> set_remote(Repo& repo, const std::string& name, const std::string& url,
                             const std::optional<std::string>& endpoint, const fs::path& cwd);

struct PullReport {
  FetchReport fetched;
  std::string branch;
  std::optional<std::string> from;  // the branch's tip before
  std::string to;                   // and after
  bool up_to_date = false;          // nothing to bring: the branch already holds the remote's tip
};
Result<PullReport> pull(Repo& repo, const std::string& remote_name);

struct CloneReport {
  std::string branch;
  std::string document;
  std::string store;
  std::string remote;
  std::string tip;
};
// A new document `doc` and its store from the remote at `url`; `branch`
// picks the branch (default "main", else the first the remote has).
Result<CloneReport> clone(const fs::path& doc, const std::string& url, const std::optional<std::string>& endpoint,
                          const std::optional<std::string>& branch, const fs::path& cwd);

}  // namespace lom::sharing
