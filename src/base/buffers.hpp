// buffers: large byte buffers kept for reuse while a document is rebuilt.
//
// glibc maps every allocation above 32 MiB afresh and unmaps it when it is
// freed. A document whose layer blocks are that large (about 90 MB each at
// 12000x8000) would otherwise pay, for every block it decodes and
// serializes, for new zero-filled pages, which on a VM cost more than the
// work done in them. Inside a `Reuse` scope, large buffers handed back with
// `give` are handed out again by `take`; outside one, `take` allocates and
// `give` frees. At most three buffers and 256 MiB are kept, and the last
// scope to close frees them. Safe from several threads.
#pragma once

#include <cstddef>

#include "base/bytes.hpp"

namespace lom::buffers {

// Buffers below this size are left to the allocator.
inline constexpr size_t kLarge = size_t{16} << 20;

// A buffer of `n` bytes, taken from the kept ones when one is large enough.
// Its contents are unspecified.
Bytes take(size_t n);

// Hands `b` back: kept for a later `take` when a scope is open and it is
// large, freed otherwise. `b` is left empty.
void give(Bytes& b);
inline void give(Bytes&& b) { give(b); }

// While one exists, large buffers given back are kept.
class Reuse {
 public:
  Reuse();
  ~Reuse();
  Reuse(const Reuse&) = delete;
  Reuse& operator=(const Reuse&) = delete;
};

}  // namespace lom::buffers
