/*
 * Splits a plain flattened PNG into 256 x 256 blocks, each stored as its own stream, and puts
 * stored blocks back together. On commit, `store_composite` opens a `png::PlainRows` reader and
 * passes it to `store_rows`. That function reads one strip of `kBlock` rows at a time, cuts the
 * strip into blocks and prepares each block's stream, precomputing on idle workers when there are
 * any. It commits the prepared streams as a pack each time they reach `kCompositeBatch` bytes. On
 * rebuild, `grid_of` checks and orders the blocks. `composite_png_bytes` then streams strips
 * through `draw_blocks` into `png::Writer`, or falls back to `composite_pixels` for a layout that
 * is not a clean grid.
 */
#include "kra/raster.hpp"
#include "base/try.hpp"
#include "objects/hash.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "base/cpu.hpp"
#include "base/progress.hpp"

namespace lom::raster {

// Nothing is returned both when the file is not plain and when a row fails to decode, so a damaged
// file looks the same as an unsupported one to the caller. The buffer is zeroed first and then
// filled by a single read of every row.
std::optional<PlainPng> decode_png_plain(ByteView png, bool fast) {
  auto rows = png::PlainRows::open(png, fast);
  if (!rows) return std::nullopt;
  PlainPng out;
  out.width = rows->width;
  out.height = rows->height;
  out.has_alpha = rows->has_alpha;
  out.srgb = rows->srgb;
  out.pixels.assign(size_t{rows->height} * rows->row_bytes(), 0);
  if (!rows->read(out.pixels.data(), rows->height)) return std::nullopt;
  return out;
}

Result<Bytes> encode_composite_png(ByteView pixels, uint32_t width, uint32_t height, bool has_alpha,
                                   std::optional<uint8_t> srgb) {
  return png::encode(pixels, width, height, has_alpha, srgb);
}

// The counters are 64-bit so that adding `kBlock` cannot wrap near the 32-bit limit. For example,
// 600 x 300 gives (0,0), (256,0), (512,0), (0,256), (256,256), (512,256).
std::vector<std::pair<uint32_t, uint32_t>> block_origins(uint32_t width, uint32_t height) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint64_t y = 0; y < height; y += kBlock) {
    for (uint64_t x = 0; x < width; x += kBlock) out.emplace_back(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  }
  return out;
}

// Edge blocks are clipped to the image: with width 600 and x 512, bw is 88, so an RGB row is 264
// bytes. `x` and `y` must lie inside the image, because the unsigned subtraction would otherwise
// wrap.
Bytes block_bytes(const PlainPng& img, uint32_t x, uint32_t y) {
  const size_t bpp = img.has_alpha ? 4 : 3;
  const size_t bw = std::min<uint32_t>(kBlock, img.width - x);
  const size_t bh = std::min<uint32_t>(kBlock, img.height - y);
  const size_t row = bw * bpp;
  Bytes out(row * bh);
  for (size_t r = 0; r < bh; ++r) {
    std::memcpy(out.data() + r * row, img.pixels.data() + ((y + r) * size_t{img.width} + x) * bpp, row);
  }
  return out;
}

