/*
 * Makes a small preview of one document version with changed regions highlighted, and decodes PNG
 * bytes to RGBA. `flattened` yields a shrunken composite, drawn from stored objects for a
 * committed composite entry or decoded from PNG bytes otherwise. `render` and `render_scaled`
 * box-filter that composite over a checkerboard, map each region onto picture pixels, widen the
 * result into an outline and colour changed, outline and other pixels differently. `write` checks
 * the output, picks the newer snapshot when present, then encodes the picture and writes it as a
 * new file.
 */
#include "worktree/picture.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>

#include "base/try.hpp"
#include "kra/png.hpp"
#include "kra/raster.hpp"
#include "worktree/outfile.hpp"

namespace lom::picture {

namespace {

// The highlight: a strong pink that few paintings use.
constexpr uint8_t kTint[3] = {255, 20, 147};

// Clamps before rounding: 255.6 gives 255, -3 gives 0, and 127.5 gives 128 because `lround` rounds
// halves away from zero.
uint8_t to_byte(double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); }

// [lo, hi) of picture pixels covering image pixels [a, b) along an axis of `n` image and `m` picture pixels.
std::pair<uint32_t, uint32_t> span(int64_t a, int64_t b, uint64_t n, uint32_t m) {
  if (n == 0 || b <= 0 || a >= static_cast<int64_t>(n) || b <= a) return {0, 0};
  const uint64_t ua = static_cast<uint64_t>(std::max<int64_t>(a, 0));
  const uint64_t ub = std::min<uint64_t>(static_cast<uint64_t>(b), n);
  // 128-bit products keep coordinates near the int64 limit from overflowing.
  const auto lo = static_cast<uint32_t>((static_cast<unsigned __int128>(ua) * m) / n);
  const auto hi = static_cast<uint32_t>((static_cast<unsigned __int128>(ub) * m + n - 1) / n);
  return {lo, std::max(hi, lo + 1) > m ? m : std::max(hi, lo + 1)};
}

}  // namespace

std::optional<Rgba> decode_rgba(ByteView png) {
  auto rows = png::AnyRows::open(png);
  if (!rows) return std::nullopt;
  Rgba out{Bytes(size_t{rows->width} * rows->height * 4, 0), rows->width, rows->height};
  // A row may arrive more than once with a start column and stride, so only columns x0, x0+step, …
  // are copied; the row buffer is indexed by full-row column.
  const bool whole = rows->decode([&](uint64_t y, uint32_t x0, uint32_t step, const uint8_t* rgba) {
    uint8_t* to = out.pixels.data() + y * out.width * 4;
    for (uint64_t x = x0; x < out.width; x += step) std::copy_n(rgba + x * 4, 4, to + x * 4);
  });
  if (!whole) return std::nullopt;
  return out;
}

Result<std::optional<Scaled>> flattened(const snapshot::Snapshot& s) {
  const snapshot::Entry* e = s.find("mergedimage.png");
  if (!e) return std::optional<Scaled>{};
  // A committed composite is drawn straight from the store's objects; its grid is validated before
  // its width and height size the Shrinker.
  if (s.source() == snapshot::Source::Committed && e->manifest->kind == kra::EntryKind::CompositePng) {
    const kra::KraEntry& m = *e->manifest;
    LOM_TRY(raster::grid_of(m));  // its size checked before the picture is made
    Scaled out{shrink::Shrinker(m.width, m.height, kMaxSide), m.width, m.height};
    LOM_TRY(shrink::draw_composite(s.repo().objects(), s.doc(), m, out.picture));
    return std::optional<Scaled>(std::move(out));
  }
  // Other committed kinds give no picture; Raw entries and any non-committed source are read as
  // PNG bytes.
  if (s.source() == snapshot::Source::Committed && e->manifest->kind != kra::EntryKind::Raw) {
    return std::optional<Scaled>{};
  }
  LOM_TRY_ASSIGN(auto bytes, s.bytes(*e));
  auto rows = png::AnyRows::open(bytes);
  if (!rows) return std::optional<Scaled>{};
  Scaled out{shrink::Shrinker(rows->width, rows->height, kMaxSide), rows->width, rows->height};
  // A PNG that fails partway gives no picture rather than an error.
  if (!shrink::draw_png(*rows, out.picture)) return std::optional<Scaled>{};
  return std::optional<Scaled>(std::move(out));
}

Drawn render(const Rgba* image, uint64_t width, uint64_t height, const std::vector<diff::Rect>& regions) {
  // A decoded image is fed row by row into a Shrinker, so both entry points share `render_scaled`.
  if (!image) return render_scaled(nullptr, width, height, regions);
  Scaled scaled{shrink::Shrinker(image->width, image->height, kMaxSide), image->width, image->height};
  for (uint32_t y = 0; y < image->height; ++y) {
    scaled.picture.add(y, 0, image->pixels.data() + size_t{y} * image->width * 4, image->width, true);
  }
  return render_scaled(&scaled, width, height, regions);
}

