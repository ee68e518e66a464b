// Black-box tests of the front end's help and of `--format text`: every
// command renders its result (and its errors) as text with the exit status
// of its JSON run, help answers for every command, and bad values of the
// global options are refused.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "support/test_util.hpp"

using namespace lomtest;

namespace {

// True only when rapidjson parses the whole text without error; an empty string is a parse error,
// so empty output counts as not JSON.
bool is_json(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  return !d.HasParseError();
}

// The command names the one-line usage (the error of `lom` alone) lists.
std::vector<std::string> usage_commands() {
  // `lom` with no arguments fails, and its error carries the usage line. The command names are the
  // text between the first '<' and the first '>', split on '|'; for a usage reading "lom <a|b>
  // ...", the names are "a" and "b".
  std::string usage = error_of(run_lom({}));
  auto open = usage.find('<');
  auto close = usage.find('>');
  // EXPECT_NE only records the failure, so the slicing below still runs on a usage without
  // brackets.
  EXPECT_NE(open, std::string::npos) << usage;
  std::vector<std::string> names;
  std::stringstream in(usage.substr(open + 1, close - open - 1));
  for (std::string name; std::getline(in, name, '|');) names.push_back(name);
  return names;
}

// A document with one recorded version, shared through a folder remote, and
// unsaved work on top (or none, for `clean`).
void prepare(const fs::path& dir, bool clean) {
  // An ASSERT inside this void lambda leaves only the lambda. A failed step is recorded, but
  // prepare goes on to the next step.
  auto ok = [&](std::vector<std::string> args) {
    auto r = run_lom(args, dir);
    ASSERT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << r.err;
  };
  // The tracked document starts as the v1 fixture, so the one recorded version is "first sketch".
  copy_fixture("krita/krita-multilayer-v1.kra", dir / "art.kra");
  ok({"init", "--repo", "art.kra"});
  ok({"commit", "--repo", "art.kra", "--message", "first sketch", "--author", "painter"});
  // The remote is a folder named "shared" inside the test folder. The push then creates
  // origin/main, which the fetch, pull, clone --from shared and --base origin/main cases depend
  // on.
  ok({"remote", "--repo", "art.kra", "--url", (dir / "shared").string()});
  ok({"push", "--repo", "art.kra"});
  // Overwriting the tracked file with the edited fixture gives the unsaved change that status
  // reports as modified.
  if (!clean) copy_fixture("krita/krita-multilayer-v1-edited-in-krita.kra", dir / "art.kra");
}

// Cases are written positionally as {args, exit_code, clean, before, fresh}, so the field order
// here must match the table.
struct TextCase {
  std::vector<std::string> args;  // "{id}" is the id the last step before printed
  // This is the status the JSON run must return; the text run is then held to whatever status JSON
  // gave.
  int exit_code;
  bool clean = false;                          // no unsaved work
  std::vector<std::vector<std::string>> before = {};  // run first, in JSON
  // With fresh set, prepare is skipped, so only the file exists; the init case needs this.
  bool fresh = false;                          // only the document, not tracked yet
};

// Only an argument that is exactly "{id}" is replaced. An argument such as a braced layer
// identifier is left as it is.
std::vector<std::string> with_id(std::vector<std::string> args, const std::string& id) {
  for (auto& a : args) {
    if (a == "{id}") a = id;
  }
  return args;
}

// Runs one case in a fresh folder in the given format.
RunResult run_case(const TextCase& c, const std::string& format) {
  // Each call gets a new folder, so the JSON and text runs of one case start from the same state
  // and never see each other's changes.
  TempDir dir;
  if (c.fresh) {
    copy_fixture("krita/krita-multilayer-v1.kra", dir / "art.kra");
  } else {
    prepare(dir.path(), c.clean);
  }
  // If no preparatory step printed an id, the id stays empty and "{id}" becomes an empty argument.
  std::string id;
  for (const auto& step : c.before) {
    auto r = run_lom(step, dir.path());
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(step) << r.err;
    auto d = parse_json(r.out);
    // A later step that prints an id overwrites an earlier one, so the last such step wins.
    if (d.IsObject() && d.HasMember("id")) id = d["id"].GetString();
  }
  auto args = with_id(c.args, id);
  // --format goes after the command's own options, so the global option is accepted in trailing
  // position.
  args.insert(args.end(), {"--format", format});
  return run_lom(args, dir.path());
}

TEST(Front, EveryCommandRendersItsResultAsTextWithTheExitStatusOfJson) {
  const std::string repo = "art.kra";
  // The same command appears with different setups. For example, "restore --commit main" is
  // expected to succeed with clean set and to exit 1 when unsaved work is present.
  const std::vector<TextCase> cases = {
      {{"init", "--repo", repo}, 0, false, {}, true},
      {{"status", "--repo", repo}, 0},
      {{"commit", "--repo", repo, "--message", "repainted the sky\nsecond line", "--author", "painter"}, 0},
      {{"commit", "--repo", repo, "--message", "nothing new", "--author", "painter"}, 1, true},
      {{"discard", "--repo", repo}, 0},
      {{"branches", "--repo", repo}, 0},
      {{"create-branch", "--repo", repo, "--name", "night"}, 0},
      {{"create-branch", "--repo", repo, "--name", "copy", "--base", "origin/main"}, 0, true,
       {{"fetch", "--repo", repo}}},
      {{"switch", "--repo", repo, "--branch", "main"}, 0, true, {{"create-branch", "--repo", repo, "--name", "b"}}},
      {{"switch", "--repo", repo, "--branch", "nosuch"}, 1, true},
      {{"stash", "--repo", repo, "--author", "painter", "--label", "warmer light"}, 0},
      {{"stash-pop", "--repo", repo, "--id", "{id}"}, 0, false,
       {{"stash", "--repo", repo, "--author", "painter"}}},
      {{"stash-list", "--repo", repo}, 0, false, {{"stash", "--repo", repo, "--author", "painter"}}},
      {{"stash-drop", "--repo", repo, "--id", "{id}"}, 0, false, {{"stash", "--repo", repo, "--author", "painter"}}},
      {{"stash-drop", "--repo", repo, "--id", "nosuch"}, 1},
      {{"restore", "--repo", repo, "--commit", "main"}, 0, true},
      {{"restore", "--repo", repo, "--commit", "main"}, 1},
      {{"restore", "--repo", repo, "--commit", "{id}"}, 0, false,
       {{"commit", "--repo", repo, "--message", "second", "--author", "painter"}}},
      {{"restore-layer", "--repo", repo, "--commit", "main", "--layer", "{8b554a61-f1fb-4bf8-95a2-a700635d788d}"}, 0},
      {{"restore-layer", "--repo", repo, "--commit", "main", "--layer", "Color"}, 1},
      {{"stash-list", "--repo", repo}, 0},
      {{"log", "--repo", repo}, 0},
      {{"log", "--repo", repo, "--limit", "x"}, 1},
      {{"layers", "--repo", repo}, 0},
      {{"layers", "--repo", repo, "--commit", "main"}, 0},
      {{"diff", "--repo", repo, "--picture", "changes.png"}, 0},
      {{"diff", "--repo", repo}, 0, true},
      {{"export", "--repo", repo, "--commit", "main", "--out", "old.kra"}, 0},
      {{"thumbnail", "--repo", repo, "--commit", "main", "--out", "small.png", "--size", "64"}, 0},
      {{"timelapse", "--repo", repo, "--out", "paint.gif", "--size", "32", "--hold-last", "0"}, 0},
      {{"remote", "--repo", repo}, 0},
      {{"remote", "--repo", repo, "--name", "backup", "--url", "backup-folder"}, 0},
      {{"push", "--repo", repo}, 0, false, {{"commit", "--repo", repo, "--message", "m", "--author", "p"}}},
      {{"push", "--repo", repo}, 0},
      {{"fetch", "--repo", repo}, 0},
      {{"pull", "--repo", repo}, 0, true},
      {{"clone", "--repo", "copy.kra", "--from", "shared"}, 0},
      {{"check", "--repo", repo, "--scrub", "true"}, 0},
      {{"gc", "--repo", repo, "--dry-run", "true"}, 0},
      {{"gc", "--repo", repo}, 0},
      {{"status", "--repo", "nowhere.kra"}, 1},
  };
  // Collects each command name that the table exercises, so it can be checked against the usage
  // list at the end.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    covered.insert(c.args[0]);
    // Each case runs twice, in separate folders, once per format.
    auto json = run_case(c, "json");
    auto text = run_case(c, "text");
    EXPECT_EQ(json.exit_code, c.exit_code) << json.err;
    EXPECT_EQ(text.exit_code, json.exit_code) << text.err;
    // On success, JSON must parse, while text must be non-empty, must not parse as JSON, and must
    // leave standard error empty.
    if (json.exit_code == 0) {
      EXPECT_TRUE(is_json(json.out)) << json.out;
      EXPECT_FALSE(text.out.empty());
      EXPECT_FALSE(is_json(text.out)) << text.out;
      EXPECT_EQ(text.err, "");
    } else {
      // On failure, text prints nothing to standard output. Its standard error is exactly "error:
      // " plus the JSON error message and one line feed.
      EXPECT_EQ(text.out, "");
      EXPECT_TRUE(text.err.starts_with("error: ")) << text.err;
      EXPECT_EQ(text.err, "error: " + error_of(json) + "\n");
    }
    // No control character but the line feeds reaches the terminal.
    for (char ch : text.out) {
      EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << text.out;
    }
  }
  // Any command that the usage lists without a case in the table fails here.
  for (const auto& name : usage_commands()) EXPECT_TRUE(covered.contains(name)) << name << " has no text case";
}

