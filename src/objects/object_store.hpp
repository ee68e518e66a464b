// object_store: the object side of a repository and its operations —
// preparing stream versions as zstd full copies or verified BSDIFF40 deltas,
// storing them loose or in packs, reading objects back and rebuilding stream
// versions.
//
// Store files owned here: "objects/xx/{name}" loose objects (and their
// ".tmp" siblings), "objects/pack/*.pack" (see pack.hpp), and "tip.cache",
// the text of the newest document manifest stored (a cache: checked against
// its id on every read, rewritten by every commit, never needed).
// Errors: MissingObject, CorruptObject, FileNotTracked, CorruptIndex (pack
// limits), Io (codec failures), IoAt / PermissionDenied.
// Everything here may run on pool threads at once; a ReconstructMemo
// belongs to one thread. Callers hold RepoLock when they store.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <optional>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "objects/chains.hpp"
#include "objects/hash.hpp"
#include "objects/pack.hpp"
#include "objects/store_files.hpp"

namespace lom {

namespace fs = std::filesystem;

// The object side of an open repository: the chain store, the pack index and
// the read/write settings of one command. The repository handle holds one.
class ObjectStore {
 public:
  explicit ObjectStore(fs::path store_dir)
      : chains_(store_dir / store_files::kChains),
        store_dir_(store_dir),
        objects_dir_(store_dir / store_files::kObjects),
        chains_dir_(store_dir / store_files::kChains) {}
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // The store folder (also what tells stores apart in per-process caches).
  const fs::path& store_dir() const { return store_dir_; }
  const fs::path& objects_dir() const { return objects_dir_; }
  const fs::path& chains_dir() const { return chains_dir_; }

  ChainStore& chains() { return chains_; }
  const ChainStore& chains() const { return chains_; }
  PackIndex& packs() { return packs_; }
  const PackIndex& packs() const { return packs_; }

  // Rebuilt versions are checked against their ids.
  bool verify_reads() const { return verify_reads_.load(std::memory_order_relaxed); }
  void set_verify_reads(bool on) { verify_reads_.store(on); }
  // Object bytes written by this command.
  uint64_t stored_bytes() const { return stored_bytes_.load(); }
  void add_stored_bytes(uint64_t n) { stored_bytes_.fetch_add(n); }
  void reset_stored_bytes() { stored_bytes_.store(0); }
  // The longest run of deltas before a full copy (the store's config).
  uint64_t delta_chain_max() const { return delta_chain_max_; }
  void set_delta_chain_max(uint64_t n) { delta_chain_max_ = n; }
  // Layer tiles are stored as raw pixels (the store's config).
  bool tile_pixel_deltas() const { return tile_pixel_deltas_; }
  void set_tile_pixel_deltas(bool on) { tile_pixel_deltas_ = on; }

  // The newest manifest text this process rebuilt or stored: the next
  // commit's delta base and the tip's manifest are the same text, rebuilt
  // from its delta chain only once.
  void remember_recent(std::string key, std::string id, std::shared_ptr<const Bytes> bytes);
  // That text when it is the version `id` of `key`, else null.
  std::shared_ptr<const Bytes> recent(std::string_view key, std::string_view id) const;

 private:
  struct RecentText {
    std::string key, id;
    std::shared_ptr<const Bytes> bytes;
  };

  ChainStore chains_;
  PackIndex packs_;
  std::atomic<bool> verify_reads_{false};
  std::atomic<uint64_t> stored_bytes_{0};
  uint64_t delta_chain_max_ = 0;
  bool tile_pixel_deltas_ = false;
  mutable std::mutex recent_mu_;
  RecentText recent_;

  fs::path store_dir_;
  fs::path objects_dir_;
  fs::path chains_dir_;
};

}  // namespace lom

