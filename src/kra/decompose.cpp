// kra (commit): decomposing an archive into streams.
#include <algorithm>
#include <deque>
#include <malloc.h>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/buffers.hpp"
#include "base/cpu.hpp"
#include "base/progress.hpp"
#include "base/try.hpp"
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

// What a tile is stored as: with pixel deltas, its pixels when its data
// gives a whole tile of them (LZF decoded, or raw bytes viewed in place);
// otherwise its data as it is.
struct TileContent {
  enum class Form : uint8_t { Data, RawPixels, Pixels };
  Form form = Form::Data;
  Bytes pixels;  // Form::Pixels

  bool as_pixels() const { return form != Form::Data; }
  ByteView view(const tiles::TileView& t) const {
    switch (form) {
      case Form::RawPixels: return t.data.subspan(1);
      case Form::Pixels: return pixels;
      case Form::Data: break;
    }
    return t.data;
  }
  // The smallest content tried as a delta, and the zstd level.
  std::pair<size_t, int> options(std::string_view key, ByteView content) const {
    if (as_pixels()) return {0, 3};
    return {objects::kMinDeltaSize, objects::level_for(key, content)};
  }
};

TileContent tile_content(const tiles::TileView& t, std::optional<size_t> expected, bool pixel_deltas) {
  TileContent c;
  if (pixel_deltas && expected && !t.data.empty()) {
    ByteView rest = t.data.subspan(1);
    if (t.data[0] == 1) {
      auto pixels = tiles::lzf_decompress(rest, *expected);
      if (pixels && pixels->size() == *expected) {
        c.form = TileContent::Form::Pixels;
        c.pixels = std::move(*pixels);
      }
    } else if (t.data[0] == 0 && rest.size() == *expected) {
      c.form = TileContent::Form::RawPixels;
    }
  }
  return c;
}

// A tile's key, content and what preparing it computes from them alone,
// worked out ahead by an idle worker.
struct TileAhead {
  std::string key;
  TileContent content;
  objects::Precomputed pre;
};

Result<TileAhead> tile_ahead(const Chains* shard, std::string_view doc, std::string_view path,
                             const tiles::TileView& t, std::optional<size_t> expected, bool pixel_deltas,
                             uint64_t delta_chain_max) {
  TileAhead a;
  a.key = tile_key(doc, path, t.x, t.y);
  a.content = tile_content(t, expected, pixel_deltas);
  const ByteView content = a.content.view(t);
  const auto [min_delta, level] = a.content.options(a.key, content);
  const Chain* chain = nullptr;
  if (shard != nullptr) {
    if (auto it = shard->find(a.key); it != shard->end()) chain = &it->second;
  }
  LOM_TRY_ASSIGN(a.pre, objects::precompute(chain, a.key, content, min_delta, level, delta_chain_max));
  return a;
}

// Prepares a tile, from what was worked out ahead for it when given.
Result<PreparedTile> prepare_tile(ObjectStore& store, std::string_view doc, std::string_view path,
                                  const tiles::TileView& t, std::optional<size_t> expected, bool pixel_deltas,
                                  TileAhead* ahead = nullptr) {
  std::string key = ahead ? std::move(ahead->key) : tile_key(doc, path, t.x, t.y);
  TileContent own;
  if (!ahead) own = tile_content(t, expected, pixel_deltas);
  const TileContent& c = ahead ? ahead->content : own;
  const ByteView content = c.view(t);
  const auto [min_delta, level] = c.options(key, content);
  LOM_TRY_ASSIGN(objects::Prepared prep, objects::prepare_stream_opts(store, key, content, min_delta, level,
                                                                      ahead ? &ahead->pre : nullptr));
  PreparedTile out;
  out.ref = TileRef{t.x, t.y, std::string(t.compression), prep.id, c.as_pixels()};
  out.stream = PreparedStream(std::move(key), std::move(prep));
  return out;
}

// Tiles and the buffer holding their bytes, shared with idle workers.
struct HeldTiles {
  std::shared_ptr<Bytes> bytes;
  std::vector<tiles::TileView> tiles;  // views into `bytes`
};

