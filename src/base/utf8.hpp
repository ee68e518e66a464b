// utf8: the one UTF-8 decoder. Strict: overlong forms, surrogates and code
// points above U+10FFFF are invalid. Pure functions.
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

}  // namespace lom
