/*
 * Parses and writes Krita's tiled layer blocks, and implements the LZF codec used inside tiles.
 * parse_view walks the buffer once: parse_head takes exactly five header lines and their DATA
 * count, then parse_descriptor splits each tile's descriptor line and the tile's data is borrowed
 * as a span of the input. parse copies those views into owned strings and byte vectors.
 * serialize_impl writes either form back into one buffer sized in advance. The LZF compressor
 * hashes three-byte prefixes into a table of earlier positions, and lzf_decompress checks every
 * control byte against the bytes left in its input and output.
 */
#include "kra/tiles.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/buffers.hpp"
#include "base/try.hpp"

namespace lom::tiles {

namespace {

// Every parse failure in this file goes through here, so all of them share the malformed-tiles
// error kind and differ only in their fixed detail text.
LomError bad(const char* detail) { return LomError::malformed_tiles(detail); }

// Length of a white-space code point at the start (front) or end (back) of
// `s`, or 0. Covers ASCII white space and the Unicode White_Space set
// (the header lines are validated UTF-8 before they are trimmed).
size_t ws_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // ASCII space and the control characters from tab through carriage return are one byte each.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  // Multi-byte white space is matched as exact UTF-8 prefixes, two-byte sequences first and then
  // three-byte ones.
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") || starts("\xe2\x80\xaf") ||
      starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
    return 3;
  // A lead pair 0xe2 0x80 with a third byte from 0x80 to 0x8a covers a contiguous block of
  // three-byte code points in one range test.
  if (s.size() >= 3 && starts("\xe2\x80") && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

size_t ws_back(std::string_view s) {
  // Tries suffixes of one, two and three bytes, so a white-space code point of any width ws_front
  // knows can be removed from the end; the first length that matches wins.
  for (size_t len : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() < len) break;
    std::string_view tail = s.substr(s.size() - len);
    // Only a whole code point counts: continuation bytes are 0x80..0xbf.
    if (len > 1 && (static_cast<unsigned char>(tail[0]) & 0xc0) == 0x80) continue;
    // The match must cover the whole suffix, so a tail that only begins with white space and has
    // more bytes after it is not trimmed.
    if (ws_front(tail) == len) return len;
  }
  return 0;
}

// Strips repeatedly from both ends, so mixed runs of ASCII and Unicode white space go; text that
// is all white space trims to empty.
std::string_view trim(std::string_view s) {
  while (size_t n = ws_front(s)) s.remove_prefix(n);
  while (size_t n = ws_back(s)) s.remove_suffix(n);
  return s;
}

// Unsigned decimal with an optional '+'; nothing else.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // A lone "+" becomes empty here and is rejected by the next check.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // from_chars rejects a second sign, leading spaces and values above the uint64 range, and the
  // end check rejects trailing bytes, so "12x" and "1 2" both fail.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Signed decimal with an optional '+' or '-'; nothing else.
std::optional<int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the sign, so "--5" and "-+5" fail before the magnitude is read as
  // unsigned.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The magnitude may reach 2^63 only when negative: "-9223372036854775808" gives mag = 2^63,
    // and 0 - mag wraps in unsigned arithmetic to the same bit pattern, which converts to
    // INT64_MIN.
    if (mag > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// Views the byte range [from, to) as text without copying; the view is valid only while the
// storage behind `b` lives.
std::string_view text_of(ByteView b, size_t from, size_t to) {
  return {reinterpret_cast<const char*>(b.data()) + from, to - from};
}

// Absolute index of the next line feed at or after `from`, or npos when there is none or `from` is
// already at the end.
size_t find_lf(ByteView b, size_t from) {
  if (from >= b.size()) return std::string_view::npos;
  const void* p = std::memchr(b.data() + from, '\n', b.size() - from);
  return p ? static_cast<size_t>(static_cast<const uint8_t*>(p) - b.data()) : std::string_view::npos;
}

}  // namespace

// Consumes exactly five lines, and the header is all of them with their line feeds, so writing it
// back reproduces them byte for byte. Each whole line must be valid UTF-8, not only the DATA line.
// When several lines start with "DATA ", the last one's count is used.
Result<BlockHead> parse_head(ByteView in) {
  size_t pos = 0;
  std::optional<uint64_t> count;
  for (int line = 0; line < 5; ++line) {
    size_t lf = find_lf(in, pos);
    if (lf == std::string_view::npos) return std::unexpected(bad("truncated header"));
    std::string_view text = text_of(in, pos, lf + 1);
    if (!is_valid_utf8(text)) return std::unexpected(bad("non-utf8 header"));
    if (text.size() >= 5 && text.substr(0, 5) == "DATA ") {
      // Only the text after "DATA " is trimmed: "DATA  12 \r\n" yields 12, while "DATA12" is not a
      // count line at all.
      auto n = parse_u64(trim(text.substr(5)));
      if (!n) return std::unexpected(bad("bad DATA count"));
      count = n;
    }
    pos = lf + 1;
  }
  // Five lines without any DATA line are rejected rather than read as zero tiles.
  if (!count) return std::unexpected(bad("missing DATA count"));
  return BlockHead{text_of(in, 0, pos), *count};
}

// Precondition: `line` ends with its line feed, which is dropped before splitting on commas.
// Exactly four fields are required, so "1,2,LZF,10" passes while "1,2,10" and "1,2,a,b,10" fail.
// The third field is kept verbatim and may be empty.
Result<Descriptor> parse_descriptor(std::string_view line) {
  if (!is_valid_utf8(line)) return std::unexpected(bad("non-utf8 tile header"));
  line.remove_suffix(1);
  std::array<std::string_view, 4> f;
  size_t nf = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    std::string_view field = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Checked before storing, so a fifth field ends the parse instead of writing past the array.
    if (nf == 4) return std::unexpected(bad("malformed tile descriptor"));
    f[nf++] = field;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (nf != 4) return std::unexpected(bad("malformed tile descriptor"));
  auto x = parse_i64(f[0]);
  if (!x) return std::unexpected(bad("bad tile x"));
  auto y = parse_i64(f[1]);
  if (!y) return std::unexpected(bad("bad tile y"));
  auto len = parse_u64(f[3]);
  if (!len) return std::unexpected(bad("bad tile len"));
  return Descriptor{*x, *y, f[2], *len};
}

Result<BlockView> parse_view(ByteView in) {
  LOM_TRY_ASSIGN(auto head, parse_head(in));
  BlockView out;
  out.header = head.header;
  size_t pos = head.header.size();
  // A tile takes at least 7 bytes ("x,y,,n" and its line feed), so the
  // bytes left bound what a lying DATA count can make us reserve.
  out.tiles.reserve(static_cast<size_t>(std::min<uint64_t>(head.count, (in.size() - pos) / 7)));
  for (uint64_t t = 0; t < head.count; ++t) {
    size_t lf = find_lf(in, pos);
    if (lf == std::string_view::npos) return std::unexpected(bad("truncated tile header"));
    LOM_TRY_ASSIGN(auto d, parse_descriptor(text_of(in, pos, lf + 1)));
    size_t data_start = lf + 1;
    // Compared against the bytes left, so a huge length cannot overflow; data_start never exceeds
    // in.size() because the line feed lies inside the input.
    if (d.len > in.size() - data_start) return std::unexpected(bad("tile data past end of block"));
    out.tiles.push_back(TileView{d.x, d.y, d.compression, in.subspan(data_start, static_cast<size_t>(d.len))});
    // The next descriptor begins right after this tile's data; bytes after the last tile are
    // ignored.
    pos = data_start + static_cast<size_t>(d.len);
  }
  return out;
}

// Runs the same checks as parse_view, then copies the header, each compression name and each data
// span, so the result no longer depends on `bytes`.
Result<TiledBlock> parse(ByteView bytes) {
  LOM_TRY_ASSIGN(auto v, parse_view(bytes));
  TiledBlock b;
  b.header = std::string(v.header);
  b.tiles.reserve(v.tiles.size());
  for (const auto& t : v.tiles) {
    b.tiles.push_back(Tile{t.x, t.y, std::string(t.compression), Bytes(t.data.begin(), t.data.end())});
  }
  return b;
}

namespace {

// Appends the descriptor line of one tile at `p`; returns the new end.
uint8_t* put_descriptor(uint8_t* p, int64_t x, int64_t y, std::string_view comp, uint64_t len) {
  char* c = reinterpret_cast<char*>(p);
  // A 64-bit value with its sign takes at most 21 characters, which fits the 24-byte window given
  // to each to_chars call.
  c = std::to_chars(c, c + 24, x).ptr;
  *c++ = ',';
  c = std::to_chars(c, c + 24, y).ptr;
  *c++ = ',';
  std::memcpy(c, comp.data(), comp.size());
  c += comp.size();
  *c++ = ',';
  c = std::to_chars(c, c + 24, len).ptr;
  *c++ = '\n';
  return reinterpret_cast<uint8_t*>(c);
}

constexpr size_t kDescriptorMax = 3 * 21 + 3 + 1;  // three numbers, commas, line feed

template <class TileT>
Bytes serialize_impl(std::string_view header, const std::vector<TileT>& tiles) {
  // An upper bound made of the header plus, for each tile, the longest possible descriptor, its
  // compression name and its data; the buffer is shrunk to the bytes actually written at the end.
  size_t cap = header.size();
  for (const auto& t : tiles) cap += kDescriptorMax + t.compression.size() + t.data.size();
  Bytes out = buffers::take(cap);
  uint8_t* p = out.data();
  std::memcpy(p, header.data(), header.size());
  p += header.size();
  for (const auto& t : tiles) {
    // The length written is the data's real size, so the descriptor always agrees with the bytes
    // that follow it.
    p = put_descriptor(p, t.x, t.y, t.compression, t.data.size());
    if (!t.data.empty()) std::memcpy(p, t.data.data(), t.data.size());
    p += t.data.size();
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

}  // namespace

Bytes serialize(const TiledBlock& block) { return serialize_impl(block.header, block.tiles); }

Bytes serialize_views(std::string_view header, const std::vector<TileView>& tiles) {
  return serialize_impl(header, tiles);
}

// Scans the header line by line, including a last piece without a line feed, and returns the value
// of the first matching line. A matching line without a valid integer after the key gives 0, and
// later lines are not tried. Example: key "W " on the line "W 64\n" gives 64.
int64_t tile_dims(std::string_view header, std::string_view key) {
  size_t pos = 0;
  // `<=` lets an empty header, or one that ends right after a line feed, still test one empty
  // piece, which matches only an empty key.
  while (pos <= header.size()) {
    size_t lf = header.find('\n', pos);
    std::string_view piece = header.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (piece.substr(0, key.size()) == key && piece.size() >= key.size()) {
      return parse_i64(trim(piece.substr(key.size()))).value_or(0);
    }
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return 0;
}

// ---- LZF ---------------------------------------------------------------------

namespace {

// A back-reference reaches at most 8192 bytes back, so its offset minus one fits 13 bits; it
// covers at most 263 bytes, whose long form stores len - 9 = 254 in one byte.
constexpr size_t kHashSlots = 8192;
constexpr size_t kMaxOff = 8192;
constexpr size_t kMaxRef = 263;

// Worst-case output of the compressor: one control byte per 32 literals.
size_t lzf_bound(size_t n) { return n + n / 32 + 2; }

// Compresses `in` into `out` (room for lzf_bound(n) bytes); returns the
// number of bytes written. Positions are stored +1 so that 0 means empty.
template <class Pos>
size_t lzf_compress_into(const uint8_t* in, size_t n, uint8_t* out) {
  auto table = std::make_unique<Pos[]>(kHashSlots);  // value-initialised: all empty
  uint8_t* o = out;
  size_t i = 0, lit = 0;
  // Flushes [from, to) as literal runs of up to 32 bytes, each headed by a control byte holding
  // run - 1 (0..31), which is how the decoder tells literals from references.
  auto emit_literals = [&](size_t from, size_t to) {
    while (from < to) {
      size_t run = std::min<size_t>(32, to - from);
      *o++ = static_cast<uint8_t>(run - 1);
      std::memcpy(o, in + from, run);
      o += run;
      from += run;
    }
  };
  while (i + 2 < n) {
    // The next three bytes form a 24-bit key; multiplying and keeping the top 13 of the 32 bits
    // picks one of the 8192 slots.
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    uint32_t slot = (v * 2654435761u) >> 19;
    Pos prev = table[slot];
    // The slot always takes the current position, so only the latest occurrence of each key is
    // remembered.
    table[slot] = static_cast<Pos>(i + 1);
    if (prev != 0) {
      size_t p = static_cast<size_t>(prev) - 1;
      // Comparing the three bytes rules out hash collisions, and p < i with the 8192 limit keeps
      // the offset encodable.
      if (p < i && i - p <= kMaxOff && in[p] == in[i] && in[p + 1] == in[i + 1] && in[p + 2] == in[i + 2]) {
        // Capping len at n - i keeps the scan inside the input; p + len stays below i + len, so it
        // is in range too.
        size_t maxlen = std::min(n - i, kMaxRef);
        size_t len = 3;
        while (len < maxlen && in[p + len] == in[i + len]) ++len;
        // Literals pending before the match must go out first, so the decoder meets them in order.
        emit_literals(lit, i);
        // Offsets are stored minus one (0..8191): the high 5 bits go into the control byte, the
        // low 8 bits into the last byte.
        size_t off = i - p - 1;
        // The short form covers lengths 3..8 with len - 2 in the top three bits: len 5 and off 300
        // give control 0x61 and byte 0x2c. A 7 in those bits marks the long form, whose extra byte
        // holds len - 9, so len 20 is stored as 11.
        if (len - 2 < 7) {
          *o++ = static_cast<uint8_t>(((len - 2) << 5) | (off >> 8));
        } else {
          *o++ = static_cast<uint8_t>(0xe0 | (off >> 8));
          *o++ = static_cast<uint8_t>(len - 9);
        }
        *o++ = static_cast<uint8_t>(off & 0xff);
        // Positions inside the match are not entered in the hash table; the search resumes after
        // it.
        i += len;
        lit = i;
        continue;
      }
    }
    ++i;
  }
  // Everything after the last reference, including the final two bytes that cannot start a match,
  // goes out as literals.
  emit_literals(lit, n);
  return static_cast<size_t>(o - out);
}

size_t compress_into(ByteView in, uint8_t* out) {
  // 32-bit table entries suffice when every position plus one fits in them; larger inputs use
  // 64-bit entries.
  if (in.size() < 0xffffffffu) return lzf_compress_into<uint32_t>(in.data(), in.size(), out);
  return lzf_compress_into<uint64_t>(in.data(), in.size(), out);
}

}  // namespace

Bytes lzf_compress(ByteView in) {
  Bytes out(lzf_bound(in.size()));
  out.resize(compress_into(in, out.data()));
  return out;
}

std::optional<Bytes> lzf_decompress(ByteView in, size_t size_hint) {
  // A back-reference of three input bytes yields at most 263 output bytes, so
  // the output can never exceed ~88 times the input: the hint is trusted up to that.
  const size_t n = in.size();
  // Caps the hint at what `in` could decode to, so a large hint cannot allocate beyond that; the
  // buffer still doubles on demand, so a low hint only costs regrowth.
  size_t cap = std::min(size_hint, n * 88 + 64);
  Bytes out(std::max<size_t>(cap, 64));
  size_t o = 0;
  auto ensure = [&](size_t need) {
    // Doubles, or jumps straight to the need, so each literal run or reference has room before it
    // is written.
    if (o + need > out.size()) out.resize(std::max(out.size() * 2, o + need));
  };
  size_t i = 0;
  while (i < n) {
    unsigned c = in[i];
    if (c < 32) {
      size_t run = c + 1;
      // A literal run must be wholly present after its control byte; a short final run means the
      // input is truncated.
      if (run > n - i - 1) return std::nullopt;
      ensure(run);
      std::memcpy(out.data() + o, in.data() + i + 1, run);
      o += run;
      i += run + 1;
      continue;
    }
    // The top three bits hold the length minus two; a 7 means one more length byte follows.
    size_t len = c >> 5;
    size_t at = i + 1;
    if (len == 7) {
      if (at >= n) return std::nullopt;
      len = size_t{in[at]} + 7;
      ++at;
    }
    if (at >= n) return std::nullopt;
    size_t d = (size_t{c & 31} << 8) + in[at];
    // The reference must land inside bytes already written, d + 1 bytes back from the end, so d
    // must be below o.
    if (d >= o) return std::nullopt;
    len += 2;
    ensure(len);
    uint8_t* dst = out.data() + o;
    const uint8_t* src = dst - d - 1;
    // When the distance is at least the length, the ranges do not overlap and memcpy is used.
    // Otherwise bytes are copied one at a time so later ones read what earlier ones just wrote: d
    // = 0 with len 5 repeats the last byte five times.
    if (d + 1 >= len) {
      std::memcpy(dst, src, len);
    } else {
      for (size_t k = 0; k < len; ++k) dst[k] = src[k];
    }
    o += len;
    i = at + 1;
  }
  out.resize(o);
  return out;
}

// The buffer has room for either outcome, and the compressed form wins only when strictly shorter.
// For example, 10 incompressible bytes compress to 11 (a control byte plus 10 literals), so they
// are stored as flag 0 plus the 10 raw bytes.
Bytes tile_from_planar(ByteView pixels) {
  Bytes out(1 + std::max(lzf_bound(pixels.size()), pixels.size()));
  size_t c = compress_into(pixels, out.data() + 1);
  if (c < pixels.size()) {
    out[0] = 1;
    out.resize(1 + c);
  } else {
    out[0] = 0;
    if (!pixels.empty()) std::memcpy(out.data() + 1, pixels.data(), pixels.size());
    out.resize(1 + pixels.size());
  }
  return out;
}

}  // namespace lom::tiles
