// lom: the command-line front end.
//
// One command per process: parse the command and its options, take the
// repository lock for changing commands, open the repository, call the
// command's function (bin/table.cpp) on the worker pool, and print its
// result — one JSON document by default, a few lines with `--format text` —
// on standard output (exit 0), or the error on standard error (exit 1).
// `lom --help`, `lom help [COMMAND]` and `lom COMMAND --help` print help
// from the command table. No repository logic lives here.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/cpu.hpp"
#include "base/json.hpp"
#include "base/progress.hpp"
#include "bin/table.hpp"
#include "cli/commands.hpp"
#include "cli/text.hpp"
#include "repo/repo.hpp"

namespace {

using namespace lom;
using namespace lom::table;

using Options = std::unordered_map<std::string, std::string>;

// The arguments after the command name: every "--name value" pair (a later
// value of a name replaces an earlier one), the names in the order given,
// and the arguments that are neither an option nor its value.
struct CommandLine {
  Options options;
  std::vector<std::string> names;
  std::vector<std::string> stray;
};

CommandLine parse_line(const std::vector<std::string>& argv, size_t from) {
  CommandLine line;
  for (size_t i = from; i < argv.size();) {
    const std::string& a = argv[i];
    if (a.size() >= 2 && a.starts_with("--") && i + 1 < argv.size()) {
      std::string key = a.substr(2);
      if (!line.options.contains(key)) line.names.push_back(key);
      line.options[key] = argv[i + 1];
      i += 2;
    } else {
      line.stray.push_back(a);
      ++i;
    }
  }
  return line;
}

Outcome fail(const LomError& e) { return std::unexpected(e); }

Result<std::vector<std::string>> parse_list(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(LomError::corrupt_index(doc.error()));
  const json::Value& v = **doc;
  if (!v.IsArray()) return std::unexpected(LomError::corrupt_index(json::type_error(v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& e : v.GetArray()) {
    auto s = json::as_string(e);
    if (!s) return std::unexpected(LomError::corrupt_index(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edits (insertions, deletions, substitutions and swaps of neighbours)
// between two names.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// A changing command runs only when every argument is one of its options
// with a value: "unknown option --layer for commit (did you mean --layers?
// it takes: --repo, ...)". The global options are taken too, though the
// list leaves them out. Nothing has been read or locked yet. The refusal is
// the whole message of a BadArguments error.
std::optional<std::string> refuse_unknown(const Command& cmd, const CommandLine& line) {
  std::vector<const OptionSpec*> taken;
  for (const auto* group : {&cmd.required, &cmd.optional}) {
    for (const auto& o : *group) taken.push_back(&o);
  }
  std::string list;
  for (const auto* o : taken) list += fmt::format("{}--{}", list.empty() ? "" : ", ", o->name);
  for (const auto& o : global_options()) taken.push_back(&o);
  auto unknown = [&](const std::string& name) -> std::optional<std::string> {
    if (std::any_of(taken.begin(), taken.end(), [&](const OptionSpec* o) { return name == o->name; })) {
      return std::nullopt;
    }
    // The nearest option taken, when it is a slip away: at most two edits,
    // and at most half the option's letters.
    const OptionSpec* near = nullptr;
    size_t best = 3;
    for (const auto* o : taken) {
      std::string_view candidate(o->name);
      if (name.size() > candidate.size() + 2 || candidate.size() > name.size() + 2) continue;
      size_t d = edit_distance(name, candidate);
      if (d < best && 2 * d <= candidate.size()) {
        best = d;
        near = o;
      }
    }
    if (near) {
      return fmt::format("unknown option --{} for {} (did you mean --{}? it takes: {})", name, cmd.name, near->name,
                         list);
    }
    return fmt::format("unknown option --{} for {} (it takes: {})", name, cmd.name, list);
  };
  for (const auto& name : line.names) {
    if (auto refused = unknown(name)) return refused;
  }
  for (const auto& a : line.stray) {
    if (!a.starts_with("--")) {
      return fmt::format("unexpected argument for {}: {} (options are --name value pairs; it takes: {})", cmd.name,
                         a, list);
    }
    const std::string name = a.substr(2);
    if (auto refused = unknown(name)) return refused;
    // A required option without its value is reported as missing.
    if (std::any_of(cmd.required.begin(), cmd.required.end(), [&](const OptionSpec& o) { return name == o.name; })) {
      continue;
    }
    return fmt::format("option {} for {} has no value", a, cmd.name);
  }
  return std::nullopt;
}

// true or false, in any case.
std::optional<bool> parse_flag(std::string_view s) {
  const std::string l = lower(s);
  if (l == "true") return true;
  if (l == "false") return false;
  return std::nullopt;
}

// The nearest of `names` to `name` when it is a slip away: at most two
// edits, and at most half the candidate's letters.
std::optional<std::string> nearest(std::string_view name, const std::vector<std::string>& names) {
  std::optional<std::string> near;
  size_t best = 3;
  for (const auto& candidate : names) {
    if (name.size() > candidate.size() + 2 || candidate.size() > name.size() + 2) continue;
    size_t d = edit_distance(lower(name), candidate);
    if (d < best && 2 * d <= candidate.size()) {
      best = d;
      near = candidate;
    }
  }
  return near;
}

const Command* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

LomError unknown_command(const std::string& name) {
  std::vector<std::string> names;
  for (const auto& c : command_table()) names.emplace_back(c.name);
  if (auto near = nearest(name, names)) return LomError::unknown_command(fmt::format("{} (did you mean {}?)", name, *near));
  return LomError::unknown_command(name);
}

// ---- help ------------------------------------------------------------------------

// The one line printed as the error when no command is given.
std::string usage_line() {
  std::string names;
  for (const auto& c : command_table()) names += fmt::format("{}{}", names.empty() ? "" : "|", c.name);
  return fmt::format("usage: lom <{}> --repo <path> [...]", names);
}

std::string option_synopsis(const OptionSpec& o, bool required) {
  std::string s = fmt::format("--{} {}", o.name, o.value);
  return required ? s : "[" + s + "]";
}

std::string option_lines(const std::vector<std::pair<const OptionSpec*, bool>>& options) {
  size_t width = 0;
  std::vector<std::string> left;
  for (const auto& [o, required] : options) {
    left.push_back(fmt::format("--{} {}", o->name, o->value));
    width = std::max(width, left.back().size());
  }
  std::string out;
  for (size_t i = 0; i < options.size(); ++i) {
    out += fmt::format("  {:<{}}  {}{}\n", left[i], width, options[i].first->help,
                       options[i].second ? " (required)" : "");
  }
  return out;
}

// `lom --help`: every command, grouped, with its one line.
std::string usage_text() {
  std::string out = "usage: lom <command> --repo <path> [--option value ...]\n";
  size_t width = 0;
  for (const auto& c : command_table()) width = std::max(width, std::string_view(c.name).size());
  const char* group = nullptr;
  for (const auto& c : command_table()) {
    if (!group || std::string_view(group) != c.group) {
      group = c.group;
      out += fmt::format("\n{}:\n", group);
    }
    out += fmt::format("  {:<{}}  {}\n", c.name, width, c.summary);
  }
  std::vector<std::pair<const OptionSpec*, bool>> globals;
  for (const auto& o : global_options()) globals.emplace_back(&o, false);
  out += "\nOptions every command takes:\n" + option_lines(globals);
  out += "\n`lom help <command>` or `lom <command> --help` describes a command and its options.\n"
         "`lom --version` prints the version.";
  return out;
}

// `lom help COMMAND`: its synopsis, options and example.
std::string command_help(const Command& c) {
  std::string synopsis = fmt::format("usage: lom {}", c.name);
  std::vector<std::pair<const OptionSpec*, bool>> options;
  for (const auto& o : c.required) {
    synopsis += " " + option_synopsis(o, true);
    options.emplace_back(&o, true);
  }
  for (const auto& o : c.optional) {
    synopsis += " " + option_synopsis(o, false);
    options.emplace_back(&o, false);
  }
  std::string summary = c.summary;
  if (!summary.empty()) summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string out = fmt::format("{}\n\n{}.\n\nOptions:\n{}", synopsis, summary, option_lines(options));
  std::vector<std::pair<const OptionSpec*, bool>> globals;
  for (const auto& o : global_options()) globals.emplace_back(&o, false);
  out += "\nOptions every command takes:\n" + option_lines(globals);
  if (c.effect == Effect::Changes) {
    out += "\nIt changes the document or its store, so it refuses any other option.\n";
  }
  out += fmt::format("\nExample:\n  {}", c.example);
  return out;
}

// ---- running a command -----------------------------------------------------------

Outcome dispatch(const Command& cmd, const CommandLine& line, Format format) {
  if (cmd.effect == Effect::Changes) {
    if (auto refused = refuse_unknown(cmd, line)) return fail(LomError::bad_arguments(std::move(*refused)));
  }
  const Options& opts = line.options;
  Args args;
  for (const auto& o : cmd.required) {
    auto it = opts.find(o.name);
    if (it == opts.end()) return fail(LomError::bad_arguments(fmt::format("missing required --{}", o.name)));
    args.required[o.name] = it->second;
  }
  for (const auto& o : cmd.optional) {
    auto it = opts.find(o.name);
    if (o.list_of) {
      if (it == opts.end()) {
        args.lists[o.name] = std::nullopt;
        continue;
      }
      auto list = parse_list(it->second);
      if (!list) {
        return fail(LomError::bad_arguments(
            fmt::format("bad --{} (expected a JSON array of {}): {}", o.name, o.list_of, list.error().text())));
      }
      args.lists[o.name] = std::move(*list);
    } else if (o.flag) {
      bool value = false;
      if (it != opts.end()) {
        auto v = parse_flag(it->second);
        if (!v) return fail(LomError::bad_arguments(fmt::format("bad --{} (expected true or false): {}", o.name, it->second)));
        value = *v;
      }
      args.flags[o.name] = value;
    } else if (it != opts.end()) {
      args.optional[o.name] = it->second;
    }
  }
  fs::path doc = args.required["repo"];

  std::optional<RepoLock> lock;
  if (cmd.lock) {
    // The store is located first: an untracked document is reported as such,
    // and a store whose short name another document holds is never locked.
    auto loc = locate(doc);
    if (!loc) return fail(loc.error());
    auto l = RepoLock::acquire(doc, loc->store, cmd.lock);
    if (!l) return fail(l.error());
    lock.emplace(std::move(*l));
  }
  std::unique_ptr<Repo> repo;
  if (cmd.open != OpenMode::None) {
    auto r = cmd.open == OpenMode::Full ? Repo::open(doc) : Repo::open_without_log(doc);
    if (!r) return fail(r.error());
    repo = std::move(*r);
  }
  Call call{repo.get(), doc, args, format};
  return cmd.run(call);
}

// A global option leaves the option map (commands never see it): its value,
// or nothing when it is not given.
std::optional<std::string> take_global(CommandLine& line, const std::string& name) {
  auto it = line.options.find(name);
  if (it == line.options.end()) return std::nullopt;
  std::string value = std::move(it->second);
  line.options.erase(it);
  std::erase(line.names, name);
  return value;
}

std::optional<Format> parse_format(std::string_view s) {
  const std::string l = lower(s);
  if (l == "json") return Format::Json;
  if (l == "text") return Format::Text;
  return std::nullopt;
}

// With --progress true, progress events go to standard error while the
// command runs: JSON lines, or a bar redrawn on one line when standard error
// is a terminal or the output is text (erased before the result is printed).
class ProgressOutput {
 public:
  ProgressOutput(bool on, bool bar) {
    if (!on) return;
    on_ = true;
    progress::set_sink([this, bar](const progress::Event& e) {
      std::string line = bar ? "\r\033[K" + commands::progress_bar(e) : commands::progress_doc(e) + "\n";
      drawn_ = bar;
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
  }
  ~ProgressOutput() {
    if (!on_) return;
    progress::set_sink({});
    if (drawn_) std::fputs("\r\033[K", stderr);
  }
  ProgressOutput(const ProgressOutput&) = delete;
  ProgressOutput& operator=(const ProgressOutput&) = delete;

 private:
  bool on_ = false;
  bool drawn_ = false;
};

// The most idle workers to start: LOM_IDLE_WORKERS when it is set (a whole
// number; 0 starts none), else "idleWorkers" of the per-user settings,
// else as many as the processors the pool leaves free.
Result<std::optional<size_t>> idle_limit() {
  const char* env = std::getenv("LOM_IDLE_WORKERS");
  if (env == nullptr) return lom::idle_workers_setting();
  const std::string_view text(env);
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(LomError::bad_arguments(
        fmt::format("bad LOM_IDLE_WORKERS (expected a whole number of idle workers, 0 for none): {}", lossy_utf8(env))));
  }
  return n;
}

// What main prints: the outcome, in the format asked for.
struct Printed {
  Outcome out;
  Format format = Format::Json;
};

Printed run(const std::vector<std::string>& argv) {
  Printed p;
  if (argv.empty()) {
    p.out = std::unexpected(LomError::bad_arguments(usage_line()));
    return p;
  }
  const std::string& name = argv[0];
  CommandLine line = parse_line(argv, 1);
  // The format is read first so that every error after this point is shown in it.
  auto format_given = take_global(line, "format");
  std::optional<Format> format = format_given ? parse_format(*format_given) : Format::Json;
  if (format) p.format = *format;
  auto progress_given = take_global(line, "progress");

  for (size_t i = 0; i < argv.size(); ++i) {
    if (!is_valid_utf8(argv[i])) {
      p.out = std::unexpected(
          LomError::bad_arguments(fmt::format("argument {} is not valid UTF-8: {}", i + 1, lossy_utf8(argv[i]))));
      return p;
    }
  }
  auto bad_format = [&] {
    return std::unexpected(
        LomError::bad_arguments(fmt::format("bad --format (expected json or text): {}", *format_given)));
  };
  if (name == "--help" || name == "help") {
    if (name == "help" && !line.stray.empty() && !line.stray.front().starts_with("--")) {
      const Command* cmd = find_command(line.stray.front());
      if (!cmd) {
        p.out = std::unexpected(unknown_command(line.stray.front()));
        return p;
      }
      p.out = command_help(*cmd);
      return p;
    }
    p.out = usage_text();
    return p;
  }
  if (name == "--version") {
    if (!format) {
      p.out = bad_format();
    } else {
      p.out = p.format == Format::Text ? text::version(LOM_VERSION) : commands::version_doc(LOM_VERSION);
    }
    return p;
  }
  const Command* cmd = find_command(name);
  if (!cmd) {
    p.out = std::unexpected(unknown_command(name));
    return p;
  }
  if (line.options.contains("help") || std::ranges::find(line.stray, "--help") != line.stray.end()) {
    p.out = command_help(*cmd);
    return p;
  }
  if (!format) {
    p.out = bad_format();
    return p;
  }
  bool progress = false;
  if (progress_given) {
    auto v = parse_flag(*progress_given);
    if (!v) {
      p.out = std::unexpected(
          LomError::bad_arguments(fmt::format("bad --progress (expected true or false): {}", *progress_given)));
      return p;
    }
    progress = *v;
  }
  auto idle = idle_limit();
  if (!idle) {
    p.out = std::unexpected(idle.error());
    return p;
  }
  cpu::set_idle_limit(*idle);
  ProgressOutput progress_output(progress, p.format == Format::Text || ::isatty(STDERR_FILENO) == 1);
  std::optional<Outcome> out;
  try {
    cpu::install([&] { out = dispatch(*cmd, line, p.format); });
  } catch (const std::exception& e) {
    out = std::unexpected(LomError::internal(e.what()));
  } catch (...) {
    out = std::unexpected(LomError::internal("unknown panic"));
  }
  if (!out) out = std::unexpected(LomError::internal("unknown panic"));
  p.out = std::move(*out);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of a few MiB (layer blocks, deflate pieces, batches of tiles) are
  // made and freed many times in one command. Kept in the heap instead of
  // being mapped and unmapped each time, and with the heap not trimmed after
  // every free, their pages are faulted in once rather than on every use: a
  // switch across many saves took five times fewer page faults and ran a
  // sixth faster. A commit hands memory back after a batch that stored much.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Printed p;
  try {
    p = run(args);
  } catch (const std::exception& e) {
    p.out = std::unexpected(LomError::internal(e.what()));
  } catch (...) {
    p.out = std::unexpected(LomError::internal("unknown panic"));
  }
  if (p.out) {
    std::fwrite(p.out->data(), 1, p.out->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }
  std::string doc = p.format == Format::Text ? text::error(p.out.error()) : commands::error_doc(p.out.error());
  std::fwrite(doc.data(), 1, doc.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return 1;
}
