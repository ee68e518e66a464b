// kra: the Krita document codec — how one committed version of a `.kra`
// archive is split into streams (manifest, whole entries, layer tiles,
// composite blocks) and put back together.
//
// Store content owned here: the manifest stream "kra:{doc}:manifest", the
// entry streams "kra:{doc}:entry:{path}" and the tile streams
// "kra:{doc}:tile:{path}:{x},{y}" (all written through the object store).
// Process-wide state: `MANIFESTS`, the cache of parsed manifests (one mutex,
// held only for lookups and inserts).
// Errors: CorruptKra (archive reading/writing, the entry read cap),
// MalformedTileBlock (layer blocks, composite images), CorruptIndex
// (manifest text), and the store's own errors unchanged.
// Decomposition and rebuilding fan out on the worker pool; archive reading
// and writing stay on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "objects/object_store.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/progress.hpp"
#include "kra/zip.hpp"

namespace lom::kra {

// ---- manifest ------------------------------------------------------------------

enum class EntryKind { Raw, Tiled, CompositePng };

struct TileRef {
  int64_t x = 0;
  int64_t y = 0;
  std::string compression;  // layer tiles: descriptor field verbatim; composite blocks: "raw"
  std::string hash;         // object id of the stream bytes
  bool raw = false;         // stream holds decompressed pixels (pixel-delta form)

  bool operator==(const TileRef&) const = default;
};

// One archive entry. `kind` says which of the variant fields are meaningful:
//   Raw:          blob, stored
//   Tiled:        header, tiles
//   CompositePng: width, height, color, srgb, pixels_hash, tiles
struct KraEntry {
  EntryKind kind = EntryKind::Raw;
  std::string path;
  uint32_t crc32 = 0;
  uint64_t size = 0;

  std::string blob;
  bool stored = false;

  std::string header;
  std::vector<TileRef> tiles;

  uint32_t width = 0;
  uint32_t height = 0;
  std::string color;  // "rgb" or "rgba"
  std::optional<uint8_t> srgb;
  std::string pixels_hash;

  bool operator==(const KraEntry&) const = default;
};

struct KraManifest {
  std::vector<KraEntry> entries;
  bool operator==(const KraManifest&) const = default;
};

// Stream keys.
std::string manifest_key(std::string_view doc);
std::string entry_key(std::string_view doc, std::string_view path);
std::string tile_key(std::string_view doc, std::string_view path, int64_t x, int64_t y);

// The manifest's compact JSON text (fixed key order).
std::string manifest_json(const KraManifest& m);
// The same text written an entry at a time, so a commit holds the text of
// the entries stored so far rather than their parsed form.
class ManifestText {
 public:
  ManifestText();
  void add(const KraEntry& e);
  // The whole text; call once, after the last entry.
  Bytes finish();

 private:
  json::BasicWriter<Bytes> w_;
};
// Strict reader: duplicated/missing members, wrong types, unknown or missing
// "type" fail; unknown members are ignored. Errors are the reader's text.
json::JResult<KraManifest> parse_manifest(std::string_view text);
// Cache weight: 1 per Raw entry, tiles + 1 per Tiled/CompositePng entry.
uint64_t manifest_weight(const KraManifest& m);

// The process-wide cache of parsed manifests, keyed by (store dir, manifest id),
// most recently used last, bounded by total weight (the newest element always stays).
class ManifestCache {
 public:
  explicit ManifestCache(uint64_t max_weight) : max_weight_(max_weight) {}
  std::shared_ptr<const KraManifest> lookup(const fs::path& store, std::string_view id);
  // Inserts unless an element with the same key is present; then evicts.
  void insert(const fs::path& store, std::string_view id, std::shared_ptr<const KraManifest> m, uint64_t weight);
  size_t size();
  uint64_t total_weight();
  // Manifest ids, oldest first.
  std::vector<std::string> ids();
  void clear();