namespace {

// The block of `img` at (x, y), stored under the key of its place (x, at_y)
// in the whole image.
Result<std::pair<kra::TileRef, kra::PreparedStream>> prepare_block(ObjectStore& store, std::string_view doc,
                                                                   std::string_view path, const PlainPng& img,
                                                                   uint32_t x, uint32_t y, uint32_t at_y) {
  // The pixels are read at (x, y) of `img` but keyed at (x, at_y). `store_rows` passes a strip
  // with y 0 and the strip's real top as `at_y`.
  Bytes bytes = block_bytes(img, x, y);
  std::string key = kra::tile_key(doc, path, x, at_y);
  LOM_TRY_ASSIGN(auto prep, objects::prepare_stream_opts(store, key, bytes, objects::kMinDeltaSize, objects::level_for(key, bytes)));
  kra::TileRef ref{x, at_y, "raw", prep.id, false};
  return std::make_pair(std::move(ref), kra::PreparedStream(std::move(key), std::move(prep)));
}

// A block's key and what preparing it computes from its bytes alone,
// worked out ahead by an idle worker.
struct BlockAhead {
  std::string key;
  objects::Precomputed pre;
};

// The key's delta chain is looked up in the shard snapshot (none when there is no shard or no
// entry for the key). Only the bytes and that chain are used, never the store, so this can run on
// an idle worker while other blocks are being stored.
Result<BlockAhead> block_ahead(ByteView bytes, const Chains* shard, std::string_view doc, std::string_view path,
                               uint32_t x, uint32_t at_y, uint64_t delta_chain_max) {
  BlockAhead a;
  a.key = kra::tile_key(doc, path, x, at_y);
  const Chain* chain = nullptr;
  if (shard != nullptr) {
    if (auto it = shard->find(a.key); it != shard->end()) chain = &it->second;
  }
  LOM_TRY_ASSIGN(a.pre, objects::precompute(chain, a.key, bytes, objects::kMinDeltaSize,
                                            objects::level_for(a.key, bytes), delta_chain_max));
  return a;
}

// prepare_block for a block of `bytes` worked out ahead.
Result<std::pair<kra::TileRef, kra::PreparedStream>> prepare_block_ahead(ObjectStore& store, ByteView bytes, uint32_t x,
                                                                         uint32_t at_y, BlockAhead& a) {
  // Hands the precomputed work to `prepare_stream_opts`. The key is moved out, so `a` must not be
  // used again after this call.
  LOM_TRY_ASSIGN(auto prep, objects::prepare_stream_opts(store, a.key, bytes, objects::kMinDeltaSize,
                                                         objects::level_for(a.key, bytes), &a.pre));
  kra::TileRef ref{x, at_y, "raw", prep.id, false};
  return std::make_pair(std::move(ref), kra::PreparedStream(std::move(a.key), std::move(prep)));
}

}  // namespace

Result<std::pair<kra::TileRef, kra::PreparedStream>> prepare_composite(ObjectStore& store, std::string_view doc,
                                                                       std::string_view path, const PlainPng& img,
                                                                       uint32_t x, uint32_t y) {
  // For a whole image, the block's position in `img` and its position in the key are the same y.
  return prepare_block(store, doc, path, img, x, y, y);
}

Result<kra::PreparedEntry> split_composite(ObjectStore& store, std::string_view doc, std::string_view path,
                                           const PlainPng& img) {
  kra::PreparedEntry out;
  kra::KraEntry& e = out.entry;
  e.kind = kra::EntryKind::CompositePng;
  e.path = std::string(path);
  e.width = img.width;
  e.height = img.height;
  e.color = img.has_alpha ? "rgba" : "rgb";
  e.srgb = img.srgb;
  e.pixels_hash = hash_bytes(img.pixels);
  auto origins = block_origins(img.width, img.height);
  // Every block is prepared in parallel and the results are indexed like `origins`. That is why
  // tiles and streams below come out in row-major grid order.
  LOM_TRY_ASSIGN(auto blocks, (cpu::par_map_n<std::pair<kra::TileRef, kra::PreparedStream>>(origins.size(), [&](size_t i) {
    return prepare_composite(store, doc, path, img, origins[i].first, origins[i].second);
  })));
  e.tiles.reserve(blocks.size());
  out.streams.reserve(blocks.size());
  for (auto& [ref, stream] : blocks) {
    e.tiles.push_back(std::move(ref));
    out.streams.push_back(std::move(stream));
  }
  return out;
}

// Measured in prepared stream bytes and checked once per strip, so a pack can exceed it by up to
// one strip's blocks.
constexpr uint64_t kCompositeBatch = 16ull << 20;

