// kra (commit): decomposing an archive into streams.
#include <algorithm>
#include <malloc.h>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/buffers.hpp"
#include "base/cpu.hpp"
#include "base/progress.hpp"
#include "kra/kra.hpp"
#include "kra/raster.hpp"
#include "kra/tiles.hpp"

namespace lom::kra {

namespace {

bool is_layer_block(ByteView data) {
  return data.size() >= 8 && std::memcmp(data.data(), "VERSION ", 8) == 0;
}

// w x h x p when all three are positive and the product is sane.
std::optional<size_t> expected_tile_size(std::string_view header) {
  int64_t w = tiles::tile_dims(header, "TILEWIDTH ");
  int64_t h = tiles::tile_dims(header, "TILEHEIGHT ");
  int64_t p = tiles::tile_dims(header, "PIXELSIZE ");
  if (w <= 0 || h <= 0 || p <= 0) return std::nullopt;
  __int128 n = static_cast<__int128>(w) * h * p;
  if (n > (static_cast<__int128>(1) << 40)) return std::nullopt;  // no tile holds a terabyte
  return static_cast<size_t>(n);
}

struct PreparedTile {
  TileRef ref;
  PreparedStream stream;
};

Result<PreparedTile> prepare_tile(Repo& repo, std::string_view doc, std::string_view path,
                                  const tiles::TileView& t, std::optional<size_t> expected, bool pixel_deltas) {
  std::string key = tile_key(doc, path, t.x, t.y);
  std::optional<Bytes> pixels;
  ByteView pixel_view;
  if (pixel_deltas && expected && !t.data.empty()) {
    ByteView rest = t.data.subspan(1);
    if (t.data[0] == 1) {
      pixels = tiles::lzf_decompress(rest, *expected);
      if (pixels && pixels->size() == *expected) {
        pixel_view = *pixels;
      } else {
        pixels.reset();
      }
    } else if (t.data[0] == 0 && rest.size() == *expected) {
      pixel_view = rest;
      pixels.emplace();  // marks the raw form; the bytes are viewed in place
    }
  }
  Result<objects::Prepared> prep = pixels ? objects::prepare_stream_opts(repo, key, pixel_view, 0, 3)
                                        : objects::prepare_stream_opts(repo, key, t.data, objects::kMinDeltaSize,
                                                                     objects::level_for(key, t.data));
  if (!prep) return std::unexpected(prep.error());
  PreparedTile out;
  out.ref = TileRef{t.x, t.y, std::string(t.compression), prep->id, pixels.has_value()};
  out.stream = PreparedStream(std::move(key), std::move(*prep));
  return out;
}

// Every tile costs bookkeeping (its stream, its manifest record) of a few
// hundred bytes, so the tiles a block may hold are bounded before any tile is
// prepared by what its bytes justify: a tile of a Krita layer block takes at
// least kMinTileBytes of it. Krita writes 64 x 64 tiles of at least one byte
// per pixel, and an LZF stream produces at most 264 bytes per 3 bytes of
// back-reference, so a tile's data alone takes 51 bytes or more, its
// descriptor line 11 more. Pixels outside the canvas are bounded so too
// (Krita saves a layer whole, however far it reaches past the canvas). On
// top of that, fixed ceilings per block and per document far above any real
// painting (a block of 2^20 tiles of 64 x 64 pixels covers 65536 x 65536).
constexpr uint64_t kMinTileBytes = 32;
constexpr uint64_t kMaxTilesPerBlock = 1u << 20;
// A flattened image from this size on is split while it is read.
constexpr uint64_t kStreamedEntry = 32ull << 20;
// Deflated entries from this compressed size on are inflated from 1 MiB
// reads: their compressed bytes are never held whole, so a batch touches
// half the fresh memory it would otherwise.
constexpr uint64_t kInflatedFromReads = 1ull << 20;
// glibc maps every allocation of this size or more afresh (its largest
// mapping threshold).
constexpr size_t kAlwaysMapped = size_t{32} << 20;
// New object bytes from which a batch hands its memory back when it ends.
constexpr uint64_t kTrimAfterStoring = 8ull << 20;

// For the length of a commit, the allocator's per-thread heaps are kept when
// they fall empty instead of being unmapped: each batch allocates what the
// previous one freed, and fresh pages cost more than the work done in them.
class KeepFreedHeaps {
 public:
  KeepFreedHeaps() { ::mallopt(M_TOP_PAD, 64 << 20); }
  ~KeepFreedHeaps() { ::mallopt(M_TOP_PAD, kDefaultTopPad); }
  KeepFreedHeaps(const KeepFreedHeaps&) = delete;
  KeepFreedHeaps& operator=(const KeepFreedHeaps&) = delete;

