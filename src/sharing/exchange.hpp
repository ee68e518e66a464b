// exchange: sending a branch's history to a remote (push) and bringing a
// remote's history in (fetch).
//
// Store files owned here: "remotes/{k}/{record}.lomv", copies of the version
// records this store sent to or took from the remote whose url hashes to k
// (what the store knows the remote holds), and "remotes/outgoing/", where
// a push writes the packs it sends (removed when sent). Objects fetched
// land in "objects/pack" as the remote's packs; while they are checked they
// are "{id}.tmp" there.
//
// Push: objects first (packs), then the version record, then the tip record,
// created with the number after the one it read; a pack or record already
// on the remote is not sent again, so a retry after a kill sends only what
// did not arrive. Of two pushes that read the same tip, the store lets one
// create the next tip record; the other gets RemoteMoved and changes
// nothing. A remote that does not honour create-only writes (checked once,
// on the first push) gets no push.
// Fetch: tip records, then the version records they lead to, then the
// packs those name, all downloaded and checked before anything lands: every
// record against its name, every object against its content hash (deltas
// rebuilt on their bases), every commit's document against the streams it
// needs, every parent and tip against the history. Only then do the packs
// go in place, the chains and commits get saved, and the remote-tracking
// branches move (in "remotes.json"), so a damaged remote changes nothing
// and a kill leaves at most unreferenced packs.
// Both need RepoLock and a writable handle.
// Errors: NoSuchRemote, NoSuchBranch, RemoteSetting, RemoteUnreachable,
// RemoteRefused, RemoteDamaged, RemoteMoved, HistoriesDiverged,
// HistoryDamaged, MissingObject, IoAt / PermissionDenied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repo/remotes.hpp"
#include "repo/repo.hpp"

namespace lom::sharing {

// A remote branch that lost versions since this store last saw it: its
// newest tip record went back or is gone, or records and packs this store
// had seen there are gone.
struct LostBranch {
  std::string branch;               // "origin/main"
  std::optional<std::string> seen;  // the version this store last saw it at
  std::optional<std::string> now;   // the version it names now (nothing: the branch is gone)
  uint64_t missing = 0;             // records and packs this store had seen there, gone (push only)
};

struct PushReport {
  std::string remote;
  std::string branch;
  std::string tip;
  bool up_to_date = false;   // the remote branch was already at the tip
  uint64_t commits = 0;      // versions sent
  uint64_t streams = 0;      // stream versions sent
  uint64_t objects = 0;      // objects sent
  uint64_t bytes_sent = 0;   // bytes uploaded (bodies of every request)
  std::optional<LostBranch> lost;  // what the remote had lost (it was sent again)
};

struct FetchReport {
  std::string remote;
  std::vector<remotes::RemoteBranch> branches;  // this remote's tracking branches afterwards
  std::vector<std::string> updated;    // those that moved
  std::vector<LostBranch> lost;        // those that went back or are gone
  uint64_t commits = 0;                // versions received
  uint64_t streams = 0;                // stream versions received
  uint64_t objects = 0;                // objects received
  uint64_t bytes_received = 0;
};

Result<PushReport> push(Repo& repo, const std::string& remote_name, const std::optional<std::string>& branch);
Result<FetchReport> fetch(Repo& repo, const std::string& remote_name);

// The folder of what the store knows a remote holds.
fs::path knowledge_dir(const fs::path& store, const remotes::RemoteEntry& e);

}  // namespace lom::sharing
