#include "kra/shrink.hpp"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "base/cpu.hpp"
#include "base/try.hpp"
#include "kra/raster.hpp"

namespace lom::shrink {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// Blocks of a flattened image rebuilt at once (256 KiB each with alpha).
constexpr size_t kBlocksAtOnce = 16;
// The widest PNG decoded here: its rows are decoded one at a time.
constexpr uint32_t kMaxWidth = 1u << 20;

// Where each Adam7 pass puts its pixels along a row.
constexpr uint32_t kPassStart[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassStep[7] = {8, 8, 4, 4, 2, 2, 1};

LomError out_of_bounds() { return LomError::malformed_tiles("composite block out of bounds"); }

std::vector<uint64_t> box_edges(uint64_t image, uint32_t picture) {
  std::vector<uint64_t> edges(size_t{picture} + 1);
  for (uint32_t i = 0; i <= picture; ++i) edges[i] = static_cast<uint64_t>(static_cast<unsigned __int128>(image) * i / picture);
  return edges;
}

}  // namespace

std::pair<uint32_t, uint32_t> fitted(uint64_t width, uint64_t height, uint32_t max_side) {
  const uint64_t side = std::max(width, height);
  if (side <= max_side) return {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  auto scaled = [&](uint64_t n) {
    const auto v = static_cast<uint64_t>((static_cast<unsigned __int128>(n) * max_side + side / 2) / side);
    return static_cast<uint32_t>(std::clamp<uint64_t>(v, 1, max_side));
  };
  return {scaled(width), scaled(height)};
}

Shrinker::Shrinker(uint64_t width, uint64_t height, uint32_t max_side) {
  std::tie(ow_, oh_) = fitted(width, height, max_side);
  xs_ = box_edges(width, ow_);
  ys_ = box_edges(height, oh_);
  acc_.assign(size_t{ow_} * oh_ * 4, 0);
}

void Shrinker::add(uint64_t y, uint64_t x, const uint8_t* pixels, uint64_t n, bool alpha) {
  if (n == 0 || y >= ys_.back() || x >= xs_.back()) return;
  n = std::min(n, xs_.back() - x);
  const size_t oy = static_cast<size_t>(std::upper_bound(ys_.begin(), ys_.end(), y) - ys_.begin()) - 1;
  size_t ox = static_cast<size_t>(std::upper_bound(xs_.begin(), xs_.end(), x) - xs_.begin()) - 1;
  uint64_t* row = acc_.data() + oy * ow_ * 4;
  const size_t bpp = alpha ? 4 : 3;
  const uint8_t* p = pixels;
  for (uint64_t sx = x, end = x + n; sx < end; ++ox) {
    const uint64_t stop = std::min(end, xs_[ox + 1]);
    uint64_t r = 0, g = 0, b = 0, a = 0;
    for (; sx < stop; ++sx, p += bpp) {
      const uint64_t al = alpha ? p[3] : 255;
      r += p[0] * al;
      g += p[1] * al;
      b += p[2] * al;
      a += al;
    }
    uint64_t* cell = row + ox * 4;
    cell[0] += r;
    cell[1] += g;
    cell[2] += b;
    cell[3] += a;
  }
}

Bytes Shrinker::finish(bool alpha) const {
  const size_t bpp = alpha ? 4 : 3;
  Bytes out(size_t{ow_} * oh_ * bpp);
  for (uint32_t oy = 0; oy < oh_; ++oy) {
    const uint64_t rows = ys_[oy + 1] - ys_[oy];
    for (uint32_t ox = 0; ox < ow_; ++ox) {
      const uint64_t* cell = acc_.data() + (size_t{oy} * ow_ + ox) * 4;
      const uint64_t count = rows * (xs_[ox + 1] - xs_[ox]);
      const uint64_t a = cell[3];
      uint8_t* o = out.data() + (size_t{oy} * ow_ + ox) * bpp;
      for (int c = 0; c < 3; ++c) o[c] = a == 0 ? 0 : static_cast<uint8_t>((cell[c] + a / 2) / a);
      if (alpha) o[3] = static_cast<uint8_t>((a + count / 2) / count);
    }
  }
  return out;
}

std::optional<Picture> from_png(ByteView png, uint32_t max_side) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  spng_ctx* c = ctx.get();
  // Ancillary chunks beyond the colour profile are not needed: keep their memory small.
  spng_set_chunk_limits(c, 16u << 20, 64u << 20);
  if (spng_set_png_buffer(c, png.data(), png.size())) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(c, &ihdr)) return std::nullopt;
  const uint64_t width = ihdr.width, height = ihdr.height;
  if (width == 0 || height == 0 || width > kMaxWidth || width * height * 4 > raster::kMaxPixelBytes) {
    return std::nullopt;
  }
  // Deflate expands at most about 1032:1, and a pixel takes at least one bit:
  // a file whose data could not describe that many pixels is lying.
  if (width * height / 8 > (static_cast<uint64_t>(png.size()) + 4096) * 1032) return std::nullopt;
  Picture out;
  spng_trns trns{};
  out.has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || spng_get_trns(c, &trns) == 0;
  uint8_t intent = 0;
  if (spng_get_srgb(c, &intent) == 0) out.srgb = intent;
  spng_iccp iccp{};
  if (spng_get_iccp(c, &iccp) == 0 && iccp.profile != nullptr) {
    out.icc_name.assign(iccp.profile_name, strnlen(iccp.profile_name, sizeof iccp.profile_name));
    out.icc.assign(reinterpret_cast<const uint8_t*>(iccp.profile),
                   reinterpret_cast<const uint8_t*>(iccp.profile) + iccp.profile_len);
  }
  size_t len = 0;
  if (spng_decoded_image_size(c, SPNG_FMT_RGBA8, &len) || len != width * height * 4) return std::nullopt;
  if (spng_decode_image(c, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) {
    return std::nullopt;
  }
  Shrinker shrinker(width, height, max_side);
  Bytes row(width * 4, 0);
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  for (;;) {
    spng_row_info info{};
    if (spng_get_row_info(c, &info)) return std::nullopt;
    const int r = spng_decode_row(c, row.data(), row.size());
    if ((r != 0 && r != SPNG_EOI) || info.row_num >= height) return std::nullopt;
    if (!interlaced) {
      shrinker.add(info.row_num, 0, row.data(), width, true);
    } else {
      // A pass fills only its own columns of the row.
      if (info.pass < 0 || info.pass > 6) return std::nullopt;
      for (uint64_t x = kPassStart[info.pass]; x < width; x += kPassStep[info.pass]) {
        shrinker.add(info.row_num, x, row.data() + x * 4, 1, true);
      }
    }
    if (r == SPNG_EOI) break;
  }
  out.width = shrinker.width();
  out.height = shrinker.height();
  out.pixels = shrinker.finish(out.has_alpha);
  return out;
}

Result<Picture> from_composite(ObjectStore& store, std::string_view doc, const kra::KraEntry& e, uint32_t max_side) {
  if (e.kind != kra::EntryKind::CompositePng) return std::unexpected(LomError::corrupt_index("not a composite entry"));
  const bool alpha = e.color == "rgba";
  const size_t bpp = alpha ? 4 : 3;
  // The size comes from the store: refuse what no plain image could have had.
  if (e.width == 0 || e.height == 0 || uint64_t{e.width} * e.height * bpp > raster::kMaxPixelBytes) {
    return std::unexpected(out_of_bounds());
  }
  // Blocks lie on the grid inside the image; of two at one place the later
  // one is the image's, as when the file is rebuilt.
  std::vector<const kra::TileRef*> blocks;
  blocks.reserve(e.tiles.size());
  for (const auto& t : e.tiles) {
    if (t.x < 0 || t.y < 0 || t.x >= e.width || t.y >= e.height) return std::unexpected(out_of_bounds());
    if (t.x % raster::kBlock || t.y % raster::kBlock) {
      return std::unexpected(LomError::malformed_tiles("composite block off the grid"));
    }
    blocks.push_back(&t);
  }
  std::stable_sort(blocks.begin(), blocks.end(), [](const kra::TileRef* a, const kra::TileRef* b) {
    return std::pair(a->y, a->x) < std::pair(b->y, b->x);
  });
  std::vector<const kra::TileRef*> unique;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const bool superseded = i + 1 < blocks.size() && blocks[i + 1]->x == blocks[i]->x && blocks[i + 1]->y == blocks[i]->y;
    if (!superseded) unique.push_back(blocks[i]);
  }
  Shrinker shrinker(e.width, e.height, max_side);
  for (size_t at = 0; at < unique.size(); at += kBlocksAtOnce) {
    const size_t n = std::min(kBlocksAtOnce, unique.size() - at);
    LOM_TRY_ASSIGN(auto rebuilt, cpu::par_map_n<Bytes>(n, [&](size_t i) {
      const kra::TileRef& t = *unique[at + i];
      return objects::reconstruct(store, kra::tile_key(doc, e.path, t.x, t.y), t.hash);
    }));
    for (size_t i = 0; i < n; ++i) {
      const kra::TileRef& t = *unique[at + i];
      const uint64_t bw = std::min<uint64_t>(raster::kBlock, e.width - static_cast<uint64_t>(t.x));
      const uint64_t bh = std::min<uint64_t>(raster::kBlock, e.height - static_cast<uint64_t>(t.y));
      const Bytes& bytes = rebuilt[i];
      if (bytes.size() < bw * bh * bpp) return std::unexpected(out_of_bounds());
      for (uint64_t r = 0; r < bh; ++r) {
        shrinker.add(static_cast<uint64_t>(t.y) + r, static_cast<uint64_t>(t.x), bytes.data() + r * bw * bpp, bw, alpha);
      }
    }
  }
  Picture out;
  out.width = shrinker.width();
  out.height = shrinker.height();
  out.has_alpha = alpha;
  out.srgb = e.srgb;
  out.pixels = shrinker.finish(alpha);
  return out;
}

