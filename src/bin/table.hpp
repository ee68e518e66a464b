// The command table: every command of the command line with the function
// that runs it, its options and the help the usage and `lom help` print.
//
// Which options a command takes lives here and nowhere else: the parser
// reads required and optional options from its row, a changing command
// refuses every other option (so that a misspelt or misplaced option never
// turns into a change nobody asked for) and the help lists them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "repo/repo.hpp"

namespace lom::table {

namespace fs = std::filesystem;

// A command's outcome: the text to print, or the error.
using Outcome = std::expected<std::string, LomError>;

enum class Format { Json, Text };

// How the repository is opened before the command runs.
enum class OpenMode { Full, WithoutLog, None };

// What a command does to the document and its store. A command that
// changes either refuses every option it does not take; a reading command
// ignores options it does not use, so callers may pass extras.
enum class Effect { Reads, Changes };

struct OptionSpec {
  const char* name;
  const char* value;              // what the value is, for the help: "PATH", "TEXT"
  const char* help;               // one line
  const char* list_of = nullptr;  // list options: what the JSON array holds ("relative paths")
  bool flag = false;              // takes true or false
};

// The parsed options a command receives.
struct Args {
  std::unordered_map<std::string, std::string> required;
  std::unordered_map<std::string, std::string> optional;
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> lists;
  std::unordered_map<std::string, bool> flags;

  // An optional text option, when given.
  std::optional<std::string> given(const char* name) const;
};

// What a command function is called with: the opened repository (nullptr
// for OpenMode::None), the document's path, its options and the format its
// result is printed in.
struct Call {
  Repo* repo;
  const fs::path& doc;
  Args& args;
  Format format;

  bool text() const { return format == Format::Text; }
};

using CommandFn = Outcome (*)(Call&);

struct Command {
  const char* name;
  const char* group;    // heading of the usage text
  const char* summary;  // one line
  std::vector<OptionSpec> required;
  std::vector<OptionSpec> optional;
  OpenMode open;
  const char* lock;  // operation name, or nullptr for commands that take no lock
  Effect effect;
  CommandFn run;
  const char* example;  // one command line
};

// Every command, in the order the usage lists them (grouped by `group`).
const std::vector<Command>& command_table();

// Options every command takes besides its own; never refused.
const std::vector<OptionSpec>& global_options();

}  // namespace lom::table
