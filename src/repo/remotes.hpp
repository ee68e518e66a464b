// remotes: where a document's history is shared, and what this store last
// saw there.
//
// Owns "remotes.json" in the store (with its ".bak"): for each remote its
// name, url, S3 endpoint, whether it was found to honour create-only writes,
// and its remote-tracking branches (the tip commit, the number of the tip
// record it was read from, and the version record that holds the commit).
// A missing file means no remote. Remote-tracking branches are shown as
// "{remote}/{branch}" and never mix with the store's own branches, whose
// names cannot hold a slash.
// Errors: CorruptIndex (a damaged record), IoAt / PermissionDenied.
// Writers hold RepoLock; readers need nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/durable.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace lom::remotes {

struct RemoteTip {
  std::string commit;      // commit id the remote branch pointed at
  uint64_t number = 0;     // its tip record's number on the remote
  std::string record;      // the version record that holds the commit
};

struct RemoteEntry {
  std::string url;                       // folder path or "s3://bucket/prefix"
  std::string endpoint;                  // S3 endpoint; empty for a folder
  std::optional<bool> conditional_writes;  // checked on the first push
  std::map<std::string, RemoteTip> branches;
};

struct RemoteTable {
  std::map<std::string, RemoteEntry> remotes;
};

// A remote-tracking branch as shown: "origin/main" and its tip.
struct RemoteBranch {
  std::string name;
  std::string tip;
};

// True for 1-40 characters of [A-Za-z0-9._-] not starting with "." or "-".
bool valid_remote_name(std::string_view name);

// A branch is one branch whichever way its letters are composed: on a
// remote and among the remote-tracking branches it is named by the Unicode
// normalisation (NFC) of its name.
// The remote-tracking branch of `e` that `branch` names: spelt the same, or
// the same after normalisation; nothing when there is none.
std::optional<std::string> find_tracking(const RemoteEntry& e, std::string_view branch);
// "origin/main" split at its first slash, when both halves are there.
std::optional<std::pair<std::string, std::string>> split_tracking_name(std::string_view name);
// The tip of the remote-tracking branch "origin/main" names; nothing when
// there is no such remote-tracking branch.
std::optional<std::string> tracking_tip(const RemoteTable& t, std::string_view name);

std::string to_json(const RemoteTable& t);
json::JResult<RemoteTable> parse_remotes(std::string_view text);

fs::path remotes_path(const fs::path& store);
// The store's table; an empty one when the store has no "remotes.json".
Result<RemoteTable> read_remotes(const fs::path& store);
Status write_remotes(const fs::path& store, const RemoteTable& t);
// Every remote-tracking branch, sorted by name.
std::vector<RemoteBranch> remote_branches(const RemoteTable& t);
// The commits remote-tracking branches point at (gc keeps what they reach).
Result<std::vector<std::string>> remote_tracking_tips(const fs::path& store);

}  // namespace lom::remotes
