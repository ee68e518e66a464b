// shrink: pictures of a document scaled down as they are decoded, for
// thumbnails.
//
// A `Shrinker` averages an image into a picture of at most `max_side`
// pixels on its long side (aspect kept, never enlarged): each picture pixel
// is the mean of the image pixels its box covers, weighted by their alpha.
// It takes the image's pixels in any order, a run of one row at a time, so
// its memory follows the picture, never the image. `from_png` decodes any
// PNG row by row into one; `from_composite` rebuilds a stored flattened
// image a few blocks at a time (in parallel on the pool); `encode_png`
// writes a picture as an 8-bit PNG through libspng.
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
  uint32_t width() const { return ow_; }
  uint32_t height() const { return oh_; }
  // Adds `n` pixels of image row `y` from column `x` (inside the image):
  // 4 bytes each (RGBA) with `alpha`, else 3 (RGB, opaque).
  void add(uint64_t y, uint64_t x, const uint8_t* pixels, uint64_t n, bool alpha);
  // The picture, RGBA with `alpha` else RGB; pixels never added are transparent black.
  Bytes finish(bool alpha) const;

 private:
  uint32_t ow_, oh_;
  std::vector<uint64_t> xs_, ys_;  // box edges: picture column i covers image columns [xs_[i], xs_[i+1])
  std::vector<uint64_t> acc_;      // per picture pixel: sums of R*A, G*A, B*A and A
};

// Any PNG, scaled down to fit `max_side` as it is decoded; nothing when it
// does not decode or claims more pixels than its data or the budget allow.
std::optional<Picture> from_png(ByteView png, uint32_t max_side);

// A stored flattened image (a CompositePng entry), scaled down to fit
// `max_side`; its blocks are rebuilt from the store a few at a time.
Result<Picture> from_composite(ObjectStore& store, std::string_view doc, const kra::KraEntry& entry, uint32_t max_side);

// The picture as a PNG file (with the source's sRGB or ICC chunk).
Result<Bytes> encode_png(const Picture& picture);

}  // namespace lom::shrink