// Tiles copied out of the buffer they were read into.
std::shared_ptr<const HeldTiles> copy_tiles(std::span<const tiles::TileView> tiles) {
  auto out = std::make_shared<HeldTiles>();
  out->bytes = std::make_shared<Bytes>();
  const uint8_t* lo = nullptr;
  const uint8_t* hi = nullptr;
  auto cover = [&](const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (lo == nullptr || p < lo) lo = p;
    if (hi == nullptr || p + n > hi) hi = p + n;
  };
  for (const auto& t : tiles) {
    cover(reinterpret_cast<const uint8_t*>(t.compression.data()), t.compression.size());
    cover(t.data.data(), t.data.size());
  }
  if (lo != nullptr) out->bytes->assign(lo, hi);
  const uint8_t* base = out->bytes->data();
  out->tiles.reserve(tiles.size());
  for (const auto& t : tiles) {
    tiles::TileView c{t.x, t.y, {}, {}};
    if (!t.compression.empty()) {
      c.compression = std::string_view(reinterpret_cast<const char*>(base) +
                                           (reinterpret_cast<const uint8_t*>(t.compression.data()) - lo),
                                       t.compression.size());
    }
    if (!t.data.empty()) c.data = ByteView(base + (t.data.data() - lo), t.data.size());
    out->tiles.push_back(c);
  }
  return out;
}

// A layer's tiles offered to the idle workers, prepared in order when taken.
class TilesAhead {
 public:
  // Buffers handed over with their tiles go back to `windows` when given.
  TilesAhead(ObjectStore& store, std::string_view doc, std::string_view path, std::optional<size_t> expected,
             bool pixel_deltas, WindowBuffers* windows = nullptr)
      : store_(store),
        doc_(doc),
        path_(path),
        expected_(expected),
        pixel_deltas_(pixel_deltas),
        windows_(windows),
        shard_(store.chains().shard_for(tile_key(doc, path, 0, 0))) {}

  // Offers these tiles, the `first`-th of the layer on; their bytes lie in
  // `held`, which is left as it is from now on (without it they are copied).
  void offer(std::span<const tiles::TileView> tiles, uint64_t first, std::shared_ptr<Bytes> held = nullptr) {
    Group g;
    if (held) {
      auto h = std::make_shared<HeldTiles>();
      h->bytes = std::move(held);
      h->tiles.assign(tiles.begin(), tiles.end());
      g.tiles = std::move(h);
    } else {
      g.tiles = copy_tiles(tiles);
    }
    g.first = first;
    g.ahead = cpu::Ahead<Result<TileAhead>>(
        g.tiles->tiles.size(),
        [held = g.tiles, shard = shard_, doc = std::string(doc_), path = std::string(path_), expected = expected_,
         pixel_deltas = pixel_deltas_, chain_max = store_.delta_chain_max()](size_t i) {
          return tile_ahead(shard.get(), doc, path, held->tiles[i], expected, pixel_deltas, chain_max);
        });
    groups_.push_back(std::move(g));
  }
  size_t offered() const { return groups_.size(); }

  // Prepares the oldest offer's tiles (taking what the idle workers made of
  // them) and passes them to `use` in order with their index in the layer:
  // the same tiles, and the same first error, as preparing them here.
  template <class Use>
  Status take(Use&& use) {
    std::shared_ptr<Bytes> buffer;
    {
      Group g = std::move(groups_.front());
      groups_.pop_front();
      LOM_TRY_ASSIGN(auto made, g.ahead.template take_map<PreparedTile>([&](size_t i, Result<TileAhead> a) -> Result<PreparedTile> {
        if (!a) return std::unexpected(std::move(a.error()));
        return prepare_tile(store_, doc_, path_, g.tiles->tiles[i], expected_, pixel_deltas_, &*a);
      }));
      for (size_t i = 0; i < made.size(); ++i) LOM_TRY(use(std::move(made[i]), g.first + i));
      // The buffer goes back unless an idle worker still holds the tiles.
      g.ahead = {};
      if (g.tiles.use_count() == 1) buffer = std::move(std::const_pointer_cast<HeldTiles>(g.tiles)->bytes);
    }
    if (windows_ && buffer) windows_->give_back(std::move(buffer));
    return {};
  }