namespace {

// The outer nothing means "not plain": either `rows` failed to open or a later read failed. Store
// errors travel in the inner `Result`. Packs already committed stay stored, and `batch` is touched
// only after the last strip.
std::optional<Result<kra::PreparedEntry>> store_rows(ObjectStore& store, std::string_view doc, std::string_view path,
                                                     std::optional<png::PlainRows> rows, uint64_t file_size,
                                                     objects::PreparedBatch& batch, progress::Step* step) {
  if (!rows) return std::nullopt;
  kra::PreparedEntry out;
  kra::KraEntry& e = out.entry;
  e.kind = kra::EntryKind::CompositePng;
  e.path = std::string(path);
  e.width = rows->width;
  e.height = rows->height;
  e.color = rows->has_alpha ? "rgba" : "rgb";
  e.srgb = rows->srgb;
  // One strip of block rows at a time: prepared blocks are stored (as one
  // pack) whenever they add up to kCompositeBatch, so memory follows the
  // strip, not the image (the blocks' bytes wait aside). The last blocks
  // join the caller's batch.
  PlainPng strip;
  strip.width = rows->width;
  strip.has_alpha = rows->has_alpha;
  strip.pixels.resize(size_t{kBlock} * rows->row_bytes());
  // This is decided once for the whole image. The shard found for the key of block (0,0) serves
  // every block's chain lookup.
  const bool work_ahead = cpu::idle_workers() > 0;
  std::shared_ptr<const Chains> shard;
  if (work_ahead) shard = store.chains().shard_for(kra::tile_key(doc, path, 0, 0));
  Hasher pixels;
  objects::PreparedBatch pending(store);
  uint64_t pending_bytes = 0;
  std::vector<uint32_t> xs;
  for (uint64_t x = 0; x < rows->width; x += kBlock) xs.push_back(static_cast<uint32_t>(x));
  // One tile per column per strip: a 600 x 300 image gives 3 x 2 = 6.
  e.tiles.reserve(xs.size() * ((rows->height + kBlock - 1) / kBlock));
  const uint64_t strips = (uint64_t{rows->height} + kBlock - 1) / kBlock;
  for (uint64_t y = 0; y < rows->height; y += kBlock) {
    // A strip's share is credited when the next strip starts, and the last share is credited after
    // the loop, so each strip counts once its blocks are kept.
    if (step && y > 0) step->add(progress::share(file_size, strips, y / kBlock - 1));
    // The last strip may be short: height 300 gives strips of 256 and 44 rows.
    strip.height = static_cast<uint32_t>(std::min<uint64_t>(kBlock, rows->height - y));
    // The buffer is sized for `kBlock` rows, but only `strip.height` rows are read. Both `filled`
    // and `block_bytes` stop at that height, so leftover rows from the previous strip are never
    // used.
    if (!rows->read(strip.pixels.data(), strip.height)) return std::nullopt;
    const ByteView filled(strip.pixels.data(), size_t{strip.height} * rows->row_bytes());
    // Rows are fed to the hasher in image order, strip after strip, and the result becomes
    // `pixels_hash` after the loop.
    pixels.update(filled, filled.size() >= kParallelHashMin);
    // Tiles are appended in the order blocks are kept: left to right within a strip, strips top to
    // bottom.
    auto keep = [&](std::pair<kra::TileRef, kra::PreparedStream>& block) -> Status {
      e.tiles.push_back(std::move(block.first));
      pending_bytes += block.second.second.bytes.size();
      return pending.add(std::move(block.second.first), std::move(block.second.second));
    };
    // A few blocks at a time: their frames go aside before the next are
    // made, so memory holds a few blocks' frames, not a whole strip's.
    const size_t group = 4 * cpu::pool()->max_concurrency();
    // Pipelined: each group is copied out of the strip and offered. Once two groups are pending,
    // the older one is taken (finished and kept) while the idle workers compute the newer one. The
    // offer's lambda captures by value everything it reads.
    if (work_ahead) {
      // Each group's blocks are copied out of the strip and offered to the
      // idle workers while the group before is stored.
      struct Offered {
        size_t first;
        std::shared_ptr<const std::vector<Bytes>> blocks;
        cpu::Ahead<Result<BlockAhead>> ahead;
      };
      std::deque<Offered> offered;
      // Finishes the oldest offered group in index order. A failed precompute is passed on
      // unchanged. The column comes from `o.first + i`, and the row is the current `y`, read by
      // reference.
      auto take = [&]() -> Status {
        Offered o = std::move(offered.front());
        offered.pop_front();
        LOM_TRY_ASSIGN(auto blocks, (o.ahead.template take_map<std::pair<kra::TileRef, kra::PreparedStream>>(
            [&](size_t i, Result<BlockAhead> a) -> Result<std::pair<kra::TileRef, kra::PreparedStream>> {
              if (!a) return std::unexpected(std::move(a.error()));
              return prepare_block_ahead(store, (*o.blocks)[i], xs[o.first + i], static_cast<uint32_t>(y), *a);
            })));
        for (auto& block : blocks) LOM_TRY(keep(block));
        return {};
      };
      for (size_t g = 0; g < xs.size(); g += group) {
        const size_t n = std::min(group, xs.size() - g);
        auto blocks = std::make_shared<std::vector<Bytes>>();
        blocks->reserve(n);
        for (size_t i = 0; i < n; ++i) blocks->push_back(block_bytes(strip, xs[g + i], 0));
        cpu::Ahead<Result<BlockAhead>> ahead(
            n, [blocks = std::shared_ptr<const std::vector<Bytes>>(blocks), shard, doc = std::string(doc),
                path = std::string(path), xs = std::vector<uint32_t>(xs.begin() + g, xs.begin() + g + n),
                at_y = static_cast<uint32_t>(y), chain_max = store.delta_chain_max()](size_t i) {
              return block_ahead((*blocks)[i], shard.get(), doc, path, xs[i], at_y, chain_max);
            });
        offered.push_back(Offered{g, std::move(blocks), std::move(ahead)});
        // At most two groups are offered at any time.
        if (offered.size() > 1) LOM_TRY(take());
      }
      while (!offered.empty()) LOM_TRY(take());
    } else {
      // Without idle workers, blocks are prepared straight from the strip buffer, one group at a
      // time in parallel.
      for (size_t g = 0; g < xs.size(); g += group) {
        const size_t n = std::min(group, xs.size() - g);
        LOM_TRY_ASSIGN(auto blocks, (cpu::par_map_n<std::pair<kra::TileRef, kra::PreparedStream>>(n, [&](size_t i) {
          return prepare_block(store, doc, path, strip, xs[g + i], 0, static_cast<uint32_t>(y));
        })));
        for (auto& block : blocks) LOM_TRY(keep(block));
      }
    }
    // Commits the pending streams as one pack and starts counting again, so memory holds at most
    // about one batch plus a strip.
    if (pending_bytes >= kCompositeBatch) {
      LOM_TRY(pending.commit());
      pending_bytes = 0;
    }
  }
  e.pixels_hash = pixels.finish_hex();
  // Blocks still pending are not committed here; they move to the caller's batch so the caller
  // stores them along with its own streams.
  LOM_TRY(batch.take_from(pending));
  if (step) step->add(progress::share(file_size, strips, strips - 1));
  return out;
}

}  // namespace

