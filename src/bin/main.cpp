// lom: the command-line front end.
//
// One command per process: parse the command and its options, take the
// repository lock for changing commands, open the repository, call one
// library operation on the worker pool, and print exactly one JSON
// document — the result on standard output (exit 0) or {"error": message}
// on standard error (exit 1). No repository logic lives here.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "worktree/branch.hpp"
#include "worktree/check.hpp"
#include "worktree/gc.hpp"
#include "cli/commands.hpp"
#include "worktree/commit.hpp"
#include "base/cpu.hpp"
#include "base/progress.hpp"
#include "repo/init.hpp"
#include "repo/remotes.hpp"
#include "repo/repo.hpp"
#include "sharing/exchange.hpp"
#include "sharing/sync.hpp"
#include "worktree/scan.hpp"
#include "worktree/stash.hpp"
#include "worktree/history.hpp"
#include "worktree/thumbnail.hpp"
#include "worktree/version_export.hpp"
#include "worktree/view.hpp"

namespace {

using namespace lom;

constexpr const char* kUsage =
    "usage: lom <status|commit|branches|switch|create-branch|discard|stash|stash-pop|stash-list> --repo <path> [...]";

using Options = std::unordered_map<std::string, std::string>;
using ListOption = std::optional<std::vector<std::string>>;

// A command's outcome: the document to print, or the error message.
using Outcome = std::expected<std::string, std::string>;

enum class OpenMode { Full, WithoutLog, None };

// What a command does to the document and its store. A command that
// changes either refuses every option it does not take, so that a misspelt
// or misplaced option never turns into a change nobody asked for; a reading
// command ignores options it does not use, so callers may pass extras.
enum class Effect { Reads, Changes };

struct Args {
  std::unordered_map<std::string, std::string> required;
  std::unordered_map<std::string, std::string> optional;
  std::unordered_map<std::string, ListOption> lists;
  std::unordered_map<std::string, bool> flags;
};

using Handler = std::function<Outcome(Repo*, const fs::path&, Args&)>;

struct OptionSpec {
  const char* name;
  const char* list_of = nullptr;  // description for list options ("relative paths")
  bool flag = false;              // takes true or false
};

// An option whose value is true or false (in any case).
OptionSpec flag(const char* name) { return {name, nullptr, true}; }

struct Command {
  const char* name;
  std::vector<OptionSpec> required;
  std::vector<OptionSpec> optional;
  OpenMode open;
  const char* lock;  // operation name, or nullptr for commands that take no lock
  Effect effect;
  Handler run;
};

// Options every command takes besides its own (none yet): they are never
// refused as unknown.
const std::vector<OptionSpec> kGlobalOptions = {};

// The arguments after the command name: every "--name value" pair (a later
// value of a name replaces an earlier one), the names in the order given,
// and the arguments that are neither an option nor its value.
struct CommandLine {
  Options options;
  std::vector<std::string> names;
  std::vector<std::string> stray;
};

Outcome fail(const LomError& e) { return std::unexpected(e.message()); }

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

// Setting work aside and bringing it back.
Outcome run_stash(Repo* repo, const fs::path&, Args& a) {
  auto it = a.optional.find("label");
  std::string label = it == a.optional.end() ? std::string() : it->second;
  auto s = stash::create(*repo, label, a.required["author"], a.lists["paths"]);
  if (!s) return fail(s.error());
  return commands::stash_doc(*s);
}

Outcome run_stash_pop(Repo* repo, const fs::path&, Args& a) {
  auto s = stash::pop(*repo, a.required["id"]);
  if (!s) return fail(s.error());
  return commands::stash_pop_doc(*s);
}

// An optional text option, when given.
std::optional<std::string> optional_of(const Args& a, const char* name) {
  if (auto it = a.optional.find(name); it != a.optional.end()) return it->second;
  return std::nullopt;
}

// A count given as decimal digits only.
std::optional<uint64_t> parse_count(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The remote-tracking branches status and branches show, when the store names a remote.
std::optional<std::vector<RemoteBranch>> shown_remote_branches(const Repo& repo) {
  auto t = read_remotes(repo.store());
  if (!t || t->remotes.empty()) return std::nullopt;
  return remote_branches(*t);
}

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"status", {{"repo"}}, {}, OpenMode::WithoutLog, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args&) -> Outcome {
         auto changes = scan_detailed(*repo, false);
         if (!changes) return fail(changes.error());
         auto remote = shown_remote_branches(*repo);
         return commands::status_doc(*repo, *changes, remote ? &*remote : nullptr);
       }},
      {"commit", {{"repo"}, {"message"}, {"author"}}, {{"paths", "relative paths"}, {"layers", "layer ids"}},
       OpenMode::Full, "committing", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto c = commit_selected(*repo, a.required["message"], a.required["author"], a.lists["paths"],
                                  a.lists["layers"]);
         if (!c) return fail(c.error());
         return commands::commit_doc(*c);
       }},
      {"branches", {{"repo"}}, {}, OpenMode::WithoutLog, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args&) -> Outcome {
         auto remote = shown_remote_branches(*repo);
         return commands::branches_doc(*repo, remote ? &*remote : nullptr);
       }},
      {"switch", {{"repo"}, {"branch"}}, {}, OpenMode::Full, "switching branches", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = switch_branch(*repo, a.required["branch"]);
         if (!r) return fail(r.error());
         return commands::switch_doc(*repo, r->document_removed);
       }},
      {"create-branch", {{"repo"}, {"name"}}, {{"base"}}, OpenMode::Full, "creating a branch", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         std::optional<std::string> base;
         if (auto it = a.optional.find("base"); it != a.optional.end()) base = it->second;
         // A remote-tracking branch ("origin/main") as the base: local names hold no slash.
         if (base && sharing::split_remote_branch(*base)) {
           if (auto r = sharing::create_branch_at_remote(*repo, a.required["name"], *base); !r) return fail(r.error());
           return commands::current_ok_doc(*repo);
         }
         if (auto r = create_branch(*repo, a.required["name"], base); !r) return fail(r.error());
         return commands::current_ok_doc(*repo);
       }},
      {"discard", {{"repo"}}, {{"paths", "relative paths"}}, OpenMode::Full, "discarding changes", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto tip = repo->branches.tip();
         if (!tip) return std::unexpected(std::string("nothing committed yet \u2014 no version to revert to"));
         auto r = discard_working_changes(*repo, *tip, a.lists["paths"]);
         if (!r) return fail(r.error());
         return commands::discard_doc(*r);
       }},
      {"stash", {{"repo"}, {"author"}}, {{"label"}, {"paths", "relative paths"}}, OpenMode::Full,
       "setting work aside", Effect::Changes, run_stash},
      {"stash-pop", {{"repo"}, {"id"}}, {}, OpenMode::Full, "bringing back set-aside work", Effect::Changes,
       run_stash_pop},
      {"stash-list", {{"repo"}}, {}, OpenMode::WithoutLog, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args&) -> Outcome { return commands::stash_list_doc(*repo); }},
      {"check", {{"repo"}}, {flag("scrub")}, OpenMode::Full, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = check_repository(*repo, a.flags["scrub"]);
         if (!r) return fail(r.error());
         return commands::check_doc(*r);
       }},
      // Store upkeep (not part of the usage text).
      {"gc", {{"repo"}}, {flag("dry-run")}, OpenMode::Full, "cleaning up", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         gc::GcOptions options;
         options.dry_run = a.flags["dry-run"];
         auto r = gc::collect(*repo, options);
         if (!r) return fail(r.error());
         return commands::gc_doc(*r);
       }},
      // Starts tracking a document (not part of the usage text).
      {"init", {{"repo"}}, {}, OpenMode::None, nullptr, Effect::Changes,
       [](Repo*, const fs::path& doc, Args&) -> Outcome {
         auto r = init_store(doc);
         if (!r) return fail(r.error());
         return commands::init_doc(r->branch, r->document, r->store);
       }},
      // Sharing the history through a folder or an S3 bucket (not part of the usage text).
      {"remote", {{"repo"}}, {{"url"}, {"endpoint"}, {"name"}}, OpenMode::WithoutLog, "setting a remote", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto url = optional_of(a, "url");
         if (!url) {
           if (a.optional.contains("endpoint") || a.optional.contains("name")) {
             return std::unexpected(std::string("--endpoint and --name go with --url"));
           }
           auto t = read_remotes(repo->store());
           if (!t) return fail(t.error());
           return commands::remotes_doc(*t);
         }
         auto r = sharing::set_remote(*repo, optional_of(a, "name").value_or(sharing::kDefaultRemote), *url,
                                      optional_of(a, "endpoint"), fs::current_path());
         if (!r) return fail(r.error());
         return commands::remote_set_doc(*r);
       }},
      {"push", {{"repo"}}, {{"remote"}, {"branch"}}, OpenMode::Full, "pushing", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = sharing::push(*repo, optional_of(a, "remote").value_or(sharing::kDefaultRemote), optional_of(a, "branch"));
         if (!r) return fail(r.error());
         return commands::push_doc(*r);
       }},
      {"fetch", {{"repo"}}, {{"remote"}}, OpenMode::Full, "fetching", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = sharing::fetch(*repo, optional_of(a, "remote").value_or(sharing::kDefaultRemote));
         if (!r) return fail(r.error());
         return commands::fetch_doc(*r);
       }},
      {"pull", {{"repo"}}, {{"remote"}}, OpenMode::Full, "pulling", Effect::Changes,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = sharing::pull(*repo, optional_of(a, "remote").value_or(sharing::kDefaultRemote));
         if (!r) return fail(r.error());
         return commands::pull_doc(*r);
       }},
      {"clone", {{"repo"}, {"from"}}, {{"endpoint"}, {"branch"}}, OpenMode::None, nullptr, Effect::Changes,
       [](Repo*, const fs::path& doc, Args& a) -> Outcome {
         auto r = sharing::clone(doc, a.required["from"], optional_of(a, "endpoint"), optional_of(a, "branch"),
                                 fs::current_path());
         if (!r) return fail(r.error());
         return commands::clone_doc(*r);
       }},
      // Reading commands that look at the history (no lock, nothing written into the store).
      {"log", {{"repo"}}, {{"branch"}, {"limit"}, {"skip"}}, OpenMode::WithoutLog, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         std::optional<uint64_t> limit;
         if (auto it = a.optional.find("limit"); it != a.optional.end()) {
           limit = parse_count(it->second);
           if (!limit) return std::unexpected(fmt::format("bad --limit (expected a whole number): {}", it->second));
         }
         std::optional<uint64_t> skip;
         if (auto it = a.optional.find("skip"); it != a.optional.end()) {
           skip = parse_count(it->second);
           if (!skip) return std::unexpected(fmt::format("bad --skip (expected a whole number): {}", it->second));
         }
         auto damage = history::load_log(*repo);
         if (!damage) return fail(damage.error());
         auto r = history::log(*repo, optional_of(a, "branch"), limit, skip.value_or(0));
         if (!r) return fail(r.error());
         return commands::log_doc(*r, *damage);
       }},
      {"layers", {{"repo"}}, {{"commit"}}, OpenMode::Full, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = view::layers(*repo, optional_of(a, "commit"));
         if (!r) return fail(r.error());
         return commands::layers_doc(*repo, *r);
       }},
      {"export", {{"repo"}, {"commit"}, {"out"}}, {}, OpenMode::Full, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         const std::string& out = a.required["out"];
         auto r = version_export::export_version(*repo, a.required["commit"], out);
         if (!r) return fail(r.error());
         return commands::export_doc(*r, out);
       }},
      {"thumbnail", {{"repo"}, {"commit"}, {"out"}}, {{"size"}}, OpenMode::Full, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         uint32_t size = thumbnail::kDefaultSize;
         if (auto given = optional_of(a, "size")) {
           auto n = parse_count(*given);
           if (!n || *n < thumbnail::kMinSize || *n > thumbnail::kMaxSize) {
             return std::unexpected(fmt::format("bad --size (expected a whole number from {} to {}): {}",
                                                thumbnail::kMinSize, thumbnail::kMaxSize, *given));
           }
           size = static_cast<uint32_t>(*n);
         }
         const std::string& out = a.required["out"];
         auto r = thumbnail::write(*repo, a.required["commit"], out, size);
         if (!r) return fail(r.error());
         return commands::thumbnail_doc(*r, out);
       }},
      {"diff", {{"repo"}}, {{"from"}, {"to"}, {"picture"}}, OpenMode::Full, nullptr, Effect::Reads,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         std::optional<fs::path> picture;
         if (auto p = optional_of(a, "picture")) picture = *p;
         auto r = view::diff(*repo, optional_of(a, "from"), optional_of(a, "to"), picture);
         if (!r) return fail(r.error());
         return commands::diff_doc(*r, optional_of(a, "picture"));
       }},
  };
  return table;
}

