// shrink: pictures of a document scaled down as they are decoded, for
// thumbnails, the picture of a diff and the frames of a timelapse.
//
// A `Shrinker` averages an image into a picture of at most `max_side`
// pixels on its long side (aspect kept, never enlarged), or of a given
// size: each picture pixel is the mean of the image pixels its box covers,
// weighted by their alpha. It takes the image's pixels in any order, a run
// of one row at a time, so its memory follows the picture, never the
// image; its sums can also be gathered for a part of the image apart and
// added or taken away later (a timelapse redraws only the blocks that
// changed). `draw_png` decodes any PNG row by row into one;
// `draw_composite` rebuilds a stored flattened image a few blocks at a time
// (in parallel on the pool); `encode_png` writes a picture as an 8-bit PNG.
// Errors: MalformedTileBlock ("composite block out of bounds", "composite
// block off the grid", "thumbnail png: ..."), CorruptIndex ("not a
// composite entry") and the store's errors.
// A PNG that does not decode is no error: `from_png` gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kra/kra.hpp"
#include "kra/png.hpp"

namespace lom::shrink {

// A decoded picture: 8-bit rows, RGBA or RGB.
struct Picture {
  Bytes pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
  std::optional<uint8_t> srgb;  // rendering intent of the source's sRGB chunk
  std::string icc_name;         // the source's ICC profile (iCCP), when it had one
  Bytes icc;
};

// The picture size for an image of `width` x `height` fitted into `max_side`.
std::pair<uint32_t, uint32_t> fitted(uint64_t width, uint64_t height, uint32_t max_side);

class Shrinker {
 public:
  // REQUIRES: width, height and max_side at least 1.
  Shrinker(uint64_t width, uint64_t height, uint32_t max_side);
  // A picture of exactly `out_width` x `out_height` (each at least 1 and at
  // most the image's).
  Shrinker(uint64_t width, uint64_t height, uint32_t out_width, uint32_t out_height);
  uint32_t width() const { return ow_; }
  uint32_t height() const { return oh_; }
  // Adds `n` pixels of image row `y` from column `x` (inside the image):
  // 4 bytes each (RGBA) with `alpha`, else 3 (RGB, opaque).
  void add(uint64_t y, uint64_t x, const uint8_t* pixels, uint64_t n, bool alpha);
  // The picture, RGBA with `alpha` else RGB; pixels never added are transparent black.
  Bytes finish(bool alpha) const;

  // The sums of picture pixel (x, y): R*A, G*A, B*A and A over its box, and
  // the number of image pixels in the box.
  const uint64_t* sums(uint32_t x, uint32_t y) const { return acc_.data() + (size_t{y} * ow_ + x) * 4; }
  uint64_t count(uint32_t x, uint32_t y) const { return (xs_[x + 1] - xs_[x]) * (ys_[y + 1] - ys_[y]); }

  // The picture pixels [x0, x1) x [y0, y1) a rectangle of the image adds to.
  struct Cells {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    size_t size() const { return size_t{x1 - x0} * (y1 - y0); }
  };
  // REQUIRES: the rectangle lies inside the image and is not empty.
  Cells cells(uint64_t x, uint64_t y, uint64_t w, uint64_t h) const;
  // As `add`, into `part` (the sums of `cells` only, 4 a pixel, row by row)
  // instead of the picture. REQUIRES: the pixels lie inside `cells`.
  void add_to(std::vector<uint64_t>& part, const Cells& cells, uint64_t y, uint64_t x, const uint8_t* pixels,
              uint64_t n, bool alpha) const;
  // Adds such sums to the picture, or takes them away (`part` may be kept
  // as 32-bit numbers: one block's sums fit, 65536 pixels of 255 x 255).
  template <class T>
  void merge(const std::vector<T>& part, const Cells& cells, bool take_away) {
    const size_t w = cells.x1 - cells.x0;
    for (uint32_t oy = cells.y0; oy < cells.y1; ++oy) {
      uint64_t* row = acc_.data() + (size_t{oy} * ow_ + cells.x0) * 4;
      const T* from = part.data() + size_t{oy - cells.y0} * w * 4;
      for (size_t i = 0; i < w * 4; ++i) row[i] = take_away ? row[i] - from[i] : row[i] + from[i];
    }
  }

 private:
  void accumulate(uint64_t* acc, size_t stride, const Cells& origin, uint64_t y, uint64_t x, const uint8_t* pixels,
                  uint64_t n, bool alpha) const;
  uint32_t ow_, oh_;
  std::vector<uint64_t> xs_, ys_;  // box edges: picture column i covers image columns [xs_[i], xs_[i+1])
  std::vector<uint64_t> acc_;      // per picture pixel: sums of R*A, G*A, B*A and A
};

// Any PNG opened by png::AnyRows, decoded into `shrinker` (sized for it);
// false when its data turns out to be damaged.
bool draw_png(png::AnyRows& rows, Shrinker& shrinker);

// A stored flattened image (a CompositePng entry), rebuilt a few blocks at
// a time into `shrinker` (sized for it).
Status draw_composite(ObjectStore& repo, std::string_view doc, const kra::KraEntry& entry, Shrinker& shrinker);

// Any PNG, scaled down to fit `max_side` as it is decoded; nothing when it
// does not decode or claims more pixels than its data or the budget allow.
std::optional<Picture> from_png(ByteView png, uint32_t max_side);

// A stored flattened image (a CompositePng entry), scaled down to fit
// `max_side`; its blocks are rebuilt from the store a few at a time.
Result<Picture> from_composite(ObjectStore& store, std::string_view doc, const kra::KraEntry& entry, uint32_t max_side);

// The picture as a PNG file (with the source's sRGB or ICC chunk).
Result<Bytes> encode_png(const Picture& picture);

}  // namespace lom::shrink
