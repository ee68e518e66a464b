#include "kra/raster.hpp"
#include "base/try.hpp"
#include "objects/hash.hpp"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <isa-l/igzip_lib.h>
#include <spng.h>
#include <zlib.h>

#include "base/cpu.hpp"
#include "base/progress.hpp"
#include "kra/flate.hpp"

namespace lom::raster {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

}  // namespace

// ---- PNG reading ---------------------------------------------------------------
//
// Flattened images as Krita writes them (8-bit RGB or RGBA, not interlaced,
// only pHYs and sRGB besides the header) are decoded here: every chunk's
// CRC-32 checked, the image data inflated by ISA-L (which checks the zlib
// stream's Adler-32) and unfiltered row by row. libspng's decoder runs on
// zlib's inflate, at half the speed; it still decodes every other file,
// which it is handed whole (the chunks read so far are replayed to it).
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Chunks before the image data beyond this many bytes go to libspng.
constexpr size_t kPrefixMax = 1u << 20;
constexpr uint32_t kMaxChunk = 0x7fffffffu;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

using ReadFn = std::function<bool(uint8_t*, size_t)>;

// What the chunks before the image data say, when the fast path takes the file.
struct FastHeader {
  uint32_t width = 0, height = 0;
  bool has_alpha = false;
  std::optional<uint8_t> srgb;
  uint32_t first_idat = 0;  // data length of the first IDAT chunk, whose header was read
};

// Reads the signature and the chunks up to the first IDAT chunk's header
// into `prefix`: Fast when the file has the fast path's shape (`h` filled
// in), Other when libspng is to decode it (`prefix` then holds every byte
// read), Unreadable when the source ended or failed on the way.
enum class Shape { Fast, Other, Unreadable };

