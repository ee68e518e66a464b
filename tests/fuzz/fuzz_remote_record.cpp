// Records read from a remote: version records (their text, inside the
// zstd frame) and tip records either decode or are refused; a version
// record that decodes writes back to a text that decodes to the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sharing/layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lom::sharing::decode_tip({data, size}, "main", 1);
  auto r = lom::sharing::parse_record_text(text);
  if (!r) return 0;
  auto again = lom::sharing::parse_record_text(lom::sharing::record_text(*r));
  if (!again || again->after != r->after || again->packs != r->packs || again->commits.size() != r->commits.size() ||
      again->streams.size() != r->streams.size()) {
    std::abort();
  }
  for (size_t i = 0; i < r->streams.size(); ++i) {
    if (again->streams[i].key != r->streams[i].key || again->streams[i].versions != r->streams[i].versions) std::abort();
    if (!lom::sharing::valid_stream_key(r->streams[i].key)) std::abort();
  }
  return 0;
}
