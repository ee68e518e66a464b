// xml: the one reader of a Krita document's XML entries ("maindoc.xml",
// and the other entries that are compared canonically), with one set of
// limits for every caller.
//
// The text is untrusted. It is read in one streaming pass by expat, which
// calls the handler for every element and every run of character data; the
// reading stops with a message when the text is larger than kMaxBytes,
// nests deeper than kMaxDepth, holds more than kMaxElements elements, or
// needs entity expansion beyond kMaxAmplification (checked once the output
// passes kAmplificationFrom). The encoding is always UTF-8 (a declared one
// is ignored). Failures are texts: the limit that was reached, or expat's
// description "{what} at line L column C" (both counted from 1).
// Pure computation; any thread; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lom::kra::xml {

inline constexpr uint64_t kMaxBytes = 64ull << 20;
inline constexpr size_t kMaxDepth = 256;
inline constexpr size_t kMaxElements = 2000000;
inline constexpr float kMaxAmplification = 4.0f;
inline constexpr unsigned long long kAmplificationFrom = 1ull << 20;

// Where a tag lies in the text: `size` bytes from `at`. Nothing (size 0)
// when the event does not come from the text itself (markup inside an
// entity's replacement text).
struct Tag {
  size_t at = 0;
  size_t size = 0;
};

// Receives the events of one reading. Each call returns an empty text to go
// on, or the reason to stop, which `read` then returns.
class Handler {
 public:
  virtual ~Handler() = default;
  // `attrs`: name, value, name, value, ..., then a null pointer. `depth`
  // counts from 1 for the document element.
  virtual std::string start(std::string_view name, const char* const* attrs, size_t depth, Tag tag) = 0;
  virtual std::string end(std::string_view name, size_t depth, Tag tag) = 0;
  virtual std::string text(std::string_view) { return {}; }
};

std::expected<void, std::string> read(std::string_view text, Handler& handler);

}  // namespace lom::kra::xml