 private:
  struct Group {
    std::shared_ptr<const HeldTiles> tiles;
    uint64_t first = 0;
    cpu::Ahead<Result<TileAhead>> ahead;
  };
  ObjectStore& store_;
  std::string_view doc_, path_;
  std::optional<size_t> expected_;
  bool pixel_deltas_;
  WindowBuffers* windows_;
  std::shared_ptr<const Chains> shard_;
  std::deque<Group> groups_;
};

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
// A flattened image from this size on is split while it is read whatever
// its content (a smaller one that holds a layer block is stored as one).
constexpr uint64_t kStreamedEntry = 32ull << 20;
// Deflated entries of a document read from its file from this compressed
// size on are read in steps: a layer block is decomposed as it is
// inflated, the flattened image split, anything else inflated from 1 MiB
// reads (its compressed bytes are never held whole).
constexpr uint64_t kInflatedFromReads = 1ull << 20;
// A layer block is read through a window of about this size: the tiles
// read in one step are prepared together.
constexpr size_t kBlockStep = size_t{1} << 20;
// With idle workers, the windows read before a window's tiles are stored.
constexpr size_t kWindowsAhead = 1;
// glibc maps every allocation of this size or more afresh (its largest
// mapping threshold).
constexpr size_t kAlwaysMapped = size_t{32} << 20;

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

// Counts a layer block's declared tiles against the document's bound.
Status count_document_tiles(uint64_t& document_tiles, uint64_t declared) {
  document_tiles += declared;
  if (document_tiles <= kMaxTilesPerDocument) return {};
  return std::unexpected(
      LomError::malformed_tiles(fmt::format("more tiles than a document may hold (at most {})", kMaxTilesPerDocument)));
}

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

Result<PreparedEntry> prepare_layer_block(ObjectStore& store, std::string_view doc, EntryWork& item) {
  // The declared count is checked before the block is parsed (the parser
  // sets room aside for it), the parsed count after.
  LOM_TRY(check_tile_count(declared_tiles(item.data).second, item.data.size()));
  LOM_TRY_ASSIGN(auto block, tiles::parse_view(item.data));
  LOM_TRY(check_tile_count(block.tiles.size(), item.data.size()));
  const auto expected = expected_tile_size(block.header);
  const bool pixel_deltas = store.tile_pixel_deltas();
  const size_t count = block.tiles.size();
  PreparedEntry out;
  KraEntry& e = out.entry;
  e.kind = EntryKind::Tiled;
  e.path = item.path;
  e.header = std::string(block.header);
  e.crc32 = item.crc32;
  e.size = item.size;
  e.tiles.reserve(count);
  out.streams.reserve(count);
  if (cpu::idle_workers() > 0 && !cpu::on_idle_worker()) {
    // Offered to the idle workers a window's worth of tiles at a time, with
    // the entry's buffer (it moves, its bytes stay where the tiles view them).
    auto held = std::make_shared<Bytes>(std::move(item.data));
    TilesAhead ahead(store, doc, item.path, expected, pixel_deltas);
    auto use = [&](PreparedTile p, uint64_t index) -> Status {
      if (item.progress) item.progress->add(progress::share(item.size, count, index));
      e.tiles.push_back(std::move(p.ref));
      out.streams.push_back(std::move(p.stream));
      return {};
    };
    for (size_t i = 0; i < count;) {
      size_t j = i;
      for (size_t bytes = 0; j < count && (j == i || bytes < kBlockStep); ++j) bytes += block.tiles[j].data.size();
      ahead.offer(std::span(block.tiles).subspan(i, j - i), i, held);
      i = j;
      while (ahead.offered() > kWindowsAhead) LOM_TRY(ahead.take(use));
    }
    while (ahead.offered() > 0) LOM_TRY(ahead.take(use));
    // Back to the entry for the caller to let go of, unless an idle worker
    // still holds it.
    if (held.use_count() == 1) item.data = std::move(*held);
  } else {
    LOM_TRY_ASSIGN(auto prepared, cpu::par_map_n<PreparedTile>(count, [&](size_t i) {
      auto tile = prepare_tile(store, doc, item.path, block.tiles[i], expected, pixel_deltas);
      if (tile && item.progress) item.progress->add(progress::share(item.size, count, i));
      return tile;
    }));
    for (auto& p : prepared) {
      e.tiles.push_back(std::move(p.ref));
      out.streams.push_back(std::move(p.stream));
    }
  }
  if (item.progress && count == 0) item.progress->add(item.size);
  return out;
}

}  // namespace

