// xml: the one reader of a Krita document's XML entries ("maindoc.xml",
// and the other entries that are compared canonically), with one set of
// limits for every caller, and the canonical text those comparisons use.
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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lom::xml {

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

// Canonical text of XML for comparisons: each element as "<name" with its
// attributes in name order (` name="value"`), ">", its character data
// trimmed of white space at both ends (when any is left), its child
// elements, then "</>"; values and data in double quotes with quotes and
// backslashes escaped. Attribute order, white space around the data,
// comments and the document type do not count.
//
// Builds it from reading events: `open` when an element starts, `data` for
// its character data, `close` when it ends.
class Canonical {
 public:
  void open(std::string_view name, const char* const* attrs);
  void data(std::string_view text);
  // Ends the innermost open element; when it was the outermost, returns its
  // whole canonical text (and nothing is open any more).
  std::optional<std::string> close();
  bool is_open() const { return !open_.empty(); }

 private:
  struct Element {
    std::string head, data, children;
  };
  std::vector<Element> open_;
};

// The canonical text of a whole document; elements named in `skip` are left
// out with their content. The error is the reader's.
std::expected<std::string, std::string> canonical(std::string_view text, const std::set<std::string>& skip = {});

// `s` in double quotes, quotes and backslashes escaped: unambiguous in a canonical text.
std::string quoted(std::string_view s);

}  // namespace lom::xml
