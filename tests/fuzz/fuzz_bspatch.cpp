// Patch applier and encoder: the first input byte sizes the old data (taken
// from the input after it), the rest is the patch. Any patch either applies
// or is an I/O error; a result never exceeds the size its header claims.
// The rest is also diffed against the old data with one of the match
// searches, and the patch must rebuild it exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "objects/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t old_len = std::min<size_t>(data[0] * 4u, size - 1);
  lom::ByteView old_data(data + 1, old_len);
  lom::ByteView patch(data + 1 + old_len, size - 1 - old_len);
  {
    // One match search per input (each costs three bzip2 streams): the length picks it.
    constexpr lom::codec::DiffMatcher kMatchers[] = {lom::codec::DiffMatcher::SuffixArray, lom::codec::DiffMatcher::Hash,
                                                     lom::codec::DiffMatcher::Records};
    auto matcher = kMatchers[size % 3];
    auto made = lom::codec::bsdiff_make(old_data, patch, matcher);
    if (!made) std::abort();
    auto back = lom::codec::bspatch_apply(old_data, *made);
    if (!back || back->size() != patch.size() || (!patch.empty() && std::memcmp(back->data(), patch.data(), patch.size()) != 0)) {
      std::abort();
    }
  }
  auto out = lom::codec::bspatch_apply(old_data, patch);
  if (!out) {
    if (out.error().kind() != lom::ErrorKind::Io) std::abort();
    return 0;
  }
  int64_t claimed = 0;
  uint64_t mag = 0;
  for (int i = 7; i >= 0; --i) mag = (mag << 8) | (i == 7 ? (patch[24 + i] & 0x7f) : patch[24 + i]);
  claimed = static_cast<int64_t>(mag);
  if (out->size() != static_cast<uint64_t>(claimed)) std::abort();
  return 0;
}
