// Black-box tests of `log` and `export` on real and generated documents.
#include <gtest/gtest.h>

#include "support/black_box.hpp"

using namespace lomtest;

namespace {

// Collects the "id" of every entry of a log answer's "commits" array, in the order lom printed
// them, so a whole walk can be checked with one vector comparison.
std::vector<std::string> ids_of(const rapidjson::Document& d) {
  std::vector<std::string> out;
  for (const auto& c : d["commits"].GetArray()) out.emplace_back(c["id"].GetString());
  return out;
}

// Two demo documents that the tests put in place one after the other, so that each commit has a
// change to record.
class History : public BlackBox {
 protected:
  fs::path v1 = fixture_path("demo/demo-v1.kra");
  fs::path v2 = fixture_path("demo/demo-v2.kra");
};

// Builds the history a ← b on main, then branch sky from b with c on top, and checks the walk of
// each branch, the fields of one entry, paging, bad arguments, an empty branch, a version with two
// parents and an untracked document.
TEST_F(History, LogWalksEachBranchNewestFirst) {
  ok({"init"});
  // The whole output is compared byte for byte, so key order and the trailing newline are part of
  // what is checked; an empty history gives empty lists and more false.
  EXPECT_EQ(ok({"log"}), R"({"branch":"main","commits":[],"missing":[],"more":false,"unreadableLines":[]})" "\n");
  put(v1);
  std::string a = commit("first");
  put(v2);
  std::string b = commit("second");
  // The next commit, c, is expected on sky, so creating the branch leaves sky current.
  ok({"create-branch", "--name", "sky"});
  put(v1);
  std::string c = commit("back to the first sky");

  auto sky = json({"log"});
  EXPECT_STREQ(sky["branch"].GetString(), "sky");
  EXPECT_EQ(ids_of(sky), (std::vector<std::string>{c, b, a}));
  const auto& newest = sky["commits"][0];
  EXPECT_STREQ(newest["message"].GetString(), "back to the first sky");
  EXPECT_STREQ(newest["author"].GetString(), "painter");
  EXPECT_STREQ(newest["branch"].GetString(), "sky");
  EXPECT_EQ(newest["parents"].Size(), 1u);
  // The parent of c is b, the head of main when sky was created.
  EXPECT_EQ(newest["parents"][0].GetString(), b);
  EXPECT_STREQ(newest["files"][0]["path"].GetString(), "art.kra");
  EXPECT_STREQ(newest["files"][0]["status"].GetString(), "M");
  // The oldest entry, a, added the document, so its file status is A rather than M.
  EXPECT_STREQ(sky["commits"][2]["files"][0]["status"].GetString(), "A");
  // Twenty characters fits a UTC second-precision stamp such as 2030-01-01T00:00:00Z, the form the
  // hand-written record below uses.
  EXPECT_EQ(std::string(newest["timestamp"].GetString()).size(), 20u);

  EXPECT_EQ(ids_of(json({"log", "--branch", "main"})), (std::vector<std::string>{b, a}));
  // With three versions on sky, a limit of 2 returns c and b and sets more, because a is still
  // left; a limit of 3 takes everything and more is false.
  auto limited = json({"log", "--limit", "2"});
  EXPECT_EQ(ids_of(limited), (std::vector<std::string>{c, b}));
  EXPECT_TRUE(limited["more"].GetBool());
  EXPECT_FALSE(json({"log", "--limit", "3"})["more"].GetBool());
  // A zero limit is accepted and returns an empty page rather than an error.
  EXPECT_EQ(json({"log", "--limit", "0"})["commits"].Size(), 0u);
  // A page of the history: --skip leaves out the newest versions of the walk.
  auto page = json({"log", "--skip", "1", "--limit", "1"});
  // Walk c, b, a: skipping 1 and taking 1 gives b with a still left (more true); skipping 2 gives
  // a, the last, so more is false.
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{b}));
  EXPECT_TRUE(page["more"].GetBool());
  auto last = json({"log", "--skip", "2", "--limit", "1"});
  EXPECT_EQ(ids_of(last), (std::vector<std::string>{a}));
  EXPECT_FALSE(last["more"].GetBool());
  EXPECT_EQ(ids_of(json({"log", "--skip", "1"})), (std::vector<std::string>{b, a}));
  // Skipping as many versions as exist, or the largest 64-bit unsigned value, gives an empty page
  // rather than a failure.
  EXPECT_EQ(json({"log", "--skip", "3"})["commits"].Size(), 0u);
  EXPECT_EQ(json({"log", "--skip", "18446744073709551615"})["commits"].Size(), 0u);
  // A negative skip is refused with the same wording as a bad --limit.
  EXPECT_EQ(fail({"log", "--skip", "-1"}), "bad --skip (expected a whole number): -1");

  EXPECT_EQ(fail({"log", "--branch", "nope"}), "no such branch: nope");
  EXPECT_EQ(fail({"log", "--limit", "-1"}), "bad --limit (expected a whole number): -1");
  EXPECT_EQ(fail({"log", "--limit", "ten"}), "bad --limit (expected a whole number): ten");

  // A branch without versions lists nothing.
  std::string t = read_text(store() / "branches.json");
  // The text "branches":{ is 12 characters long, so adding 12 to where it starts inserts the new
  // entry right after the opening brace, as the first branch.
  t.replace(t.find("\"branches\":{") + 12, 0, "\"empty\":\"\",");
  write_text(store() / "branches.json", t);
  EXPECT_EQ(json({"log", "--branch", "empty"})["commits"].Size(), 0u);

  // A version with two parents: both histories are listed, each version once.
  std::string merge = R"({"id":"0123456789ab","hash":"0123456789ab","message":"merge","author":"p",)"
                      R"("timestamp":"2030-01-01T00:00:00Z","parents":[")" + c + R"(",")" + b +
                      R"("],"branch":"sky","files":[]})" "\n";
  // Appends a hand-written record whose parents are c and b; b is then reachable both directly and
  // through c.
  write_text(store() / "commits.log", read_text(store() / "commits.log") + merge);
  t = read_text(store() / "branches.json");
  // branches.json holds c only as sky's head (main's head is b), so replacing its first occurrence
  // moves sky onto the new record.
  t.replace(t.find(c), c.size(), "0123456789ab");
  write_text(store() / "branches.json", t);
  // Expected walk: the two-parent record, then c, b and a, with b listed once although two paths
  // reach it.
  EXPECT_EQ(ids_of(json({"log"})), (std::vector<std::string>{"0123456789ab", c, b, a}));

  // Runs the binary directly in the scratch folder naming another document, first for the exit
  // code and then for the message.
  EXPECT_EQ(run_lom({"log", "--repo", "other.kra"}, dir.path()).exit_code, 1);
  EXPECT_EQ(error_of(run_lom({"log", "--repo", "other.kra"}, dir.path())), "not tracked yet: other.kra");
}

