// flate: the deflate codec of `.kra` archives and PNG image data, on ISA-L's
// igzip (a fast, standard deflate at its level 1) and its CRC-32.
//
// Every stream produced here is a plain raw deflate stream that any inflater
// reads; output depends on the input alone. Work buffers live per thread and
// are reused from call to call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace lom::flate {

// CRC-32 of the ZIP and PNG checksums, continuing from `crc` (0 to start).
uint32_t crc32(uint32_t crc, ByteView data);
// The CRC-32 of a + b from the CRC-32s of a and b and b's length.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);

// Raw deflate of in[from, to) at the fast level, with the up to 32 KiB
// before `from` as history. When `last` is false the stream is left open on
// a byte boundary (a sync flush), so pieces made in order concatenate into
// one stream; `last` closes it with the final block. Nothing on failure
// (allocation), which the library reports only for impossible states.
std::optional<Bytes> deflate_piece(ByteView in, size_t from, size_t to, bool last);

// A raw inflater writing into a caller-grown buffer.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  enum class Step { Done, NeedOutput, Truncated, Invalid };
  // Consumes from `in` (advancing it) into out[out_pos, out_size), advancing
  // out_pos. Done: the final block ended. NeedOutput: the output space is
  // full. Truncated: the input ended inside the stream. Invalid: not deflate.
  Step run(ByteView& in, uint8_t* out, size_t out_size, size_t& out_pos);
  // The library's description of the last Invalid result.
  const std::string& error() const { return error_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  std::string error_;
};

}  // namespace lom::flate
