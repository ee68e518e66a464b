// kra (rebuild): writing a stored version back out as a `.kra` archive.
#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <set>
#include <tuple>
#include <unistd.h>
#include <unordered_map>

#include "base/buffers.hpp"
#include "base/cpu.hpp"
#include "base/progress.hpp"
#include "base/durable.hpp"
#include "base/try.hpp"
#include "kra/kra.hpp"
#include "kra/raster.hpp"
#include "kra/tiles.hpp"

namespace lom::kra {

namespace {

constexpr uint64_t kBatchBytes = 64ull << 20;
// The progress step of writing a document out.
constexpr const char* kWritingStep = "writing the document";
constexpr uint64_t kMinWeight = 65536;

// Working-file tiles a layer block may take instead of rebuilding them:
// those at `positions`, which the manifests show unchanged; or, when the
// working entry is not the base version at all (`by_content`, e.g. a save
// that rewrote every block in a new tile order), every tile whose content
// hashes to the target tile's id.
struct TileReuse {
  uint64_t offset = 0;  // compressed data of the working file's entry
  ZipEntryInfo info;
  std::set<std::pair<int64_t, int64_t>> positions;
  bool by_content = false;
};

std::atomic<uint64_t> g_tiles_reused{0};

// A working-file entry decoded and checked against its CRC-32, with the
// CRC-32 of its compressed bytes (for a later copy of them). Deflated and
// stored entries are read in steps into a buffer from `buffers`.
struct Decoded {
  Bytes bytes;
  uint32_t raw_crc = 0;
};

Result<Decoded> decode_working(const ZipReader& base, uint64_t offset, const ZipEntryInfo& info) {
  if (info.method == 0 || info.method == 8) {
    ZipReader::Stream in(base, info, offset);
    LOM_TRY_ASSIGN(auto bytes, in.read_all());
    return Decoded{std::move(bytes), in.raw_crc32()};
  }
  LOM_TRY_ASSIGN(auto raw, base.read_raw_at(offset, info.csize));
  LOM_TRY_ASSIGN(auto bytes, decode_entry(raw, info));
  return Decoded{std::move(bytes), crc32_of(raw)};
}

// What a produced entry is: bytes ready to be written, or the working
// file's entry to be copied as it is (checked when it was decoded; its
// compressed bytes must still have `raw_crc` as they are copied).
struct WorkingCopy {
  uint64_t offset = 0;
  ZipEntryInfo info;
  uint32_t raw_crc = 0;
};

struct Made {
  CompressedEntry entry;
  std::optional<WorkingCopy> copy;
};

Status write_made(ZipWriter& zw, std::string_view path, Made& made, const ZipReader* base, uint32_t now) {
  Status st = made.copy ? zw.copy_raw(path, *base, made.copy->offset, made.copy->info, made.copy->raw_crc)
                        : zw.add(path, made.entry, now);
  buffers::give(made.entry.data);
  return st;
}

Result<Bytes> tile_stream(ObjectStore& store, std::string_view doc, const KraEntry& e, const TileRef& t) {
  auto bytes = objects::reconstruct(store, tile_key(doc, e.path, t.x, t.y), t.hash);
  if (!bytes) return bytes;
  if (t.raw) return tiles::tile_from_planar(*bytes);
  return bytes;
}

// Writes the block of `e`, each tile taken from `reused(t)` when that gives
// bytes, otherwise rebuilt from the store. `step`, when given, counts the
// entry's size, shared out over its tiles.
template <class Reused>
Result<Bytes> build_layer_block(ObjectStore& store, std::string_view doc, const KraEntry& e, progress::Step* step,
                                Reused&& reused) {
  std::vector<Bytes> built(e.tiles.size());
  std::vector<tiles::TileView> views(e.tiles.size());
  std::atomic<uint64_t> taken{0};
  LOM_TRY(cpu::par_for_n(e.tiles.size(), [&](size_t i) -> Status {
    const TileRef& t = e.tiles[i];
    views[i].x = t.x;
    views[i].y = t.y;
    views[i].compression = t.compression;
    if (std::optional<ByteView> data = reused(t)) {
      views[i].data = *data;
      taken.fetch_add(1, std::memory_order_relaxed);
    } else {
      LOM_TRY_ASSIGN(auto bytes, tile_stream(store, doc, e, t));
      built[i] = std::move(bytes);
      views[i].data = built[i];
    }
    if (step) step->add(progress::share(e.size, e.tiles.size(), i));
    return {};
  }));
  if (step && e.tiles.empty()) step->add(e.size);
  g_tiles_reused += taken.load();
  return tiles::serialize_views(e.header, views);
}

Result<Bytes> produce_layer_block(ObjectStore& store, std::string_view doc, const KraEntry& e, const ZipReader* base,
                                  const TileReuse* reuse, progress::Step* step) {
  // The working file's block, when some of its tiles can be reused.
  Bytes base_block;
  std::map<std::pair<int64_t, int64_t>, ByteView> reusable;
  if (reuse && base) {
    LOM_TRY_ASSIGN(auto decoded, decode_working(*base, reuse->offset, reuse->info));
    base_block = std::move(decoded.bytes);
    if (base_block.size() >= 8 && std::memcmp(base_block.data(), "VERSION ", 8) == 0) {
      LOM_TRY_ASSIGN(auto parsed, tiles::parse_view(base_block));
      for (const auto& t : parsed.tiles) {
        if (reuse->positions.count({t.x, t.y})) reusable[{t.x, t.y}] = t.data;
      }
    }
  }
  auto block = build_layer_block(store, doc, e, step, [&](const TileRef& t) -> std::optional<ByteView> {
    if (auto it = reusable.find({t.x, t.y}); it != reusable.end()) return it->second;
    return std::nullopt;
  });
  buffers::give(base_block);
  return block;
}

// A layer block from a working entry that is not the base version: its
// tiles are hashed, and when they are exactly the target's tiles (same
// header, same tile set, canonical layout) the working entry's compressed
// bytes are taken whole, as a copy would be; otherwise every tile whose
// content hashes to a target tile's id is taken from it and the rest is
// rebuilt. Nothing the working file holds is trusted without its hash: an
// entry that does not read, check or parse is simply rebuilt from the store.
Result<Made> produce_by_content(ObjectStore& store, std::string_view doc, const KraEntry& e, const ZipReader& base,
                                const TileReuse& reuse, progress::Step* step) {
  auto from_store = [&]() -> Result<Made> {
    LOM_TRY_ASSIGN(auto block, build_layer_block(store, doc, e, step, [](const TileRef&) { return std::optional<ByteView>(); }));
    return Made{deflate_later(std::move(block)), std::nullopt};
  };
  auto decoded = decode_working(base, reuse.offset, reuse.info);
  if (!decoded) return from_store();
  Bytes& bytes = decoded->bytes;
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "VERSION ", 8) != 0) {
    buffers::give(bytes);
    return from_store();
  }
  auto parsed = tiles::parse_view(bytes);
  if (!parsed) {
    buffers::give(bytes);
    return from_store();
  }
  const auto& found = parsed->tiles;
  std::vector<TileRef> refs(found.size());
  LOM_TRY(cpu::par_for_n(found.size(), [&](size_t i) -> Status {
    refs[i] = TileRef{found[i].x, found[i].y, std::string(found[i].compression), hash_bytes(found[i].data), false};
    return {};
  }));
  uint64_t canonical = parsed->header.size();
  for (const auto& t : found) {
    canonical += fmt::formatted_size("{},{},{},{}\n", t.x, t.y, t.compression, t.data.size()) + t.data.size();
  }
  const bool copyable = reuse.info.method == 0 || reuse.info.method == 8;  // what the writer takes as is
  if (copyable && parsed->header == e.header && canonical == bytes.size() && same_tile_set(e.tiles, refs)) {
    g_tiles_reused += e.tiles.size();
    buffers::give(bytes);
    if (step) step->add(e.size);
    Made out;
    out.copy = WorkingCopy{reuse.offset, reuse.info, decoded->raw_crc};
    return out;
  }
  std::unordered_map<std::string_view, ByteView> by_hash;
  for (size_t i = 0; i < found.size(); ++i) by_hash.emplace(refs[i].hash, found[i].data);
  auto block = build_layer_block(store, doc, e, step, [&](const TileRef& t) -> std::optional<ByteView> {
    if (t.raw) return std::nullopt;  // stored as pixels: its id is not that of tile data
    if (auto it = by_hash.find(t.hash); it != by_hash.end()) return it->second;
    return std::nullopt;
  });
  buffers::give(bytes);  // the tiles taken from it are in the new block now
  if (!block) return std::unexpected(block.error());
  return Made{deflate_later(std::move(*block)), std::nullopt};
}