Shape read_prefix(const ReadFn& read, Bytes& prefix, FastHeader& h) {
  prefix.resize(8);
  if (!read(prefix.data(), 8)) return Shape::Unreadable;
  if (std::memcmp(prefix.data(), kPngSignature, 8) != 0) return Shape::Other;
  bool phys = false;
  for (size_t n = 0;; ++n) {
    const size_t at = prefix.size();
    prefix.resize(at + 8);
    if (!read(prefix.data() + at, 8)) return Shape::Unreadable;
    const uint32_t len = be32(prefix.data() + at);
    const std::string type(reinterpret_cast<const char*>(prefix.data() + at + 4), 4);
    if (type == "IDAT") {
      if (n == 0 || len > kMaxChunk) return Shape::Other;
      h.first_idat = len;
      return Shape::Fast;
    }
    if (len > kPrefixMax || at + 12 + len > kPrefixMax) return Shape::Other;
    prefix.resize(at + 12 + len);
    if (!read(prefix.data() + at + 8, len + 4)) return Shape::Unreadable;
    const uint8_t* d = prefix.data() + at + 8;
    if (kra::flate::crc32(0, ByteView(prefix.data() + at + 4, len + 4)) != be32(d + len)) return Shape::Other;
    if (n == 0) {
      if (type != "IHDR" || len != 13) return Shape::Other;
      h.width = be32(d);
      h.height = be32(d + 4);
      if (h.width == 0 || h.height == 0 || h.width > kMaxChunk || h.height > kMaxChunk) return Shape::Other;
      // 8 bits, RGB (2) or RGBA (6), deflate, adaptive filtering, no interlace.
      if (d[8] != 8 || (d[9] != 2 && d[9] != 6) || d[10] != 0 || d[11] != 0 || d[12] != 0) return Shape::Other;
      h.has_alpha = d[9] == 6;
    } else if (type == "pHYs" && !phys && len == 9 && be32(d) <= kMaxChunk && be32(d + 4) <= kMaxChunk && d[8] <= 1) {
      phys = true;
    } else if (type == "sRGB" && !h.srgb && len == 1 && d[0] <= 3) {
      h.srgb = d[0];
    } else {
      return Shape::Other;
    }
  }
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  const int p = int{a} + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// Undoes one row's filter: `in` is the filter type then the row's bytes,
// `prev` the row above unfiltered (zeros above the first).
bool unfilter(const uint8_t* in, const uint8_t* prev, uint8_t* out, size_t n, size_t bpp) {
  const uint8_t* f = in + 1;
  switch (in[0]) {
    case 0: std::memcpy(out, f, n); return true;
    case 1:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(f[i] + (i >= bpp ? out[i - bpp] : 0));
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(f[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(f[i] + ((i >= bpp ? out[i - bpp] : 0) + prev[i]) / 2);
      }
      return true;
    case 4:
      for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(f[i] + (i >= bpp ? paeth(out[i - bpp], prev[i], prev[i - bpp]) : prev[i]));
      }
      return true;
    default: return false;
  }
}

// The image data of a fast-path file, inflated and unfiltered row by row.
class FastRows {
 public:
  FastRows(ReadFn read, const FastHeader& h) : read_(std::move(read)) {
    bpp_ = h.has_alpha ? 4 : 3;
    row_ = size_t{h.width} * bpp_;
    idat_left_ = h.first_idat;
    crc_ = kra::flate::crc32(0, as_bytes(std::string_view("IDAT")));
    isal_inflate_init(&st_);
    st_.crc_flag = ISAL_ZLIB;
    in_.assign(kTail + kInStep, 0);
    win_.assign(kHistory + std::max<size_t>(256u << 10, 2 * (row_ + 1)), 0);
    prev_.assign(row_, 0);
  }

  // The next row, unfiltered, into out (row bytes).
  bool next(uint8_t* out) {
    while (pos_ - taken_ < row_ + 1) {
      if (!inflate_some()) return false;
    }
    if (!unfilter(win_.data() + taken_, prev_.data(), out, row_, bpp_)) return false;
    std::memcpy(prev_.data(), out, row_);
    taken_ += row_ + 1;
    return true;
  }

  // After the last row: the stream must end there, its Adler-32 right, and
  // the chunk it ends in must have its CRC-32.
  bool finish() {
    while (!ended_) {
      if (!inflate_some()) return false;
    }
    if (pos_ != taken_) return false;
    while (idat_left_ > 0) {
      const size_t n = std::min<size_t>(idat_left_, kInStep);
      if (!read_(in_.data() + kTail, n)) return false;
      crc_ = kra::flate::crc32(crc_, ByteView(in_.data() + kTail, n));
      idat_left_ -= static_cast<uint32_t>(n);
    }
    uint8_t b[4];
    return read_(b, 4) && be32(b) == crc_;
  }

 private:
  // ISA-L may give back up to eight bytes it had read ahead when the stream
  // ends: the stream's last bytes before the current input stay in front of it.
  static constexpr size_t kTail = 16;
  static constexpr size_t kInStep = 256u << 10;
  static constexpr size_t kHistory = 32u << 10;

  // More image data into in_[kTail, in_end_), the bytes before it kept.
  bool more_input() {
    while (idat_left_ == 0) {
      uint8_t b[8];
      if (!read_(b, 4) || be32(b) != crc_) return false;
      if (!read_(b, 8) || std::memcmp(b + 4, "IDAT", 4) != 0 || be32(b) > kMaxChunk) return false;
      idat_left_ = be32(b);
      crc_ = kra::flate::crc32(0, ByteView(b + 4, 4));
    }
    std::memmove(in_.data(), in_.data() + in_end_ - kTail, kTail);
    const size_t n = std::min<size_t>(idat_left_, kInStep);
    if (!read_(in_.data() + kTail, n)) return false;
    crc_ = kra::flate::crc32(crc_, ByteView(in_.data() + kTail, n));
    idat_left_ -= static_cast<uint32_t>(n);
    in_at_ = kTail;
    in_end_ = kTail + n;
    return true;
  }

  // Inflates more filtered bytes after pos_, keeping 32 KiB of history and
  // every byte not yet taken.
  bool inflate_some() {
    if (ended_) return false;
    if (win_.size() - pos_ < row_ + 1 + 4096) {
      const size_t from = std::min(taken_, pos_ > kHistory ? pos_ - kHistory : 0);
      std::memmove(win_.data(), win_.data() + from, pos_ - from);
      taken_ -= from;
      pos_ -= from;
    }
    // The inflater is called even without new input: it may hold decoded
    // bytes that did not fit the last time.
    const size_t handed = in_end_ - in_at_;
    const size_t room = win_.size() - pos_;
    st_.next_in = in_.data() + in_at_;
    st_.avail_in = static_cast<uint32_t>(handed);
    st_.next_out = win_.data() + pos_;
    st_.avail_out = static_cast<uint32_t>(std::min<size_t>(room, UINT32_MAX / 2));
    const uint32_t out_before = st_.avail_out;
    const int r = isal_inflate(&st_);
    if (r < 0 || r == ISAL_NEED_DICT) return false;
    const size_t used = handed - std::min<size_t>(st_.avail_in, handed);
    const size_t produced = out_before - st_.avail_out;
    in_at_ += used;
    pos_ += produced;
    if (st_.block_state == ISAL_BLOCK_FINISH) ended_ = true;
    if (produced > 0 || used > 0 || ended_) return true;
    // Nothing moved: it needs more of the image data (or the data is stuck).
    return in_at_ == in_end_ && more_input();
  }

  ReadFn read_;
  size_t bpp_ = 0, row_ = 0;
  uint32_t idat_left_ = 0, crc_ = 0;
  inflate_state st_{};
  Bytes in_;
  size_t in_at_ = kTail, in_end_ = kTail;
  Bytes win_;
  size_t taken_ = 0, pos_ = 0;
  Bytes prev_;
  bool ended_ = false;
};

// The stream source as libspng reads it: the bytes the fast path read first.
struct Replay {
  Bytes bytes;
  size_t at = 0;
  kra::ZipReader::Stream* stream = nullptr;
};

}  // namespace

struct PngRows::State {
  Ctx ctx;
  std::unique_ptr<FastRows> fast;
  Bytes whole;       // interlaced images: decoded at once, rows served from here
  size_t next = 0;   // next row to hand out
  bool failed = false;
  Replay replay;  // the stream source: bytes read before libspng took over
};

