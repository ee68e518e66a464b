// Black-box tests of the painter's loop on real documents: commit, discard,
// branches and check.
#include <gtest/gtest.h>

#include "support/black_box.hpp"

using namespace lomtest;

namespace {

class Workflow : public BlackBox {
 protected:
  fs::path v1 = fixture_path("demo/demo-v1.kra");
  fs::path v2 = fixture_path("demo/demo-v2.kra");
};

// Builds one document's history by hand and checks that status letters, commit refusals and
// discard stay consistent at each step: untracked "U", clean "", modified "M", deleted "D".
TEST_F(Workflow, CommitDiscardAndStatusAgree) {
  ok({"init"});
  put(v1);
  EXPECT_EQ(changes(), "U");
  // The message holds quotes and a newline, so the assert checks that it comes back unchanged
  // through the JSON output. The 12-character length pins the full commit id form that later
  // prefixes are cut from.
  auto c1 = parse_json(ok({"commit", "--message", "say \"hi\"\nsecond line", "--author", "p"}));
  EXPECT_STREQ(c1["message"].GetString(), "say \"hi\"\nsecond line");
  EXPECT_EQ(std::string(c1["id"].GetString()).size(), 12u);
  EXPECT_EQ(changes(), "");
  // Right after a commit, commit and discard both refuse with the same "nothing to commit" text
  // rather than recording an empty version.
  EXPECT_EQ(error_of(lom({"commit", "--message", "m", "--author", "p"})), "nothing to commit");
  EXPECT_EQ(error_of(lom({"discard"})), "nothing to commit");

  put(v2);
  EXPECT_EQ(changes(), "M");
  // `--paths` names only a file that is not the document, so the changed document is left out and
  // nothing remains to commit.
  EXPECT_EQ(error_of(lom({"commit", "--message", "m", "--author", "p", "--paths", R"(["other.kra"])"})),
            "nothing to commit");
  ok({"commit", "--message", "v2", "--author", "p"});
  put(v1);
  // The last version holds v2, so discarding the v1 copy brings v2 back and prints just
  // `{"ok":true}`.
  EXPECT_EQ(ok({"discard"}), "{\"ok\":true}\n");
  EXPECT_TRUE(holds(v2));
  EXPECT_EQ(changes(), "");
  // A deleted document shows as "D", and discard brings it back from the last version too.
  fs::remove(doc);
  EXPECT_EQ(changes(), "D");
  ok({"discard"});
  EXPECT_TRUE(holds(v2));
  std::string ops;
  // The loop keeps the ops.log of the last entry under .lom, which is the one store this test
  // created.
  for (const auto& e : fs::directory_iterator(dir / ".lom")) ops = read_text(e.path() / "ops.log");
  EXPECT_NE(ops.find(R"("op":"discard")"), std::string::npos) << ops;
  // Only the second discard is checked by its detail: one file was restored.
  EXPECT_NE(ops.find(R"x("detail":"1 file(s)")x"), std::string::npos) << ops;

  // Both commits are walked. With scrubbing, every checked object has its versions scrubbed, so
  // the two counts must match.
  auto check = parse_json(ok({"check", "--scrub", "true"}));
  EXPECT_TRUE(check["ok"].GetBool());
  EXPECT_EQ(check["commitsChecked"].GetUint64(), 2u);
  EXPECT_GT(check["versionsScrubbed"].GetUint64(), 0u);
  EXPECT_EQ(check["versionsScrubbed"].GetUint64(), check["objectsChecked"].GetUint64());
  EXPECT_EQ(error_of(lom({"check", "--scrub", "yes"})), "bad --scrub (expected true or false): yes");
  // With `--scrub false` the check still succeeds but reports that no scrub ran and that zero
  // versions were scrubbed.
  auto plain = parse_json(ok({"check", "--scrub", "false"}));
  EXPECT_FALSE(plain["scrubPerformed"].GetBool());
  EXPECT_EQ(plain["versionsScrubbed"].GetUint64(), 0u);
}

TEST_F(Workflow, SwitchingBranchesRewritesTheDocument) {
  ok({"init"});
  put(v1);
  ok({"commit", "--message", "v1", "--author", "p"});
  ok({"create-branch", "--name", "sky"});
  put(v2);
  ok({"commit", "--message", "v2", "--author", "p"});

  // The tip of sky is v2, so v1 counts as unsaved work. Switching to main is refused, yet
  // switching to sky succeeds because it is already current and nothing is written.
  put(v1);  // unsaved work blocks a switch and changes nothing
  EXPECT_EQ(error_of(lom({"switch", "--branch", "main"})),
            "unsaved changes: save or discard your work before switching branches");
  EXPECT_EQ(ok({"switch", "--branch", "sky"}), "{\"current\":\"sky\",\"ok\":true}\n");  // already current
  ok({"discard"});

  EXPECT_EQ(ok({"switch", "--branch", "main"}), "{\"current\":\"main\",\"ok\":true}\n");
  EXPECT_TRUE(holds(v1));
  EXPECT_EQ(changes(), "");
  ok({"switch", "--branch", "sky"});
  EXPECT_TRUE(holds(v2));
  EXPECT_EQ(changes(), "");

  // Branching from another branch rewrites the document to that branch's version.
  EXPECT_EQ(ok({"create-branch", "--name", "retry", "--base", "main"}), "{\"current\":\"retry\",\"ok\":true}\n");
  EXPECT_TRUE(holds(v1));
  auto b = parse_json(ok({"branches"}));
  EXPECT_STREQ(b["current"].GetString(), "retry");
  // The three branches are main, sky and retry.
  EXPECT_EQ(b["branches"].Size(), 3u);

  // A branch without versions has no document.
  fs::path store;
  for (const auto& e : fs::directory_iterator(dir / ".lom")) store = e.path();
  std::string t = read_text(store / "branches.json");
  // Offset 12 is the length of `"branches":{`, so the new entry lands right after the brace. It
  // adds a branch named "empty" whose tip is the empty string, a branch with no versions.
  t.replace(t.find("\"branches\":{") + 12, 0, "\"empty\":\"\",");
  write_text(store / "branches.json", t);
  // Switching to a branch with no versions deletes the document and says why in a "document"
  // field, and status then reports no changes.
  EXPECT_EQ(ok({"switch", "--branch", "empty"}),
            "{\"current\":\"empty\",\"document\":\"removed: this branch has no versions yet\",\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(doc));
  EXPECT_EQ(changes(), "");
  // Between two branches without versions there is no document to remove.
  EXPECT_EQ(ok({"create-branch", "--name", "empty too"}), "{\"current\":\"empty too\",\"ok\":true}\n");
  // create-branch made "empty too" current with the document already gone. Switching back to
  // "empty" therefore has nothing to remove, and the "document" field is absent.
  EXPECT_EQ(ok({"switch", "--branch", "empty"}), "{\"current\":\"empty\",\"ok\":true}\n");
  // Leaving the versionless branches rewrites the document from sky's tip.
  ok({"switch", "--branch", "sky"});
  EXPECT_TRUE(holds(v2));
}

// Checks the exact error text for commands that need a version or a document, before the first
// commit and on a branch with no versions.
TEST_F(Workflow, ErrorsSayWhatIsWrong) {
  ok({"init"});
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string no_document =
      "this branch has no versions yet \u2014 and art.kra is not in its folder, so there is nothing to look at";
  const std::string no_stash = "this branch has no versions yet \u2014 commit the artwork once before setting work aside";
  // Before the first version, with the document not painted yet and then painted.
  for (const Case& c : std::vector<Case>{{{"layers"}, no_document}, {{"diff"}, no_document}, {{"stash", "--author", "p"}, no_stash}}) {
    EXPECT_EQ(error_of(lom(c.args)), c.error) << c.args[0];
  }
  put(v1);
  // Even with a document present, stash needs a recorded version to set work aside against.
  EXPECT_EQ(error_of(lom({"stash", "--author", "p"})), no_stash);
  std::string id = parse_json(ok({"commit", "--message", "v1", "--author", "p"}))["id"].GetString();
  put(v2);
  // An empty `--out` or `--picture` path is refused. Commit prefixes of 4 and 5 characters are
  // refused with a note that 6 are needed.
  const std::vector<Case> cases = {
      {{"export", "--commit", id, "--out", ""}, "won't write there: the path is empty: name the file to write"},
      {{"diff", "--picture", ""}, "won't write there: the path is empty: name the file to write"},
      {{"layers", "--commit", id.substr(0, 4)},
       "no such commit: " + id.substr(0, 4) + " (at least 6 characters of a commit id are needed to name it)"},
      {{"export", "--commit", id.substr(0, 5), "--out", "old.kra"},
       "no such commit: " + id.substr(0, 5) + " (at least 6 characters of a commit id are needed to name it)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(lom(c.args)), c.error) << ::testing::PrintToString(c.args);
  // Six characters are enough, and the output names the full 12-character id.
  EXPECT_EQ(parse_json(ok({"layers", "--commit", id.substr(0, 6)}))["commit"].GetString(), id);
  // v2 sits over the v1 version as unsaved work, which would block the switch below, so it is
  // discarded first.
  ok({"discard"});

  // On a branch without versions, which the switch took the document away from.
  fs::path store;
  for (const auto& e : fs::directory_iterator(dir / ".lom")) store = e.path();
  std::string t = read_text(store / "branches.json");
  t.replace(t.find("\"branches\":{") + 12, 0, "\"empty\":\"\",");
  write_text(store / "branches.json", t);
  ok({"switch", "--branch", "empty"});
  for (const Case& c : std::vector<Case>{{{"layers"}, no_document}, {{"diff"}, no_document}}) {
    EXPECT_EQ(error_of(lom(c.args)), c.error) << c.args[0];
  }
  put(v2);
  EXPECT_EQ(error_of(lom({"stash", "--author", "p"})), no_stash);
  // On a versionless branch a document placed by hand reads as untracked, and stash still refuses.
  EXPECT_EQ(changes(), "U");
}

// Checks that a branch name must contain a visible character and fit in 60 bytes, and that names
// differing only in Unicode composition are treated as one branch.
TEST_F(Workflow, BranchNamesMustShowAndAreComparedComposed) {
  ok({"init"});
  // The first name writes é as one code point, the second as e plus a combining accent. They look
  // the same but their bytes differ.
  const std::string composed = "caf\u00e9", decomposed = "cafe\u0301";
  // create-branch also makes café current, which the later switch back to main undoes.
  ok({"create-branch", "--name", composed});
  // 20 ASCII letters plus 21 two-byte é make 62 bytes. The decomposed spelling is refused as a
  // duplicate, and the message names the stored composed form.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"\u200b", "invalid branch name: use at least one visible character"},
      {" \u200b\u2060 ", "invalid branch name: use at least one visible character"},
      {"   ", "invalid branch name: use at least one visible character"},
      {std::string(61, 'x'), "invalid branch name: use at most 60 bytes (a letter outside ASCII takes 2 to 4): this one has 61"},
      {std::string(20, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "invalid branch name: use at most 60 bytes (a letter outside ASCII takes 2 to 4): this one has 62"},
      {decomposed, "branch already exists: " + composed},
  };
  // Every bad name must fail the same way with and without `--base`.
  for (const auto& [name, error] : bad) {
    EXPECT_EQ(error_of(lom({"create-branch", "--name", name})), error) << name;
    // Branching at another branch checks the name the same way.
    EXPECT_EQ(error_of(lom({"create-branch", "--name", name, "--base", "main"})), error) << name;
  }
  // Either spelling names the one branch.
  ok({"switch", "--branch", "main"});
  // The reply names the composed spelling even though the decomposed one was typed.
  EXPECT_EQ(ok({"switch", "--branch", decomposed}), "{\"current\":\"" + composed + "\",\"ok\":true}\n");
  auto b = parse_json(ok({"branches"}));
  EXPECT_EQ(b["branches"].Size(), 2u);
  // A zero-width space is allowed as long as a visible character follows.
  ok({"create-branch", "--name", "\u200bsketch"});  // a visible character is enough
}

}  // namespace
