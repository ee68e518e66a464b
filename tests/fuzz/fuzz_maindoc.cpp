// The "maindoc.xml" document model and the one-pass renaming of a layer's
// file names and identifiers that merging set-aside work does: any text
// either parses or fails with a message; every placed element's offsets lie
// in the text in order; a top-level layer whose values are renamed reads
// back in place with the same nodes, each value renamed as mapped.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "kra/maindoc.hpp"
#include "worktree/merge.hpp"

namespace {

void check_place(const lom::maindoc::Element& el, std::string_view text) {
  if (!el.placed) return;
  if (!(el.begin < el.open_end && el.open_end <= el.close_at && el.close_at <= el.end && el.end <= text.size())) {
    std::abort();
  }
  if (text[el.begin] != '<' || text[el.end - 1] != '>') std::abort();
  if (!el.self_closing && text.substr(el.close_at, 2) != "</") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!lom::is_valid_utf8(text)) return 0;
  auto doc = lom::maindoc::parse_maindoc(text);
  if (!doc) {
    if (doc.error().empty()) std::abort();
    return 0;
  }
  if (doc->layers) check_place(*doc->layers, text);
  for (size_t i = 0; i < doc->nodes.size(); ++i) {
    const auto& n = doc->nodes[i];
    check_place(n.el, text);
    if (n.end <= i || n.end > doc->nodes.size() || (n.parent != lom::maindoc::kNone && n.parent >= i)) std::abort();
    if (n.first_value > n.end_value || n.end_value > doc->values.size()) std::abort();
  }
  if (doc->unplaced) return 0;
  for (size_t t : doc->top) {
    const auto& l = doc->nodes[t];
    lom::merge::ValueMap files, ids;
    const auto filenames = lom::maindoc::values_in(*doc, l, lom::maindoc::Attr::Filename);
    const auto uuids = lom::maindoc::values_in(*doc, l, lom::maindoc::Attr::Uuid);
    for (size_t i = 0; i < filenames.size(); ++i) files[filenames[i]] = fmt::format("layer{}", 900 + i);
    for (size_t i = 0; i < uuids.size(); ++i) ids[uuids[i]] = fmt::format("{{id-{}}}", i);
    std::string renamed = lom::merge::rename_values(l.el.text_in(text), {{"filename", files}, {"uuid", ids}});
    std::string whole = std::string(text.substr(0, l.el.begin)) + renamed + std::string(text.substr(l.el.end));
    auto back = lom::maindoc::parse_maindoc(whole);
    if (!back || back->top.size() != doc->top.size() || back->nodes.size() != doc->nodes.size()) std::abort();
    for (size_t k = t; k < l.end; ++k) {
      const auto& was = doc->nodes[k];
      const auto& got = back->nodes[k];
      // A value written with references is not renamed; verification after
      // a merge refuses such a layer.
      if (was.filename && got.filename && *got.filename != *was.filename && *got.filename != files[*was.filename]) {
        std::abort();
      }
      if (was.filename.has_value() != got.filename.has_value()) std::abort();
    }
  }
  return 0;
}