PngRows::PngRows() = default;
PngRows::~PngRows() = default;
PngRows::PngRows(PngRows&&) noexcept = default;
PngRows& PngRows::operator=(PngRows&&) noexcept = default;

namespace {

// libspng's reader of the stream source: the bytes the fast path read first.
int read_replayed(spng_ctx*, void* user, void* dst, size_t length) {
  auto& r = *static_cast<Replay*>(user);
  auto* out = static_cast<uint8_t*>(dst);
  const size_t k = std::min(length, r.bytes.size() - r.at);
  std::memcpy(out, r.bytes.data() + r.at, k);
  r.at += k;
  if (k == length) return 0;
  return r.stream->read(out + k, length - k) ? 0 : SPNG_IO_ERROR;
}

}  // namespace

std::optional<PngRows> PngRows::open(ByteView png, bool fast) {
  size_t at = 0;
  ReadFn read = [png, at](uint8_t* dst, size_t n) mutable {
    if (n > png.size() - at) return false;
    std::memcpy(dst, png.data() + at, n);
    at += n;
    return true;
  };
  return open_with(fast ? read : ReadFn{}, [&](spng_ctx* ctx, State&) {
    return spng_set_png_buffer(ctx, png.data(), png.size());
  }, png.size());
}

std::optional<PngRows> PngRows::open(kra::ZipReader::Stream& stream, uint64_t size) {
  ReadFn read = [&stream](uint8_t* dst, size_t n) { return stream.read(dst, n); };
  return open_with(read, [&](spng_ctx* ctx, State& st) {
    st.replay.stream = &stream;
    return spng_set_png_stream(ctx, read_replayed, &st.replay);
  }, size);
}

std::optional<PngRows> PngRows::open_with(const ReadFn& read, const std::function<int(spng_ctx*, State&)>& set_source,
                                          uint64_t png_size) {
  PngRows out;
  out.s_ = std::make_unique<State>();
  if (read) {
    FastHeader h;
    const Shape shape = read_prefix(read, out.s_->replay.bytes, h);
    if (shape == Shape::Unreadable) return std::nullopt;
    if (shape == Shape::Fast) {
      out.width = h.width;
      out.height = h.height;
      out.has_alpha = h.has_alpha;
      out.srgb = h.srgb;
      if (!out.sane(png_size)) return std::nullopt;
      out.s_->fast = std::make_unique<FastRows>(read, h);
      return out;
    }
  }
  out.s_->ctx.reset(spng_ctx_new(0));
  spng_ctx* ctx = out.s_->ctx.get();
  if (!ctx || set_source(ctx, *out.s_) != 0 || !out.start(png_size)) return std::nullopt;
  return out;
}

bool PngRows::sane(uint64_t png_size) const {
  const uint64_t bpp = has_alpha ? 4 : 3;
  const uint64_t bytes = uint64_t{width} * height * bpp;
  if (bytes > kMaxPixelBytes) return false;
  // Deflate expands at most ~1032:1: an image whose filtered rows could not
  // fit in the file's compressed bytes is lying about its size.
  const uint64_t filtered = uint64_t{height} * (1 + uint64_t{width} * bpp);
  return filtered <= png_size * 1032 + 4096;
}

bool PngRows::start(uint64_t png_size) {
  spng_ctx* ctx = s_->ctx.get();
  // Ancillary chunks are not needed beyond iCCP/sRGB: keep their memory small.
  spng_set_chunk_limits(ctx, 16u << 20, 64u << 20);
  PngRows& out = *this;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr)) return false;
  if (ihdr.width == 0 || ihdr.height == 0 || ihdr.bit_depth != 8) return false;
  if (ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR && ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA) {
    return false;
  }
  spng_iccp iccp{};
  int r = spng_get_iccp(ctx, &iccp);
  if (r == 0 || r != SPNG_ECHUNKAVAIL) return false;
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  uint8_t intent = 0;
  r = spng_get_srgb(ctx, &intent);
  if (r == 0) {
    out.srgb = intent;
  } else if (r != SPNG_ECHUNKAVAIL) {
    return false;
  }
  if (!out.sane(png_size)) return false;
  const uint64_t bytes = uint64_t{out.height} * out.row_bytes();
  size_t len = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_PNG, &len) || len != bytes) return false;
  if (ihdr.interlace_method != SPNG_INTERLACE_NONE) {
    // Passes of an interlaced image do not arrive row by row.
    out.s_->whole.assign(len, 0);
    if (spng_decode_image(ctx, out.s_->whole.data(), len, SPNG_FMT_PNG, 0)) return false;
  } else if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE)) {
    return false;
  }
  return true;
}