Result<Bytes> encode_png(const Picture& p) {
  auto fail = [](int err) { return std::unexpected(LomError::malformed_tiles(fmt::format("thumbnail png: {}", spng_strerror(err)))); };
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail(SPNG_EMEM);
  spng_ctx* c = ctx.get();
  if (int r = spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1)) return fail(r);
  spng_ihdr ihdr{};
  ihdr.width = p.width;
  ihdr.height = p.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = p.has_alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (int r = spng_set_ihdr(c, &ihdr)) return fail(r);
  bool profiled = false;
  if (!p.icc.empty() && !p.icc_name.empty() && p.icc_name.size() < 80) {
    spng_iccp iccp{};
    std::memcpy(iccp.profile_name, p.icc_name.data(), p.icc_name.size());
    iccp.profile_len = p.icc.size();
    iccp.profile = reinterpret_cast<char*>(const_cast<uint8_t*>(p.icc.data()));
    // A profile libspng will not write (a bad name) is left out.
    profiled = spng_set_iccp(c, &iccp) == 0;
  }
  if (!profiled && p.srgb) {
    if (int r = spng_set_srgb(c, *p.srgb < 4 ? *p.srgb : 0)) return fail(r);
  }
  if (int r = spng_encode_image(c, p.pixels.data(), p.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) return fail(r);
  size_t len = 0;
  int err = 0;
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(c, &len, &err), std::free);
  if (!buf || err) return fail(err ? err : SPNG_EMEM);
  const auto* bytes = static_cast<const uint8_t*>(buf.get());
  return Bytes(bytes, bytes + len);
}

}  // namespace lom::shrink
