#include "kra/png.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>
#include <spng.h>
#include <zlib.h>

#include "base/cpu.hpp"
#include "base/try.hpp"
#include "kra/flate.hpp"

namespace lom::png {

namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// A libspng decoder with the limits every reader shares: chunk sizes
// capped, every chunk's CRC-32 checked (a damaged critical chunk fails the
// decode, a damaged ancillary one is left out).
Ctx new_decoder() {
  Ctx ctx(spng_ctx_new(0));
  if (ctx) spng_set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunksBytes);
  return ctx;
}

}  // namespace

bool plausible(uint64_t width, uint64_t height, uint32_t bits, uint64_t file_size, uint32_t decoded_bpp) {
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return false;
  if (width * height > kMaxPixelBytes / decoded_bpp) return false;
  // Deflate expands at most about 1032:1: an image whose filtered rows
  // could not fit in the file's compressed bytes is lying about its size.
  const uint64_t filtered = height * (1 + (width * bits + 7) / 8);
  return filtered <= file_size * 1032 + 4096;
}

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
  prefix.assign(8, 0);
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
    if (flate::crc32(0, ByteView(prefix.data() + at + 4, len + 4)) != be32(d + len)) return Shape::Other;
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
    crc_ = flate::crc32(0, as_bytes(std::string_view("IDAT")));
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
      crc_ = flate::crc32(crc_, ByteView(in_.data() + kTail, n));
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
      crc_ = flate::crc32(0, ByteView(b + 4, 4));
    }
    std::memmove(in_.data(), in_.data() + in_end_ - kTail, kTail);
    const size_t n = std::min<size_t>(idat_left_, kInStep);
    if (!read_(in_.data() + kTail, n)) return false;
    crc_ = flate::crc32(crc_, ByteView(in_.data() + kTail, n));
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

struct PlainRows::State {
  Ctx ctx;
  std::unique_ptr<FastRows> fast;
  Bytes whole;       // interlaced images: decoded at once, rows served from here
  size_t next = 0;   // next row to hand out
  bool failed = false;
  Replay replay;  // the stream source: bytes read before libspng took over
};

PlainRows::PlainRows() = default;
PlainRows::~PlainRows() = default;
PlainRows::PlainRows(PlainRows&&) noexcept = default;
PlainRows& PlainRows::operator=(PlainRows&&) noexcept = default;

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

std::optional<PlainRows> PlainRows::open(ByteView png, bool fast) {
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

std::optional<PlainRows> PlainRows::open(kra::ZipReader::Stream& stream, uint64_t size) {
  ReadFn read = [&stream](uint8_t* dst, size_t n) { return stream.read(dst, n); };
  return open_with(read, [&](spng_ctx* ctx, State& st) {
    st.replay.stream = &stream;
    return spng_set_png_stream(ctx, read_replayed, &st.replay);
  }, size);
}

std::optional<PlainRows> PlainRows::open_with(const ReadFn& read, const std::function<int(spng_ctx*, State&)>& set_source,
                                          uint64_t png_size) {
  PlainRows out;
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
      if (!plausible(out.width, out.height, out.has_alpha ? 32 : 24, png_size, out.has_alpha ? 4 : 3)) {
        return std::nullopt;
      }
      out.s_->fast = std::make_unique<FastRows>(read, h);
      return out;
    }
  }
  out.s_->ctx = new_decoder();
  spng_ctx* ctx = out.s_->ctx.get();
  if (!ctx || set_source(ctx, *out.s_) != 0 || !out.start(png_size)) return std::nullopt;
  return out;
}