bool PngRows::read(uint8_t* out, uint32_t rows) {
  State& st = *s_;
  const size_t row = row_bytes();
  if (st.failed || rows > height - st.next) return false;
  if (!st.whole.empty()) {
    std::memcpy(out, st.whole.data() + st.next * row, rows * row);
    st.next += rows;
    return true;
  }
  if (st.fast) {
    for (uint32_t i = 0; i < rows; ++i) {
      if (!st.fast->next(out + size_t{i} * row)) {
        st.failed = true;
        return false;
      }
      ++st.next;
    }
    if (st.next == height && !st.fast->finish()) {
      st.failed = true;
      return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < rows; ++i) {
    int r = spng_decode_row(st.ctx.get(), out + size_t{i} * row, row);
    // The last row reports the end of the image.
    if (r != 0 && !(r == SPNG_EOI && st.next + 1 == height)) {
      st.failed = true;
      return false;
    }
    ++st.next;
  }
  return true;
}

std::optional<PlainPng> decode_png_plain(ByteView png, bool fast) {
  auto rows = PngRows::open(png, fast);
  if (!rows) return std::nullopt;
  PlainPng out;
  out.width = rows->width;
  out.height = rows->height;
  out.has_alpha = rows->has_alpha;
  out.srgb = rows->srgb;
  out.pixels.assign(size_t{rows->height} * rows->row_bytes(), 0);
  if (!rows->read(out.pixels.data(), rows->height)) return std::nullopt;
  return out;
}

std::optional<PlainPng> decode_png_rgba(ByteView png) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20);
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size())) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr)) return std::nullopt;
  const uint64_t bytes = uint64_t{ihdr.width} * ihdr.height * 4;
  if (ihdr.width == 0 || ihdr.height == 0 || bytes > kMaxPixelBytes) return std::nullopt;
  // A PNG cannot hold more pixels than its data could describe (deflate expands at most about 1032:1).
  if (bytes / 1032 > png.size() + 4096) return std::nullopt;
  size_t len = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len) || len != bytes) return std::nullopt;
  PlainPng out;
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.has_alpha = true;
  out.pixels.resize(len);
  if (spng_decode_image(ctx.get(), out.pixels.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) return std::nullopt;
  return out;
}

namespace {

// ---- PNG writing -------------------------------------------------------------
//
// The image data is filtered and deflated in pieces of whole rows on the
// worker pool: each row takes the filter (none, sub or up) whose
// output has the smallest sum of absolute values, as common encoders do;
// each piece is deflated without history and ends on a byte boundary, so
// the pieces concatenate into one zlib stream (its Adler-32 combined from
// the pieces'). Every piece becomes one IDAT chunk.

constexpr size_t kPngPiece = size_t{1} << 20;

void put_be32(Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_chunk(Bytes& out, const char type[4], ByteView data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uint32_t crc = kra::flate::crc32(0, ByteView(out.data() + at, out.size() - at));
  put_be32(out, crc);
}

uint64_t cost(const uint8_t* row, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<int8_t>(row[i]))));
  return sum;
}

// The two predicting filters of one row, written so the compiler can
// vectorise them. `prev` is the row above (zeros for the first row); bytes
// left of the row's first pixel count as zero. (Paeth was measured on
// paintings: slower by a third and no smaller.)
void predict(const uint8_t* __restrict row, const uint8_t* __restrict prev, size_t n, size_t bpp,
             uint8_t* __restrict sub, uint8_t* __restrict up) {
  for (size_t i = 0; i < bpp && i < n; ++i) {
    sub[i] = row[i];
    up[i] = static_cast<uint8_t>(row[i] - prev[i]);
  }
  for (size_t i = bpp; i < n; ++i) {
    sub[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
    up[i] = static_cast<uint8_t>(row[i] - prev[i]);
  }
}

// Filters `row` (with `prev`, null for the first row) into out[0] (the
// filter type) and out[1..n].
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out, Bytes& work) {
  work.resize(3 * n);
  uint8_t* sub = work.data();
  uint8_t* up = sub + n;
  uint8_t* zeros = up + n;
  if (prev == nullptr) {
    std::memset(zeros, 0, n);
    prev = zeros;
  }
  predict(row, prev, n, bpp, sub, up);
  const uint8_t* best = row;
  uint8_t type = 0;
  uint64_t best_cost = cost(row, n);
  const std::pair<uint8_t, const uint8_t*> choices[] = {{1, sub}, {2, up}};
  for (auto [t, f] : choices) {
    if (uint64_t c = cost(f, n); c < best_cost) {
      best_cost = c;
      best = f;
      type = t;
    }
  }
  out[0] = type;
  std::memcpy(out + 1, best, n);
}

struct PngPiece {
  Bytes deflated;
  uint32_t adler = 1;
  size_t filtered = 0;
};

