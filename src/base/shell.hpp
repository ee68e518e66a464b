// shell: command lines to print in advice, written so that a POSIX shell
// runs them as printed (a painter copies them into a terminal).
// Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lom::shell {

// `word` as one shell word: unchanged when it holds only characters no shell
// gives a meaning to, else in single quotes (a quote inside as '\'').
std::string quoted(std::string_view word);
// The words quoted and joined by spaces.
std::string command_line(std::initializer_list<std::string_view> words);

}  // namespace lom::shell
