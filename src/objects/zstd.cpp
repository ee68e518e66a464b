// codec (zstd): one-frame compression of full copies, pack indexes and
// chain shards, and the capped streaming decoder.
//
// Each thread keeps one compression and one decompression context for the
// life of the process. Decoding never trusts the content size written in a
// frame header: the output buffer starts small (bounded by the input size)
// and grows only as bytes actually decode, up to 2^31 bytes.
#include <zstd.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "objects/codec.hpp"

namespace lom::codec {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx{ZSTD_createCCtx()};
  return ctx.get();
}

ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx{ZSTD_createDCtx()};
  return ctx.get();
}

// Largest content a frame may decode to.
constexpr size_t kDecodeCap = size_t{1} << 31;
// First output allocation: the claimed size when it is modest, otherwise a
// size tied to the real input (real data then grows the buffer).
size_t initial_capacity(ByteView frame) {
  size_t by_input = std::max<size_t>(size_t{1} << 20, frame.size() * 64);
  unsigned long long claimed = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (claimed == ZSTD_CONTENTSIZE_ERROR || claimed == ZSTD_CONTENTSIZE_UNKNOWN) return std::min(by_input, kDecodeCap);
  // One byte more than claimed lets the loop see the end of the frame without a regrow.
  return static_cast<size_t>(std::min<unsigned long long>({claimed + 1, by_input, kDecodeCap + 1}));
}

}  // namespace

Result<Bytes> zstd_compress(ByteView data, int level) {
  ZSTD_CCtx* c = thread_cctx();
  if (c == nullptr) return std::unexpected(LomError::io_text("zstd: cannot allocate a compression context"));
  Bytes out(ZSTD_compressBound(data.size()));
  // The one-shot call sets the context up from the level and the size
  // alone (the frame is the same as with the parameter interface, which
  // costs more per call: a commit compresses tens of thousands of tiles).
  size_t r = ZSTD_compressCCtx(c, out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(r)) return std::unexpected(LomError::io_text(fmt::format("zstd: {}", ZSTD_getErrorName(r))));
  out.resize(r);
  return out;
}

Result<Bytes> zstd_decompress(ByteView frame) {
  ZSTD_DCtx* d = thread_dctx();
  if (d == nullptr) return std::unexpected(LomError::io_text("zstd: cannot allocate a decompression context"));
  ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
  if (frame.empty()) return std::unexpected(LomError::io_text("zstd: empty input is not a frame"));

  Bytes out(initial_capacity(frame));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t produced = 0;
  size_t last = 1;  // non-zero: a frame is in progress
  while (true) {
    if (produced == out.size()) {
      if (out.size() > kDecodeCap) break;
      out.resize(std::min(std::max<size_t>(out.size() * 2, 1 << 16), kDecodeCap + 1));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(d, &o, &in);
    produced = o.pos;
    if (ZSTD_isError(last)) {
      return std::unexpected(LomError::io_text(fmt::format("zstd: {}", ZSTD_getErrorName(last))));
    }
    if (produced > kDecodeCap) break;
    if (in.pos == in.size && last == 0) break;          // every frame complete
    if (in.pos == in.size && o.pos < o.size) {          // input used up mid-frame
      return std::unexpected(LomError::io_text("zstd: frame is truncated"));
    }
  }
  if (produced > kDecodeCap) {
    return std::unexpected(LomError::io_text(fmt::format("zstd: frame decodes to more than {} bytes", kDecodeCap)));
  }
  out.resize(produced);
  if (out.capacity() - produced > produced / 2 + 65536) out.shrink_to_fit();
  return out;
}

}  // namespace lom::codec