std::optional<Result<kra::PreparedEntry>> store_composite(ObjectStore& store, std::string_view doc, std::string_view path,
                                                          ByteView png, objects::PreparedBatch& batch,
                                                          progress::Step* step) {
  // The file's size is the amount that `step` is credited, shared out over the strips.
  return store_rows(store, doc, path, png::PlainRows::open(png), png.size(), batch, step);
}

std::optional<Result<kra::PreparedEntry>> store_composite(ObjectStore& store, std::string_view doc, std::string_view path,
                                                          kra::ZipReader::Stream& png, uint64_t size,
                                                          objects::PreparedBatch& batch, progress::Step* step) {
  return store_rows(store, doc, path, png::PlainRows::open(png, size), size, batch, step);
}

namespace {

LomError out_of_bounds() { return LomError::malformed_tiles("composite block out of bounds"); }

// Copies one block's rows into the image buffer (checked against its size).
Status place_block(Bytes& buf, const kra::KraEntry& e, const kra::TileRef& t, ByteView bytes, size_t bpp) {
  using i128 = __int128;
  // 128-bit arithmetic keeps the differences and products exact for any 64-bit tile coordinates. A
  // block starting at or below the bottom edge places nothing. A block with x past the width
  // fails: at width 600, x 700 gives bw -100. Extra trailing bytes are ignored, and each row's
  // offset is checked against the buffer.
  const i128 w = e.width, h = e.height;
  const i128 bw = std::min<i128>(kBlock, w - t.x);
  const i128 bh = std::min<i128>(kBlock, h - t.y);
  if (bh <= 0) return {};  // no rows
  if (bw < 0 || t.x < 0 || t.y < 0) return std::unexpected(out_of_bounds());
  const i128 row = bw * static_cast<i128>(bpp);
  if (static_cast<i128>(bytes.size()) < row * bh) return std::unexpected(out_of_bounds());
  for (i128 r = 0; r < bh; ++r) {
    const i128 off = static_cast<i128>(bpp) * (t.x + (t.y + r) * w);
    if (off + row > static_cast<i128>(buf.size())) return std::unexpected(out_of_bounds());
    if (row > 0) {
      std::memcpy(buf.data() + static_cast<size_t>(off), bytes.data() + static_cast<size_t>(r * row),
                  static_cast<size_t>(row));
    }
  }
  return {};
}

}  // namespace

