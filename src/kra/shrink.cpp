/*
 * Scales images down as they are decoded, by averaging boxes of pixels. A Shrinker fixes the
 * picture size, splits the image's columns and rows into boxes at integer edges, and keeps four
 * 64-bit sums for each picture pixel. Runs of pixels from a PNG decoder or from a stored
 * composite's blocks are folded into those sums, and finish divides them out into 8-bit pixels.
 * from_png and from_composite connect a source to a Shrinker and copy its colour tags into the
 * Picture, which encode_png writes back out.
 */
#include "kra/shrink.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "base/cpu.hpp"
#include "base/try.hpp"
#include "kra/raster.hpp"

namespace lom::shrink {

namespace {

// Blocks of a flattened image rebuilt at once (256 KiB each with alpha).
constexpr size_t kBlocksAtOnce = 16;

// Edge i is floor(image * i / picture), computed in 128 bits so the product cannot overflow. For
// image 10 and picture 3 the edges are 0, 3, 6, 10, so box sizes differ by at most one pixel and
// the last edge is always the image size.
std::vector<uint64_t> box_edges(uint64_t image, uint32_t picture) {
  std::vector<uint64_t> edges(size_t{picture} + 1);
  for (uint32_t i = 0; i <= picture; ++i) edges[i] = static_cast<uint64_t>(static_cast<unsigned __int128>(image) * i / picture);
  return edges;
}

}  // namespace

// Rounds n * max_side / side to the nearest integer and keeps the result in [1, max_side]. For
// 4000 x 1 into 256 this gives 256 and (256 + 2000) / 4000 = 0, which the clamp raises to 1.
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

Shrinker::Shrinker(uint64_t width, uint64_t height, uint32_t out_width, uint32_t out_height)
    : ow_(out_width), oh_(out_height) {
  xs_ = box_edges(width, ow_);
  ys_ = box_edges(height, oh_);
  acc_.assign(size_t{ow_} * oh_ * 4, 0);
}

void Shrinker::add(uint64_t y, uint64_t x, const uint8_t* pixels, uint64_t n, bool alpha) {
  accumulate(acc_.data(), ow_, Cells{0, 0, ow_, oh_}, y, x, pixels, n, alpha);
}

Shrinker::Cells Shrinker::cells(uint64_t x, uint64_t y, uint64_t w, uint64_t h) const {
  auto box = [](const std::vector<uint64_t>& edges, uint64_t v) {
    return static_cast<uint32_t>(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin()) - 1;
  };
  // upper_bound minus one is the box that holds a column or row. The end is taken from the
  // rectangle's last pixel plus one, so the cells are half-open.
  return Cells{box(xs_, x), box(ys_, y), box(xs_, x + w - 1) + 1, box(ys_, y + h - 1) + 1};
}

void Shrinker::add_to(std::vector<uint64_t>& part, const Cells& cells, uint64_t y, uint64_t x, const uint8_t* pixels,
                      uint64_t n, bool alpha) const {
  part.resize(cells.size() * 4);
  accumulate(part.data(), cells.x1 - cells.x0, cells, y, x, pixels, n, alpha);
}

void Shrinker::accumulate(uint64_t* acc, size_t stride, const Cells& origin, uint64_t y, uint64_t x,
                          const uint8_t* pixels, uint64_t n, bool alpha) const {
  // A run that starts past the image is dropped, and a run that reaches past its right edge is cut
  // at that edge.
  if (n == 0 || y >= ys_.back() || x >= xs_.back()) return;
  n = std::min(n, xs_.back() - x);
  const size_t oy = static_cast<size_t>(std::upper_bound(ys_.begin(), ys_.end(), y) - ys_.begin()) - 1;
  size_t ox = static_cast<size_t>(std::upper_bound(xs_.begin(), xs_.end(), x) - xs_.begin()) - 1;
  // Rows are addressed relative to origin with the given stride. The same loop therefore fills
  // either the whole picture (origin 0, stride the width) or a part that holds only some cells.
  uint64_t* row = acc + (oy - origin.y0) * stride * 4;
  const size_t bpp = alpha ? 4 : 3;
  const uint8_t* p = pixels;
  for (uint64_t sx = x, end = x + n; sx < end; ++ox) {
    const uint64_t stop = std::min(end, xs_[ox + 1]);
    uint64_t r = 0, g = 0, b = 0, a = 0;
    // Each box's share of the run is summed locally and added to its cell once. Colours are
    // weighted by alpha, and RGB input counts as alpha 255.
    for (; sx < stop; ++sx, p += bpp) {
      const uint64_t al = alpha ? p[3] : 255;
      r += p[0] * al;
      g += p[1] * al;
      b += p[2] * al;
      a += al;
    }
    uint64_t* cell = row + (ox - origin.x0) * 4;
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
      // Colour is the alpha-weighted mean, rounded. Alpha is the mean over every pixel in the box,
      // so pixels never added count as transparent: a two-pixel box with a single added pixel of
      // red 200 and alpha 255 gives red 200 and alpha (255 + 1) / 2 = 128.
      for (int c = 0; c < 3; ++c) o[c] = a == 0 ? 0 : static_cast<uint8_t>((cell[c] + a / 2) / a);
      if (alpha) o[3] = static_cast<uint8_t>((a + count / 2) / count);
    }
  }
  return out;
}

