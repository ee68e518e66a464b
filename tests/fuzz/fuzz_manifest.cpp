// Manifest reader: any text either parses or fails with a message; what
// parses writes back to a text that parses to the same manifest and
// writes again to the same text.
#include <cstdint>
#include <cstdlib>

#include "kra/kra.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = lom::kra::parse_manifest(lom::as_text({data, size}));
  if (!m) {
    if (m.error().empty()) std::abort();
    return 0;
  }
  std::string text = lom::kra::manifest_json(*m);
  auto back = lom::kra::parse_manifest(text);
  if (!back || *back != *m) std::abort();
  if (lom::kra::manifest_json(*back) != text) std::abort();
  auto streams = lom::kra::referenced_streams("art.kra", *m);
  size_t tiles = 0;
  for (const auto& e : m->entries) tiles += e.kind == lom::kra::EntryKind::Raw ? 1 : e.tiles.size();
  if (streams.size() != tiles) std::abort();
  (void)lom::kra::manifest_weight(*m);
  return 0;
}