// Damages the middle record of three in commits.log and expects log to list what it can still
// read, name the unreadable version and report which line failed.
TEST_F(History, LogOnADamagedCommitLogListsWhatItCanRead) {
  ok({"init"});
  put(v1);
  std::string a = commit("first");
  put(v2);
  std::string b = commit("second");
  put(v1);
  std::string c = commit("third");
  // Line 2 (the second version) becomes unreadable.
  std::string log = read_text(store() / "commits.log");
  // The position just after the first newline, that is, the first byte of the second record.
  size_t second = log.find('\n') + 1;
  // Ten bytes are replaced by ten, so the file keeps its length and only that record stops being
  // valid JSON.
  log.replace(second, 10, "##garbage#");
  write_text(store() / "commits.log", log);

  auto d = json({"log"});
  // The walk stops at c: its parent b is unreadable, so neither b nor a, which only b leads to, is
  // listed.
  EXPECT_EQ(ids_of(d), (std::vector<std::string>{c}));
  EXPECT_EQ(d["missing"].Size(), 1u);
  EXPECT_EQ(d["missing"][0].GetString(), b);
  ASSERT_EQ(d["unreadableLines"].Size(), 1u);
  // Lines of commits.log are counted from 1, so the damaged second record is reported as 2.
  EXPECT_EQ(d["unreadableLines"][0].GetUint64(), 2u);
  (void)a;
  // With commits.log gone, log fails outright and its message names that file.
  fs::remove(store() / "commits.log");
  EXPECT_NE(fail({"log"}).find("commits.log"), std::string::npos);
}

