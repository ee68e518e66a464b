// utf8: the one UTF-8 decoder. Strict: overlong forms, surrogates and code
// points above U+10FFFF are invalid. Also the Unicode facts names are
// compared and judged by (from ICU). Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lom {

struct CodePoint {
  char32_t value = 0;  // U+FFFD when invalid
  size_t length = 0;   // bytes taken; 0 when the sequence at the position is invalid
};

// Decodes the code point starting at s[i] (i < s.size()).
CodePoint decode_utf8(std::string_view s, size_t i);
bool is_valid_utf8(std::string_view s);
// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// The text in Unicode normalisation form C, so that a name composed
// ("caf\u00e9") and decomposed ("cafe\u0301") compare equal; text that is
// not valid UTF-8 is given back unchanged.
std::string nfc(std::string_view s);
// True when the text holds a character that shows: one that is not a space,
// a control or format character, unassigned, or ignored by default (such as
// a zero-width space).
bool has_visible_char(std::string_view s);

}  // namespace lom