// Produces one entry from the store, ready to be written; `step`, when
// given, counts the entry's size as it goes.
Result<Made> produce(ObjectStore& store, std::string_view doc, const KraEntry& e, const ZipReader* base,
                     const TileReuse* reuse, progress::Step* step) {
  switch (e.kind) {
    case EntryKind::Raw: {
      LOM_TRY_ASSIGN(auto bytes, objects::reconstruct(store, entry_key(doc, e.path), e.blob));
      if (step) step->add(e.size);
      if (e.stored || objects::has_compressed_magic(bytes)) return Made{compress_entry(std::move(bytes), true), {}};
      return Made{deflate_later(std::move(bytes)), std::nullopt};
    }
    case EntryKind::Tiled: {
      if (reuse && base && reuse->by_content) return produce_by_content(store, doc, e, *base, *reuse, step);
      LOM_TRY_ASSIGN(auto block, produce_layer_block(store, doc, e, base, reuse, step));
      return Made{deflate_later(std::move(block)), std::nullopt};
    }
    case EntryKind::CompositePng: {
      LOM_TRY_ASSIGN(auto png, raster::composite_png_bytes(store, doc, e, step));
      return Made{compress_entry(std::move(png), true), std::nullopt};
    }
  }
  return std::unexpected(LomError::corrupt_index("unknown entry kind"));
}

