// repo (version chains): the chains of every stream, grouped in shards.
//
// Owns the store's "chains" folder: one "LOMC2" file per shard (magic, then
// one zstd frame holding the payload). Shards load lazily and stay cached
// for the open repository; appends happen in memory and reach disk in
// `flush` (called by the repository save). Shard files that fail to load are
// remembered and reported by `report_failures` at save time (undecodable
// ones are set aside as "{name}.corrupt-{time}").
// Thread rules: called from many pool threads. Lock order: the shards lock
// first, then at most one of the failures / dirty / split mutexes. Readers
// hold a reference to an immutable `Chains` value; writers copy on write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "objects/hash.hpp"

namespace lom {

// One stored version of one stream.
struct Version {
  std::string id;
  std::optional<std::string> base;
  uint64_t depth = 0;
  // "{id}.full" or "{id}.{base}.patch".
  std::string object_name() const { return base ? patch_name(id, *base) : full_name(id); }
  bool operator==(const Version&) const = default;
};

using Chain = std::vector<Version>;
// One shard: stream key -> chain, in ascending key order.
using Chains = std::map<std::string, Chain>;

enum class ShardFailureKind { Unreadable, Undecodable };
struct ShardFailure {
  std::filesystem::path path;
  ShardFailureKind kind;
};

// Decodes a shard file's bytes; nothing when not a valid shard.
std::optional<Chains> decode_chains(ByteView bytes);
// Encodes a shard file (magic + zstd level-1 frame of the payload).
Result<Bytes> encode_chains(const Chains& chains);
// Reads and decodes a shard file; nothing when unreadable or undecodable.
std::optional<Chains> read_chains_file(const std::filesystem::path& path);
// A missing file reads as an empty shard.
std::variant<Chains, ShardFailureKind> read_shard(const std::filesystem::path& path);
// Appends every incoming version whose id is not yet in target, in order.
void merge_versions(Chain& target, const Chain& incoming);

class ChainStore {
 public:
  explicit ChainStore(std::filesystem::path chains_dir);
  ChainStore(const ChainStore&) = delete;
  ChainStore& operator=(const ChainStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // The shard's chains, loading (and migrating) it on first use.
  std::shared_ptr<const Chains> load(const std::string& shard);
  // Loads doc_shard_of(key) first when it differs, then shard_of(key).
  std::shared_ptr<const Chains> shard_for(std::string_view key);
  // A copy of the key's chain, or nothing.
  std::optional<Chain> chain(std::string_view key);
  // Appends a version (no duplicate check) and marks the shard dirty.
  std::string push_version(std::string_view key, Version v);
  // The same for many, in order: the keys of one shard next to each other
  // share one copy-on-write edit.
  void push_versions(std::vector<std::pair<std::string_view, Version>>& versions);
  // Replaces the key's chain (an empty chain removes the key) and marks the shard dirty.
  void replace_chain(std::string_view key, Chain chain);
  // Every key in the store: disk and memory combined, memory winning.
  std::map<std::string, Chain> export_all();
  // Writes every dirty shard (shards that gave chains away last).
  Status flush();
  // Writes the shard now if it holds new versions and drops it from memory;
  // its next use reads it back. Nothing is done while any shard failed to
  // load or moved chains to another in this process: those wait for flush.
  Status release(const std::string& shard);
  // Save-time report of load failures: ok when none; otherwise sets
  // undecodable files aside and returns HistoryDamaged with the notes.
  Status report_failures();
  bool has_failures();

 private:
  std::shared_ptr<Chains> read_into_cache_locked(const std::string& shard);
  // Writes one shard's file (creating the folder).
  Status write_shard(const std::string& shard, const Chains& chains);
  // Runs `edit` on a private copy of the chains of `key`'s shard (loaded
  // first) under the shard lock, and marks the shard for the next flush.
  void edit_shard(std::string_view key, const std::function<void(Chains&)>& edit);

  std::filesystem::path dir_;
  std::shared_mutex shards_mu_;
  std::map<std::string, std::shared_ptr<Chains>> shards_;
  std::mutex dirty_mu_;
  std::unordered_set<std::string> dirty_;
  std::mutex split_mu_;
  std::unordered_set<std::string> split_;
  std::mutex failures_mu_;
  std::vector<ShardFailure> failures_;
};

}  // namespace lom
