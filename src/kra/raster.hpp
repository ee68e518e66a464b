// raster: the flattened image "mergedimage.png" — plain PNG decoding, its
// split into 256 x 256 pixel blocks (each a stream of its own) and the
// reassembly and PNG encoding on rebuild; and the decoding of any PNG to
// RGBA that the pictures of a diff draw on.
//
// Only plain images are split: 8-bit RGB or RGBA without an ICC profile;
// anything else is stored whole by the caller. Decoding never fails loudly
// (nothing means "not plain"); an image whose header promises more pixels
// than the budget, or than its compressed data could possibly hold, is not
// plain. Rebuild errors: CorruptIndex ("not a composite entry"),
// MalformedTileBlock ("composite block out of bounds", "png header: ...",
// "png data: ..."), and the store's errors unchanged.
// Blocks are prepared and rebuilt in parallel on the worker pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kra/kra.hpp"
#include "kra/zip.hpp"

struct spng_ctx;  // libspng's decoder

namespace lom::raster {

struct PlainPng {
  Bytes pixels;  // rows top to bottom, R G B (A), 8 bits each
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
  std::optional<uint8_t> srgb;  // rendering intent of the sRGB chunk
};

inline constexpr uint32_t kBlock = 256;
// Largest decoded image accepted as plain (bytes of pixels).
inline constexpr uint64_t kMaxPixelBytes = 1ull << 30;

// A plain image decoded a few rows at a time (the checks of
// decode_png_plain happen in `open`). `read` fails when the data turns out
// to be damaged; after a failure every read fails.
class PngRows {
 public:
  // `fast` false has libspng decode the file whatever its shape (the tests
  // compare the two decoders).
  static std::optional<PngRows> open(ByteView png, bool fast = true);
  // The same from an archive entry of `size` decoded bytes, read as it goes.
  static std::optional<PngRows> open(kra::ZipReader::Stream& stream, uint64_t size);
  PngRows(PngRows&&) noexcept;
  PngRows& operator=(PngRows&&) noexcept;
  ~PngRows();
  size_t row_bytes() const { return size_t{width} * (has_alpha ? 4 : 3); }
  // The next `rows` rows into `out` (rows * row_bytes() bytes).
  bool read(uint8_t* out, uint32_t rows);

  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
  std::optional<uint8_t> srgb;

 private:
  struct State;
  PngRows();
  // Opens the fast decoder on `read` when the file has its shape, otherwise
  // libspng on the source `set_source` installs (0 on success).
  static std::optional<PngRows> open_with(const std::function<bool(uint8_t*, size_t)>& read,
                                          const std::function<int(::spng_ctx*, State&)>& set_source,
                                          uint64_t png_size);
  bool start(uint64_t png_size);
  // The image's size against the pixel budget and the file's size.
  bool sane(uint64_t png_size) const;
  std::unique_ptr<State> s_;
};

std::optional<PlainPng> decode_png_plain(ByteView png, bool fast = true);
// Any PNG libspng reads, as 8-bit RGBA rows (`has_alpha` set), within the
// same pixel budget; nothing when it does not decode. The pictures of a
// diff are drawn on it.
std::optional<PlainPng> decode_png_rgba(ByteView png);
Result<Bytes> encode_composite_png(ByteView pixels, uint32_t width, uint32_t height, bool has_alpha,
                                   std::optional<uint8_t> srgb);

// Splits a plain PNG file strip by strip, storing prepared blocks in batches
// of 16 MiB as it goes: the CompositePng entry as split_composite makes it
// (its streams empty), the streams of the last blocks added to `batch` for
// the caller to store. Nothing when the image is not plain (some blocks may
// already be stored then; they are unreferenced, and `batch` is unchanged).
// `step`, when given, counts the file's size, shared out over the strips.
std::optional<Result<kra::PreparedEntry>> store_composite(ObjectStore& store, std::string_view doc, std::string_view path,
                                                          ByteView png, objects::PreparedBatch& batch,
                                                          progress::Step* step = nullptr);
// The same from an archive entry of `size` decoded bytes read as it goes (the
// caller finishes the stream to check its CRC-32).
std::optional<Result<kra::PreparedEntry>> store_composite(ObjectStore& store, std::string_view doc, std::string_view path,
                                                          kra::ZipReader::Stream& png, uint64_t size,
                                                          objects::PreparedBatch& batch,
                                                          progress::Step* step = nullptr);

// Block origins in row-major grid order.
std::vector<std::pair<uint32_t, uint32_t>> block_origins(uint32_t width, uint32_t height);
// The stream bytes of the block at (x, y): its rows, nothing else.
Bytes block_bytes(const PlainPng& img, uint32_t x, uint32_t y);

// Prepares one block's stream: its TileRef and the prepared object.
Result<std::pair<kra::TileRef, kra::PreparedStream>> prepare_composite(ObjectStore& store, std::string_view doc,
                                                                       std::string_view path, const PlainPng& img,
                                                                       uint32_t x, uint32_t y);
// The whole split: a CompositePng entry (path, size, color, srgb,
// pixels_hash, tiles; crc32 and size left for the caller) and the blocks'
// prepared streams in grid order.
Result<kra::PreparedEntry> split_composite(ObjectStore& store, std::string_view doc, std::string_view path,
                                           const PlainPng& img);

// The image's pixel buffer put back together from its blocks.
Result<Bytes> composite_pixels(ObjectStore& store, std::string_view doc, const kra::KraEntry& entry);
// The rebuilt PNG file of a CompositePng entry; `step`, when given, counts
// the entry's size, shared out over the strips of blocks as they are done.
Result<Bytes> composite_png_bytes(ObjectStore& store, std::string_view doc, const kra::KraEntry& entry,
                                  progress::Step* step = nullptr);

}  // namespace lom::raster