// Commits three generated versions, then exports each by full id, id prefix and branch name, and
// checks that every export is byte-equivalent to what was committed while the working document and
// store stay untouched.
TEST_F(History, ExportWritesEveryVersionAsItWasCommitted) {
  // Three versions: generated, a repainted layer, a Krita-style save of another edit.
  kragen({"gen", "--out", "g1.kra", "--width", "700", "--height", "500", "--layers", "3", "--seed", "3"});
  // The second version repaints twelve tiles of layer 2; the third repaints five tiles of layer 1
  // and is saved with --krita-save.
  kragen({"edit", "--in", "g1.kra", "--out", "g2.kra", "--layer", "2", "--tiles", "12", "--seed", "4"});
  kragen({"edit", "--in", "g2.kra", "--out", "g3.kra", "--layer", "1", "--tiles", "5", "--seed", "5", "--krita-save"});
  ok({"init"});
  std::vector<std::string> ids;
  // ids[k] is the commit of g(k+1).kra, which the name built at the comparison below relies on.
  for (const char* v : {"g1.kra", "g2.kra", "g3.kra"}) {
    put(dir / v);
    ids.push_back(commit(v));
  }
  // sky is created at the third version, so "sky" and "main" both name ids[2] in the cases below.
  ok({"create-branch", "--name", "sky"});
  // A working document that differs from the last commit, to show that export neither reads from
  // it nor writes to it.
  put(dir / "g1.kra");  // unsaved work in the working document
  const auto before = store_state();
  const auto working = read_bytes(doc);

  // By full id, by prefix, by branch name.
  const std::vector<std::pair<std::string, size_t>> cases = {
      {ids[0], 0}, {ids[1].substr(0, 6), 1}, {"sky", 2}, {"main", 2}, {ids[2].substr(0, 9), 2}};
  int n = 0;
  for (const auto& [name, version] : cases) {
    // A fresh output name each round (out0.kra, out1.kra, …), since export refuses to write over a
    // file that exists.
    std::string out = "out" + std::to_string(n++) + ".kra";
    auto d = json({"export", "--commit", name, "--out", out});
    EXPECT_EQ(d["commit"].GetString(), ids[version]) << name;
    EXPECT_TRUE(d["ok"].GetBool());
    // The reported byte count must match the size of the written file.
    EXPECT_EQ(d["bytes"].GetUint64(), fs::file_size(dir / out));
    // Version index 1, for example, is compared with g2.kra.
    EXPECT_TRUE(same_content(dir / ("g" + std::to_string(version + 1) + ".kra"), dir / out)) << name;
  }
  // Without a working document the version is rebuilt from the store alone.
  fs::remove(doc);
  // With the working document removed, the export can only be rebuilt from the store.
  json({"export", "--commit", ids[1], "--out", "gone.kra"});
  EXPECT_TRUE(same_content(dir / "g2.kra", dir / "gone.kra"));
  // Puts the unsaved work back so the checks below can compare it with what was read before.
  write_bytes(doc, working);

  EXPECT_EQ(read_bytes(doc), working);
  EXPECT_EQ(store_state(), before);
  // No temporary .lomtmp file may be left in the folder after the exports.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".lomtmp"), std::string::npos) << e.path();
  }
}

// Kills export with SIGKILL after a series of delays and checks that each run leaves either a
// complete, correct output or none at all, and never changes the store.
TEST_F(History, ExportKilledAtAnyMomentLeavesNoOutputOrAWholeOne) {
  kragen({"gen", "--out", "g.kra", "--width", "1400", "--height", "1000", "--layers", "3", "--seed", "6"});
  ok({"init"});
  put(dir / "g.kra");
  std::string id = commit("v1");
  // With no working document, everything is rebuilt from the store, so the export lasts long
  // enough for the short delays to land in the middle of it.
  fs::remove(doc);  // everything is rebuilt from the store: the export takes a while
  const auto before = store_state();
  int complete = 0, none = 0;
  // Delays are in seconds for timeout; the last, 5, is meant to let the export finish.
  for (const char* delay : {"0.02", "0.05", "0.1", "0.15", "0.2", "0.3", "0.5", "0.8", "5"}) {
    auto r = run_cmd({"timeout", "-s", "KILL", delay, LOM_BIN, "export", "--repo", "art.kra", "--commit", id,
                      "--out", "out.kra"},
                     dir.path());
    // An output that exists must be complete; it is removed so that the next round starts without
    // one, because export refuses to overwrite an existing file.
    if (fs::exists(dir / "out.kra")) {
      EXPECT_TRUE(same_content(dir / "g.kra", dir / "out.kra")) << "killed after " << delay;
      fs::remove(dir / "out.kra");
      ++complete;
    } else {
      // No output is accepted only from a run that did not exit cleanly.
      EXPECT_NE(r.exit_code, 0) << delay;
      ++none;
    }
  }
  // At least one run has to finish, otherwise the whole-output case is never checked.
  EXPECT_GT(complete, 0);
  EXPECT_EQ(store_state(), before);
  // How many runs were killed before writing depends on timing, so the count is recorded as a test
  // property and not asserted.
  RecordProperty("killed_without_output", none);
}

