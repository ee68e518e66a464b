#include "kra/flate.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <climits>
#include <memory>

namespace lom::flate {

uint32_t crc32(uint32_t crc, ByteView data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    // The library counts in 64-bit lengths; the cap only keeps loops short.
    size_t k = std::min<size_t>(n, size_t{1} << 30);
    crc = crc32_gzip_refl(crc, p, k);
    p += k;
    n -= k;
  }
  return crc;
}

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  return static_cast<uint32_t>(crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(len_b)));
}

namespace {

// The compressor's stream and level-1 tables, kept per thread: a layer
// block is deflated in many 1 MiB pieces.
struct DeflateWork {
  isal_zstream zs;
  std::unique_ptr<uint8_t[]> level_buf = std::make_unique_for_overwrite<uint8_t[]>(ISAL_DEF_LVL1_DEFAULT);
};

DeflateWork& deflate_work() {
  thread_local std::unique_ptr<DeflateWork> w;
  if (!w) w = std::make_unique<DeflateWork>();
  return *w;
}

// Room for deflate's worst case: stored blocks add 5 bytes per 64 KiB, and
// the sync flush and block headers a few hundred more.
size_t deflate_bound(size_t n) { return n + n / 8192 * 5 + 1024; }

}  // namespace

namespace {

// Data that deflate cannot shrink (LZF-packed tiles, mostly) is written as
// stored blocks, which cost a copy: a piece whose first 64 KiB compress to
// more than 97% of their size is taken as such.
constexpr size_t kProbe = 64 * 1024;

std::optional<Bytes> compress_piece(ByteView in, size_t from, size_t to, bool last);

bool incompressible(ByteView in, size_t from, size_t to) {
  if (to - from < 2 * kProbe) return false;
  auto probe = compress_piece(in.subspan(from, kProbe), 0, kProbe, true);
  return probe && probe->size() * 100 > kProbe * 97;
}

Bytes stored_blocks(ByteView in, size_t from, size_t to, bool last) {
  constexpr size_t kMaxStored = 65535;
  const size_t n = to - from;
  const size_t blocks = std::max<size_t>(1, (n + kMaxStored - 1) / kMaxStored);
  Bytes out(n + 5 * blocks);
  size_t at = 0;
  for (size_t b = 0, pos = from; b < blocks; ++b) {
    const size_t len = std::min(kMaxStored, to - pos);
    // Every piece starts on a byte boundary, so each block header is one
    // byte: BFINAL, then type 00 and the padding.
    out[at++] = last && b + 1 == blocks ? 1 : 0;
    out[at++] = static_cast<uint8_t>(len);
    out[at++] = static_cast<uint8_t>(len >> 8);
    out[at++] = static_cast<uint8_t>(~len);
    out[at++] = static_cast<uint8_t>(~len >> 8);
    if (len > 0) std::memcpy(out.data() + at, in.data() + pos, len);
    at += len;
    pos += len;
  }
  return out;
}

}  // namespace

std::optional<Bytes> deflate_piece(ByteView in, size_t from, size_t to, bool last) {
  if (incompressible(in, from, to)) return stored_blocks(in, from, to, last);
  return compress_piece(in, from, to, last);
}

namespace {

std::optional<Bytes> compress_piece(ByteView in, size_t from, size_t to, bool last) {
  DeflateWork& w = deflate_work();
  isal_zstream& zs = w.zs;
  isal_deflate_init(&zs);
  zs.level = 1;
  zs.level_buf = w.level_buf.get();
  zs.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
  zs.gzip_flag = IGZIP_DEFLATE;
  if (from > 0) {
    size_t d = std::min<size_t>(from, IGZIP_HIST_SIZE);
    if (isal_deflate_set_dict(&zs, const_cast<uint8_t*>(in.data() + from - d), static_cast<uint32_t>(d)) != COMP_OK) {
      return std::nullopt;
    }
  }
  Bytes out(deflate_bound(to - from));
  size_t in_pos = from, out_pos = 0;
  zs.end_of_stream = 0;
  zs.flush = last ? NO_FLUSH : SYNC_FLUSH;
  for (;;) {
    // Input is fed in slices the 32-bit counters can hold; the stream ends
    // (or flushes) with the last slice.
    size_t ai = std::min<size_t>(to - in_pos, UINT32_MAX / 2);
    size_t ao = std::min<size_t>(out.size() - out_pos, UINT32_MAX / 2);
    zs.next_in = const_cast<uint8_t*>(in.data() + in_pos);
    zs.avail_in = static_cast<uint32_t>(ai);
    zs.next_out = out.data() + out_pos;
    zs.avail_out = static_cast<uint32_t>(ao);
    const bool final_slice = in_pos + ai == to;
    zs.end_of_stream = last && final_slice ? 1 : 0;
    if (isal_deflate(&zs) != COMP_OK) return std::nullopt;
    in_pos += ai - zs.avail_in;
    out_pos += ao - zs.avail_out;
    // The compressor stops early only when the output is full.
    const bool done = last ? zs.internal_state.state == ZSTATE_END
                           : final_slice && zs.avail_in == 0 && zs.avail_out > 0;
    if (done) break;
    if (zs.avail_out == 0) out.resize(out.size() + out.size() / 2 + 4096);
  }
  out.resize(out_pos);
  return out;
}

}  // namespace

struct Inflater::State {
  inflate_state st;
};

Inflater::Inflater() : s_(std::make_unique<State>()) {
  isal_inflate_init(&s_->st);
  s_->st.crc_flag = ISAL_DEFLATE;
}

Inflater::~Inflater() = default;

Inflater::Step Inflater::run(ByteView& in, uint8_t* out, size_t out_size, size_t& out_pos) {
  inflate_state& st = s_->st;
  for (;;) {
    if (st.block_state == ISAL_BLOCK_FINISH) return Step::Done;
    if (out_pos == out_size) return Step::NeedOutput;
    size_t ai = std::min<size_t>(in.size(), UINT32_MAX / 2);
    size_t ao = std::min<size_t>(out_size - out_pos, UINT32_MAX / 2);
    st.next_in = const_cast<uint8_t*>(in.data());
    st.avail_in = static_cast<uint32_t>(ai);
    st.next_out = out + out_pos;
    st.avail_out = static_cast<uint32_t>(ao);
    int r = isal_inflate(&st);
    // At the end of a stream the decoder hands back bytes it had buffered
    // but not used, which can give more than this call was handed: nothing
    // of this call's input was used then.
    in = in.subspan(st.avail_in < ai ? ai - st.avail_in : 0);
    out_pos += ao - st.avail_out;
    if (r < 0) {
      switch (r) {
        case ISAL_INVALID_BLOCK: error_ = "invalid block"; break;
        case ISAL_INVALID_SYMBOL: error_ = "invalid code"; break;
        case ISAL_INVALID_LOOKBACK: error_ = "invalid distance too far back"; break;
        default: error_ = "decoder error " + std::to_string(r); break;
      }
      return Step::Invalid;
    }
    if (st.block_state == ISAL_BLOCK_FINISH) return Step::Done;
    if (st.avail_out == 0) continue;  // the caller's space is full: reported above
    if (in.empty()) return Step::Truncated;
    if (st.avail_in == ai && st.avail_out == ao) {  // no progress with room on both sides
      error_ = "decoder stalled";
      return Step::Invalid;
    }
  }
}

}  // namespace lom::flate