// Produces entries in weight-bounded batches (in parallel) and writes them in order.
Status write_entries(ObjectStore& store, std::string_view doc, const std::vector<const KraEntry*>& entries, ZipWriter& zw,
                     progress::Step* step = nullptr) {
  const uint32_t now = dos_datetime_now();
  std::vector<uint64_t> sizes;
  sizes.reserve(entries.size());
  for (const auto* e : entries) sizes.push_back(e->size);
  buffers::Reuse reuse;
  for (auto [begin, end] : plan_batches(sizes)) {
    LOM_TRY_ASSIGN(auto made, cpu::par_map_n<Made>(end - begin, [&](size_t i) {
      return produce(store, doc, *entries[begin + i], nullptr, nullptr, step);
    }));
    for (size_t i = begin; i < end; ++i) {
      if (auto st = write_made(zw, entries[i]->path, made[i - begin], nullptr, now); !st) return st;
    }
  }
  return {};
}

}  // namespace

std::vector<std::pair<size_t, size_t>> plan_batches(const std::vector<uint64_t>& sizes) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t i = 0;
  while (i < sizes.size()) {
    uint64_t sum = std::max(sizes[i], kMinWeight);
    size_t j = i + 1;
    while (j < sizes.size()) {
      uint64_t w = std::max(sizes[j], kMinWeight);
      if (sum + w > kBatchBytes || sum + w < sum) break;
      sum += w;
      ++j;
    }
    out.emplace_back(i, j);
    i = j;
  }
  return out;
}

bool same_tile_set(const std::vector<TileRef>& a, const std::vector<TileRef>& b) {
  if (a.size() != b.size()) return false;
  using Key = std::tuple<int64_t, int64_t, std::string_view, std::string_view>;
  auto keys = [](const std::vector<TileRef>& v) {
    std::vector<Key> k;
    k.reserve(v.size());
    for (const auto& t : v) k.emplace_back(t.x, t.y, t.hash, t.compression);
    std::sort(k.begin(), k.end());
    return k;
  };
  return keys(a) == keys(b);
}

Result<Bytes> reconstruct_kra_from(ObjectStore& store, std::string_view doc, const KraManifest& m,
                                   std::function<bool(std::string_view path, EntryKind kind)> keep,
                                   progress::Step* step) {
  std::vector<const KraEntry*> chosen;
  for (const auto& e : m.entries) {
    if (!keep || keep(e.path, e.kind)) chosen.push_back(&e);
  }
  LOM_TRY_ASSIGN(auto zw, ZipWriter::to_memory());
  LOM_TRY(write_entries(store, doc, chosen, zw, step));
  LOM_TRY(zw.finish());
  return zw.take_memory();
}