// Only the kind, colour and size of the entry are checked here; bad tiles are handled below
// instead of refused.
Result<Bytes> composite_pixels(ObjectStore& store, std::string_view doc, const kra::KraEntry& e) {
  if (e.kind != kra::EntryKind::CompositePng) return std::unexpected(LomError::corrupt_index("not a composite entry"));
  const bool alpha = e.color == "rgba";
  const size_t bpp = alpha ? 4 : 3;
  const uint64_t total = uint64_t{e.width} * e.height * bpp;
  // The dimensions come from the store; refuse what no plain image could have had.
  if (total > png::kMaxPixelBytes) return std::unexpected(out_of_bounds());
  // Zeroed, so any area no block covers stays transparent black (or black for RGB).
  Bytes buf(static_cast<size_t>(total), 0);
  // Blocks on distinct grid positions inside the image cover disjoint
  // rectangles: they are placed by the workers as they arrive. Anything else
  // (duplicates, odd origins) is placed afterwards in list order.
  bool disjoint = true;
  {
    // Any tile outside the image, off the grid, or at a repeated place switches to the ordered
    // path below.
    std::set<std::pair<int64_t, int64_t>> seen;
    for (const auto& t : e.tiles) {
      if (t.x < 0 || t.y < 0 || t.x >= e.width || t.y >= e.height || t.x % kBlock || t.y % kBlock ||
          !seen.emplace(t.x, t.y).second) {
        disjoint = false;
        break;
      }
    }
  }
  if (disjoint) {
    // Each worker rebuilds one block and writes it straight into its own rectangle of `buf`. This
    // is only done because the rectangles were shown to be disjoint.
    LOM_TRY(cpu::par_for_n(e.tiles.size(), [&](size_t i) -> Status {
      const auto& t = e.tiles[i];
      LOM_TRY_ASSIGN(auto bytes, objects::reconstruct(store, kra::tile_key(doc, e.path, t.x, t.y), t.hash));
      return place_block(buf, e, t, bytes, bpp);
    }));
    return buf;
  }
  // Every block is rebuilt first and all are held at once. Placing them in list order lets a later
  // block overwrite an earlier one at the same place.
  LOM_TRY_ASSIGN(auto blocks, cpu::par_map_n<Bytes>(e.tiles.size(), [&](size_t i) {
    const auto& t = e.tiles[i];
    return objects::reconstruct(store, kra::tile_key(doc, e.path, t.x, t.y), t.hash);
  }));
  for (size_t i = 0; i < e.tiles.size(); ++i) {
    LOM_TRY(place_block(buf, e, e.tiles[i], blocks[i], bpp));
  }
  return buf;
}

// Unlike `composite_pixels`, this refuses a zero size, a tile outside the image, or a tile off the
// grid, instead of working around it.
Result<Grid> grid_of(const kra::KraEntry& e) {
  if (e.kind != kra::EntryKind::CompositePng) return std::unexpected(LomError::corrupt_index("not a composite entry"));
  const uint64_t bpp = e.color == "rgba" ? 4 : 3;
  // The size comes from the store: refuse what no plain image could have had.
  if (e.width == 0 || e.height == 0 || uint64_t{e.width} * e.height * bpp > png::kMaxPixelBytes) {
    return std::unexpected(out_of_bounds());
  }
  Grid g;
  g.blocks.reserve(e.tiles.size());
  for (const auto& t : e.tiles) {
    if (t.x < 0 || t.y < 0 || t.x >= e.width || t.y >= e.height) return std::unexpected(out_of_bounds());
    if (t.x % kBlock || t.y % kBlock) return std::unexpected(LomError::malformed_tiles("composite block off the grid"));
    g.blocks.push_back(&t);
  }
  // The stable sort keeps list order among equal places, so the last block in a run of equals is
  // the one listed last. For example, A(0,0), (256,0), B(0,0) sorts to A, B, (256,0): A is
  // dropped, B is kept, and `duplicates` is set.
  std::stable_sort(g.blocks.begin(), g.blocks.end(), [](const kra::TileRef* a, const kra::TileRef* b) {
    return std::pair(a->y, a->x) < std::pair(b->y, b->x);
  });
  // Of two blocks at one place the later one is the image's, as when the file is rebuilt.
  size_t kept = 0;
  for (size_t i = 0; i < g.blocks.size(); ++i) {
    if (i + 1 < g.blocks.size() && g.blocks[i + 1]->x == g.blocks[i]->x && g.blocks[i + 1]->y == g.blocks[i]->y) {
      g.duplicates = true;
      continue;
    }
    g.blocks[kept++] = g.blocks[i];
  }
  g.blocks.resize(kept);
  return g;
}

// The arithmetic is 64-bit because tile coordinates are `int64_t`. The block must lie inside the
// image, as `grid_of` ensures.
std::pair<uint32_t, uint32_t> block_size(const kra::KraEntry& e, const kra::TileRef& t) {
  return {static_cast<uint32_t>(std::min<int64_t>(kBlock, e.width - t.x)),
          static_cast<uint32_t>(std::min<int64_t>(kBlock, e.height - t.y))};
}

