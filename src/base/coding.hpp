// coding: fixed-width little-endian integers, the byte order of every binary
// format lom reads or writes (ZIP records, packs, chain shards). Callers
// check bounds before decoding; these functions never do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace lom::coding {

// The n-byte (n <= 8) little-endian value at p.
inline uint64_t decode_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}
inline uint16_t decode_le16(const uint8_t* p) { return static_cast<uint16_t>(decode_le(p, 2)); }
inline uint32_t decode_le32(const uint8_t* p) { return static_cast<uint32_t>(decode_le(p, 4)); }
inline uint64_t decode_le64(const uint8_t* p) { return decode_le(p, 8); }

// Appends the low n bytes (n <= 8) of v, least significant first.
inline void put_le(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_le16(Bytes& out, uint16_t v) { put_le(out, v, 2); }
inline void put_le32(Bytes& out, uint32_t v) { put_le(out, v, 4); }
inline void put_le64(Bytes& out, uint64_t v) { put_le(out, v, 8); }

}  // namespace lom::coding