 private:
  struct Element {
    fs::path store;
    std::string id;
    std::shared_ptr<const KraManifest> manifest;
    uint64_t weight;
  };
  std::mutex mu_;
  std::list<Element> elems_;
  uint64_t weight_ = 0;
  uint64_t max_weight_;
};

inline constexpr uint64_t kManifestCacheWeight = 400000;
ManifestCache& MANIFESTS();

Result<std::shared_ptr<const KraManifest>> load_manifest(ObjectStore& store, std::string_view doc,
                                                         std::string_view manifest_id);
Result<KraManifest> load_manifest_memo(ObjectStore& store, std::string_view doc, std::string_view manifest_id,
                                       objects::ReconstructMemo& memo);
// (stream key, object id) of every stream the entries reference, in manifest order.
std::vector<std::pair<std::string, std::string>> referenced_streams(std::string_view doc, const KraManifest& m);

// ---- decomposing on commit -----------------------------------------------------

inline constexpr uint64_t kChunkBytes = 64ull << 20;

// One archive entry waiting to be prepared: unchanged (the previous entry
// reused as is) or new (its bytes and directory CRC-32 and size).
struct EntryWork {
  bool unchanged = false;
  KraEntry previous;  // when unchanged
  std::string path;   // when new
  Bytes data;         // the entry's content, once decoded
  // Until then, its compressed bytes (owned, or a view into an in-memory
  // archive) and their directory record; decoding happens on the pool.
  Bytes packed;
  ByteView packed_view;
  std::optional<ZipEntryInfo> info;
  // Or, for a deflated entry of a file archive, where to read it in steps
  // (its compressed data's offset, found beforehand): inflated on the pool
  // with the batch, or, for a large flattened image, split as it is read.
  const ZipReader* stream_from = nullptr;
  uint64_t stream_offset = 0;
  bool split_as_read = false;
  uint32_t crc32 = 0;
  uint64_t size = 0;
  // Counts the entry's decoded size as it is prepared, when given.
  progress::Step* progress = nullptr;
};

using PreparedStream = std::pair<std::string, objects::Prepared>;

struct PreparedEntry {
  KraEntry entry;
  std::vector<PreparedStream> streams;
};

// An entry held in memory (or unchanged), prepared; the flattened image
// adds the streams of its last blocks to `batch` itself.
Result<PreparedEntry> prepare_entry_work(ObjectStore& store, std::string_view doc, EntryWork& item,
                                         objects::PreparedBatch& batch);
// The buffers layer blocks read from an archive are read through, kept from
// batch to batch: the one in use, and spares. A buffer whose tiles are
// offered to the idle workers is left to them, and comes back as a spare
// once they are stored and no idle worker holds it.
struct WindowBuffers {
  std::shared_ptr<Bytes> current = std::make_shared<Bytes>();
  std::vector<std::shared_ptr<Bytes>> spares;
  // A buffer of at least `size` bytes that nothing else holds.
  std::shared_ptr<Bytes> spare_buffer(size_t size);
  // Keeps `b` as a spare when nothing else holds it.
  void give_back(std::shared_ptr<Bytes> b);
};

// Stores a batch of entries in order. `document_tiles` counts the tiles the
// layer blocks of the document declare so far; past the per-document bound
// the batch is refused. `windows` are the buffers layer blocks read from
// the archive are read through.
Result<std::vector<KraEntry>> flush_entry_chunk(ObjectStore& store, std::string_view doc, std::vector<EntryWork> chunk,
                                                uint64_t& document_tiles, WindowBuffers& windows);
// Decomposes an archive and stores its streams and manifest; returns the manifest id.
Result<std::string> commit_kra(ObjectStore& store, std::string_view doc, ByteView archive, const KraManifest* previous);
// The same over an open archive (a document read entry by entry from its
// descriptor holds only the entries of one batch in memory).
Result<std::string> commit_kra(ObjectStore& store, std::string_view doc, ZipReader& archive, const KraManifest* previous);

// ---- rebuilding ------------------------------------------------------------------

// Consecutive [begin, end) batches: entries are taken while the sum of
// max(size, 64 KiB) stays within 64 MiB; the first entry is always taken.
std::vector<std::pair<size_t, size_t>> plan_batches(const std::vector<uint64_t>& sizes);

// Equal tile sets: (x, y, hash, compression) of every TileRef, sorted.
bool same_tile_set(const std::vector<TileRef>& a, const std::vector<TileRef>& b);

// `step`, when given, counts the kept entries' sizes as they are rebuilt.
Result<Bytes> reconstruct_kra_from(ObjectStore& store, std::string_view doc, const KraManifest& m,
                                   std::function<bool(std::string_view path, EntryKind kind)> keep,
                                   progress::Step* step = nullptr);
Result<Bytes> reconstruct_kra(ObjectStore& store, std::string_view doc, const KraManifest& m,
                              progress::Step* step = nullptr);
// Writes `entries`, rebuilt from the store in weight-bounded batches, into an
// archive being written (the caller finishes it).
Status write_kra_entries(ObjectStore& store, std::string_view doc, const std::vector<const KraEntry*>& entries,
                         ZipWriter& zw);
// Writes a complete archive of `entries` into `fd` (empty, writable) from its current position.
Status write_kra_from(ObjectStore& store, std::string_view doc, const std::vector<KraEntry>& entries, int fd);
// Writes the target version into `out_fd`, copying unchanged entries (and
// reusing unchanged tiles) from `base_fd`, the working file holding the base
// version. `base_fd` is only read; it is closed before returning.
Status materialize_kra_into(ObjectStore& store, std::string_view doc, std::string_view target_id,
                            std::string_view base_id, int base_fd, int out_fd);

// Counters for tests: entries written by copying, and built from the store.
struct MaterializeStats {
  uint64_t copied = 0;
  uint64_t built = 0;
  uint64_t tiles_reused = 0;
};
MaterializeStats last_materialize_stats();

}  // namespace lom::kra
