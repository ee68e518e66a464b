// LZF codec: the first four bytes are a size hint (little-endian), the
// rest a stream. Any stream either decompresses or is rejected, and its
// output never exceeds what the input could expand to; compressing any
// bytes and decompressing them gives them back, also as tile data.
#include <cstdint>
#include <cstdlib>

#include "kra/tiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t hint = data[0] | (size_t{data[1]} << 8) | (size_t{data[2]} << 16) | (size_t{data[3]} << 24);
  lom::ByteView stream(data + 4, size - 4);
  auto out = lom::tiles::lzf_decompress(stream, hint);
  // A three-byte back-reference yields at most 264 bytes.
  if (out && out->size() > stream.size() * 88) std::abort();

  lom::Bytes packed = lom::tiles::lzf_compress(stream);
  auto back = lom::tiles::lzf_decompress(packed, stream.size());
  if (!back || !std::equal(back->begin(), back->end(), stream.begin(), stream.end())) std::abort();

  lom::Bytes tile = lom::tiles::tile_from_planar(stream);
  if (tile.empty() || tile[0] > 1) std::abort();
  lom::ByteView payload(tile.data() + 1, tile.size() - 1);
  if (tile[0] == 1) {
    if (payload.size() >= stream.size()) std::abort();
    auto px = lom::tiles::lzf_decompress(payload, stream.size());
    if (!px || !std::equal(px->begin(), px->end(), stream.begin(), stream.end())) std::abort();
  } else if (!std::equal(payload.begin(), payload.end(), stream.begin(), stream.end())) {
    std::abort();
  }
  return 0;
}
