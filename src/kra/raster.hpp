// raster: the flattened image "mergedimage.png" — its split into 256 x 256
// pixel blocks on commit (each a stream of its own), and putting stored
// blocks back together: into the rebuilt PNG file, or block by block into
// a picture (thumbnails, the picture of a diff, the frames of a timelapse).
//
// Only plain images are split (8-bit RGB or RGBA without an ICC profile,
// within png's limits); anything else is stored whole by the caller.
// Decoding never fails loudly (nothing means "not plain"). Rebuild errors:
// CorruptIndex ("not a composite entry"), MalformedTileBlock ("composite
// block out of bounds", "composite block off the grid", "png header: ...",
// "png data: ..."), and the store's errors unchanged.
// Blocks are prepared and rebuilt in parallel on the worker pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kra/kra.hpp"
#include "kra/png.hpp"
#include "kra/zip.hpp"

namespace lom::raster {

struct PlainPng {
  Bytes pixels;  // rows top to bottom, R G B (A), 8 bits each
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
  std::optional<uint8_t> srgb;  // rendering intent of the sRGB chunk
};

inline constexpr uint32_t kBlock = 256;

// A plain image (png::PlainRows) decoded whole; nothing when it is not one.
// `fast` false has libspng decode it whatever its shape.
std::optional<PlainPng> decode_png_plain(ByteView png, bool fast = true);
// The image as a PNG file (png::encode).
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

// The image's pixel buffer put back together from its blocks, in list
// order wherever they lie (the rebuild of a file whose blocks are not a grid).
Result<Bytes> composite_pixels(ObjectStore& store, std::string_view doc, const kra::KraEntry& entry);
// The blocks of a stored flattened image as a picture is drawn from them:
// every block on the grid inside the image, in grid order (row by row),
// the later of two at one place winning. Refuses an image beyond png's
// pixel budget and a block off the grid or outside the image.
struct Grid {
  std::vector<const kra::TileRef*> blocks;  // pointers into the entry's tiles
  bool duplicates = false;                  // some place was listed twice
};
Result<Grid> grid_of(const kra::KraEntry& entry);
// A block's rectangle in the image: min(256, width - x) x min(256, height - y).
std::pair<uint32_t, uint32_t> block_size(const kra::KraEntry& entry, const kra::TileRef& block);
// Rebuilds `blocks` of `entry`, `at_once` at a time in parallel on the
// pool, and hands each to `draw` in order on the calling thread with its
// bytes (its rows, block width x bpp bytes each), checked to cover its
// rectangle ("composite block out of bounds" otherwise).
Status draw_blocks(ObjectStore& store, std::string_view doc, const kra::KraEntry& entry,
                   std::span<const kra::TileRef* const> blocks, size_t at_once,
                   const std::function<Status(const kra::TileRef&, ByteView)>& draw);

// The rebuilt PNG file of a CompositePng entry; `step`, when given, counts
// the entry's size, shared out over the strips of blocks as they are done.
Result<Bytes> composite_png_bytes(ObjectStore& store, std::string_view doc, const kra::KraEntry& entry,
                                  progress::Step* step = nullptr);

}  // namespace lom::raster
