/*
 * Decodes UTF-8 one code point at a time in decode_utf8, and the other functions walk strings with
 * it. is_valid_utf8 stops at the first sequence of length 0. lossy_utf8 replaces one byte per
 * failure and carries on. has_visible_char skips bad bytes. nfc checks validity first and hands
 * back a copy of its input whenever ICU fails.
 */
#include "base/utf8.hpp"

#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

namespace lom {

CodePoint decode_utf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const CodePoint invalid{0xFFFD, 0};
  unsigned char c = b(i);
  // Bytes below 0x80 stand alone; a stray continuation byte (10xxxxxx) or a lead of 0xF8 and up
  // matches no branch below and is invalid.
  if (c < 0x80) return {c, 1};
  size_t n = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  // A sequence cut off by the end of the string is invalid, so the loop never reads past s.
  if (i + n > s.size()) return invalid;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Catches overlong forms: C0 80 decodes to 0, which is below min 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {static_cast<char32_t>(cp), n};
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_utf8(s, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_utf8(s, i).length;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so in a three-byte lead followed by ASCII, the ASCII is still
      // kept.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string nfc(std::string_view s) {
  if (!is_valid_utf8(s)) return std::string(s);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(err);
  if (U_FAILURE(err) || n == nullptr) return std::string(s);
  const icu::StringPiece text(s.data(), static_cast<int32_t>(s.size()));
  if (n->isNormalizedUTF8(text, err) && U_SUCCESS(err)) return std::string(s);
  // isNormalizedUTF8 may have left a status in err, and normalizeUTF8 does nothing when err
  // already holds a failure.
  err = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  n->normalizeUTF8(0, text, sink, nullptr, err);
  return U_SUCCESS(err) ? out : std::string(s);
}

bool has_visible_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    CodePoint cp = decode_utf8(s, i);
    // Always moves at least one byte, so bad input cannot stall the loop.
    i += cp.length == 0 ? 1 : cp.length;
    if (cp.length == 0) continue;
    const auto c = static_cast<UChar32>(cp.value);
    if (u_isgraph(c) && !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return true;
  }
  return false;
}

}  // namespace lom