// Edits (insertions, deletions, substitutions and swaps of neighbours)
// between two option names.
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
// it takes: --repo, ...)". Nothing has been read or locked yet.
std::optional<std::string> refuse_unknown(const Command& cmd, const CommandLine& line) {
  std::vector<const OptionSpec*> taken;
  for (const auto* group : {&cmd.required, &cmd.optional, &kGlobalOptions}) {
    for (const auto& o : *group) taken.push_back(&o);
  }
  std::string list;
  for (const auto* o : taken) list += fmt::format("{}--{}", list.empty() ? "" : ", ", o->name);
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
  auto is = [&](std::string_view word) {
    return s.size() == word.size() && std::equal(s.begin(), s.end(), word.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == y;
           });
  };
  if (is("true")) return true;
  if (is("false")) return false;
  return std::nullopt;
}

Outcome dispatch(const Command& cmd, const CommandLine& line) {
  if (cmd.effect == Effect::Changes) {
    if (auto refused = refuse_unknown(cmd, line)) return std::unexpected(std::move(*refused));
  }
  const Options& opts = line.options;
  Args args;
  for (const auto& o : cmd.required) {
    auto it = opts.find(o.name);
    if (it == opts.end()) return std::unexpected(fmt::format("missing required --{}", o.name));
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
        return std::unexpected(
            fmt::format("bad --{} (expected a JSON array of {}): {}", o.name, o.list_of, list.error().text()));
      }
      args.lists[o.name] = std::move(*list);
    } else if (o.flag) {
      bool value = false;
      if (it != opts.end()) {
        auto v = parse_flag(it->second);
        if (!v) return std::unexpected(fmt::format("bad --{} (expected true or false): {}", o.name, it->second));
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
  return cmd.run(repo.get(), doc, args);
}

// A true/false option every command takes, in any case (absent: false). It
// leaves the option map: commands never see it.
std::expected<bool, std::string> take_global_flag(Options& opts, const std::string& name) {
  auto it = opts.find(name);
  if (it == opts.end()) return false;
  std::string value = it->second;
  opts.erase(it);
  std::string lower = value;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::unexpected(fmt::format("bad --{} (expected true or false): {}", name, value));
}

// With --progress true, progress events go to standard error while the
// command runs: JSON lines, or a bar redrawn on one line when standard error
// is a terminal (erased before the result is printed).
class ProgressOutput {
 public:
  explicit ProgressOutput(bool on) {
    if (!on) return;
    on_ = true;
    const bool bar = ::isatty(STDERR_FILENO) == 1;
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

Outcome run(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!is_valid_utf8(argv[i])) {
      return std::unexpected(fmt::format("argument {} is not valid UTF-8: {}", i + 1, lossy_utf8(argv[i])));
    }
  }
  if (argv.empty()) return std::unexpected(std::string(kUsage));
  if (argv[0] == "--version") return commands::version_doc(LOM_VERSION);
  const std::string& name = argv[0];
  const Command* cmd = nullptr;
  for (const auto& c : command_table()) {
    if (name == c.name) cmd = &c;
  }
  if (!cmd) return std::unexpected("unknown command: " + name);
  CommandLine line;
  for (size_t i = 1; i < argv.size();) {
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
  auto progress = take_global_flag(line.options, "progress");
  if (!progress) return std::unexpected(progress.error());
  std::erase(line.names, std::string("progress"));
  ProgressOutput progress_output(*progress);
  std::optional<Outcome> out;
  try {
    cpu::install([&] { out = dispatch(*cmd, line); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("internal error in lom: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("internal error in lom: unknown panic"));
  }
  if (!out) return std::unexpected(std::string("internal error in lom: unknown panic"));
  return std::move(*out);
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
  Outcome out;
  try {
    out = run(args);
  } catch (const std::exception& e) {
    out = std::unexpected(fmt::format("internal error in lom: {}", e.what()));
  } catch (...) {
    out = std::unexpected(std::string("internal error in lom: unknown panic"));
  }
  if (out) {
    std::fwrite(out->data(), 1, out->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
  }
  std::string doc = commands::error_doc(out.error());
  std::fwrite(doc.data(), 1, doc.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return 1;
}