Status write_kra_entries(ObjectStore& store, std::string_view doc, const std::vector<const KraEntry*>& entries,
                         ZipWriter& zw) {
  return write_entries(store, doc, entries, zw);
}

Result<Bytes> reconstruct_kra(ObjectStore& store, std::string_view doc, const KraManifest& m, progress::Step* step) {
  return reconstruct_kra_from(store, doc, m, nullptr, step);
}

Status write_kra_from(ObjectStore& store, std::string_view doc, const std::vector<KraEntry>& entries, int fd) {
  std::vector<const KraEntry*> all;
  all.reserve(entries.size());
  uint64_t total = 0;
  for (const auto& e : entries) {
    all.push_back(&e);
    total += e.size;
  }
  progress::Step writing(kWritingStep, total);
  LOM_TRY_ASSIGN(auto zw, ZipWriter::to_fd(fd));
  if (auto st = write_entries(store, doc, all, zw, &writing); !st) return st;
  if (auto st = zw.finish(); !st) return st;
  writing.finish();
  return {};
}

// ---- materializing over a working file -------------------------------------------

namespace {

std::atomic<uint64_t> g_copied{0}, g_built{0};
MaterializeStats g_last_stats;
std::mutex g_stats_mu;

bool entries_equal(const KraEntry& t, const KraEntry& b) {
  if (t.kind != b.kind) return false;
  switch (t.kind) {
    case EntryKind::Raw: return t.blob == b.blob;
    case EntryKind::CompositePng: return t.pixels_hash == b.pixels_hash;
    case EntryKind::Tiled: return t.header == b.header && same_tile_set(t.tiles, b.tiles);
  }
  return false;
}

struct Plan {
  const KraEntry* target = nullptr;
  bool copy = false;
  size_t base_index = 0;
  uint64_t base_offset = 0;  // copy plans: compressed data in the working file
  std::optional<TileReuse> reuse;
};

// A copy of the working file's entry, checked first by decoding it in steps
// against its CRC-32 and size. Nothing when it does not check out.
std::optional<WorkingCopy> checked_copy(const ZipReader& base, const Plan& p, const ZipEntryInfo& info) {
  ZipReader::Stream in(base, info, p.base_offset);
  if (!in.finish()) return std::nullopt;
  return WorkingCopy{p.base_offset, info, in.raw_crc32()};
}

}  // namespace

MaterializeStats last_materialize_stats() {
  std::lock_guard lk(g_stats_mu);
  return g_last_stats;
}

