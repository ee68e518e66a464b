// Composite image decoder: any bytes either decode as a plain image or are
// turned away. A decoded image holds exactly width x height pixels within
// the budget, the same as libspng decodes from those bytes; its blocks
// cover it; it encodes to a PNG that decodes to the same pixels.
#include <cstdint>
#include <cstdlib>

#include "kra/raster.hpp"

namespace {

// Larger images are checked for size only: encoding them again is slow.
constexpr size_t kRoundTripMax = size_t{4} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lom::raster;
  auto img = decode_png_plain({data, size});
  if (!img) return 0;
  const uint64_t bpp = img->has_alpha ? 4 : 3;
  const uint64_t bytes = uint64_t{img->width} * img->height * bpp;
  if (img->width == 0 || img->height == 0 || bytes > lom::png::kMaxPixelBytes || img->pixels.size() != bytes) std::abort();
  auto reference = decode_png_plain({data, size}, false);
  if (!reference || reference->width != img->width || reference->height != img->height ||
      reference->has_alpha != img->has_alpha || reference->srgb != img->srgb || reference->pixels != img->pixels) {
    std::abort();
  }
  if (bytes > kRoundTripMax) return 0;
  size_t covered = 0;
  for (auto [x, y] : block_origins(img->width, img->height)) {
    if (x >= img->width || y >= img->height) std::abort();
    covered += block_bytes(*img, x, y).size();
  }
  if (covered != bytes) std::abort();
  auto png = encode_composite_png(img->pixels, img->width, img->height, img->has_alpha, img->srgb);
  if (!png) std::abort();
  auto again = decode_png_plain(*png);
  if (!again || again->width != img->width || again->height != img->height || again->has_alpha != img->has_alpha ||
      again->pixels != img->pixels) {
    std::abort();
  }
  return 0;
}
