// lom: the command-line front end.
//
// One command per process: parse the command and its options, take the
// repository lock for changing commands, open the repository, call one
// library operation on the worker pool, and print exactly one JSON
// document — the result on standard output (exit 0) or {"error": message}
// on standard error (exit 1). No repository logic lives here.
#include <malloc.h>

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
#include "repo/init.hpp"
#include "repo/remotes.hpp"
#include "repo/repo.hpp"
#include "sharing/exchange.hpp"
#include "sharing/sync.hpp"
#include "worktree/scan.hpp"
#include "worktree/stash.hpp"
#include "worktree/history.hpp"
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

struct Args {
  std::unordered_map<std::string, std::string> required;
  std::unordered_map<std::string, std::string> optional;
  std::unordered_map<std::string, ListOption> lists;
};

using Handler = std::function<Outcome(Repo*, const fs::path&, Args&)>;

struct OptionSpec {
  const char* name;
  const char* list_of = nullptr;  // description for list options ("relative paths")
};

struct Command {
  const char* name;
  std::vector<OptionSpec> required;
  std::vector<OptionSpec> optional;
  OpenMode open;
  const char* lock;  // operation name, or nullptr for reading commands
  Handler run;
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
      {"status", {{"repo"}}, {}, OpenMode::WithoutLog, nullptr,
       [](Repo* repo, const fs::path&, Args&) -> Outcome {
         auto changes = scan_detailed(*repo, false);
         if (!changes) return fail(changes.error());
         auto remote = shown_remote_branches(*repo);
         return commands::status_doc(*repo, *changes, remote ? &*remote : nullptr);
       }},
      {"commit", {{"repo"}, {"message"}, {"author"}}, {{"paths", "relative paths"}, {"layers", "layer ids"}},
       OpenMode::Full, "committing",
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto c = commit_selected(*repo, a.required["message"], a.required["author"], a.lists["paths"],
                                  a.lists["layers"]);
         if (!c) return fail(c.error());
         return commands::commit_doc(*c);
       }},
      {"branches", {{"repo"}}, {}, OpenMode::WithoutLog, nullptr,
       [](Repo* repo, const fs::path&, Args&) -> Outcome {
         auto remote = shown_remote_branches(*repo);
         return commands::branches_doc(*repo, remote ? &*remote : nullptr);
       }},
      {"switch", {{"repo"}, {"branch"}}, {}, OpenMode::Full, "switching branches",
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         if (auto r = switch_branch(*repo, a.required["branch"]); !r) return fail(r.error());
         return commands::current_ok_doc(*repo);
       }},
      {"create-branch", {{"repo"}, {"name"}}, {{"base"}}, OpenMode::Full, "creating a branch",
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
      {"discard", {{"repo"}}, {{"paths", "relative paths"}}, OpenMode::Full, "discarding changes",
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto tip = repo->branches.tip();
         if (!tip) return std::unexpected(std::string("nothing committed yet \u2014 no version to revert to"));
         auto r = discard_working_changes(*repo, *tip, a.lists["paths"]);
         if (!r) return fail(r.error());
         return commands::discard_doc(*r);
       }},
      {"stash", {{"repo"}, {"author"}}, {{"label"}, {"paths", "relative paths"}}, OpenMode::Full,
       "setting work aside", run_stash},
      {"stash-pop", {{"repo"}, {"id"}}, {}, OpenMode::Full, "bringing back set-aside work",
       run_stash_pop},
      {"stash-list", {{"repo"}}, {}, OpenMode::WithoutLog, nullptr,
       [](Repo* repo, const fs::path&, Args&) -> Outcome { return commands::stash_list_doc(*repo); }},
      {"check", {{"repo"}}, {{"scrub"}}, OpenMode::Full, nullptr,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto it = a.optional.find("scrub");
         bool scrub = it != a.optional.end() && it->second == "true";
         auto r = check_repository(*repo, scrub);
         if (!r) return fail(r.error());
         return commands::check_doc(*r);
       }},
      // Store upkeep (not part of the usage text).
      {"gc", {{"repo"}}, {{"dry-run"}}, OpenMode::Full, "cleaning up",
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto it = a.optional.find("dry-run");
         gc::GcOptions options;
         options.dry_run = it != a.optional.end() && it->second == "true";
         auto r = gc::collect(*repo, options);
         if (!r) return fail(r.error());
         return commands::gc_doc(*r);
       }},
      // Starts tracking a document (not part of the usage text).
      {"init", {{"repo"}}, {}, OpenMode::None, nullptr,
       [](Repo*, const fs::path& doc, Args&) -> Outcome {
         auto r = init_store(doc);
         if (!r) return fail(r.error());
         return commands::init_doc(r->branch, r->document, r->store);
       }},
      // Sharing the history through a folder or an S3 bucket (not part of the usage text).
      {"remote", {{"repo"}}, {{"url"}, {"endpoint"}, {"name"}}, OpenMode::WithoutLog, "setting a remote",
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
      {"push", {{"repo"}}, {{"remote"}, {"branch"}}, OpenMode::Full, "pushing",
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = sharing::push(*repo, optional_of(a, "remote").value_or(sharing::kDefaultRemote), optional_of(a, "branch"));
         if (!r) return fail(r.error());
         return commands::push_doc(*r);
       }},
      {"fetch", {{"repo"}}, {{"remote"}}, OpenMode::Full, "fetching",
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = sharing::fetch(*repo, optional_of(a, "remote").value_or(sharing::kDefaultRemote));
         if (!r) return fail(r.error());
         return commands::fetch_doc(*r);
       }},
      {"pull", {{"repo"}}, {{"remote"}}, OpenMode::Full, "pulling",
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = sharing::pull(*repo, optional_of(a, "remote").value_or(sharing::kDefaultRemote));
         if (!r) return fail(r.error());
         return commands::pull_doc(*r);
       }},
      {"clone", {{"repo"}, {"from"}}, {{"endpoint"}, {"branch"}}, OpenMode::None, nullptr,
       [](Repo*, const fs::path& doc, Args& a) -> Outcome {
         auto r = sharing::clone(doc, a.required["from"], optional_of(a, "endpoint"), optional_of(a, "branch"),
                                 fs::current_path());
         if (!r) return fail(r.error());
         return commands::clone_doc(*r);
       }},
      // Reading commands that look at the history (no lock, nothing written into the store).
      {"log", {{"repo"}}, {{"branch"}, {"limit"}}, OpenMode::WithoutLog, nullptr,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         std::optional<uint64_t> limit;
         if (auto it = a.optional.find("limit"); it != a.optional.end()) {
           limit = parse_count(it->second);
           if (!limit) return std::unexpected(fmt::format("bad --limit (expected a whole number): {}", it->second));
         }
         auto damage = history::load_log(*repo);
         if (!damage) return fail(damage.error());
         auto r = history::log(*repo, optional_of(a, "branch"), limit);
         if (!r) return fail(r.error());
         return commands::log_doc(*r, *damage);
       }},
      {"layers", {{"repo"}}, {{"commit"}}, OpenMode::Full, nullptr,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         auto r = view::layers(*repo, optional_of(a, "commit"));
         if (!r) return fail(r.error());
         return commands::layers_doc(*repo, *r);
       }},
      {"export", {{"repo"}, {"commit"}, {"out"}}, {}, OpenMode::Full, nullptr,
       [](Repo* repo, const fs::path&, Args& a) -> Outcome {
         const std::string& out = a.required["out"];
         auto r = version_export::export_version(*repo, a.required["commit"], out);
         if (!r) return fail(r.error());
         return commands::export_doc(*r, out);
       }},
      {"diff", {{"repo"}}, {{"from"}, {"to"}, {"picture"}}, OpenMode::Full, nullptr,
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

Outcome dispatch(const Command& cmd, const Options& opts) {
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

Outcome run(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (!is_valid_utf8(argv[i])) {
      return std::unexpected(fmt::format("argument {} is not valid UTF-8: {}", i + 1, lossy_utf8(argv[i])));
    }
  }
  if (argv.empty()) return std::unexpected(std::string(kUsage));
  const std::string& name = argv[0];
  const Command* cmd = nullptr;
  for (const auto& c : command_table()) {
    if (name == c.name) cmd = &c;
  }
  if (!cmd) return std::unexpected("unknown command: " + name);
  Options opts;
  for (size_t i = 1; i < argv.size();) {
    const std::string& a = argv[i];
    if (a.size() >= 2 && a.starts_with("--") && i + 1 < argv.size()) {
      opts[a.substr(2)] = argv[i + 1];
      i += 2;
    } else {
      ++i;
    }
  }
  std::optional<Outcome> out;
  try {
    cpu::install([&] { out = dispatch(*cmd, opts); });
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