TEST(Front, TextLogAndStatusShowTheirValues) {
  TempDir dir;
  // This gives one commit that is pushed to origin, plus unsaved edits.
  prepare(dir.path(), false);
  auto log = run_lom({"log", "--repo", "art.kra", "--format", "text"}, dir.path());
  ASSERT_EQ(log.exit_code, 0) << log.err;
  auto json = parse_json(run_lom({"log", "--repo", "art.kra"}, dir.path()).out);
  // Only one commit exists, so index 0 is "first sketch".
  const std::string id = json["commits"][0]["id"].GetString();
  // The timestamp is cut into characters 0–9 and 11–15, skipping the separator at position 10, to
  // give date and hour:minute.
  const std::string time = json["commits"][0]["timestamp"].GetString();
  // short id, time to the minute, author, message
  EXPECT_EQ(log.out, id.substr(0, 8) + "  " + time.substr(0, 10) + " " + time.substr(11, 5) +
                         "  painter  first sketch\n");
  auto status = run_lom({"status", "--repo", "art.kra", "--format", "text"}, dir.path());
  // main and origin/main show the same short id because the commit was pushed; " M art.kra" comes
  // from the edited fixture.
  EXPECT_EQ(status.out, "## main at " + id.substr(0, 8) + ", origin/main at " + id.substr(0, 8) + "\n M art.kra\n");
  auto branches = run_lom({"branches", "--repo", "art.kra", "--format", "text"}, dir.path());
  // The current branch is marked with '*', and names are padded to one column.
  EXPECT_EQ(branches.out, "* main         " + id.substr(0, 8) + "\n  origin/main  " + id.substr(0, 8) + "\n");
}

