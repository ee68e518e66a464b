// Black-box tests of the command line: grammar, messages, output documents,
// the lock between processes and damaged records.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/black_box.hpp"

using namespace lomtest;

namespace {

// `kind` defaults to "BadArguments", so only the cases that expect another error kind name one.
struct Case {
  std::vector<std::string> args;
  std::string error;
  std::string kind = "BadArguments";
};

// The command lines here name --repo themselves.
class Cli : public BlackBox {
 protected:
  // Unlike the BlackBox helpers, this names `--repo` explicitly, matching the command lines in
  // this file.
  void init() {
    auto r = run_lom({"init", "--repo", "art.kra"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_F(Cli, GrammarErrorsAreReportedInOneErrorObject) {
  // The empty command line gets the full usage text, and a wrongly cased command gets a
  // suggestion. A path with `..` is echoed as typed, not normalised.
  const std::vector<Case> cases = {
      {{},
       "usage: lom <init|status|commit|discard|restore|branches|create-branch|switch|stash|stash-pop|restore-layer|"
       "stash-drop|stash-list|log|layers|diff|export|thumbnail|timelapse|remote|push|fetch|pull|clone|check|gc> "
       "--repo <path> [...]"},
      {{"Status", "--repo", "a.kra"}, "unknown command: Status (did you mean status?)", "UnknownCommand"},
      {{"status"}, "missing required --repo"},
      {{"commit", "--repo", "art.kra", "--author", "me"}, "missing required --message"},
      {{"commit", "--repo", "art.kra", "--message", "m"}, "missing required --author"},
      {{"switch", "--repo", "art.kra", "--branch"}, "missing required --branch"},
      {{"status", "--repo", "nowhere.kra"}, "not tracked yet: nowhere.kra", "NotTrackedYet"},
      {{"status", "--repo", "sub/../nowhere.kra"}, "not tracked yet: sub/../nowhere.kra", "NotTrackedYet"},
      {{"discard", "--repo", "art.kra"}, "nothing committed yet \u2014 no version to revert to", "NothingCommitted"},
  };
  // The store must exist so that discard reaches its own "nothing committed" check instead of "not
  // tracked".
  init();
  for (const auto& c : cases) {
    auto r = run_lom(c.args, dir.path());
    EXPECT_EQ(error_of(r), c.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(kind_of(r), c.kind) << ::testing::PrintToString(c.args);
  }
}

// `--version` needs no command and no `--repo`, and writes only one JSON line to stdout, with
// nothing on stderr.
TEST_F(Cli, VersionIsOneDocument) {
  auto r = run_lom({"--version"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string("{\"version\":\"") + LOM_VERSION + "\"}\n");
  EXPECT_EQ(r.err, "");
}

// Any letter case of true or false leaves status output unchanged. Each command listed rejects
// "yes" with the same message, init included even though the document is already tracked. An
// unknown command is reported before any bad option.
TEST_F(Cli, ProgressIsAnOptionOfEveryCommandTakingTrueOrFalse) {
  init();
  const auto plain = run_lom({"status", "--repo", "art.kra"}, dir.path());
  for (const char* value : {"true", "TRUE", "False", "false"}) {
    auto r = run_lom({"status", "--repo", "art.kra", "--progress", value}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << value << r.err;
    EXPECT_EQ(r.out, plain.out) << value;
  }
  for (const char* cmd : {"status", "init", "log", "gc", "commit", "thumbnail"}) {
    auto r = run_lom({cmd, "--repo", "art.kra", "--progress", "yes"}, dir.path());
    EXPECT_EQ(error_of(r), "bad --progress (expected true or false): yes") << cmd;
  }
  EXPECT_EQ(error_of(run_lom({"status", "--repo", "art.kra", "--progress", ""}, dir.path())),
            "bad --progress (expected true or false): ");
  EXPECT_EQ(error_of(run_lom({"Status", "--progress", "yes"}, dir.path())),
            "unknown command: Status (did you mean status?)");
}

// Malformed JSON for `--paths` and a number inside `--layers` are refused by their own messages.
TEST_F(Cli, BadListOptionFailsBeforeTheLock) {
  init();
  auto r = run_lom({"commit", "--repo", "art.kra", "--message", "m", "--author", "a", "--paths", "art.kra"}, dir.path());
  std::string e = error_of(r);
  EXPECT_TRUE(e.starts_with("bad --paths (expected a JSON array of relative paths): ")) << e;
  r = run_lom({"commit", "--repo", "art.kra", "--message", "m", "--author", "a", "--layers", "[1]"}, dir.path());
  e = error_of(r);
  EXPECT_TRUE(e.starts_with("bad --layers (expected a JSON array of layer ids): ")) << e;
  // After init the info file says "tracking". If it never turns into "committing", the refused
  // commits did not record a commit as the lock's activity.
  EXPECT_FALSE(fs::exists(store() / "lom.lock.info") && read_text(store() / "lom.lock.info") == "committing");
}

// Each changing command fails on a document that was never initialised, and none of them creates a
// .lom directory on the way.
TEST_F(Cli, ChangingCommandOnUntrackedDocumentSaysSoBeforeLocking) {
  const std::vector<std::vector<std::string>> commands = {
      {"commit", "--repo", "art.kra", "--message", "m", "--author", "a"},
      {"discard", "--repo", "art.kra"},
      {"switch", "--repo", "art.kra", "--branch", "b"},
      {"create-branch", "--repo", "art.kra", "--name", "n"},
  };
  for (const auto& args : commands) {
    EXPECT_EQ(error_of(run_lom(args, dir.path())), "not tracked yet: art.kra") << args[0];
  }
  EXPECT_FALSE(fs::exists(dir / ".lom"));
}

// With the program as argument 0, the path with the invalid byte is argument 3.
TEST_F(Cli, NonUtf8ArgumentIsRejected) {
  auto r = run_lom({"status", "--repo", std::string("a\xff.kra")}, dir.path());
  EXPECT_TRUE(error_of(r).starts_with("argument 3 is not valid UTF-8")) << r.err;
}

TEST_F(Cli, InitCreatesAStoreThatOpensAndRefusesASecondInit) {
  auto r = run_lom({"init", "--repo", "art.kra"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto d = parse_json(r.out);
  EXPECT_STREQ(d["branch"].GetString(), "main");
  EXPECT_STREQ(d["document"].GetString(), "art.kra");
  EXPECT_TRUE(d["ok"].GetBool());
  // The store path is reported relative to the working directory, under ./.lom.
  EXPECT_EQ(fs::path(d["store"].GetString()).parent_path(), fs::path("./.lom"));
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(read_text(store() / "commits.log"), "");
  EXPECT_EQ(read_text(store() / "index.json"), R"({"files":{}})");
  // A fresh store has an empty commit log, an empty index, and one branch "main" with an empty tip
  // at generation 0. The lock info keeps init's "tracking" activity.
  EXPECT_EQ(read_text(store() / "branches.json"), R"({"current":"main","branches":{"main":""},"generation":0})");
  EXPECT_EQ(read_text(store() / "lom.lock.info"), "tracking");
  EXPECT_EQ(error_of(run_lom({"init", "--repo", "art.kra"}, dir.path())), "already tracked: art.kra");
}

// Pins the exact bytes of three reading documents on a fresh store: keys sorted, `tip` null for a
// branch with no versions, and a trailing newline.
TEST_F(Cli, FreshStoreDocuments) {
  init();
  auto r = run_lom({"status", "--repo", "art.kra"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string s = store().filename().string();
  EXPECT_EQ(r.out, R"({"branch":"main","branches":[{"current":true,"name":"main","tip":null}],"changes":[],)"
                   R"("document":"art.kra","stashes":0,"store":"./.lom/)" + s + "\"}\n");
  r = run_lom({"branches", "--repo", "art.kra"}, dir.path());
  EXPECT_EQ(r.out, R"({"branches":[{"current":true,"name":"main","tip":null}],"current":"main"})" "\n");
  r = run_lom({"stash-list", "--repo", "art.kra"}, dir.path());
  EXPECT_EQ(r.out, "{\"stashes\":[]}\n");
  EXPECT_EQ(error_of(run_lom({"discard", "--repo", "art.kra"}, dir.path())),
            "nothing committed yet \u2014 no version to revert to");
}

// The document is not a zip at all, yet status still lists it as untracked "U" and writes no
// worktree.json, showing it never opened the file.
TEST_F(Cli, StatusReportsUntrackedDocumentWithoutReadingIt) {
  init();
  write_text(dir / "art.kra", "not even a zip");
  auto r = run_lom({"status", "--repo", "art.kra", "--repo", "art.kra"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto d = parse_json(r.out);
  ASSERT_EQ(d["changes"].Size(), 1u);
  EXPECT_STREQ(d["changes"][0]["path"].GetString(), "art.kra");
  EXPECT_STREQ(d["changes"][0]["status"].GetString(), "U");
  EXPECT_FALSE(fs::exists(store() / "worktree.json"));
}

// The first `--repo` names an untracked file. Success shows that the later art.kra wins.
TEST_F(Cli, RepeatedOptionKeepsTheLastValue) {
  init();
  auto r = run_lom({"status", "--repo", "missing.kra", "--repo", "art.kra"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The root in storeRoot.json under XDG_DATA_HOME is trimmed of surrounding spaces and used in
// place of ./.lom. A root that is missing is named in the error. A blank root acts as no setting,
// so other.kra is simply untracked.
TEST_F(Cli, StoreRootSettingIsHonouredAndAnUnreachableRootIsNamed) {
  TempDir data, root;
  write_text(data / "lom/storeRoot.json", R"({"root":"  )" + root.path().string() + R"(  "})");
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", data.path().string()}};
  auto r = run_lom({"init", "--repo", "art.kra"}, dir.path(), env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::path(parse_json(r.out)["store"].GetString()).parent_path(), root.path());
  EXPECT_FALSE(fs::exists(dir / ".lom"));
  EXPECT_EQ(run_lom({"status", "--repo", "art.kra"}, dir.path(), env).exit_code, 0);

  write_text(data / "lom/storeRoot.json", R"({"root":")" + (root / "unplugged").string() + R"("})");
  EXPECT_EQ(error_of(run_lom({"status", "--repo", "other.kra"}, dir.path(), env)),
            "history isn't reachable: the version history is kept in " + (root / "unplugged").string() +
                ", which isn't available right now");
  write_text(data / "lom/storeRoot.json", R"({"root":"   "})");
  EXPECT_EQ(error_of(run_lom({"status", "--repo", "other.kra"}, dir.path(), env)), "not tracked yet: other.kra");
}

// flock holds lom.lock for 3 s, with the info file claiming a commit, and the test waits 500 ms so
// the hold is in place. The commit must then fail with the busy message and its elapsed seconds
// well under 2 s, rather than waiting.
TEST_F(Cli, SecondChangingCommandFailsAtOnceWithTheBusyMessage) {
  init();
  fs::path lock = store() / "lom.lock";
  // Another process holds the lock while it "commits".
  write_text(store() / "lom.lock.info", "committing");
  std::thread holder([&] { run_cmd({"flock", "-x", lock.string(), "-c", "sleep 3"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  auto r = run_lom({"commit", "--repo", "art.kra", "--message", "m", "--author", "a"}, dir.path());
  auto took = std::chrono::steady_clock::now() - start;
  std::string e = error_of(r);
  EXPECT_TRUE(e.starts_with("repository is busy (locked by another process): art.kra \u2014 committing for ")) << e;
  EXPECT_TRUE(e.ends_with("s")) << e;
  EXPECT_LT(took, std::chrono::seconds(2));
  // Readers take no lock.
  EXPECT_EQ(run_lom({"status", "--repo", "art.kra"}, dir.path()).exit_code, 0);
  holder.join();
  // Released with the holder: the next command gets past the lock.
  EXPECT_EQ(error_of(run_lom({"discard", "--repo", "art.kra"}, dir.path())),
            "nothing committed yet \u2014 no version to revert to");
}

TEST_F(Cli, DamagedRecordsFallBackToTheirBackupOrFailNamingTheFile) {
  init();
  fs::path b = store() / "branches.json";
  std::string good = read_text(b);
  write_text(b, "{\"current\":");
  std::string e = error_of(run_lom({"branches", "--repo", "art.kra"}, dir.path()));
  EXPECT_TRUE(e.starts_with("corrupted repository index: ./.lom/")) << e;
  EXPECT_NE(e.find("branches.json: "), std::string::npos) << e;
  EXPECT_NE(e.find(" at line 1 column "), std::string::npos) << e;
  write_text(fs::path(b.string() + ".bak"), good);
  EXPECT_EQ(run_lom({"branches", "--repo", "art.kra"}, dir.path()).exit_code, 0);

  write_text(store() / "index.json", R"({"files":{},"files":{}})");
  e = error_of(run_lom({"status", "--repo", "art.kra"}, dir.path()));
  EXPECT_NE(e.find("index.json: duplicate field `files`"), std::string::npos) << e;
  write_text(store() / "config.json", R"({"version":1,"tileSize":64})");
  e = error_of(run_lom({"status", "--repo", "art.kra"}, dir.path()));
  EXPECT_NE(e.find("config.json: missing field `deltaChainMax`"), std::string::npos) << e;
  fs::remove(store() / "doc.json");
  e = error_of(run_lom({"status", "--repo", "art.kra"}, dir.path()));
  EXPECT_NE(e.find("doc.json: No such file or directory (os error 2)"), std::string::npos) << e;
}

TEST_F(Cli, UnreadableCommitLogLinesMakeTheHistoryReadOnly) {
  init();
  write_text(store() / "commits.log", "\n{broken\n{\"id\":1}\n");
  // The torn last line is forgiven; line 2 is not.
  auto r = run_lom({"create-branch", "--repo", "art.kra", "--name", "b"}, dir.path());
  EXPECT_EQ(error_of(r),
            "version history is damaged: commits.log line 2 is unreadable. Run Check for problems (Settings \u2192 "
            "Storage) to see what's wrong");
  EXPECT_EQ(run_lom({"status", "--repo", "art.kra"}, dir.path()).exit_code, 0);
}

// Checks each rejection rule for branch names. A good name is trimmed, becomes current, and only
// branches.json changes, its generation going from 0 to 1.
TEST_F(Cli, CreateBranchFromCurrentWritesOnlyTheBranchTable) {
  init();
  const std::vector<Case> bad = {
      {{"create-branch", "--repo", "art.kra", "--name", "   "}, "invalid branch name: use at least one visible character"},
      {{"create-branch", "--repo", "art.kra", "--name", std::string(61, 'x')},
       "invalid branch name: use at most 60 bytes (a letter outside ASCII takes 2 to 4): this one has 61"},
      {{"create-branch", "--repo", "art.kra", "--name", "a/b"},
       "invalid branch name: avoid slashes, quotes, and punctuation like : * ? < > |"},
      {{"create-branch", "--repo", "art.kra", "--name", "a\tb"},
       "invalid branch name: avoid slashes, quotes, and punctuation like : * ? < > |"},
      {{"create-branch", "--repo", "art.kra", "--name", " main "}, "branch already exists: main"},
      {{"create-branch", "--repo", "art.kra", "--name", "x", "--base", "nope"}, "no such branch: nope"},
      {{"switch", "--repo", "art.kra", "--branch", "nope"}, "no such branch: nope"},
  };
  for (const auto& c : bad) EXPECT_EQ(error_of(run_lom(c.args, dir.path())), c.error);
  std::string index_before = read_text(store() / "index.json");
  auto r = run_lom({"create-branch", "--repo", "art.kra", "--name", "  sketch  "}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"current\":\"sketch\",\"ok\":true}\n");
  EXPECT_EQ(read_text(store() / "branches.json"),
            R"({"current":"sketch","branches":{"main":"","sketch":""},"generation":1})");
  EXPECT_EQ(read_text(store() / "index.json"), index_before);
  // 30 ASCII letters plus 15 two-byte é make exactly 60 bytes, the largest size allowed.
  r = run_lom({"create-branch", "--repo", "art.kra", "--name", std::string(30, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;  // 60 bytes
  r = run_lom({"switch", "--repo", "art.kra", "--branch", "main"}, dir.path());
  EXPECT_EQ(r.out, "{\"current\":\"main\",\"ok\":true}\n");
  // Switching to the branch that is already current succeeds a second time.
  r = run_lom({"switch", "--repo", "art.kra", "--branch", "main"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
}

// ---- options a command does not take ------------------------------------------

// A real Krita document with one recorded version and unsaved work on top.
class Options : public Cli {
 protected:
  // This layer id is used only to build realistic `--layers` values for the refused commands.
  const std::string color = "{8b554a61-f1fb-4bf8-95a2-a700635d788d}";  // the "Color" layer
  // Leaves one recorded v1 version and the edited document over it as unsaved work, so any command
  // that wrongly went ahead would have something to change.
  void SetUp() override {
    init();
    copy_fixture("krita/krita-multilayer-v1.kra", dir / "art.kra");
    ASSERT_EQ(run_lom({"commit", "--repo", "art.kra", "--message", "v1", "--author", "p"}, dir.path()).exit_code, 0);
    copy_fixture("krita/krita-multilayer-v1-edited-in-krita.kra", dir / "art.kra");
  }
  // Every file of the store and the document, with size and modification time.
  std::set<std::string> state() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (!e.is_regular_file()) continue;
      auto t = fs::last_write_time(e.path()).time_since_epoch().count();
      out.insert(e.path().string() + " " + std::to_string(e.file_size()) + " " + std::to_string(t));
    }
    return out;
  }
};

// Every case must fail with its exact message, including suggestions and the list of options
// taken. Unknown options are named before missing ones. The files must stay untouched after each
// case, and afterwards the log, document and stash list are checked too.
TEST_F(Options, ChangingCommandsRefuseOptionsTheyDoNotTakeAndTouchNothing) {
  const std::string layers = "[\"" + color + "\"]";
  const std::vector<Case> cases = {
      // A painter who meant to throw away one layer's changes.
      {{"discard", "--repo", "art.kra", "--layers", layers},
       "unknown option --layers for discard (it takes: --repo, --paths)"},
      // One letter short: a whole-document commit would record every layer.
      {{"commit", "--repo", "art.kra", "--message", "m", "--author", "p", "--layer", layers},
       "unknown option --layer for commit (did you mean --layers? it takes: --repo, --message, --author, --paths, "
       "--layers)"},
      {{"stash", "--repo", "art.kra", "--author", "p", "--layers", layers},
       "unknown option --layers for stash (it takes: --repo, --author, --label, --paths)"},
      {{"gc", "--repo", "art.kra", "--dryrun", "true"},
       "unknown option --dryrun for gc (did you mean --dry-run? it takes: --repo, --dry-run)"},
      {{"switch", "--repo", "art.kra", "--brnach", "main"},
       "unknown option --brnach for switch (did you mean --branch? it takes: --repo, --branch)"},
      {{"create-branch", "--repo", "art.kra", "--name", "b", "--from", "main"},
       "unknown option --from for create-branch (it takes: --repo, --name, --base)"},
      {{"stash-pop", "--repo", "art.kra", "--id", "x", "--force", "true"},
       "unknown option --force for stash-pop (it takes: --repo, --id)"},
      {{"init", "--repo", "other.kra", "--branch", "main"}, "unknown option --branch for init (it takes: --repo)"},
      // Unknown options are named before missing ones.
      {{"commit", "--repo", "art.kra", "--mesage", "m", "--author", "p"},
       "unknown option --mesage for commit (did you mean --message? it takes: --repo, --message, --author, "
       "--paths, --layers)"},
      // An option left without its value, and a word that is no option.
      {{"gc", "--repo", "art.kra", "--dry-run"}, "option --dry-run for gc has no value"},
      {{"discard", "--repo", "art.kra", "everything"},
       "unexpected argument for discard: everything (options are --name value pairs; it takes: --repo, --paths)"},
  };
  const auto before = state();
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(run_lom(c.args, dir.path())), c.error) << ::testing::PrintToString(c.args);
    EXPECT_EQ(state(), before) << ::testing::PrintToString(c.args);
  }
  auto log = parse_json(run_lom({"log", "--repo", "art.kra"}, dir.path()).out);
  EXPECT_EQ(log["commits"].Size(), 1u);
  EXPECT_EQ(read_bytes(dir / "art.kra"), read_bytes(fixture_path("krita/krita-multilayer-v1-edited-in-krita.kra")));
  EXPECT_EQ(parse_json(run_lom({"stash-list", "--repo", "art.kra"}, dir.path()).out)["stashes"].Size(), 0u);
}

// Reading commands accept unknown options, options with no value and stray words without failing.
TEST_F(Options, ReadingCommandsIgnoreOptionsTheyDoNotUse) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", "--repo", "art.kra", "--layers", "x"},
           {"log", "--repo", "art.kra", "--verbose", "yes", "stray"},
           {"branches", "--repo", "art.kra", "--all"},
           {"layers", "--repo", "art.kra", "--depth", "1"},
           {"stash-list", "--repo", "art.kra", "--label", "x"},
           {"check", "--repo", "art.kra", "--fast", "true"},
       }) {
    auto r = run_lom(args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args) << r.err;
  }
}

// gc's `--dry-run` and check's `--scrub` accept only true or false in any case. An empty value and
// near misses such as "truee" are refused with the word quoted.
TEST_F(Options, BooleanOptionsTakeTrueOrFalseInAnyCaseAndRefuseAnythingElse) {
  const auto before = state();
  for (const char* word : {"yes", "1", "on", "", "truee"}) {
    EXPECT_EQ(error_of(run_lom({"gc", "--repo", "art.kra", "--dry-run", word}, dir.path())),
              std::string("bad --dry-run (expected true or false): ") + word);
    EXPECT_EQ(error_of(run_lom({"check", "--repo", "art.kra", "--scrub", word}, dir.path())),
              std::string("bad --scrub (expected true or false): ") + word);
  }
  for (const char* word : {"true", "TRUE", "True"}) {
    auto gc = run_lom({"gc", "--repo", "art.kra", "--dry-run", word}, dir.path());
    ASSERT_EQ(gc.exit_code, 0) << gc.err;
    EXPECT_TRUE(parse_json(gc.out)["dryRun"].GetBool()) << word;
    auto check = run_lom({"check", "--repo", "art.kra", "--scrub", word}, dir.path());
    ASSERT_EQ(check.exit_code, 0) << check.err;
    EXPECT_TRUE(parse_json(check.out)["scrubPerformed"].GetBool()) << word;
  }
  // Nothing above changed the store (the lock files aside: a dry run takes the lock).
  auto unlocked = [](std::set<std::string> s) {
    // Drops lom.lock and lom.lock.info, which the dry-run gc is allowed to touch.
    std::erase_if(s, [](const std::string& f) { return f.find("/lom.") != std::string::npos; });
    return s;
  };
  EXPECT_EQ(unlocked(state()), unlocked(before));
  // "False" with a capital letter turns scrubbing off.
  auto check = run_lom({"check", "--repo", "art.kra", "--scrub", "False"}, dir.path());
  ASSERT_EQ(check.exit_code, 0) << check.err;
  EXPECT_FALSE(parse_json(check.out)["scrubPerformed"].GetBool());
}

}  // namespace