bool PlainRows::start(uint64_t png_size) {
  spng_ctx* ctx = s_->ctx.get();
  PlainRows& out = *this;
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
  if (!plausible(out.width, out.height, out.has_alpha ? 32 : 24, png_size, out.has_alpha ? 4 : 3)) return false;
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

bool PlainRows::read(uint8_t* out, uint32_t rows) {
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

// ---- any image, as RGBA --------------------------------------------------------

struct AnyRows::State {
  Ctx ctx;
  bool interlaced = false;
};

AnyRows::AnyRows() = default;
AnyRows::~AnyRows() = default;
AnyRows::AnyRows(AnyRows&&) noexcept = default;
AnyRows& AnyRows::operator=(AnyRows&&) noexcept = default;

namespace {

// Where each Adam7 pass puts its pixels along a row.
constexpr uint32_t kPassStart[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint32_t kPassStep[7] = {8, 8, 4, 4, 2, 2, 1};

uint32_t channels(uint8_t color_type) {
  switch (color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: return 1;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
    default: return 1;  // a palette index
  }
}

}  // namespace

std::optional<AnyRows> AnyRows::open(ByteView png) {
  AnyRows out;
  out.s_ = std::make_unique<State>();
  out.s_->ctx = new_decoder();
  spng_ctx* c = out.s_->ctx.get();
  if (!c || spng_set_png_buffer(c, png.data(), png.size())) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(c, &ihdr)) return std::nullopt;
  if (ihdr.width > kMaxRgbaWidth ||
      !plausible(ihdr.width, ihdr.height, uint32_t{ihdr.bit_depth} * channels(ihdr.color_type), png.size(), 4)) {
    return std::nullopt;
  }
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.s_->interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  spng_trns trns{};
  out.has_alpha = ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || spng_get_trns(c, &trns) == 0;
  uint8_t intent = 0;
  if (spng_get_srgb(c, &intent) == 0) out.srgb = intent;
  spng_iccp iccp{};
  if (spng_get_iccp(c, &iccp) == 0 && iccp.profile != nullptr) {
    out.icc_name.assign(iccp.profile_name, strnlen(iccp.profile_name, sizeof iccp.profile_name));
    out.icc.assign(reinterpret_cast<const uint8_t*>(iccp.profile),
                   reinterpret_cast<const uint8_t*>(iccp.profile) + iccp.profile_len);
  }
  size_t len = 0;
  if (spng_decoded_image_size(c, SPNG_FMT_RGBA8, &len) || len != uint64_t{out.width} * out.height * 4) {
    return std::nullopt;
  }
  return out;
}

bool AnyRows::decode(const std::function<void(uint64_t, uint32_t, uint32_t, const uint8_t*)>& row) {
  spng_ctx* c = s_->ctx.get();
  if (spng_decode_image(c, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE)) return false;
  Bytes buf(size_t{width} * 4, 0);
  for (;;) {
    spng_row_info info{};
    if (spng_get_row_info(c, &info)) return false;
    const int r = spng_decode_row(c, buf.data(), buf.size());
    if ((r != 0 && r != SPNG_EOI) || info.row_num >= height) return false;
    if (!s_->interlaced) {
      row(info.row_num, 0, 1, buf.data());
    } else {
      // A pass fills only its own columns of the row.
      if (info.pass < 0 || info.pass > 6) return false;
      row(info.row_num, kPassStart[info.pass], kPassStep[info.pass], buf.data());
    }
    if (r == SPNG_EOI) return true;
  }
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
  const uint32_t crc = flate::crc32(0, ByteView(out.data() + at, out.size() - at));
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

}  // namespace

Writer::Writer(uint32_t width, uint32_t height, bool has_alpha, std::optional<uint8_t> srgb)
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

Status Writer::add(ByteView rows, ByteView above) {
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
    auto deflated = flate::deflate_piece(filtered, 0, filtered.size(), ends && i + 1 == pieces);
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

Bytes Writer::finish() {
  put_chunk(out_, "IEND", {});
  return std::move(out_);
}

Result<Bytes> encode(ByteView pixels, uint32_t width, uint32_t height, bool has_alpha, std::optional<uint8_t> srgb) {
  const size_t bpp = has_alpha ? 4 : 3;
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) {
    return std::unexpected(LomError::malformed_tiles("png header: invalid image size"));
  }
  if (pixels.size() != size_t{width} * bpp * height) {
    return std::unexpected(LomError::malformed_tiles("png data: the pixels do not fill the image"));
  }
  Writer w(width, height, has_alpha, srgb);
  LOM_TRY(w.add(pixels, {}));
  return w.finish();
}

Result<Bytes> encode_tagged(ByteView pixels, uint32_t width, uint32_t height, bool has_alpha,
                            std::optional<uint8_t> srgb, const std::string& icc_name, ByteView icc) {
  auto fail = [](int err) { return std::unexpected(LomError::malformed_tiles(fmt::format("thumbnail png: {}", spng_strerror(err)))); };
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return fail(SPNG_EMEM);
  spng_ctx* c = ctx.get();
  if (int r = spng_set_option(c, SPNG_ENCODE_TO_BUFFER, 1)) return fail(r);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = has_alpha ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  if (int r = spng_set_ihdr(c, &ihdr)) return fail(r);
  bool profiled = false;
  if (!icc.empty() && !icc_name.empty() && icc_name.size() < 80) {
    spng_iccp iccp{};
    std::memcpy(iccp.profile_name, icc_name.data(), icc_name.size());
    iccp.profile_len = icc.size();
    iccp.profile = reinterpret_cast<char*>(const_cast<uint8_t*>(icc.data()));
    // A profile libspng will not write (a bad name) is left out.
    profiled = spng_set_iccp(c, &iccp) == 0;
  }
  if (!profiled && srgb) {
    if (int r = spng_set_srgb(c, *srgb < 4 ? *srgb : 0)) return fail(r);
  }
  if (int r = spng_encode_image(c, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) return fail(r);
  size_t len = 0;
  int err = 0;
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(c, &len, &err), std::free);
  if (!buf || err) return fail(err ? err : SPNG_EMEM);
  const auto* bytes = static_cast<const uint8_t*>(buf.get());
  return Bytes(bytes, bytes + len);
}

}  // namespace lom::png