TEST(Front, TextProgressIsOneBarOnStandardError) {
  TempDir dir;
  prepare(dir.path(), false);
  auto r = run_lom({"commit", "--repo", "art.kra", "--message", "m", "--author", "p", "--progress", "true",
                    "--format", "text"},
                   dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The text result of a commit starts with the branch name in brackets.
  EXPECT_TRUE(r.out.starts_with("[main ")) << r.out;
  // Progress on standard error must contain no line feed at all, and no JSON progress objects, yet
  // still reach 100%.
  EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("{\"progress\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] 100% storing the document"), std::string::npos) << r.err;
}

TEST(Front, HelpAnswersForEveryCommandAndRunsNothing) {
  TempDir dir;
  // Both spellings list each command on its own line, with two leading spaces and a trailing
  // space. The trailing space stops "stash" from matching inside "stash-list".
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"help"}}) {
    auto r = run_lom(args, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& name : usage_commands()) EXPECT_NE(r.out.find("\n  " + name + " "), std::string::npos) << name;
  }
  for (const auto& name : usage_commands()) {
    // --help is honoured before or after other options, even when it is followed by a --repo with
    // no value.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"help", name}, {name, "--help"}, {name, "--repo", "art.kra", "--help"}, {name, "--help", "--repo"}}) {
      auto r = run_lom(args, dir.path());
      EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args);
      // Each command's help starts with its usage line naming --repo, and it contains an Example
      // section.
      EXPECT_TRUE(r.out.starts_with("usage: lom " + name + " --repo")) << r.out;
      EXPECT_NE(r.out.find("\nExample:\n  lom " + name + " "), std::string::npos) << r.out;
    }
  }
  // A changing command asked for help does nothing.
  prepare(dir.path(), false);
  auto r = run_lom({"commit", "--repo", "art.kra", "--message", "m", "--author", "p", "--help"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // One commit means the commit asked for help recorded nothing.
  EXPECT_EQ(parse_json(run_lom({"log", "--repo", "art.kra"}, dir.path()).out)["commits"].Size(), 1u);
  // A value that happens to read --help is a value.
  r = run_lom({"commit", "--repo", "art.kra", "--message", "--help", "--author", "p"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(parse_json(r.out)["message"].GetString(), std::string("--help"));
}

TEST(Front, VersionUnknownCommandsAndBadFormats) {
  TempDir dir;
  // Each case fixes standard output and standard error exactly, not just the status.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::string v = LOM_VERSION;
  // With no --format, output is JSON, and errors are a JSON object with "error" and "kind".
  // Near-miss names get a "did you mean" hint, while "paint" gets none.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "{\"version\":\"" + v + "\"}\n", ""},
      {{"--version", "--format", "json"}, 0, "{\"version\":\"" + v + "\"}\n", ""},
      {{"--version", "--format", "text"}, 0, "lom " + v + "\n", ""},
      {{"--version", "--format", "yaml"}, 1, "", "{\"error\":\"bad --format (expected json or text): yaml\",\"kind\":\"BadArguments\"}\n"},
      {{"stauts", "--repo", "art.kra"}, 1, "", "{\"error\":\"unknown command: stauts (did you mean status?)\",\"kind\":\"UnknownCommand\"}\n"},
      {{"stash-lst", "--repo", "art.kra", "--format", "text"}, 1, "",
       "error: unknown command: stash-lst (did you mean stash-list?)\n"},
      {{"paint", "--repo", "art.kra"}, 1, "", "{\"error\":\"unknown command: paint\",\"kind\":\"UnknownCommand\"}\n"},
      {{"help", "comit"}, 1, "", "{\"error\":\"unknown command: comit (did you mean commit?)\",\"kind\":\"UnknownCommand\"}\n"},
      {{"status", "--repo", "art.kra", "--format", "xml"}, 1, "",
       "{\"error\":\"bad --format (expected json or text): xml\",\"kind\":\"BadArguments\"}\n"},
      {{"commit", "--repo", "art.kra", "--message", "m", "--author", "p", "--format", ""}, 1, "",
       "{\"error\":\"bad --format (expected json or text): \",\"kind\":\"BadArguments\"}\n"},
      {{"status", "--repo", "art.kra", "--format", "text", "--progress", "yes"}, 1, "",
       "error: bad --progress (expected true or false): yes\n"},
      // A changing command takes the global options and names only its own.
      {{"gc", "--repo", "art.kra", "--formt", "text"}, 1, "",
       "{\"error\":\"unknown option --formt for gc (did you mean --format? it takes: --repo, --dry-run)\",\"kind\":\"BadArguments\"}\n"},
      {{"gc", "--repo", "art.kra", "--format"}, 1, "", "{\"error\":\"option --format for gc has no value\",\"kind\":\"BadArguments\"}\n"},
  };
  // All three of exit status, standard output and standard error are compared exactly for each
  // case.
  for (const auto& c : cases) {
    auto r = run_lom(c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
