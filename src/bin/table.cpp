// The commands: one function each, calling one library operation and
// rendering its result as the JSON document (cli/commands.hpp) or as text
// (cli/text.hpp); then the table naming them with their options and help.
#include "bin/table.hpp"

#include <charconv>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/text.hpp"
#include "repo/init.hpp"
#include "repo/remotes.hpp"
#include "sharing/exchange.hpp"
#include "sharing/sync.hpp"
#include "worktree/branch.hpp"
#include "worktree/check.hpp"
#include "worktree/commit.hpp"
#include "worktree/restore.hpp"
#include "worktree/gc.hpp"
#include "worktree/history.hpp"
#include "worktree/restore_layer.hpp"
#include "worktree/restore_version.hpp"
#include "worktree/scan.hpp"
#include "worktree/stash.hpp"
#include "worktree/thumbnail.hpp"
#include "worktree/timelapse.hpp"
#include "worktree/version_export.hpp"
#include "worktree/view.hpp"

namespace lom::table {

// Only plain optional options are found here. dispatch files list options under `lists` and flags
// under `flags`, so asking for those names yields nothing.
std::optional<std::string> Args::given(const char* name) const {
  if (auto it = optional.find(name); it != optional.end()) return it->second;
  return std::nullopt;
}

namespace {

// Wraps an error as a failed Outcome, so each command can return in one statement.
Outcome fail(const LomError& e) { return std::unexpected(e); }

// A count given as decimal digits only.
std::optional<uint64_t> parse_count(std::string_view s) {
  uint64_t v = 0;
  // from_chars takes no sign, space or prefix for an unsigned type, and reports overflow. So "+5",
  // " 5", "-1" and a value past 2^64-1 are all refused; the end check refuses "12abc".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The remote-tracking branches status and branches show, when the store names a remote.
std::optional<std::vector<remotes::RemoteBranch>> shown_remote_branches(const Repo& repo) {
  // A store whose remotes cannot be read is treated like one with none, so status and branches
  // still succeed.
  auto t = remotes::read_remotes(repo.store());
  if (!t || t->remotes.empty()) return std::nullopt;
  return remotes::remote_branches(*t);
}

// ---- the document and its versions ------------------------------------------------

Outcome cmd_init(Call& c) {
  // The init row opens no repository, so c.repo is null here; the store is made from the document
  // path alone.
  auto r = init::init_store(c.doc);
  if (!r) return fail(r.error());
  if (c.text()) return text::init(r->branch, r->document, r->store);
  return commands::init_doc(r->branch, r->document, r->store);
}

Outcome cmd_status(Call& c) {
  // c.repo is set: the status row opens the repository without its log.
  auto changes = scan::scan_detailed(*c.repo, false);
  if (!changes) return fail(changes.error());
  auto remote = shown_remote_branches(*c.repo);
  // A null pointer tells the renderers to leave remote-tracking branches out.
  const auto* shown = remote ? &*remote : nullptr;
  if (c.text()) return text::status(*c.repo, *changes, shown);
  return commands::status_doc(*c.repo, *changes, shown);
}

Outcome cmd_commit(Call& c) {
  // Each list is an optional: nullopt when the option was not given, so "not given" stays distinct
  // from an empty array "[]".
  auto r = commit::commit_selected(*c.repo, c.args.required["message"], c.args.required["author"],
                                   c.args.lists["paths"], c.args.lists["layers"]);
  if (!r) return fail(r.error());
  if (c.text()) return text::commit(*r);
  return commands::commit_doc(*r);
}

Outcome cmd_discard(Call& c) {
  // A branch without versions fails here, before any file is touched.
  auto tip = c.repo->branches().tip();
  if (!tip) return fail(LomError::nothing_committed());
  auto r = restore::discard_working_changes(*c.repo, *tip, c.args.lists["paths"]);
  if (!r) return fail(r.error());
  if (c.text()) return text::discard(*r);
  return commands::discard_doc(*r);
}

Outcome cmd_restore(Call& c) {
  auto r = restore_version::restore(*c.repo, c.args.required["commit"]);
  if (!r) return fail(r.error());
  if (c.text()) return text::restored(*r);
  return commands::restore_doc(*r);
}

// ---- branches --------------------------------------------------------------------

Outcome cmd_branches(Call& c) {
  auto remote = shown_remote_branches(*c.repo);
  const auto* shown = remote ? &*remote : nullptr;
  if (c.text()) return text::branches(*c.repo, shown);
  return commands::branches_doc(*c.repo, shown);
}

Outcome cmd_create_branch(Call& c) {
  const std::string& name = c.args.required["name"];
  // Without --base, nullopt is passed, and the branch starts at the current one.
  if (auto r = branch::create_branch(*c.repo, name, c.args.given("base")); !r) return fail(r.error());
  if (c.text()) return text::create_branch(*c.repo, name);
  // The JSON answer is just the now-current branch; text names the new one.
  return commands::current_ok_doc(*c.repo);
}

Outcome cmd_switch(Call& c) {
  auto r = branch::switch_branch(*c.repo, c.args.required["branch"]);
  if (!r) return fail(r.error());
  // Both renderers are told whether the switch removed the document file.
  if (c.text()) return text::switched(*c.repo, r->document_removed);
  return commands::switch_doc(*c.repo, r->document_removed);
}

// ---- setting work aside ----------------------------------------------------------

Outcome cmd_stash(Call& c) {
  // An absent label becomes the empty string; --paths stays nullopt when absent.
  auto s = stash::create(*c.repo, c.args.given("label").value_or(std::string()), c.args.required["author"],
                         c.args.lists["paths"]);
  if (!s) return fail(s.error());
  if (c.text()) return text::stash(*s);
  return commands::stash_doc(*s);
}

Outcome cmd_stash_pop(Call& c) {
  auto s = stash::pop(*c.repo, c.args.required["id"]);
  if (!s) return fail(s.error());
  if (c.text()) return text::stash_pop(*s);
  return commands::stash_pop_doc(*s);
}

Outcome cmd_stash_drop(Call& c) {
  auto s = stash::drop(*c.repo, c.args.required["id"]);
  if (!s) return fail(s.error());
  if (c.text()) return text::stash_drop(*s);
  return commands::stash_drop_doc(*s);
}

Outcome cmd_restore_layer(Call& c) {
  auto r = restore_layer::restore(*c.repo, c.args.required["commit"], c.args.required["layer"]);
  if (!r) return fail(r.error());
  if (c.text()) return text::restore_layer(*r);
  return commands::restore_layer_doc(*r);
}

Outcome cmd_stash_list(Call& c) {
  // No library call here: the renderers read the stash list from the open repository themselves.
  if (c.text()) return text::stash_list(*c.repo);
  return commands::stash_list_doc(*c.repo);
}

// ---- looking at the history ------------------------------------------------------

Outcome cmd_log(Call& c) {
  std::optional<uint64_t> limit;
  // Both numbers are checked before the log is read, so a bad --limit or --skip costs no disk
  // work.
  if (auto given = c.args.given("limit")) {
    limit = parse_count(*given);
    if (!limit) return fail(LomError::bad_arguments(fmt::format("bad --limit (expected a whole number): {}", *given)));
  }
  std::optional<uint64_t> skip;
  if (auto given = c.args.given("skip")) {
    skip = parse_count(*given);
    if (!skip) return fail(LomError::bad_arguments(fmt::format("bad --skip (expected a whole number): {}", *given)));
  }
  // The log row opens the repository without its log, so it is loaded here. Its result (damage
  // found while loading) is passed to both renderers.
  auto damage = history::load_log(*c.repo);
  if (!damage) return fail(damage.error());
  // A missing --skip counts as 0, while a missing limit stays empty.
  auto r = history::log(*c.repo, c.args.given("branch"), limit, skip.value_or(0));
  if (!r) return fail(r.error());
  if (c.text()) return text::log(*r, *damage);
  return commands::log_doc(*r, *damage);
}

Outcome cmd_layers(Call& c) {
  // Without --commit, the document's own layer tree is shown.
  auto r = view::layers(*c.repo, c.args.given("commit"));
  if (!r) return fail(r.error());
  if (c.text()) return text::layers(*r);
  return commands::layers_doc(*c.repo, *r);
}

Outcome cmd_diff(Call& c) {
  auto picture_arg = c.args.given("picture");
  std::optional<fs::path> picture;
  // The string form is kept for the renderers, which name the picture file; view::diff gets the
  // path form.
  if (picture_arg) picture = *picture_arg;
  auto r = view::diff(*c.repo, c.args.given("from"), c.args.given("to"), picture);
  if (!r) return fail(r.error());
  if (c.text()) return text::diff(*r, picture_arg);
  return commands::diff_doc(*r, picture_arg);
}

Outcome cmd_export(Call& c) {
  const std::string& out = c.args.required["out"];
  auto r = version_export::export_version(*c.repo, c.args.required["commit"], out);
  if (!r) return fail(r.error());
  if (c.text()) return text::exported(*r, out);
  return commands::export_doc(*r, out);
}

Outcome cmd_thumbnail(Call& c) {
  uint32_t size = thumbnail::kDefaultSize;
  if (auto given = c.args.given("size")) {
    auto n = parse_count(*given);
    // The range is checked before the narrowing cast below, so the stored size always lies in
    // kMinSize..kMaxSize.
    if (!n || *n < thumbnail::kMinSize || *n > thumbnail::kMaxSize) {
      return fail(LomError::bad_arguments(fmt::format("bad --size (expected a whole number from {} to {}): {}",
                                                      thumbnail::kMinSize, thumbnail::kMaxSize, *given)));
    }
    size = static_cast<uint32_t>(*n);
  }
  const std::string& out = c.args.required["out"];
  auto r = thumbnail::write(*c.repo, c.args.required["commit"], out, size);
  if (!r) return fail(r.error());
  if (c.text()) return text::thumbnail(*r, out);
  return commands::thumbnail_doc(*r, out);
}

// Seconds as a decimal number ("3", "0.5"), from 0 to `max`.
std::optional<double> parse_seconds(std::string_view s, double max) {
  double v = 0;
  // chars_format::fixed refuses exponent forms such as "1e2". from_chars still takes "nan" and
  // "inf": !(v >= 0) refuses NaN and v > max refuses infinity. So "0.5" gives 0.5, while "-1" and
  // "nan" give nullopt.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || v > max) return std::nullopt;
  return v;
}

Outcome cmd_timelapse(Call& c) {
  timelapse::Options o;
  // Unset branch, from and to stay nullopt and leave the defaults to timelapse::make.
  o.branch = c.args.given("branch");
  o.from = c.args.given("from");
  o.to = c.args.given("to");
  // value is a reference into o. Assigning through it changes o even when the Count is reached
  // through a const reference, since const does not reach through a reference member.
  struct Count {
    const char* name;
    uint32_t& value;
    uint32_t min, max;
  };
  // Each count has its own range; an option not given keeps the default that timelapse::Options
  // holds.
  for (const Count& n : {Count{"fps", o.fps, 1, timelapse::kMaxFps},
                         Count{"size", o.size, timelapse::kMinSize, timelapse::kMaxSize},
                         Count{"reveal", o.reveal, 1, timelapse::kMaxReveal}}) {
    auto given = c.args.given(n.name);
    if (!given) continue;
    auto v = parse_count(*given);
    if (!v || *v < n.min || *v > n.max) {
      return fail(LomError::bad_arguments(
          fmt::format("bad --{} (expected a whole number from {} to {}): {}", n.name, n.min, n.max, *given)));
    }
    // Narrowing is safe only after the range check above.
    n.value = static_cast<uint32_t>(*v);
  }
  // The binding copies each pair, but the pointer still aims at the field of o, so *value stores
  // into o.
  for (auto [name, value] : {std::pair<const char*, double*>{"hold-last", &o.hold_last}, {"first", &o.first}}) {
    auto given = c.args.given(name);
    if (!given) continue;
    auto v = parse_seconds(*given, timelapse::kMaxSeconds);
    if (!v) {
      return fail(LomError::bad_arguments(
          fmt::format("bad --{} (expected seconds from 0 to {}): {}", name, timelapse::kMaxSeconds, *given)));
    }
    *value = *v;
  }
  // Every option is parsed and checked before timelapse::make starts any work.
  const std::string& out = c.args.required["out"];
  auto r = timelapse::make(*c.repo, out, o);
  if (!r) return fail(r.error());
  if (c.text()) return text::timelapse(*r, out);
  return commands::timelapse_doc(*r, out);
}

// ---- sharing the history ---------------------------------------------------------

Outcome cmd_remote(Call& c) {
  auto url = c.args.given("url");
  // Without --url, the command lists the remotes. --endpoint or --name alone is refused rather
  // than ignored.
  if (!url) {
    if (c.args.optional.contains("endpoint") || c.args.optional.contains("name")) {
      return fail(LomError::bad_arguments("--endpoint and --name go with --url"));
    }
    // Listing runs under the same row as setting, so it too takes that row's lock.
    auto t = remotes::read_remotes(c.repo->store());
    if (!t) return fail(t.error());
    if (c.text()) return text::remotes(*t);
    return commands::remotes_doc(*t);
  }
  // An unnamed remote gets sharing::kDefaultRemote.
  auto r = sharing::set_remote(*c.repo, c.args.given("name").value_or(sharing::kDefaultRemote), *url,
                               c.args.given("endpoint"), fs::current_path());
  if (!r) return fail(r.error());
  if (c.text()) return text::remote_set(*r);
  return commands::remote_set_doc(*r);
}

Outcome cmd_push(Call& c) {
  // Without --branch, nullopt is passed on, and push works on the current branch.
  auto r = sharing::push(*c.repo, c.args.given("remote").value_or(sharing::kDefaultRemote), c.args.given("branch"));
  if (!r) return fail(r.error());
  if (c.text()) return text::push(*r);
  return commands::push_doc(*r);
}

Outcome cmd_fetch(Call& c) {
  auto r = sharing::fetch(*c.repo, c.args.given("remote").value_or(sharing::kDefaultRemote));
  if (!r) return fail(r.error());
  if (c.text()) return text::fetch(*r);
  return commands::fetch_doc(*r);
}

Outcome cmd_pull(Call& c) {
  // pull is given only the remote; which branch moves is left to sharing::pull.
  auto r = sharing::pull(*c.repo, c.args.given("remote").value_or(sharing::kDefaultRemote));
  if (!r) return fail(r.error());
  if (c.text()) return text::pull(*r);
  return commands::pull_doc(*r);
}

Outcome cmd_clone(Call& c) {
  // The clone row opens nothing and takes no lock, so c.repo is null. Only c.doc, the document to
  // create, is used.
  auto r = sharing::clone(c.doc, c.args.required["from"], c.args.given("endpoint"), c.args.given("branch"),
                          fs::current_path());
  if (!r) return fail(r.error());
  if (c.text()) return text::clone(*r);
  return commands::clone_doc(*r);
}

// ---- store upkeep ----------------------------------------------------------------

Outcome cmd_check(Call& c) {
  // flags always holds every flag option of the row: dispatch stores false when it is absent, so
  // this lookup never adds a key.
  auto r = check::check_repository(*c.repo, c.args.flags["scrub"]);
  if (!r) return fail(r.error());
  if (c.text()) return text::check(*r);
  return commands::check_doc(*r);
}

Outcome cmd_gc(Call& c) {
  gc::GcOptions options;
  // --dry-run false or absent means a real collection.
  options.dry_run = c.args.flags["dry-run"];
  auto r = gc::collect(*c.repo, options);
  if (!r) return fail(r.error());
  if (c.text()) return text::gc(*r);
  return commands::gc_doc(*r);
}

// ---- options shared by several rows ----------------------------------------------

OptionSpec repo_opt() { return {"repo", "PATH", "the Krita document (.kra) whose history this is"}; }

// The fourth field marks the option as a JSON list. dispatch parses it into args.lists, and the
// field's text goes into the error for a bad array.
OptionSpec paths_opt(const char* help) { return {"paths", "JSON", help, "relative paths"}; }

// The fifth field marks a flag: dispatch accepts only true or false, in any case, and defaults it
// to false.
OptionSpec flag(const char* name, const char* help) { return {name, "true|false", help, nullptr, true}; }

// usage_text starts a heading whenever a row's group differs from the row before. Rows of one
// group must stay together in the table, or their heading prints twice.
constexpr const char* kWork = "Working on the document";
constexpr const char* kBranches = "Branches";
constexpr const char* kAside = "Setting work aside";
constexpr const char* kHistory = "Looking at the history";
constexpr const char* kSharing = "Sharing the history";
constexpr const char* kUpkeep = "Store upkeep";

}  // namespace

const std::vector<OptionSpec>& global_options() {
  // run takes these out of the command line before dispatch, so no command sees them.
  // refuse_unknown still accepts them for changing commands.
  static const std::vector<OptionSpec> options = {
      {"format", "json|text", "the result as one JSON document (default) or as a few lines of text"},
      flag("progress", "report the progress of long work on standard error"),
  };
  return options;
}

const std::vector<Command>& command_table() {
  // Row fields in order: name, group, summary, required and optional options, how to open the
  // repository, lock, effect, function and example. dispatch takes a lock only when the lock field
  // is non-null, passing that text to RepoLock::acquire. It refuses unknown options only on
  // Effect::Changes rows. An OpenMode::None row gets a null repository.
  static const std::vector<Command> table = {
      {"init", kWork, "start tracking a document: a store with one branch, main",
       {repo_opt()}, {}, OpenMode::None, nullptr, Effect::Changes, cmd_init,
       "lom init --repo art.kra"},
      {"status", kWork, "the current branch and what changed since its last version",
       {repo_opt()}, {}, OpenMode::WithoutLog, nullptr, Effect::Reads, cmd_status,
       "lom status --repo art.kra --format text"},
      {"commit", kWork, "record the document as a new version of the current branch",
       {repo_opt(), {"message", "TEXT", "what this version holds"}, {"author", "NAME", "who made it"}},
       {paths_opt("only these files of the folder, as a JSON array ([\"art.kra\"])"),
        {"layers", "JSON", "only these top-level layers (keys as `layers` lists them), as a JSON array", "layer ids"}},
       OpenMode::Full, "committing", Effect::Changes, cmd_commit,
       "lom commit --repo art.kra --message \"inked the face\" --author ana"},
      {"discard", kWork, "throw unsaved changes away: back to the last version",
       {repo_opt()}, {paths_opt("only these files of the folder, as a JSON array")},
       OpenMode::Full, "discarding changes", Effect::Changes, cmd_discard,
       "lom discard --repo art.kra"},
      {"restore", kWork, "make the document a version's painting again, as changes not yet recorded",
       {repo_opt(), {"commit", "VERSION", "the version (commit id, prefix or branch)"}}, {},
       OpenMode::Full, "going back to a version", Effect::Changes, cmd_restore,
       "lom restore --repo art.kra --commit 1f0c3a9e2b7d"},

      {"branches", kBranches, "list the branches, the current one marked",
       {repo_opt()}, {}, OpenMode::WithoutLog, nullptr, Effect::Reads, cmd_branches,
       "lom branches --repo art.kra --format text"},
      {"create-branch", kBranches, "create a branch and make it current",
       {repo_opt(), {"name", "NAME", "the new branch"}},
       {{"base", "BRANCH", "start it at this branch or remote branch (origin/main) instead of the current one"}},
       OpenMode::Full, "creating a branch", Effect::Changes, cmd_create_branch,
       "lom create-branch --repo art.kra --name night-sky"},
      {"switch", kBranches, "make another branch current and rewrite the document to its version",
       {repo_opt(), {"branch", "NAME", "the branch to switch to"}}, {},
       OpenMode::Full, "switching branches", Effect::Changes, cmd_switch,
       "lom switch --repo art.kra --branch main"},

      {"stash", kAside, "set unsaved work aside and put the document back to the last version",
       {repo_opt(), {"author", "NAME", "who sets it aside"}},
       {{"label", "TEXT", "a note to find it again by"}, paths_opt("only these files of the folder, as a JSON array")},
       OpenMode::Full, "setting work aside", Effect::Changes, cmd_stash,
       "lom stash --repo art.kra --author ana --label \"try warmer light\""},
      {"stash-pop", kAside, "bring set-aside work back into the document",
       {repo_opt(), {"id", "ID", "which work, as stash-list names it"}}, {},
       OpenMode::Full, "bringing back set-aside work", Effect::Changes, cmd_stash_pop,
       "lom stash-pop --repo art.kra --id 1f0c3a9e2b7d"},
      {"restore-layer", kAside, "bring a layer of a version back as a new layer",
       {repo_opt(), {"commit", "ID", "the version holding the layer"},
        {"layer", "KEY", "the layer's key (its uuid, or its name when it has none), as layers lists it"}}, {},
       OpenMode::Full, "bringing back a layer", Effect::Changes, cmd_restore_layer,
       "lom restore-layer --repo art.kra --commit 1f0c3a9e2b7d --layer \"{8b554a61-0c1e-4b2a-9d57-2f1e0f3a6c11}\""},
      {"stash-drop", kAside, "take set-aside work out of the list without bringing it back",
       {repo_opt(), {"id", "ID", "which work, as stash-list names it"}}, {},
       OpenMode::Full, "dropping set-aside work", Effect::Changes, cmd_stash_drop,
       "lom stash-drop --repo art.kra --id 1f0c3a9e2b7d"},
      {"stash-list", kAside, "list set-aside work, newest first",
       {repo_opt()}, {}, OpenMode::WithoutLog, nullptr, Effect::Reads, cmd_stash_list,
       "lom stash-list --repo art.kra --format text"},

      {"log", kHistory, "the versions of a branch, newest first",
       {repo_opt()},
       {{"branch", "NAME", "this branch instead of the current one"},
        {"limit", "N", "at most N versions"},
        {"skip", "N", "leave out the newest N versions (with --limit: a page at a time)"}},
       OpenMode::WithoutLog, nullptr, Effect::Reads, cmd_log,
       "lom log --repo art.kra --limit 20 --format text"},
      {"layers", kHistory, "the layer tree of the document (each layer's state) or of a version",
       {repo_opt()}, {{"commit", "VERSION", "a version (commit id, prefix or branch) instead of the document"}},
       OpenMode::Full, nullptr, Effect::Reads, cmd_layers,
       "lom layers --repo art.kra --format text"},
      {"diff", kHistory, "what changed between two versions, layer by layer",
       {repo_opt()},
       {{"from", "VERSION", "the older side (default: the tip of the current branch)"},
        {"to", "VERSION", "the newer side (default: the working document)"},
        {"picture", "FILE", "also write a PNG picture of the changes here"}},
       OpenMode::Full, nullptr, Effect::Reads, cmd_diff,
       "lom diff --repo art.kra --picture changes.png --format text"},
      {"export", kHistory, "write a version as a separate document",
       {repo_opt(), {"commit", "VERSION", "the version (commit id, prefix or branch)"},
        {"out", "FILE", "the new .kra file"}},
       {}, OpenMode::Full, nullptr, Effect::Reads, cmd_export,
       "lom export --repo art.kra --commit main --out art-main.kra"},
      {"thumbnail", kHistory, "write a small PNG picture of a version",
       {repo_opt(), {"commit", "VERSION", "the version (commit id, prefix or branch)"},
        {"out", "FILE", "the new PNG file"}},
       {{"size", "N", "its longer side in pixels (16 to 1024, default 256)"}},
       OpenMode::Full, nullptr, Effect::Reads, cmd_thumbnail,
       "lom thumbnail --repo art.kra --commit main --out main.png --size 128"},
      {"timelapse", kHistory, "write a video of the painting growing, from its versions",
       {repo_opt(), {"out", "FILE", "the new .mp4 (H.264), .webm (VP9) or .gif file"}},
       {{"branch", "NAME", "this branch's versions instead of the current one's"},
        {"from", "VERSION", "start at this version (default: the branch's first)"},
        {"to", "VERSION", "end at this version (default: the branch's last)"},
        {"fps", "N", "frames a second (1 to 60, default 10)"},
        {"size", "N", "the frame's longer side in pixels (16 to 2048, default 1080, never above the canvas)"},
        {"hold-last", "S", "seconds the finished painting stays on screen (default 3)"},
        {"first", "S", "seconds of the finished painting before the first version (default 0)"},
        {"reveal", "N", "between two versions, the changed blocks appear in N steps (1 to 100, default 1)"}},
       OpenMode::Full, nullptr, Effect::Reads, cmd_timelapse,
       "lom timelapse --repo art.kra --out paint.mp4 --reveal 4"},

      {"remote", kSharing, "name where the history is shared, or list the remotes",
       {repo_opt()},
       {{"url", "URL", "a folder or s3://bucket/prefix (without it: list the remotes)"},
        {"endpoint", "HOST", "the S3 endpoint (host:port, or http://host:port)"},
        {"name", "NAME", "the remote's name (default origin)"}},
       OpenMode::WithoutLog, "setting a remote", Effect::Changes, cmd_remote,
       "lom remote --repo art.kra --url /media/usb/art-history"},
      {"push", kSharing, "send a branch's versions to a remote",
       {repo_opt()},
       {{"remote", "NAME", "the remote (default origin)"}, {"branch", "NAME", "the branch (default: the current one)"}},
       OpenMode::Full, "pushing", Effect::Changes, cmd_push,
       "lom push --repo art.kra"},
      {"fetch", kSharing, "bring in a remote's versions as remote branches (origin/main)",
       {repo_opt()}, {{"remote", "NAME", "the remote (default origin)"}},
       OpenMode::Full, "fetching", Effect::Changes, cmd_fetch,
       "lom fetch --repo art.kra"},
      {"pull", kSharing, "fetch, then move the current branch to its remote branch",
       {repo_opt()}, {{"remote", "NAME", "the remote (default origin)"}},
       OpenMode::Full, "pulling", Effect::Changes, cmd_pull,
       "lom pull --repo art.kra"},
      {"clone", kSharing, "make a new document and its store from a remote",
       {repo_opt(), {"from", "URL", "a folder or s3://bucket/prefix"}},
       {{"endpoint", "HOST", "the S3 endpoint (host:port, or http://host:port)"},
        {"branch", "NAME", "the branch to take (default main, else the first the remote has)"}},
       OpenMode::None, nullptr, Effect::Changes, cmd_clone,
       "lom clone --repo copy.kra --from /media/usb/art-history"},

      {"check", kUpkeep, "check the store for damage",
       {repo_opt()}, {flag("scrub", "also rebuild every stored version and compare it with its id")},
       OpenMode::Full, nullptr, Effect::Reads, cmd_check,
       "lom check --repo art.kra --scrub true"},
      {"gc", kUpkeep, "pack the store and remove what no version needs",
       {repo_opt()}, {flag("dry-run", "only say what would be removed")},
       OpenMode::Full, "cleaning up", Effect::Changes, cmd_gc,
       "lom gc --repo art.kra --dry-run true"},
  };
  // The table is a function-local static, built once. The Command pointers that find_command
  // returns stay valid for the whole process.
  return table;
}

}  // namespace lom::table