// A PNG file written a band of rows at a time.
class PngWriter {
 public:
  PngWriter(uint32_t width, uint32_t height, bool has_alpha, std::optional<uint8_t> srgb)
      : height_(height), bpp_(has_alpha ? 4 : 3), row_(size_t{width} * bpp_) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    out_.insert(out_.end(), kSignature, kSignature + 8);
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(has_alpha ? 6 : 2), 0, 0, 0});
    put_chunk(out_, "IHDR", ihdr);
    if (srgb) {
      const uint8_t intent = *srgb < 4 ? *srgb : 0;
      put_chunk(out_, "sRGB", ByteView(&intent, 1));
    }
  }

  // The next rows of the image, top to bottom; `above` is the row before
  // them (empty for the first band).
  Status add(ByteView rows, ByteView above) {
    const size_t count = rows.size() / row_;
    const size_t per_piece = std::max<size_t>(1, kPngPiece / (row_ + 1));
    const size_t pieces = (count + per_piece - 1) / per_piece;
    const bool ends = done_ + count == height_;
    LOM_TRY_ASSIGN(auto made, cpu::par_map_n<PngPiece>(pieces, [&](size_t i) -> Result<PngPiece> {
      const size_t first = i * per_piece, last = std::min(count, first + per_piece);
      Bytes filtered((last - first) * (row_ + 1));
      Bytes work;
      for (size_t r = first; r < last; ++r) {
        const uint8_t* cur = rows.data() + r * row_;
        const uint8_t* prev = r > 0 ? cur - row_ : above.empty() ? nullptr : above.data();
        filter_row(cur, prev, row_, bpp_, filtered.data() + (r - first) * (row_ + 1), work);
      }
      auto deflated = kra::flate::deflate_piece(filtered, 0, filtered.size(), ends && i + 1 == pieces);
      if (!deflated) return std::unexpected(LomError::malformed_tiles("png data: deflate failed"));
      PngPiece out;
      out.deflated = std::move(*deflated);
      out.adler = static_cast<uint32_t>(adler32(1, filtered.data(), static_cast<uInt>(filtered.size())));
      out.filtered = filtered.size();
      return out;
    }));
    for (size_t i = 0; i < made.size(); ++i) {
      PngPiece& p = made[i];
      if (!started_) p.deflated.insert(p.deflated.begin(), {0x78, 0x01});  // zlib: deflate, 32 KiB window
      adler_ = started_ ? adler32_combine(adler_, p.adler, static_cast<z_off_t>(p.filtered)) : p.adler;
      started_ = true;
      if (ends && i + 1 == made.size()) put_be32(p.deflated, static_cast<uint32_t>(adler_));
      put_chunk(out_, "IDAT", p.deflated);
    }
    done_ += count;
    return {};
  }

  Bytes finish() {
    put_chunk(out_, "IEND", {});
    return std::move(out_);
  }

 private:
  uint32_t height_;
  size_t bpp_, row_;
  size_t done_ = 0;
  bool started_ = false;
  uLong adler_ = 1;
  Bytes out_;
};

}  // namespace

Result<Bytes> encode_composite_png(ByteView pixels, uint32_t width, uint32_t height, bool has_alpha,
                                   std::optional<uint8_t> srgb) {
  const size_t bpp = has_alpha ? 4 : 3;
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
    return std::unexpected(LomError::malformed_tiles("png header: invalid image size"));
  }
  if (pixels.size() != size_t{width} * bpp * height) {
    return std::unexpected(LomError::malformed_tiles("png data: the pixels do not fill the image"));
  }
  PngWriter w(width, height, has_alpha, srgb);
  LOM_TRY(w.add(pixels, {}));
  return w.finish();
}

std::vector<std::pair<uint32_t, uint32_t>> block_origins(uint32_t width, uint32_t height) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint64_t y = 0; y < height; y += kBlock) {
    for (uint64_t x = 0; x < width; x += kBlock) out.emplace_back(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  }
  return out;
}

Bytes block_bytes(const PlainPng& img, uint32_t x, uint32_t y) {
  const size_t bpp = img.has_alpha ? 4 : 3;
  const size_t bw = std::min<uint32_t>(kBlock, img.width - x);
  const size_t bh = std::min<uint32_t>(kBlock, img.height - y);
  const size_t row = bw * bpp;
  Bytes out(row * bh);
  for (size_t r = 0; r < bh; ++r) {
    std::memcpy(out.data() + r * row, img.pixels.data() + ((y + r) * size_t{img.width} + x) * bpp, row);
  }
  return out;
}

namespace {

// The block of `img` at (x, y), stored under the key of its place (x, at_y)
// in the whole image.
Result<std::pair<kra::TileRef, kra::PreparedStream>> prepare_block(ObjectStore& repo, std::string_view doc,
                                                                   std::string_view path, const PlainPng& img,
                                                                   uint32_t x, uint32_t y, uint32_t at_y) {
  Bytes bytes = block_bytes(img, x, y);
  std::string key = kra::tile_key(doc, path, x, at_y);
  LOM_TRY_ASSIGN(auto prep, objects::prepare_stream_opts(repo, key, bytes, objects::kMinDeltaSize, objects::level_for(key, bytes)));
  kra::TileRef ref{x, at_y, "raw", prep.id, false};
  return std::make_pair(std::move(ref), kra::PreparedStream(std::move(key), std::move(prep)));
}

// A block's key and what preparing it computes from its bytes alone,
// worked out ahead by an idle worker.
struct BlockAhead {
  std::string key;
  objects::Precomputed pre;
};

Result<BlockAhead> block_ahead(ByteView bytes, const Chains* shard, std::string_view doc, std::string_view path,
                               uint32_t x, uint32_t at_y, uint64_t delta_chain_max) {
  BlockAhead a;
  a.key = kra::tile_key(doc, path, x, at_y);
  const Chain* chain = nullptr;
  if (shard != nullptr) {
    if (auto it = shard->find(a.key); it != shard->end()) chain = &it->second;
  }
  LOM_TRY_ASSIGN(a.pre, objects::precompute(chain, a.key, bytes, objects::kMinDeltaSize,
                                            objects::level_for(a.key, bytes), delta_chain_max));
  return a;
}

// prepare_block for a block of `bytes` worked out ahead.
Result<std::pair<kra::TileRef, kra::PreparedStream>> prepare_block_ahead(ObjectStore& repo, ByteView bytes, uint32_t x,
                                                                         uint32_t at_y, BlockAhead& a) {
  LOM_TRY_ASSIGN(auto prep, objects::prepare_stream_opts(repo, a.key, bytes, objects::kMinDeltaSize,
                                                         objects::level_for(a.key, bytes), &a.pre));
  kra::TileRef ref{x, at_y, "raw", prep.id, false};
  return std::make_pair(std::move(ref), kra::PreparedStream(std::move(a.key), std::move(prep)));
}

}  // namespace