namespace lom::objects {

using SharedBytes = std::shared_ptr<const Bytes>;

// Result of preparing one stream version.
struct Prepared {
  bool already_stored = false;  // the content's id is already in the chain
  std::string id;               // object identifier of the content
  Version version;              // to append (when !already_stored)
  std::string object_name;      // "{id}.full" or "{id}.{base}.patch"
  Bytes bytes;                  // zstd frame or BSDIFF40 patch
};

inline constexpr size_t kMinDeltaSize = 65536;

// True when content starts with a PNG, ZIP local-header or zstd frame magic.
bool has_compressed_magic(ByteView content);
// zstd level for a stream: 1 for compressed content or tile keys, else 3.
int level_for(std::string_view key, ByteView content);

// What preparing a version computes from its content alone: its id and,
// where the version would be stored whole, its zstd frame. Idle workers
// compute it ahead of `prepare_stream_opts`, which then takes it as it is.
struct Precomputed {
  std::string id;
  int level = 0;
  std::optional<Bytes> frame;  // at `level`, when computed
};

// The id of `content` and, unless `chain` (the key's chain in a snapshot of
// its shard, null when it has none) shows the content stored already or
// due to be tried as a delta, its frame at `level`.
Result<Precomputed> precompute(const Chain* chain, std::string_view key, ByteView content, size_t min_delta,
                               int level, uint64_t delta_chain_max);

// Prepares `content` as the next version of `key`: already stored, a
// verified delta against the chain's last version, or a full copy. With
// `pre` (computed from this same content and level), its id and frame are
// used rather than computed again; the result is the same.
Result<Prepared> prepare_stream_opts(ObjectStore& store, std::string_view key, ByteView content,
                                     size_t min_delta, int level, Precomputed* pre = nullptr);
Result<std::vector<std::string>> commit_prepared_batch(ObjectStore& store,
                                                       std::vector<std::pair<std::string, Prepared>> items);

// A batch gathered item by item and stored as commit_prepared_batch stores
// it (the same objects, loose or in the same pack, and the same versions),
// whose object bytes are set aside as the items come: in memory up to a
// few MiB, beyond that in a nameless file beside the packs. A batch of new
// content (a first commit) then holds its items' names, not their bytes.
// Used by one thread at a time.
class PreparedBatch {
 public:
  explicit PreparedBatch(ObjectStore& store);
  ~PreparedBatch();
  PreparedBatch(const PreparedBatch&) = delete;
  PreparedBatch& operator=(const PreparedBatch&) = delete;

  // Adds an item; its bytes are moved aside (`p.bytes` is left empty).
  Status add(std::string key, Prepared p);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // Moves every item of `other` here, in order, with its bytes.
  Status take_from(PreparedBatch& other);
  // Stores everything added since the last commit, in order; the ids as
  // commit_prepared_batch gives them. The batch is empty afterwards.
  Result<std::vector<std::string>> commit();

 private:
  struct Held;
  ObjectStore& store_;
  std::vector<std::pair<std::string, Prepared>> items_;
  std::unique_ptr<Held> held_;
};
Result<std::string> commit_prepared(ObjectStore& store, std::string_view key, Prepared p);
Result<std::string> store_stream(ObjectStore& store, std::string_view key, ByteView content);
// store_stream for a manifest's text, which the store keeps as its newest
// manifest text without copying it.
Result<std::string> store_manifest_text(ObjectStore& store, std::string_view key, SharedBytes text);

// Loose objects and object reads.
Status write_loose(const fs::path& objects_dir, std::string_view name, ByteView bytes);
bool object_exists(ObjectStore& store, std::string_view name);
Result<Bytes> read_object_bytes(ObjectStore& store, std::string_view name);
// Where a stored object's bytes lie (its pack or its loose file), to copy
// them into a pack of its own; MissingObject when the store lacks it.
Result<PackSource> object_source(ObjectStore& store, std::string_view name);
// The content of version `v` from its stored object: a zstd full copy, or a
// BSDIFF40 patch applied to `base`, the content of the version it builds on
// (null for a full copy). Nothing is checked against the id.
Result<Bytes> decode_version(const Version& v, ByteView object, const Bytes* base);

// Rebuilding stream versions.
struct ReconstructMemo {
  std::deque<std::pair<std::string, SharedBytes>> entries;  // oldest first, at most 4
};
void put(ReconstructMemo& memo, std::string id, SharedBytes bytes);
Result<Bytes> reconstruct(ObjectStore& store, std::string_view key, std::string_view id);
Result<SharedBytes> reconstruct_cached(ObjectStore& store, std::string_view key, std::string_view id,
                                       ReconstructMemo& memo);

}  // namespace lom::objects