// An `at_once` of zero is treated as 1. Each chunk is rebuilt in parallel, then drawn in order on
// this thread, and each block's bytes are released right after it is drawn. The size check is a
// minimum only: longer data is handed on as is.
Status draw_blocks(ObjectStore& store, std::string_view doc, const kra::KraEntry& e,
                   std::span<const kra::TileRef* const> blocks, size_t at_once,
                   const std::function<Status(const kra::TileRef&, ByteView)>& draw) {
  const size_t bpp = e.color == "rgba" ? 4 : 3;
  at_once = std::max<size_t>(at_once, 1);
  for (size_t at = 0; at < blocks.size(); at += at_once) {
    const size_t n = std::min(at_once, blocks.size() - at);
    LOM_TRY_ASSIGN(auto rebuilt, cpu::par_map_n<Bytes>(n, [&](size_t i) {
      const kra::TileRef& t = *blocks[at + i];
      return objects::reconstruct(store, kra::tile_key(doc, e.path, t.x, t.y), t.hash);
    }));
    for (size_t i = 0; i < n; ++i) {
      const kra::TileRef& t = *blocks[at + i];
      const auto [bw, bh] = block_size(e, t);
      if (rebuilt[i].size() < size_t{bw} * bh * bpp) return std::unexpected(out_of_bounds());
      LOM_TRY(draw(t, rebuilt[i]));
      Bytes().swap(rebuilt[i]);
    }
  }
  return {};
}

Result<Bytes> composite_png_bytes(ObjectStore& store, std::string_view doc, const kra::KraEntry& e, progress::Step* step) {
  if (e.kind != kra::EntryKind::CompositePng) return std::unexpected(LomError::corrupt_index("not a composite entry"));
  // Blocks on distinct grid positions inside the image (every image this
  // store splits) are rebuilt and encoded one strip of block rows at a time,
  // so memory follows the strip; anything else goes through the whole image.
  auto grid = grid_of(e);
  if (grid && !grid->duplicates) {
    const size_t bpp = e.color == "rgba" ? 4 : 3;
    const size_t row = size_t{e.width} * bpp;
    png::Writer w(e.width, e.height, e.color == "rgba", e.srgb);
    Bytes strip, above;
    const uint64_t strips = (uint64_t{e.height} + kBlock - 1) / kBlock;
    // `grid->blocks` is sorted by (y, x) and every y is a multiple of `kBlock` inside the image.
    // So each strip's blocks form one run starting at `next`.
    auto next = grid->blocks.begin();
    for (uint64_t y = 0; y < e.height; y += kBlock) {
      const size_t rows = static_cast<size_t>(std::min<uint64_t>(kBlock, e.height - y));
      strip.assign(rows * row, 0);  // blocks not stored stay transparent black
      auto end = next;
      while (end != grid->blocks.end() && (*end)->y == static_cast<int64_t>(y)) ++end;
      const std::span<const kra::TileRef* const> here(next, end);
      next = end;
      // The whole strip is rebuilt in one parallel chunk. An empty strip draws nothing and is
      // written as zeros.
      LOM_TRY(draw_blocks(store, doc, e, here, here.size(), [&](const kra::TileRef& t, ByteView bytes) -> Status {
        const size_t bw = size_t{block_size(e, t).first} * bpp;
        for (size_t r = 0; r < rows; ++r) {
          // `draw_blocks` has checked the bytes cover bw x bh x bpp, and bh equals `rows` because
          // the block's y is the strip's top.
          std::memcpy(strip.data() + r * row + static_cast<size_t>(t.x) * bpp, bytes.data() + r * bw, bw);
        }
        return {};
      }));
      LOM_TRY(w.add(strip, above));
      // The strip's last row becomes the row above the next band, which the writer needs for the
      // "up" filter across bands.
      above.assign(strip.end() - static_cast<std::ptrdiff_t>(row), strip.end());
      if (step) step->add(progress::share(e.size, strips, y / kBlock));
    }
    return w.finish();
  }
  LOM_TRY_ASSIGN(auto px, composite_pixels(store, doc, e));
  // On this path the entry's whole size is credited at once, and only when encoding succeeds.
  auto png = encode_composite_png(px, e.width, e.height, e.color == "rgba", e.srgb);
  if (png && step) step->add(e.size);
  return png;
}

}  // namespace lom::raster