Result<std::pair<kra::TileRef, kra::PreparedStream>> prepare_composite(ObjectStore& repo, std::string_view doc,
                                                                       std::string_view path, const PlainPng& img,
                                                                       uint32_t x, uint32_t y) {
  return prepare_block(repo, doc, path, img, x, y, y);
}

Result<kra::PreparedEntry> split_composite(ObjectStore& repo, std::string_view doc, std::string_view path,
                                           const PlainPng& img) {
  kra::PreparedEntry out;
  kra::KraEntry& e = out.entry;
  e.kind = kra::EntryKind::CompositePng;
  e.path = std::string(path);
  e.width = img.width;
  e.height = img.height;
  e.color = img.has_alpha ? "rgba" : "rgb";
  e.srgb = img.srgb;
  e.pixels_hash = hash_bytes(img.pixels);
  auto origins = block_origins(img.width, img.height);
  LOM_TRY_ASSIGN(auto blocks, (cpu::par_map_n<std::pair<kra::TileRef, kra::PreparedStream>>(origins.size(), [&](size_t i) {
    return prepare_composite(repo, doc, path, img, origins[i].first, origins[i].second);
  })));
  e.tiles.reserve(blocks.size());
  out.streams.reserve(blocks.size());
  for (auto& [ref, stream] : blocks) {
    e.tiles.push_back(std::move(ref));
    out.streams.push_back(std::move(stream));
  }
  return out;
}

constexpr uint64_t kCompositeBatch = 16ull << 20;