Drawn render_scaled(const Scaled* image, uint64_t width, uint64_t height, const std::vector<diff::Rect>& regions) {
  // A canvas size read from a document is bounded before any arithmetic.
  const uint64_t sw = image ? image->width : std::clamp<uint64_t>(width, 1, uint64_t{1} << 31);
  const uint64_t sh = image ? image->height : std::clamp<uint64_t>(height, 1, uint64_t{1} << 31);
  Drawn d;
  if (image) {
    d.width = image->picture.width();
    d.height = image->picture.height();
  } else {
    std::tie(d.width, d.height) = shrink::fitted(sw, sh, kMaxSide);
  }
  // Picture pixels per image pixel: a 4000-wide image drawn 1000 wide gives 0.25.
  d.scale = static_cast<double>(d.width) / static_cast<double>(sw);
  const uint32_t ow = d.width, oh = d.height;

  // The image scaled down (box filter), over a light checkerboard where it is transparent.
  std::vector<float> base(size_t{ow} * oh * 3);
  // Alternating 8-pixel squares of grey 208 and 236.
  auto checker = [](uint32_t x, uint32_t y) -> float { return ((x / 8 + y / 8) % 2) ? 236.0f : 208.0f; };
  for (uint32_t oy = 0; oy < oh; ++oy) {
    for (uint32_t ox = 0; ox < ow; ++ox) {
      const float bg = checker(ox, oy);
      float* to = base.data() + (size_t{oy} * ow + ox) * 3;
      if (!image) {
        for (int c = 0; c < 3; ++c) to[c] = bg;
        continue;
      }
      // The sums are whole numbers well below 2^53: exact as doubles.
      const uint64_t* sums = image->picture.sums(ox, oy);
      const double n = static_cast<double>(image->picture.count(ox, oy)) * 255.0;
      // With sums of colour × alpha, dividing by count × 255 gives premultiplied colour and
      // coverage. Half-transparent white over 208 gives 127.5 + 104 = 231.5.
      const double cover = n > 0 ? static_cast<double>(sums[3]) / n : 0;
      for (int c = 0; c < 3; ++c) {
        const double premul = n > 0 ? static_cast<double>(sums[c]) / n : 0;
        to[c] = static_cast<float>(premul + bg * (1.0 - cover));
      }
    }
  }

  // Which picture pixels changed, and a ring around them.
  std::vector<uint8_t> mask(size_t{ow} * oh, 0);
  for (const auto& r : regions) {
    if (r.width <= 0 || r.height <= 0) continue;
    int64_t x1 = 0, y1 = 0;
    // An end past the int64 range saturates, and `span` then clips it to the canvas.
    if (__builtin_add_overflow(r.x, r.width, &x1)) x1 = INT64_MAX;
    if (__builtin_add_overflow(r.y, r.height, &y1)) y1 = INT64_MAX;
    auto [xa, xb] = span(r.x, x1, sw, ow);
    auto [ya, yb] = span(r.y, y1, sh, oh);
    for (uint32_t y = ya; y < yb; ++y) std::fill(mask.begin() + size_t{y} * ow + xa, mask.begin() + size_t{y} * ow + xb, 1);
  }
  // Pictures with a side of 1024 or more get a 3-pixel outline; smaller ones get 2.
  const int ring = std::max(ow, oh) >= 1024 ? 3 : 2;
  // Widening runs in two passes, horizontal into `tmp` and then vertical into `wide`, which
  // together cover a (2·ring+1) square; `wide` includes the mask.
  std::vector<uint8_t> wide(mask), tmp(mask.size(), 0);
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      uint8_t v = 0;
      for (int k = -ring; k <= ring && !v; ++k) {
        const int64_t xx = int64_t{x} + k;
        if (xx >= 0 && xx < ow) v = mask[size_t{y} * ow + static_cast<size_t>(xx)];
      }
      tmp[size_t{y} * ow + x] = v;
    }
  }
  for (uint32_t y = 0; y < oh; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      uint8_t v = 0;
      for (int k = -ring; k <= ring && !v; ++k) {
        const int64_t yy = int64_t{y} + k;
        if (yy >= 0 && yy < oh) v = tmp[static_cast<size_t>(yy) * ow + x];
      }
      wide[size_t{y} * ow + x] = v;
    }
  }

  d.rgb.resize(size_t{ow} * oh * 3);
  for (size_t i = 0; i < size_t{ow} * oh; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double v = base[i * 3 + c];
      double out;
      if (mask[i]) {
        out = v * 0.8 + kTint[c] * 0.2;  // changed: bright, lightly tinted
      } else if (wide[i]) {
        out = kTint[c];  // the outline
      } else {
        // Maps 0..255 to 24..100.5, so the highlight stands out.
        out = 24 + v * 0.3;  // unchanged: dimmed
      }
      d.rgb[i * 3 + c] = to_byte(out);
    }
  }
  return d;
}

Result<Written> write(const snapshot::Snapshot& from, const snapshot::Snapshot& to,
                      const std::vector<diff::Rect>& regions, const fs::path& out) {
  // Checked before any rendering, so a refused path fails before work is done; `write_new` checks
  // again.
  LOM_TRY(outfile::check(from.repo(), out));
  const snapshot::Snapshot& shown = to.present() ? to : from;
  std::optional<Scaled> image;
  if (shown.present()) {
    LOM_TRY_ASSIGN(auto img, flattened(shown));
    image = std::move(img);
  }
  // With neither snapshot present, the sizes are 0 and `render_scaled` clamps them to 1.
  uint64_t w = shown.present() ? shown.image().width : 0, h = shown.present() ? shown.image().height : 0;
  Drawn d = render_scaled(image ? &*image : nullptr, w, h, regions);
  LOM_TRY_ASSIGN(auto png, raster::encode_composite_png(d.rgb, d.width, d.height, false, std::nullopt));
  LOM_TRY(outfile::write_new(from.repo(), out, png));
  // The last field tells whether an image was drawn or only the checkerboard.
  return Written{d.width, d.height, d.scale, image.has_value()};
}

}  // namespace lom::picture