 private:
  static constexpr int kDefaultTopPad = 128 << 10;  // glibc's own
};
constexpr uint64_t kMaxTilesPerDocument = 1u << 22;

// Refuses a block of `tiles` tiles in `bytes` bytes that its bytes cannot
// justify or that passes the ceiling.
Status check_tile_count(uint64_t tiles, uint64_t bytes) {
  if (tiles > kMaxTilesPerBlock) {
    return std::unexpected(
        LomError::malformed_tiles(fmt::format("more tiles than a layer may hold ({}; at most {})", tiles, kMaxTilesPerBlock)));
  }
  if (tiles > bytes / kMinTileBytes) {
    return std::unexpected(LomError::malformed_tiles(
        fmt::format("more tiles than the block's bytes can hold ({} tiles in {} bytes)", tiles, bytes)));
  }
  return {};
}

// The five header lines of a layer block and the tile count their DATA line
// declares (0 when there is none or it does not read as a count).
std::pair<std::string_view, uint64_t> declared_tiles(ByteView data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  size_t end = 0;
  for (int line = 0; line < 5; ++line) {
    end = text.find('\n', end);
    if (end == std::string_view::npos) return {{}, 0};
    ++end;
  }
  std::string_view header = text.substr(0, end);
  int64_t n = tiles::tile_dims(header, "DATA ");
  return {header, n > 0 ? static_cast<uint64_t>(n) : 0};
}

Result<PreparedEntry> prepare_layer_block(Repo& repo, std::string_view doc, EntryWork& item) {
  // The declared count is checked before the block is parsed (the parser
  // sets room aside for it), the parsed count after.
  if (auto st = check_tile_count(declared_tiles(item.data).second, item.data.size()); !st) {
    return std::unexpected(st.error());
  }
  auto block = tiles::parse_view(item.data);
  if (!block) return std::unexpected(block.error());
  if (auto st = check_tile_count(block->tiles.size(), item.data.size()); !st) return std::unexpected(st.error());
  const auto expected = expected_tile_size(block->header);
  const bool pixel_deltas = repo.config.tile_pixel_deltas;
  const size_t count = block->tiles.size();
  auto prepared = cpu::par_map_n<PreparedTile>(count, [&](size_t i) {
    auto tile = prepare_tile(repo, doc, item.path, block->tiles[i], expected, pixel_deltas);
    if (tile && item.progress) item.progress->add(progress::share(item.size, count, i));
    return tile;
  });
  if (!prepared) return std::unexpected(prepared.error());
  if (item.progress && count == 0) item.progress->add(item.size);
  PreparedEntry out;
  KraEntry& e = out.entry;
  e.kind = EntryKind::Tiled;
  e.path = item.path;
  e.header = std::string(block->header);
  e.crc32 = item.crc32;
  e.size = item.size;
  e.tiles.reserve(prepared->size());
  out.streams.reserve(prepared->size());
  for (auto& p : *prepared) {
    e.tiles.push_back(std::move(p.ref));
    out.streams.push_back(std::move(p.stream));
  }
  return out;
}

}  // namespace

Result<PreparedEntry> prepare_entry_work(Repo& repo, std::string_view doc, EntryWork& item) {
  if (item.unchanged) return PreparedEntry{item.previous, {}};
  if (is_layer_block(item.data)) return prepare_layer_block(repo, doc, item);
  if (item.stream_from != nullptr && item.split_as_read) {
    // The flattened image is split as it is read and inflated; one that is
    // not plain is then read whole and stored as it is.
    ZipReader::Stream png(*item.stream_from, *item.info, item.stream_offset);
    if (auto split = raster::store_composite(repo, doc, item.path, png, item.size, item.progress)) {
      if (!*split) return std::unexpected(split->error());
      if (auto end = png.finish(); !end) return std::unexpected(end.error());
      (*split)->entry.crc32 = item.crc32;
      (*split)->entry.size = item.size;
      return std::move(**split);
    }
    auto data = ZipReader::Stream(*item.stream_from, *item.info, item.stream_offset).read_all();
    if (!data) return std::unexpected(data.error());
    item.data = std::move(*data);
  } else if (item.path == "mergedimage.png") {
    if (auto split = raster::store_composite(repo, doc, item.path, item.data, item.progress)) {
      if (!*split) return std::unexpected(split->error());
      (*split)->entry.crc32 = item.crc32;
      (*split)->entry.size = item.size;
      return std::move(**split);
    }
  }
  std::string key = entry_key(doc, item.path);
  auto prep = objects::prepare_stream_opts(repo, key, item.data, objects::kMinDeltaSize, objects::level_for(key, item.data));
  if (!prep) return std::unexpected(prep.error());
  PreparedEntry out;
  KraEntry& e = out.entry;
  e.kind = EntryKind::Raw;
  e.path = item.path;
  e.blob = prep->id;
  e.stored = item.path == "mimetype";
  e.crc32 = item.crc32;
  e.size = item.size;
  out.streams.emplace_back(std::move(key), std::move(*prep));
  if (item.progress) item.progress->add(item.size);
  return out;
}

Result<std::vector<KraEntry>> flush_entry_chunk(Repo& repo, std::string_view doc, std::vector<EntryWork> chunk,
                                                uint64_t& document_tiles) {
  // Entries still compressed are decoded in parallel first, then the layer
  // blocks' declared tiles are held against the document's bound.
  auto decoded = cpu::par_for_n(chunk.size(), [&](size_t i) -> Status {
    EntryWork& w = chunk[i];
    if (!w.info || w.split_as_read) return {};
    if (w.stream_from != nullptr) {
      auto data = ZipReader::Stream(*w.stream_from, *w.info, w.stream_offset).read_all();
      w.stream_from = nullptr;
      if (!data) return std::unexpected(data.error());
      w.data = std::move(*data);
      return {};
    }
    auto data = w.packed.empty() ? decode_entry(w.packed_view, *w.info, kEntryCap)
                                 : decode_entry_owned(std::move(w.packed), *w.info, kEntryCap);
    Bytes().swap(w.packed);
    w.packed_view = {};
    if (!data) return std::unexpected(data.error());
    w.data = std::move(*data);
    return {};
  });
  if (!decoded) return std::unexpected(decoded.error());
  for (const EntryWork& w : chunk) {
    if (w.unchanged || !is_layer_block(w.data)) continue;
    document_tiles += declared_tiles(w.data).second;
    if (document_tiles > kMaxTilesPerDocument) {
      return std::unexpected(LomError::malformed_tiles(
          fmt::format("more tiles than a document may hold (at most {})", kMaxTilesPerDocument)));
    }
  }
  auto prepared = cpu::par_map_n<PreparedEntry>(chunk.size(), [&](size_t i) {
    auto r = prepare_entry_work(repo, doc, chunk[i]);
    // The entry's bytes are no longer needed once its streams are prepared.
    // Buffers the allocator would map afresh are kept for the next batch;
    // smaller ones go back to its heaps, which are kept anyway.
    if (chunk[i].data.capacity() >= kAlwaysMapped) {
      buffers::give(chunk[i].data);
    } else {
      Bytes().swap(chunk[i].data);
    }
    return r;
  });
  if (!prepared) return std::unexpected(prepared.error());
  chunk.clear();
  size_t total = 0;
  uint64_t new_bytes = 0;
  for (const auto& p : *prepared) {
    total += p.streams.size();
    for (const auto& s : p.streams) {
      if (!s.second.already_stored) new_bytes += s.second.bytes.size();
    }
  }
  std::vector<PreparedStream> streams;
  streams.reserve(total);
  std::vector<KraEntry> entries;
  entries.reserve(prepared->size());
  for (auto& p : *prepared) {
    for (auto& s : p.streams) streams.push_back(std::move(s));
    entries.push_back(std::move(p.entry));
  }
  prepared->clear();
  if (!streams.empty()) {
    auto ids = objects::commit_prepared_batch(repo, std::move(streams));
    if (!ids) return std::unexpected(ids.error());
  }
  // The batch's buffers are freed by now. After a batch that stored much
  // (a first commit), the pages are handed back, so the next batch does not
  // stack on memory the objects' many sizes left in pieces; after one of
  // content the store already held (a save of a few strokes), they are kept
  // for the next batch's buffers of the same sizes.
  if (new_bytes >= kTrimAfterStoring) ::malloc_trim(0);
  return entries;
}

Result<std::string> commit_kra(Repo& repo, std::string_view doc, ByteView archive, const KraManifest* previous) {
  auto zip = ZipReader::open_memory(archive);
  if (!zip) return std::unexpected(zip.error());
  return commit_kra(repo, doc, *zip, previous);
}

Result<std::string> commit_kra(Repo& repo, std::string_view doc, ZipReader& archive, const KraManifest* previous) {
  KeepFreedHeaps keep;
  // Entries of kAlwaysMapped or more (layer blocks of very large images)
  // are read into the buffers a batch before handed back, not into fresh
  // pages; smaller documents keep to the allocator's heaps alone.
  std::optional<buffers::Reuse> reuse;
  if (std::any_of(archive.entries().begin(), archive.entries().end(),
                  [](const ZipEntryInfo& e) { return e.usize >= kAlwaysMapped; })) {
    reuse.emplace();
  }
  std::unordered_map<std::string_view, const KraEntry*> prev;
  if (previous) {
    for (const auto& e : previous->entries) prev.emplace(e.path, &e);
  }
  ZipReader* zip = &archive;
  KraManifest manifest;
  std::vector<EntryWork> pending;
  uint64_t pending_bytes = 0;
  const auto& list = zip->entries();
  uint64_t document_tiles = 0;
  // An archive with two entries of one name could never be written back.
  std::unordered_set<std::string_view> names;
  uint64_t total = 0;
  for (const auto& ze : list) {
    if (!ze.is_dir() && !names.insert(ze.name).second) {
      return std::unexpected(zip_err(fmt::format("duplicate entry name: {}", ze.name)));
    }
    if (!ze.is_dir()) total += ze.usize;
  }
  // Counts the entries' decoded bytes as they are prepared.
  progress::Step storing("storing the document", total);
  for (size_t i = 0; i < list.size(); ++i) {
    const ZipEntryInfo& ze = list[i];
    if (ze.is_dir()) continue;
    EntryWork w;
    if (auto it = prev.find(ze.name); it != prev.end() && it->second->crc32 == ze.crc32 && it->second->size == ze.usize) {
      w.unchanged = true;
      w.previous = *it->second;
      pending.push_back(std::move(w));
      storing.add(ze.usize);
      continue;
    }
    // Only the compressed bytes are read here; the batch decodes them on the
    // pool. A declared size over the cap is refused before any reading.
    if (ze.usize > kEntryCap) return std::unexpected(zip_err(kBombMessage));
    // An entry that would take the batch past its bound starts the next one.
    const uint64_t weight = std::max<uint64_t>(ze.usize, ze.csize);
    if (pending_bytes > 0 && pending_bytes + weight > kChunkBytes) {
      auto done = flush_entry_chunk(repo, doc, std::move(pending), document_tiles);
      if (!done) return std::unexpected(done.error());
      for (auto& e : *done) manifest.entries.push_back(std::move(e));
      pending = {};
      pending_bytes = 0;
    }
    if (auto view = zip->raw_view(i)) {
      w.packed_view = *view;
      w.info = ze;
    } else if (ze.name == "mergedimage.png" && (ze.method == 8 || ze.method == 0) && !(ze.flags & 1) &&
               ze.usize >= kStreamedEntry) {
      auto off = zip->data_offset(i);
      if (!off) return std::unexpected(off.error());
      w.stream_from = zip;
      w.stream_offset = *off;
      w.info = ze;
      w.split_as_read = true;
    } else if (ze.method == 8 && ze.csize >= kInflatedFromReads) {
      auto off = zip->data_offset(i);
      if (!off) return std::unexpected(off.error());
      w.stream_from = zip;
      w.stream_offset = *off;
      w.info = ze;
    } else {
      auto raw = zip->read_raw(i);
      if (!raw) return std::unexpected(raw.error());
      w.packed = std::move(*raw);
      w.info = ze;
    }
    w.path = ze.name;
    w.crc32 = ze.crc32;
    w.size = ze.usize;
    w.progress = &storing;
    pending_bytes += weight;
    pending.push_back(std::move(w));
    if (pending_bytes >= kChunkBytes) {
      auto done = flush_entry_chunk(repo, doc, std::move(pending), document_tiles);
      if (!done) return std::unexpected(done.error());
      for (auto& e : *done) manifest.entries.push_back(std::move(e));
      pending = {};
      pending_bytes = 0;
    }
  }
  if (!pending.empty()) {
    auto done = flush_entry_chunk(repo, doc, std::move(pending), document_tiles);
    if (!done) return std::unexpected(done.error());
    for (auto& e : *done) manifest.entries.push_back(std::move(e));
  }
  reuse.reset();
  std::string text = manifest_json(manifest);
  auto id = objects::store_stream(repo, manifest_key(doc), as_bytes(text));
  if (id) storing.finish();
  return id;
}

}  // namespace lom::kra