Status materialize_kra_into(ObjectStore& store, std::string_view doc, std::string_view target_id,
                            std::string_view base_id, int base_fd, int out_fd) {
  const Fd owned(base_fd);
  g_copied = 0;
  g_built = 0;
  g_tiles_reused = 0;
  LOM_TRY_ASSIGN(auto target, load_manifest(store, doc, target_id));
  LOM_TRY_ASSIGN(auto basem, load_manifest(store, doc, base_id));
  std::unordered_map<std::string_view, const KraEntry*> by_path;
  for (const auto& b : basem->entries) by_path.emplace(b.path, &b);

  LOM_TRY_ASSIGN(auto base, ZipReader::open_fd(base_fd));
  std::unordered_map<std::string_view, size_t> base_index;
  for (size_t i = 0; i < base.entries().size(); ++i) {
    const auto& name = base.entries()[i].name;
    if (!base_index.emplace(name, i).second) {
      return std::unexpected(zip_err(fmt::format("duplicate entry name in the working file: {}", name)));
    }
  }

  std::vector<Plan> plans;
  plans.reserve(target->entries.size());
  for (const auto& t : target->entries) {
    Plan p;
    p.target = &t;
    const KraEntry* b = nullptr;
    if (auto it = by_path.find(t.path); it != by_path.end()) b = it->second;
    std::optional<size_t> k;
    if (b && !(b->crc32 == 0 && b->size == 0)) {
      if (auto it = base_index.find(t.path); it != base_index.end()) {
        const auto& info = base.entries()[it->second];
        if (info.crc32 == b->crc32 && info.usize == b->size) k = it->second;
      }
    }
    if (k && entries_equal(t, *b)) {
      const auto& info = base.entries()[*k];
      if (info.method == 0 || info.method == 8) {  // the writer copies only these two methods
        LOM_TRY_ASSIGN(auto off, base.data_offset(*k));
        p.copy = true;
        p.base_index = *k;
        p.base_offset = off;
        plans.push_back(std::move(p));
        continue;
      }
    }
    if (k && t.kind == EntryKind::Tiled && b->kind == EntryKind::Tiled) {
      std::map<std::pair<int64_t, int64_t>, std::vector<const TileRef*>> base_tiles;
      for (const auto& bt : b->tiles) base_tiles[{bt.x, bt.y}].push_back(&bt);
      TileReuse reuse;
      for (const auto& tt : t.tiles) {
        auto it = base_tiles.find({tt.x, tt.y});
        if (it == base_tiles.end()) continue;
        for (const TileRef* bt : it->second) {
          if (bt->hash == tt.hash && bt->raw == tt.raw) {
            reuse.positions.emplace(tt.x, tt.y);
            break;
          }
        }
      }
      if (!reuse.positions.empty()) {
        LOM_TRY_ASSIGN(auto off, base.data_offset(*k));
        reuse.offset = off;
        reuse.info = base.entries()[*k];
        p.reuse = std::move(reuse);
      }
    }
    if (!k && b && !(b->crc32 == 0 && b->size == 0) && t.kind == EntryKind::Tiled) {
      // The working file's entry of that name is not the base version (a save
      // rewrote it, perhaps only reordering its tiles): its content is
      // checked tile by tile when the entry is produced.
      if (auto it = base_index.find(t.path); it != base_index.end()) {
        const auto& info = base.entries()[it->second];
        if (info.method == 0 || info.method == 8 || info.method == 95) {
          if (auto off = base.data_offset(it->second)) {
            TileReuse reuse;
            reuse.offset = *off;
            reuse.info = info;
            reuse.by_content = true;
            p.reuse = std::move(reuse);
          }
        }
      }
    }
    plans.push_back(std::move(p));
  }

  uint64_t total = 0;
  for (const Plan& p : plans) total += p.target->size;
  progress::Step writing(kWritingStep, total);
  LOM_TRY_ASSIGN(auto zw, ZipWriter::to_fd(out_fd));
  const uint32_t now = dos_datetime_now();
  const ZipReader& reader = base;
  buffers::Reuse keep_buffers;
  size_t i = 0;
  while (i < plans.size()) {
    if (plans[i].copy) {
      const Plan& p = plans[i];
      const ZipEntryInfo& info = reader.entries()[p.base_index];
      if (auto copy = checked_copy(reader, p, info)) {
        if (auto st = zw.copy_raw(p.target->path, reader, copy->offset, copy->info, copy->raw_crc); !st) return st;
        writing.add(p.target->size);
        ++g_copied;
      } else {
        // The working file does not hold what its directory claims: take the
        // entry from the store instead (it is the same content).
        LOM_TRY_ASSIGN(auto made, produce(store, doc, *p.target, nullptr, nullptr, &writing));
        if (auto st = write_made(zw, p.target->path, made, &reader, now); !st) return st;
        ++g_built;
      }
      ++i;
      continue;
    }
    // A run of build plans, batched by weight.
    size_t run_end = i;
    while (run_end < plans.size() && !plans[run_end].copy) ++run_end;
    std::vector<uint64_t> sizes;
    for (size_t j = i; j < run_end; ++j) sizes.push_back(plans[j].target->size);
    for (auto [b0, b1] : plan_batches(sizes)) {
      LOM_TRY_ASSIGN(auto made, cpu::par_map_n<Made>(b1 - b0, [&](size_t j) {
        const Plan& p = plans[i + b0 + j];
        return produce(store, doc, *p.target, &reader, p.reuse ? &*p.reuse : nullptr, &writing);
      }));
      for (size_t j = b0; j < b1; ++j) {
        if (auto st = write_made(zw, plans[i + j].target->path, made[j - b0], &reader, now); !st) return st;
        ++g_built;
      }
    }
    i = run_end;
  }
  if (auto st = zw.finish(); !st) return st;
  writing.finish();
  std::lock_guard lk(g_stats_mu);
  g_last_stats = MaterializeStats{g_copied.load(), g_built.load(), g_tiles_reused.load()};
  return {};
}

}  // namespace lom::kra