bool draw_png(png::AnyRows& rows, Shrinker& shrinker) {
  return rows.decode([&](uint64_t y, uint32_t x0, uint32_t step, const uint8_t* rgba) {
    // A step of 1 delivers a whole row. Otherwise an interlaced pass delivers every step-th pixel
    // from x0, and each one is added alone at its own column.
    if (step == 1) {
      shrinker.add(y, 0, rgba, rows.width, true);
      return;
    }
    for (uint64_t x = x0; x < rows.width; x += step) shrinker.add(y, x, rgba + x * 4, 1, true);
  });
}

Status draw_composite(ObjectStore& store, std::string_view doc, const kra::KraEntry& e, Shrinker& shrinker) {
  LOM_TRY_ASSIGN(auto grid, raster::grid_of(e));
  const bool alpha = e.color == "rgba";
  const size_t bpp = alpha ? 4 : 3;
  return raster::draw_blocks(store, doc, e, grid.blocks, kBlocksAtOnce, [&](const kra::TileRef& t, ByteView bytes) -> Status {
    const auto [bw, bh] = raster::block_size(e, t);
    // Each row of a block is added as one run that starts at the block's column.
    for (uint64_t r = 0; r < bh; ++r) {
      shrinker.add(static_cast<uint64_t>(t.y) + r, static_cast<uint64_t>(t.x), bytes.data() + r * bw * bpp, bw, alpha);
    }
    return {};
  });
}

std::optional<Picture> from_png(ByteView png, uint32_t max_side) {
  auto rows = png::AnyRows::open(png);
  if (!rows) return std::nullopt;
  Shrinker shrinker(rows->width, rows->height, max_side);
  if (!draw_png(*rows, shrinker)) return std::nullopt;
  Picture out;
  out.width = shrinker.width();
  out.height = shrinker.height();
  out.has_alpha = rows->has_alpha;
  out.srgb = rows->srgb;
  out.icc_name = std::move(rows->icc_name);
  out.icc = std::move(rows->icc);
  out.pixels = shrinker.finish(out.has_alpha);
  return out;
}

Result<Picture> from_composite(ObjectStore& store, std::string_view doc, const kra::KraEntry& e, uint32_t max_side) {
  // grid_of runs first, so a bad size fails before the Shrinker allocates its sums.
  LOM_TRY_ASSIGN(auto grid, raster::grid_of(e));  // checks the size before the shrinker is made
  Shrinker shrinker(e.width, e.height, max_side);
  LOM_TRY(draw_composite(store, doc, e, shrinker));
  Picture out;
  out.width = shrinker.width();
  out.height = shrinker.height();
  out.has_alpha = e.color == "rgba";
  out.srgb = e.srgb;
  out.pixels = shrinker.finish(out.has_alpha);
  return out;
}

Result<Bytes> encode_png(const Picture& p) {
  return png::encode_tagged(p.pixels, p.width, p.height, p.has_alpha, p.srgb, p.icc_name, p.icc);
}

}  // namespace lom::shrink
