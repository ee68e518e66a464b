// png: reading and writing PNG files, with one set of limits for every
// picture lom decodes (flattened images on commit, thumbnails, the picture
// of a diff, the frames of a timelapse).
//
// Two readers: `PlainRows` takes only plain images (8-bit RGB or RGBA
// without an ICC profile, which a commit splits into blocks) and hands out
// their rows as stored; `AnyRows` takes whatever libspng reads (palette,
// grey, 16-bit, interlaced) and hands out 8-bit RGBA rows. Both decode a
// few rows at a time, so memory follows a row, not the image. Every reader
// turns away an image wider or larger than the limits below, or whose size
// its compressed data could not possibly describe; a file that does not
// decode is no error: the readers give nothing or fail a read.
// Two writers: `Writer` (filtered and deflated in parallel on the worker
// pool; MalformedTileBlock "png data: ..." when deflate fails) and
// `encode_tagged` (libspng, with an sRGB or ICC chunk; MalformedTileBlock
// "thumbnail png: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "kra/zip.hpp"

struct spng_ctx;  // libspng's decoder

namespace lom::png {

// ---- limits ----------------------------------------------------------------------

// The most bytes of decoded pixels an image may have, in the form it is
// decoded to (3 or 4 bytes a pixel for plain images, 4 for RGBA rows).
inline constexpr uint64_t kMaxPixelBytes = 1ull << 30;
// The widest image decoded to RGBA rows (a row is held whole).
inline constexpr uint32_t kMaxRgbaWidth = 1u << 20;
// libspng's caps on one ancillary chunk and on all of them together.
inline constexpr uint32_t kMaxChunkBytes = 16u << 20;
inline constexpr uint32_t kMaxChunksBytes = 64u << 20;

// True when an image of `width` x `height` pixels of `bits` bits each
// (bit depth times channels) could be described by a file of `file_size`
// bytes: its filtered rows, at deflate's best ratio (about 1032:1), fit in
// the file; and its decoded pixels, `decoded_bpp` bytes each, fit the budget.
bool plausible(uint64_t width, uint64_t height, uint32_t bits, uint64_t file_size, uint32_t decoded_bpp);

// ---- plain images ----------------------------------------------------------------

// A plain image decoded a few rows at a time (the checks happen in `open`).
// `read` fails when the data turns out to be damaged; after a failure every
// read fails.
class PlainRows {
 public:
  // `fast` false has libspng decode the file whatever its shape (the tests
  // compare the two decoders).
  static std::optional<PlainRows> open(ByteView png, bool fast = true);
  // The same from an archive entry of `size` decoded bytes, read as it goes.
  static std::optional<PlainRows> open(kra::ZipReader::Stream& stream, uint64_t size);
  PlainRows(PlainRows&&) noexcept;
  PlainRows& operator=(PlainRows&&) noexcept;
  ~PlainRows();
  size_t row_bytes() const { return size_t{width} * (has_alpha ? 4 : 3); }
  // The next `rows` rows into `out` (rows * row_bytes() bytes).
  bool read(uint8_t* out, uint32_t rows);

  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;
  std::optional<uint8_t> srgb;

 private:
  struct State;
  PlainRows();
  // Opens the fast decoder on `read` when the file has its shape, otherwise
  // libspng on the source `set_source` installs (0 on success).
  static std::optional<PlainRows> open_with(const std::function<bool(uint8_t*, size_t)>& read,
                                            const std::function<int(::spng_ctx*, State&)>& set_source,
                                            uint64_t png_size);
  bool start(uint64_t png_size);
  std::unique_ptr<State> s_;
};

// ---- any image, as RGBA ----------------------------------------------------------

// Any PNG libspng reads, decoded row by row to 8-bit RGBA (a palette's
// transparency and a grey image's alpha included; no gamma applied).
class AnyRows {
 public:
  // Reads the header; nothing when it does not read or breaks the limits.
  static std::optional<AnyRows> open(ByteView png);
  AnyRows(AnyRows&&) noexcept;
  AnyRows& operator=(AnyRows&&) noexcept;
  ~AnyRows();

  // Decodes the image, handing every decoded row to `row`: pixels of image
  // row `y` at columns x0, x0 + step, ... (step 1 unless the file is
  // interlaced), each at its own place in `rgba` (4 bytes a pixel, the
  // image's width). False when the data is damaged (some rows may have been
  // handed out by then).
  bool decode(const std::function<void(uint64_t y, uint32_t x0, uint32_t step, const uint8_t* rgba)>& row);

  uint32_t width = 0;
  uint32_t height = 0;
  bool has_alpha = false;       // an alpha channel or a transparency key
  std::optional<uint8_t> srgb;  // rendering intent of the sRGB chunk
  std::string icc_name;         // the ICC profile (iCCP), when there is one
  Bytes icc;

 private:
  struct State;
  AnyRows();
  std::unique_ptr<State> s_;
};

// ---- writing ---------------------------------------------------------------------

// A PNG file (8 bits, RGB or RGBA, with an sRGB chunk when `srgb` is given)
// written a band of rows at a time: each row takes the filter (none, sub or
// up) whose output has the smallest sum of absolute values; the rows of a
// band are filtered and deflated in pieces on the worker pool.
class Writer {
 public:
  Writer(uint32_t width, uint32_t height, bool has_alpha, std::optional<uint8_t> srgb);
  // The next rows of the image, top to bottom; `above` is the row before
  // them (empty for the first band).
  Status add(ByteView rows, ByteView above);
  // The file, after the last row.
  Bytes finish();

 private:
  uint32_t height_;
  size_t bpp_, row_;
  size_t done_ = 0;
  bool started_ = false;
  unsigned long adler_ = 1;
  Bytes out_;
};

// A whole image through `Writer` in one band. MalformedTileBlock "png
// header: ..." for a size no PNG can have, "png data: ..." when the pixels
// do not fill the image.
Result<Bytes> encode(ByteView pixels, uint32_t width, uint32_t height, bool has_alpha, std::optional<uint8_t> srgb);

// The same through libspng, with the ICC profile (when it can be written)
// or else the sRGB chunk.
Result<Bytes> encode_tagged(ByteView pixels, uint32_t width, uint32_t height, bool has_alpha,
                            std::optional<uint8_t> srgb, const std::string& icc_name, ByteView icc);

}  // namespace lom::png