namespace {

// An entry stored whole, as one stream.
Result<PreparedEntry> prepare_raw(ObjectStore& store, std::string_view doc, const EntryWork& item) {
  std::string key = entry_key(doc, item.path);
  LOM_TRY_ASSIGN(auto prep, objects::prepare_stream_opts(store, key, item.data, objects::kMinDeltaSize, objects::level_for(key, item.data)));
  PreparedEntry out;
  KraEntry& e = out.entry;
  e.kind = EntryKind::Raw;
  e.path = item.path;
  e.blob = prep.id;
  e.stored = item.path == "mimetype";
  e.crc32 = item.crc32;
  e.size = item.size;
  out.streams.emplace_back(std::move(key), std::move(prep));
  if (item.progress) item.progress->add(item.size);
  return out;
}

}  // namespace

Result<PreparedEntry> prepare_entry_work(ObjectStore& store, std::string_view doc, EntryWork& item,
                                         objects::PreparedBatch& batch) {
  if (item.unchanged) return PreparedEntry{item.previous, {}};
  if (is_layer_block(item.data)) return prepare_layer_block(store, doc, item);
  if (item.path == "mergedimage.png") {
    if (auto split = raster::store_composite(store, doc, item.path, item.data, batch, item.progress)) {
      if (!*split) return std::unexpected(split->error());
      (*split)->entry.crc32 = item.crc32;
      (*split)->entry.size = item.size;
      return std::move(**split);
    }
  }
  return prepare_raw(store, doc, item);
}

namespace {

// The entry's buffer goes back for the next entry's when the allocator
// would map it afresh; smaller ones go back to its heaps, which are kept.
void release(Bytes& data) {
  if (data.capacity() >= kAlwaysMapped) {
    buffers::give(data);
  } else {
    Bytes().swap(data);
  }
}

// A run of entries held in memory (read compressed, or views of an
// in-memory archive): decoded on the pool in parallel, the layer blocks'
// declared tiles held against the document's bound, then prepared in
// parallel; their streams join the batch in entry order.
Status store_in_memory(ObjectStore& store, std::string_view doc, std::span<EntryWork> run, objects::PreparedBatch& batch,
                       std::vector<KraEntry>& entries, uint64_t& document_tiles) {
  auto decoded = cpu::par_for_n(run.size(), [&](size_t i) -> Status {
    EntryWork& w = run[i];
    if (!w.info) return {};
    auto data = w.packed.empty() ? decode_entry(w.packed_view, *w.info, kEntryCap)
                                 : decode_entry_owned(std::move(w.packed), *w.info, kEntryCap);
    Bytes().swap(w.packed);
    w.packed_view = {};
    if (!data) return std::unexpected(data.error());
    w.data = std::move(*data);
    return {};
  });
  if (!decoded) return decoded;
  for (const EntryWork& w : run) {
    if (w.unchanged || !is_layer_block(w.data)) continue;
    LOM_TRY(count_document_tiles(document_tiles, declared_tiles(w.data).second));
  }
  // The flattened image adds its last blocks to the batch itself; entries
  // are prepared in parallel, so it gets a batch of its own, joined in order.
  std::vector<std::unique_ptr<objects::PreparedBatch>> own(run.size());
  for (size_t i = 0; i < run.size(); ++i) {
    if (!run[i].unchanged && run[i].path == "mergedimage.png") own[i] = std::make_unique<objects::PreparedBatch>(store);
  }
  LOM_TRY_ASSIGN(auto prepared, cpu::par_map_n<PreparedEntry>(run.size(), [&](size_t i) {
    auto r = prepare_entry_work(store, doc, run[i], own[i] ? *own[i] : batch);
    release(run[i].data);
    return r;
  }));
  for (size_t i = 0; i < run.size(); ++i) {
    if (own[i]) {
      if (auto moved = batch.take_from(*own[i]); !moved) return moved;
    }
    PreparedEntry& p = prepared[i];
    for (auto& s : p.streams) {
      if (auto added = batch.add(std::move(s.first), std::move(s.second)); !added) return added;
    }
    entries.push_back(std::move(p.entry));
  }
  return {};
}

// A layer block read from its archive entry a step at a time into a
// window: bytes come in as the tiles before them are used up. A buffer the
// window has handed over (its tiles offered to the idle workers) is left as
// it is: the window goes on in a spare one.
class BlockWindow {
 public:
  BlockWindow(ZipReader::Stream& s, uint64_t size, WindowBuffers& bufs) : s_(s), left_(size), bufs_(bufs) {}

