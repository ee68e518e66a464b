// The one reader of a document's XML entries, and the document model and the
// canonical text built on it: any text either reads or fails with a
// message; while it reads, elements nest within the depth limit, every end
// matches the open element, every tag the reader places lies in the text
// and starts with "<", and the number of elements stays within the limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kra/xml.hpp"
#include "kra/maindoc.hpp"

namespace {

struct Checker : lom::xml::Handler {
  std::string_view text;
  std::vector<std::string> open;
  size_t elements = 0;

  void check_tag(lom::xml::Tag tag) const {
    if (tag.size == 0) return;
    if (tag.at >= text.size() || tag.size > text.size() - tag.at || text[tag.at] != '<') std::abort();
  }
  std::string start(std::string_view name, const char* const* attrs, size_t depth,
                    lom::xml::Tag tag) override {
    if (depth != open.size() + 1 || depth > lom::xml::kMaxDepth) std::abort();
    if (++elements > lom::xml::kMaxElements) std::abort();
    for (size_t i = 0; attrs[i]; i += 2) {
      if (!attrs[i + 1]) std::abort();
    }
    check_tag(tag);
    open.emplace_back(name);
    return {};
  }
  std::string end(std::string_view name, size_t depth, lom::xml::Tag tag) override {
    if (open.empty() || depth != open.size() || open.back() != name) std::abort();
    check_tag(tag);
    open.pop_back();
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Checker c;
  c.text = text;
  auto r = lom::xml::read(text, c);
  if (!r && r.error().empty()) std::abort();
  if (r && !c.open.empty()) std::abort();
  auto doc = lom::maindoc::parse_maindoc(text);
  if (!doc && doc.error().empty()) std::abort();
  // What the reader refuses, the model refuses too.
  if (!r && doc) std::abort();
  auto canonical = lom::xml::canonical(text);
  if (canonical.has_value() != r.has_value()) std::abort();
  return 0;
}