namespace {

std::optional<Result<kra::PreparedEntry>> store_rows(ObjectStore& repo, std::string_view doc, std::string_view path,
                                                     std::optional<PngRows> rows, uint64_t file_size,
                                                     objects::PreparedBatch& batch, progress::Step* step) {
  if (!rows) return std::nullopt;
  kra::PreparedEntry out;
  kra::KraEntry& e = out.entry;
  e.kind = kra::EntryKind::CompositePng;
  e.path = std::string(path);
  e.width = rows->width;
  e.height = rows->height;
  e.color = rows->has_alpha ? "rgba" : "rgb";
  e.srgb = rows->srgb;
  // One strip of block rows at a time: prepared blocks are stored (as one
  // pack) whenever they add up to kCompositeBatch, so memory follows the
  // strip, not the image (the blocks' bytes wait aside). The last blocks
  // join the caller's batch.
  PlainPng strip;
  strip.width = rows->width;
  strip.has_alpha = rows->has_alpha;
  strip.pixels.resize(size_t{kBlock} * rows->row_bytes());
  const bool work_ahead = cpu::idle_workers() > 0;
  std::shared_ptr<const Chains> shard;
  if (work_ahead) shard = repo.chains().shard_for(kra::tile_key(doc, path, 0, 0));
  Hasher pixels;
  objects::PreparedBatch pending(repo);
  uint64_t pending_bytes = 0;
  std::vector<uint32_t> xs;
  for (uint64_t x = 0; x < rows->width; x += kBlock) xs.push_back(static_cast<uint32_t>(x));
  e.tiles.reserve(xs.size() * ((rows->height + kBlock - 1) / kBlock));
  const uint64_t strips = (uint64_t{rows->height} + kBlock - 1) / kBlock;
  for (uint64_t y = 0; y < rows->height; y += kBlock) {
    if (step && y > 0) step->add(progress::share(file_size, strips, y / kBlock - 1));
    strip.height = static_cast<uint32_t>(std::min<uint64_t>(kBlock, rows->height - y));
    if (!rows->read(strip.pixels.data(), strip.height)) return std::nullopt;
    const ByteView filled(strip.pixels.data(), size_t{strip.height} * rows->row_bytes());
    pixels.update(filled, filled.size() >= kParallelHashMin);
    auto keep = [&](std::pair<kra::TileRef, kra::PreparedStream>& block) -> Status {
      e.tiles.push_back(std::move(block.first));
      pending_bytes += block.second.second.bytes.size();
      return pending.add(std::move(block.second.first), std::move(block.second.second));
    };
    // A few blocks at a time: their frames go aside before the next are
    // made, so memory holds a few blocks' frames, not a whole strip's.
    const size_t group = 4 * cpu::pool()->max_concurrency();
    if (work_ahead) {
      // Each group's blocks are copied out of the strip and offered to the
      // idle workers while the group before is stored.
      struct Offered {
        size_t first;
        std::shared_ptr<const std::vector<Bytes>> blocks;
        cpu::Ahead<Result<BlockAhead>> ahead;
      };
      std::deque<Offered> offered;
      auto take = [&]() -> Status {
        Offered o = std::move(offered.front());
        offered.pop_front();
        LOM_TRY_ASSIGN(auto blocks, (o.ahead.template take_map<std::pair<kra::TileRef, kra::PreparedStream>>(
            [&](size_t i, Result<BlockAhead> a) -> Result<std::pair<kra::TileRef, kra::PreparedStream>> {
              if (!a) return std::unexpected(std::move(a.error()));
              return prepare_block_ahead(repo, (*o.blocks)[i], xs[o.first + i], static_cast<uint32_t>(y), *a);
            })));
        for (auto& block : blocks) LOM_TRY(keep(block));
        return {};
      };
      for (size_t g = 0; g < xs.size(); g += group) {
        const size_t n = std::min(group, xs.size() - g);
        auto blocks = std::make_shared<std::vector<Bytes>>();
        blocks->reserve(n);
        for (size_t i = 0; i < n; ++i) blocks->push_back(block_bytes(strip, xs[g + i], 0));
        cpu::Ahead<Result<BlockAhead>> ahead(
            n, [blocks = std::shared_ptr<const std::vector<Bytes>>(blocks), shard, doc = std::string(doc),
                path = std::string(path), xs = std::vector<uint32_t>(xs.begin() + g, xs.begin() + g + n),
                at_y = static_cast<uint32_t>(y), chain_max = repo.delta_chain_max()](size_t i) {
              return block_ahead((*blocks)[i], shard.get(), doc, path, xs[i], at_y, chain_max);
            });
        offered.push_back(Offered{g, std::move(blocks), std::move(ahead)});
        if (offered.size() > 1) LOM_TRY(take());
      }
      while (!offered.empty()) LOM_TRY(take());
    } else {
      for (size_t g = 0; g < xs.size(); g += group) {
        const size_t n = std::min(group, xs.size() - g);
        LOM_TRY_ASSIGN(auto blocks, (cpu::par_map_n<std::pair<kra::TileRef, kra::PreparedStream>>(n, [&](size_t i) {
          return prepare_block(repo, doc, path, strip, xs[g + i], 0, static_cast<uint32_t>(y));
        })));
        for (auto& block : blocks) LOM_TRY(keep(block));
      }
    }
    if (pending_bytes >= kCompositeBatch) {
      LOM_TRY(pending.commit());
      pending_bytes = 0;
    }
  }
  e.pixels_hash = pixels.finish_hex();
  LOM_TRY(batch.take_from(pending));
  if (step) step->add(progress::share(file_size, strips, strips - 1));
  return out;
}

}  // namespace

std::optional<Result<kra::PreparedEntry>> store_composite(ObjectStore& repo, std::string_view doc, std::string_view path,
                                                          ByteView png, objects::PreparedBatch& batch,
                                                          progress::Step* step) {
  return store_rows(repo, doc, path, PngRows::open(png), png.size(), batch, step);
}

std::optional<Result<kra::PreparedEntry>> store_composite(ObjectStore& repo, std::string_view doc, std::string_view path,
                                                          kra::ZipReader::Stream& png, uint64_t size,
                                                          objects::PreparedBatch& batch, progress::Step* step) {
  return store_rows(repo, doc, path, PngRows::open(png, size), size, batch, step);
}

namespace {

LomError out_of_bounds() { return LomError::malformed_tiles("composite block out of bounds"); }

// Copies one block's rows into the image buffer (checked against its size).
Status place_block(Bytes& buf, const kra::KraEntry& e, const kra::TileRef& t, ByteView bytes, size_t bpp) {
  using i128 = __int128;
  const i128 w = e.width, h = e.height;
  const i128 bw = std::min<i128>(kBlock, w - t.x);
  const i128 bh = std::min<i128>(kBlock, h - t.y);
  if (bh <= 0) return {};  // no rows
  if (bw < 0 || t.x < 0 || t.y < 0) return std::unexpected(out_of_bounds());
  const i128 row = bw * static_cast<i128>(bpp);
  if (static_cast<i128>(bytes.size()) < row * bh) return std::unexpected(out_of_bounds());
  for (i128 r = 0; r < bh; ++r) {
    const i128 off = static_cast<i128>(bpp) * (t.x + (t.y + r) * w);
    if (off + row > static_cast<i128>(buf.size())) return std::unexpected(out_of_bounds());
    if (row > 0) {
      std::memcpy(buf.data() + static_cast<size_t>(off), bytes.data() + static_cast<size_t>(r * row),
                  static_cast<size_t>(row));
    }
  }
  return {};
}

}  // namespace