  ByteView view() const { return ByteView(buf().data() + begin_, end_ - begin_); }
  // Bytes of the entry not yet in the window.
  uint64_t left() const { return left_; }
  void consume(size_t n) { begin_ += n; }
  // Makes the window hold at least n bytes; false when the entry has fewer
  // (or ends early; `finish` on the stream says why).
  bool want(size_t n) {
    if (end_ - begin_ >= n) return true;
    if (n - (end_ - begin_) > left_) return false;
    if (bufs_.current.use_count() > 1) {
      move_to(bufs_.spare_buffer(std::max(buf().size(), kBlockStep)));
    } else if (begin_ > 0) {
      std::memmove(buf().data(), buf().data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ < n) {
      // The buffer grows only as the bytes come, whatever a descriptor claims.
      if (end_ == buf().size()) {
        const size_t grown = std::max(buf().size() * 2, kBlockStep);
        if (bufs_.current.use_count() > 1) {
          move_to(bufs_.spare_buffer(grown));
        } else {
          buf().resize(grown);
        }
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(buf().size() - end_, left_));
      if (!s_.read(buf().data() + end_, k)) {
        left_ = 0;
        return false;
      }
      end_ += k;
      left_ -= k;
    }
    return true;
  }

 private:
  Bytes& buf() const { return *bufs_.current; }
  // Goes on in `fresh`, holding the window's bytes from its start.
  void move_to(std::shared_ptr<Bytes> fresh) {
    if (end_ > begin_) std::memcpy(fresh->data(), buf().data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    bufs_.current = std::move(fresh);
  }

  ZipReader::Stream& s_;
  uint64_t left_;
  WindowBuffers& bufs_;
  size_t begin_ = 0, end_ = 0;
};

// A layer block decomposed as it is read: its tiles are prepared a window
// at a time into the batch, so memory holds a window of the block and the
// tiles' names, never the block. Faults in the block are reported as a
// whole read would: the entry's own (its deflate data, size, CRC-32) first.
Result<KraEntry> store_layer_stream(ObjectStore& store, std::string_view doc, const EntryWork& item, ZipReader::Stream& s,
                                    WindowBuffers& window, objects::PreparedBatch& batch, uint64_t& document_tiles) {
  auto fail = [&](LomError e) -> LomError {
    if (auto end = s.finish(); !end) return end.error();
    return e;
  };
  BlockWindow w(s, item.size, window);
  // The header: five lines.
  for (size_t lines = 0, at = 0;;) {
    const ByteView v = w.view();
    for (; lines < 5 && at < v.size(); ++at) {
      if (v[at] == '\n') ++lines;
    }
    if (lines == 5 || !w.want(v.size() + 1)) break;
  }
  const uint64_t declared = declared_tiles(w.view()).second;
  if (auto st = count_document_tiles(document_tiles, declared); !st) return std::unexpected(fail(st.error()));
  // The block's bytes are the entry's declared size: the read stops there.
  if (auto st = check_tile_count(declared, item.size); !st) return std::unexpected(fail(st.error()));
  auto head = tiles::parse_head(w.view());
  if (!head) return std::unexpected(fail(head.error()));
  KraEntry e;
  e.kind = EntryKind::Tiled;
  e.path = item.path;
  e.header = std::string(head->header);
  e.crc32 = item.crc32;
  e.size = item.size;
  const uint64_t count = head->count;
  // A block of more tiles than its bytes can hold is refused once it has
  // parsed (a parse fault is reported first); none of its tiles is prepared.
  const Status counted = check_tile_count(count, item.size);
  const bool too_many = !counted;
  const auto expected = expected_tile_size(e.header);
  const bool pixel_deltas = store.tile_pixel_deltas();
  w.consume(head->header.size());

  std::vector<tiles::TileView> group;
  uint64_t done = 0;  // tiles prepared before the group
  // With idle workers, each window's tiles are offered to them as the
  // window is let go, and prepared a few windows later: they compress
  // tiles while the next windows are read.
  std::optional<TilesAhead> ahead;
  if (cpu::idle_workers() > 0) ahead.emplace(store, doc, item.path, expected, pixel_deltas, &window);
  auto use = [&](PreparedTile p, uint64_t index) -> Status {
    if (item.progress) item.progress->add(progress::share(item.size, count, index));
    e.tiles.push_back(std::move(p.ref));
    return batch.add(std::move(p.stream.first), std::move(p.stream.second));
  };
  // Stores the tiles offered but the last `keep` windows'.
  auto take_ahead = [&](size_t keep) -> Status {
    while (ahead && ahead->offered() > keep) LOM_TRY(ahead->take(use));
    return {};
  };
  auto store_group = [&]() -> Status {
    if (ahead) {
      // The window's buffer goes with its tiles; the window goes on in another.
      if (!group.empty()) ahead->offer(group, done, window.current);
      done += group.size();
      group.clear();
      return take_ahead(kWindowsAhead);
    }
    auto prepared = cpu::par_map_n<PreparedTile>(group.size(), [&](size_t i) {
      auto tile = prepare_tile(store, doc, item.path, group[i], expected, pixel_deltas);
      if (tile && item.progress) item.progress->add(progress::share(item.size, count, done + i));
      return tile;
    });
    done += group.size();
    group.clear();
    if (!prepared) return std::unexpected(prepared.error());
    for (auto& p : *prepared) {
      e.tiles.push_back(std::move(p.ref));
      if (auto added = batch.add(std::move(p.stream.first), std::move(p.stream.second)); !added) return added;
    }
    return {};
  };
  size_t at = 0;  // the next descriptor, in the window
  for (uint64_t t = 0; t < count;) {
    const ByteView v = w.view();
    const void* lf_at = at < v.size() ? std::memchr(v.data() + at, '\n', v.size() - at) : nullptr;
    if (lf_at == nullptr) {
      // The rest of the window is a part of the next tile: the tiles before
      // it are done with, and more of the block comes in behind it.
      LOM_TRY(store_group());
      w.consume(at);
      const size_t have = v.size() - at;
      at = 0;
      if (!w.want(have + 1)) return std::unexpected(fail(LomError::malformed_tiles("truncated tile header")));
      continue;
    }
    const size_t lf = static_cast<size_t>(static_cast<const uint8_t*>(lf_at) - v.data());
    auto d = tiles::parse_descriptor(std::string_view(reinterpret_cast<const char*>(v.data()) + at, lf + 1 - at));
    if (!d) return std::unexpected(fail(d.error()));
    const size_t data_start = lf + 1;
    if (d->len > v.size() - data_start) {
      if (d->len - (v.size() - data_start) > w.left()) {
        return std::unexpected(fail(LomError::malformed_tiles("tile data past end of block")));
      }
      LOM_TRY(store_group());
      w.consume(at);
      const size_t need = data_start - at + static_cast<size_t>(d->len);
      at = 0;
      if (!w.want(need)) return std::unexpected(fail(LomError::malformed_tiles("tile data past end of block")));
      continue;  // the descriptor is read again from the new window
    }
    if (!too_many) {
      group.push_back(tiles::TileView{d->x, d->y, d->compression, v.subspan(data_start, static_cast<size_t>(d->len))});
    }
    at = data_start + static_cast<size_t>(d->len);
    ++t;
  }
  LOM_TRY(store_group());
  LOM_TRY(take_ahead(0));
  LOM_TRY(s.finish());
  if (too_many) return std::unexpected(counted.error());
  if (item.progress && count == 0) item.progress->add(item.size);
  return e;
}

// An entry read from the archive in steps: a layer block is decomposed as
// it is read, a large flattened image split as it is read; anything else
// is read whole and stored as it is.
Result<KraEntry> store_streamed(ObjectStore& store, std::string_view doc, EntryWork& item, WindowBuffers& window,
                                objects::PreparedBatch& batch, uint64_t& document_tiles) {
  {
    // Any entry whose content is a layer block is taken as one, except a
    // large flattened image, which is split as an image or kept whole.
    ZipReader::Stream s(*item.stream_from, *item.info, item.stream_offset);
    uint8_t head[8];
    if ((!item.split_as_read || item.size < kStreamedEntry) && item.size >= sizeof head &&
        s.peek(head, sizeof head) && is_layer_block(ByteView(head, sizeof head))) {
      return store_layer_stream(store, doc, item, s, window, batch, document_tiles);
    }
  }
  if (item.split_as_read) {
    // The flattened image is split as it is read and inflated; one that is
    // not plain is then read whole and stored as it is.
    ZipReader::Stream png(*item.stream_from, *item.info, item.stream_offset);
    if (auto split = raster::store_composite(store, doc, item.path, png, item.size, batch, item.progress)) {
      if (!*split) return std::unexpected(split->error());
      LOM_TRY(png.finish());
      (*split)->entry.crc32 = item.crc32;
      (*split)->entry.size = item.size;
      return std::move((*split)->entry);
    }
  }
  LOM_TRY_ASSIGN(auto data, ZipReader::Stream(*item.stream_from, *item.info, item.stream_offset).read_all());
  item.data = std::move(data);
  item.stream_from = nullptr;
  if (item.split_as_read) {
    // A flattened image that is not plain: stored whole.
    auto p = prepare_raw(store, doc, item);
    release(item.data);
    if (!p) return std::unexpected(p.error());
    LOM_TRY(batch.add(std::move(p->streams[0].first), std::move(p->streams[0].second)));
    return std::move(p->entry);
  }
  if (is_layer_block(item.data)) {
    // Read whole after all (a short entry): the in-memory way.
    if (auto st = count_document_tiles(document_tiles, declared_tiles(item.data).second); !st) {
      release(item.data);
      return std::unexpected(st.error());
    }
  }
  auto p = prepare_entry_work(store, doc, item, batch);
  release(item.data);
  if (!p) return std::unexpected(p.error());
  for (auto& s : p->streams) {
    LOM_TRY(batch.add(std::move(s.first), std::move(s.second)));
  }
  return std::move(p->entry);
}

}  // namespace

std::shared_ptr<Bytes> WindowBuffers::spare_buffer(size_t size) {
  std::shared_ptr<Bytes> b;
  if (!spares.empty()) {
    b = std::move(spares.back());
    spares.pop_back();
  } else {
    b = std::make_shared<Bytes>();
  }
  if (b->size() < size) b->resize(size);
  return b;
}

void WindowBuffers::give_back(std::shared_ptr<Bytes> b) {
  if (b.use_count() == 1 && spares.size() <= kWindowsAhead) spares.push_back(std::move(b));
}

Result<std::vector<KraEntry>> flush_entry_chunk(ObjectStore& store, std::string_view doc, std::vector<EntryWork> chunk,
                                                uint64_t& document_tiles, WindowBuffers& window) {
  // Entries are stored in order into one batch: runs of entries held in
  // memory together, entries read in steps one at a time.
  objects::PreparedBatch batch(store);
  std::vector<KraEntry> entries;
  entries.reserve(chunk.size());
  for (size_t i = 0; i < chunk.size();) {
    if (chunk[i].stream_from != nullptr) {
      LOM_TRY_ASSIGN(auto e, store_streamed(store, doc, chunk[i], window, batch, document_tiles));
      entries.push_back(std::move(e));
      ++i;
      continue;
    }
    size_t j = i;
    while (j < chunk.size() && chunk[j].stream_from == nullptr) ++j;
    LOM_TRY(store_in_memory(store, doc, std::span(chunk).subspan(i, j - i), batch, entries, document_tiles));
    i = j;
  }
  chunk.clear();
  if (!batch.empty()) {
    LOM_TRY_ASSIGN(auto ids, batch.commit());
  }
  // Every version of these entries' tiles is recorded now: each layer's
  // chain shard goes to disk and leaves memory, so a first commit holds the
  // chains of one batch's layers at a time, not the whole document's.
  for (const KraEntry& e : entries) {
    if (e.kind != EntryKind::Raw) LOM_TRY(store.chains().release(shard_of(tile_key(doc, e.path, 0, 0))));
  }
  return entries;
}

Result<std::string> commit_kra(ObjectStore& store, std::string_view doc, ByteView archive, const KraManifest* previous) {
  LOM_TRY_ASSIGN(auto zip, ZipReader::open_memory(archive));
  return commit_kra(store, doc, zip, previous);
}

Result<std::string> commit_kra(ObjectStore& store, std::string_view doc, ZipReader& archive, const KraManifest* previous) {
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
  // The manifest is written as its entries are stored: a first commit holds
  // the text of the tiles stored so far, not their parsed form as well.
  ManifestText text;
  std::vector<EntryWork> pending;
  uint64_t pending_bytes = 0;
  const auto& list = zip->entries();
  uint64_t document_tiles = 0;
  // The window layer blocks are read through, kept from entry to entry.
  WindowBuffers window;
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
      LOM_TRY_ASSIGN(auto done, flush_entry_chunk(store, doc, std::move(pending), document_tiles, window));
      for (const KraEntry& e : done) text.add(e);
      pending = {};
      pending_bytes = 0;
    }
    if (auto view = zip->raw_view(i)) {
      w.packed_view = *view;
      w.info = ze;
    } else if (ze.name == "mergedimage.png" && (ze.method == 8 || ze.method == 0) && !(ze.flags & 1) &&
               ze.csize >= kInflatedFromReads) {
      LOM_TRY_ASSIGN(auto off, zip->data_offset(i));
      w.stream_from = zip;
      w.stream_offset = off;
      w.info = ze;
      w.split_as_read = true;
    } else if (ze.method == 8 && ze.csize >= kInflatedFromReads) {
      LOM_TRY_ASSIGN(auto off, zip->data_offset(i));
      w.stream_from = zip;
      w.stream_offset = off;
      w.info = ze;
    } else {
      LOM_TRY_ASSIGN(auto raw, zip->read_raw(i));
      w.packed = std::move(raw);
      w.info = ze;
    }
    w.path = ze.name;
    w.crc32 = ze.crc32;
    w.size = ze.usize;
    w.progress = &storing;
    pending_bytes += weight;
    pending.push_back(std::move(w));
    if (pending_bytes >= kChunkBytes) {
      LOM_TRY_ASSIGN(auto done, flush_entry_chunk(store, doc, std::move(pending), document_tiles, window));
      for (const KraEntry& e : done) text.add(e);
      pending = {};
      pending_bytes = 0;
    }
  }
  if (!pending.empty()) {
    LOM_TRY_ASSIGN(auto done, flush_entry_chunk(store, doc, std::move(pending), document_tiles, window));
    for (const KraEntry& e : done) text.add(e);
  }
  reuse.reset();
  auto id = objects::store_manifest_text(store, manifest_key(doc), std::make_shared<const Bytes>(text.finish()));
  if (id) storing.finish();
  return id;
}

}  // namespace lom::kra
