// Thumbnails of any bytes: the first byte picks the size (16 + 4 x byte, at
// most 1024), the rest is taken as a PNG (any shape: palette, grey, 16-bit,
// interlaced, with or without a profile). It either becomes a picture that
// fits the size or is turned away; a picture encodes to a PNG that gives
// back the same pixels.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "kra/shrink.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t side = std::min<uint32_t>(16 + 4u * data[0], 1024);
  auto p = lom::shrink::from_png({data + 1, size - 1}, side);
  if (!p) return 0;
  const size_t bpp = p->has_alpha ? 4 : 3;
  if (p->width == 0 || p->height == 0 || std::max(p->width, p->height) > side ||
      p->pixels.size() != size_t{p->width} * p->height * bpp) {
    std::abort();
  }
  auto png = lom::shrink::encode_png(*p);
  if (!png) std::abort();
  auto again = lom::shrink::from_png(*png, 1024);
  if (!again || again->width != p->width || again->height != p->height || again->has_alpha != p->has_alpha ||
      again->pixels != p->pixels) {
    std::abort();
  }
  return 0;
}