// Export refuses to overwrite an existing file, write into the store, write onto the tracked
// document or write into a missing folder, and refuses to resolve unknown, short or ambiguous
// commit names; each refusal writes nothing.
TEST_F(History, ExportRefusesWhatItMustNotWrite) {
  ok({"init"});
  put(v1);
  std::string a = commit("first");
  write_text(dir / "taken.kra", "mine");
  // On Linux, error 17 is EEXIST; the existing file keeps its content.
  EXPECT_EQ(fail({"export", "--commit", a, "--out", "taken.kra"}), "taken.kra: File exists (os error 17)");
  EXPECT_EQ(read_text(dir / "taken.kra"), "mine");
  std::string inside = (store() / "old.kra").string();
  EXPECT_EQ(fail({"export", "--commit", a, "--out", inside}),
            "won't write there: " + inside + " is inside the document's store folder");
  EXPECT_FALSE(fs::exists(inside));
  // A path that passes through ".." into the store is still recognised, and the message repeats
  // the path as given.
  std::string dotted = ".lom/../.lom/" + store().filename().string() + "/x.kra";
  EXPECT_EQ(fail({"export", "--commit", a, "--out", dotted}),
            "won't write there: " + dotted + " is inside the document's store folder");
  // With the document deleted, ./art.kra is still recognised as the tracked document and is not
  // written.
  fs::remove(doc);
  EXPECT_EQ(fail({"export", "--commit", a, "--out", "./art.kra"}),
            "won't write there: ./art.kra is the tracked document itself");
  EXPECT_FALSE(fs::exists(doc));
  // rfind with start 0 equal to 0 means the message begins with the missing folder's path.
  EXPECT_EQ(fail({"export", "--commit", a, "--out", "no/such/folder/x.kra"}).rfind("no/such/folder", 0), 0u);
  EXPECT_EQ(fail({"export", "--commit", a}), "missing required --out");

  // Unknown, too short and ambiguous names.
  EXPECT_EQ(fail({"export", "--commit", "ffffffffffff", "--out", "x.kra"}), "no such commit: ffffffffffff");
  // A 5-character prefix is refused even though it matches; at least 6 characters are required.
  EXPECT_EQ(fail({"export", "--commit", a.substr(0, 5), "--out", "x.kra"}),
            "no such commit: " + a.substr(0, 5) + " (at least 6 characters of a commit id are needed to name it)");
  std::string fake;
  // Two hand-written records whose ids share the first six characters, to make the prefix "abcdef"
  // ambiguous.
  for (const char* id : {"abcdef000001", "abcdef000002"}) {
    fake += std::string(R"({"id":")") + id + R"(","hash":"x","message":"m","author":"p","timestamp":"t",)" +
            R"("parents":[],"branch":"main","files":[]})" "\n";
  }
  write_text(store() / "commits.log", read_text(store() / "commits.log") + fake);
  // The ambiguity message gives the match count and lists every matching id.
  EXPECT_EQ(fail({"export", "--commit", "abcdef", "--out", "x.kra"}),
            "ambiguous commit id: abcdef begins 2 commit ids (abcdef000001, abcdef000002)");
  // The full fake id resolves, but its record lists no files, so the document is not in it.
  EXPECT_EQ(fail({"export", "--commit", "abcdef000001", "--out", "x.kra"}),
            "file not tracked: art.kra (not in version abcdef000001)");
  // None of the refused exports above created x.kra.
  EXPECT_FALSE(fs::exists(dir / "x.kra"));
}

}  // namespace
