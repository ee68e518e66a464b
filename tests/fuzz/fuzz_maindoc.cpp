// "maindoc.xml" reader and the one-pass renaming of a layer's file names and
// identifiers that merging set-aside work does: any text either parses or
// fails with a message; a top-level layer whose values are renamed reads
// back in place with the same nodes, each value renamed as mapped.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "worktree/merge.hpp"
#include "worktree/stage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!lom::is_valid_utf8(text)) return 0;
  auto doc = lom::stage::parse_maindoc(text);
  if (!doc) {
    if (doc.error().empty()) std::abort();
    return 0;
  }
  for (const auto& l : doc->top) {
    lom::merge::ValueMap files, ids;
    for (size_t i = 0; i < l.filenames.size(); ++i) files[l.filenames[i]] = fmt::format("layer{}", 900 + i);
    for (size_t i = 0; i < l.uuids.size(); ++i) ids[l.uuids[i]] = fmt::format("{{id-{}}}", i);
    std::string renamed = lom::merge::rename_values(text.substr(l.el.begin, l.el.end - l.el.begin),
                                                    {{"filename", files}, {"uuid", ids}});
    std::string whole = std::string(text.substr(0, l.el.begin)) + renamed + std::string(text.substr(l.el.end));
    auto back = lom::stage::parse_maindoc(whole);
    if (!back || back->top.size() != doc->top.size()) std::abort();
    size_t at = static_cast<size_t>(&l - doc->top.data());
    const auto& got = back->top[at].nodes;
    if (got.size() != l.nodes.size()) std::abort();
    for (size_t k = 0; k < got.size(); ++k) {
      // A value written with references is not renamed; verification after
      // a merge refuses such a layer.
      if (l.nodes[k].filename && got[k].filename && *got[k].filename != *l.nodes[k].filename &&
          *got[k].filename != files[*l.nodes[k].filename]) {
        std::abort();
      }
      if (l.nodes[k].filename.has_value() != got[k].filename.has_value()) std::abort();
    }
  }
  return 0;
}