Result<Bytes> composite_pixels(ObjectStore& repo, std::string_view doc, const kra::KraEntry& e) {
  if (e.kind != kra::EntryKind::CompositePng) return std::unexpected(LomError::corrupt_index("not a composite entry"));
  const bool alpha = e.color == "rgba";
  const size_t bpp = alpha ? 4 : 3;
  const uint64_t total = uint64_t{e.width} * e.height * bpp;
  // The dimensions come from the store; refuse what no plain image could have had.
  if (total > kMaxPixelBytes) return std::unexpected(out_of_bounds());
  Bytes buf(static_cast<size_t>(total), 0);
  // Blocks on distinct grid positions inside the image cover disjoint
  // rectangles: they are placed by the workers as they arrive. Anything else
  // (duplicates, odd origins) is placed afterwards in list order.
  bool disjoint = true;
  {
    std::set<std::pair<int64_t, int64_t>> seen;
    for (const auto& t : e.tiles) {
      if (t.x < 0 || t.y < 0 || t.x >= e.width || t.y >= e.height || t.x % kBlock || t.y % kBlock ||
          !seen.emplace(t.x, t.y).second) {
        disjoint = false;
        break;
      }
    }
  }
  if (disjoint) {
    LOM_TRY(cpu::par_for_n(e.tiles.size(), [&](size_t i) -> Status {
      const auto& t = e.tiles[i];
      LOM_TRY_ASSIGN(auto bytes, objects::reconstruct(repo, kra::tile_key(doc, e.path, t.x, t.y), t.hash));
      return place_block(buf, e, t, bytes, bpp);
    }));
    return buf;
  }
  LOM_TRY_ASSIGN(auto blocks, cpu::par_map_n<Bytes>(e.tiles.size(), [&](size_t i) {
    const auto& t = e.tiles[i];
    return objects::reconstruct(repo, kra::tile_key(doc, e.path, t.x, t.y), t.hash);
  }));
  for (size_t i = 0; i < e.tiles.size(); ++i) {
    LOM_TRY(place_block(buf, e, e.tiles[i], blocks[i], bpp));
  }
  return buf;
}

Result<Bytes> composite_png_bytes(ObjectStore& repo, std::string_view doc, const kra::KraEntry& e, progress::Step* step) {
  if (e.kind != kra::EntryKind::CompositePng) return std::unexpected(LomError::corrupt_index("not a composite entry"));
  const size_t bpp = e.color == "rgba" ? 4 : 3;
  const uint64_t total = uint64_t{e.width} * e.height * bpp;
  // Blocks on distinct grid positions inside the image (every image this
  // store splits) are rebuilt and encoded one strip of block rows at a time,
  // so memory follows the strip; anything else goes through the whole image.
  std::map<std::pair<int64_t, int64_t>, const kra::TileRef*> grid;
  bool disjoint = e.width > 0 && e.height > 0 && total <= kMaxPixelBytes;
  for (const auto& t : e.tiles) {
    if (!disjoint) break;
    disjoint = t.x >= 0 && t.y >= 0 && t.x < e.width && t.y < e.height && t.x % kBlock == 0 && t.y % kBlock == 0 &&
               grid.emplace(std::pair{t.y, t.x}, &t).second;
  }
  if (disjoint) {
    const size_t row = size_t{e.width} * bpp;
    PngWriter w(e.width, e.height, e.color == "rgba", e.srgb);
    Bytes strip, above;
    const uint64_t strips = (uint64_t{e.height} + kBlock - 1) / kBlock;
    for (uint64_t y = 0; y < e.height; y += kBlock) {
      const size_t rows = static_cast<size_t>(std::min<uint64_t>(kBlock, e.height - y));
      strip.assign(rows * row, 0);  // blocks not stored stay transparent black
      std::vector<const kra::TileRef*> here;
      for (auto it = grid.lower_bound({static_cast<int64_t>(y), 0}); it != grid.end() && it->first.first == static_cast<int64_t>(y); ++it) {
        here.push_back(it->second);
      }
      LOM_TRY(cpu::par_for_n(here.size(), [&](size_t i) -> Status {
        const kra::TileRef& t = *here[i];
        LOM_TRY_ASSIGN(auto bytes, objects::reconstruct(repo, kra::tile_key(doc, e.path, t.x, t.y), t.hash));
        const size_t bw = std::min<size_t>(kBlock, e.width - static_cast<size_t>(t.x)) * bpp;
        if (bytes.size() < bw * rows) return std::unexpected(out_of_bounds());
        for (size_t r = 0; r < rows; ++r) {
          std::memcpy(strip.data() + r * row + static_cast<size_t>(t.x) * bpp, bytes.data() + r * bw, bw);
        }
        return {};
      }));
      LOM_TRY(w.add(strip, above));
      above.assign(strip.end() - static_cast<std::ptrdiff_t>(row), strip.end());
      if (step) step->add(progress::share(e.size, strips, y / kBlock));
    }
    return w.finish();
  }
  LOM_TRY_ASSIGN(auto px, composite_pixels(repo, doc, e));
  auto png = encode_composite_png(px, e.width, e.height, e.color == "rgba", e.srgb);
  if (png && step) step->add(e.size);
  return png;
}

}  // namespace lom::raster
