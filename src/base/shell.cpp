/*
 * Quotes words for a POSIX shell: plain words pass through unchanged, and any other word, the
 * empty word included, is wrapped in single quotes, inside which the shell interprets nothing.
 */
#include "base/shell.hpp"

namespace lom::shell {

namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/' || c == ',' || c == '+' || c == '@' || c == '%' || c == ':' || c == '=';
}

}  // namespace

std::string quoted(std::string_view word) {
  bool needs = word.empty();
  for (char c : word) needs = needs || !plain(c);
  if (!needs) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Inside single quotes a quote cannot be escaped, so it closes the quotes, adds \' and
      // reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string command_line(std::initializer_list<std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out.push_back(' ');
    out += quoted(w);
  }
  return out;
}

}  // namespace lom::shell
