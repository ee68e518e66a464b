// Black-box tests of the states a changing command leaves behind when it is
// killed part-way through saving: the command runs to the end, then the
// store files it would not yet have replaced are put back as they were
// before it started. Each state must open, check clean, tell the truth in
// "status" and take the next commit. (scripts/crash-test.sh reaches the same
// states by killing lom at random moments; this reaches each one for sure.)
#include <gtest/gtest.h>

#include "kra/zip.hpp"
#include "support/black_box.hpp"

using namespace lomtest;

namespace {

const std::string kV1 = "krita/krita-multilayer-v1.kra";
const std::string kV2 = "krita/krita-multilayer-v1-edited-in-krita.kra";

using Snapshot = std::map<fs::path, std::string>;  // store-relative path -> bytes

struct Stage {
  const char* name;
  // Store files (relative; a folder stands for everything in it) that the save
  // had not yet replaced when the process died, in the order lom writes them:
  // chain shards, commit log, branch table, set-aside list, index.
  std::vector<std::string> not_yet;
};

const std::vector<Stage> kStages = {
    {"objects written, nothing recorded",
     {"chains", "commits.log", "branches.json", "branches.json.bak", "stashes.json", "index.json", "index.json.bak"}},
    {"chain shards written", {"commits.log", "branches.json", "branches.json.bak", "stashes.json", "index.json", "index.json.bak"}},
    {"commit log written", {"branches.json", "branches.json.bak", "stashes.json", "index.json", "index.json.bak"}},
    // The branch tip records the new version while the index still describes
    // the previous one: the index's own tip tells them apart, so putting the
    // previous version back is reported as a change and can be committed.
    {"branch table written", {"stashes.json", "index.json", "index.json.bak"}},
};

class Interrupted : public BlackBox {
 protected:
  fs::path store;
  std::map<std::string, std::string> content_of;  // commit id -> fixture

  std::string commit(const std::string& fixture, const std::string& message) {
    save(fixture);
    auto r = lom({"commit", "--message", message, "--author", "interrupted"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.exit_code != 0) return {};
    std::string id = parse_json(r.out)["id"].GetString();
    content_of[id] = fixture;
    return id;
  }

  void SetUp() override {
    save(kV1);
    auto r = lom({"init"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    store = dir.path() / parse_json(r.out)["store"].GetString();
    ASSERT_FALSE(commit(kV1, "v1").empty());
  }

  Snapshot snapshot() {
    Snapshot s;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      if (e.is_regular_file()) s[fs::relative(e.path(), store)] = read_text(e.path());
    }
    return s;
  }

  // Puts the listed files (and everything under listed folders) back as in `before`.
  void roll_back(const Snapshot& before, const std::vector<std::string>& not_yet) {
    auto listed = [&](const fs::path& rel) {
      for (const auto& n : not_yet) {
        if (rel == n || rel.string().starts_with(n + "/")) return true;
      }
      return false;
    };
    for (const auto& [rel, _] : snapshot()) {
      if (listed(rel) && !before.contains(rel)) fs::remove(store / rel);
    }
    for (const auto& [rel, bytes] : before) {
      if (listed(rel)) write_text(store / rel, bytes);
    }
  }

  std::string tip_content() {
    auto r = lom({"branches"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto d = parse_json(r.out);
    std::string current = d["current"].GetString();
    for (const auto& b : d["branches"].GetArray()) {
      if (current == b["name"].GetString() && b["tip"].IsString()) return content_of[b["tip"].GetString()];
    }
    return {};
  }

  // The promises of a store left in any of these states.
  void expect_sound(const std::string& where) {
    SCOPED_TRACE(where);
    auto check = lom({"check", "--scrub", "true"});
    ASSERT_EQ(check.exit_code, 0) << check.err;
    EXPECT_TRUE(parse_json(check.out)["ok"].GetBool()) << check.out;
    for (const std::string& fixture : {kV1, kV2}) {
      SCOPED_TRACE("document set to " + fixture);
      const std::string tip = tip_content();
      ASSERT_FALSE(tip.empty());
      save(fixture);
      auto st = lom({"status"});
      ASSERT_EQ(st.exit_code, 0) << st.err;
      bool clean = parse_json(st.out)["changes"].Size() == 0;
      if (fixture != tip) {
        EXPECT_FALSE(clean) << "status says nothing changed, but the branch records " << tip;
        std::string id = commit(fixture, "after the interruption");
        EXPECT_FALSE(id.empty()) << "the change could not be recorded";
      }
    }
    // The document comes back from the store whole.
    fs::remove(dir / "art.kra");
    ASSERT_EQ(lom({"discard"}).exit_code, 0);
    auto st = lom({"status"});
    ASSERT_EQ(st.exit_code, 0) << st.err;
    EXPECT_EQ(parse_json(st.out)["changes"].Size(), 0u) << st.out;
  }
};

TEST_F(Interrupted, CommitKilledWhileSaving) {
  for (const auto& stage : kStages) {
    SCOPED_TRACE(stage.name);
    // The document is back at the first version; record the second one.
    if (tip_content() != kV1) ASSERT_FALSE(commit(kV1, "reset").empty());
    Snapshot before = snapshot();
    ASSERT_FALSE(commit(kV2, "interrupted").empty());
    roll_back(before, stage.not_yet);
    expect_sound(stage.name);
  }
}

TEST_F(Interrupted, SwitchKilledWhileSaving) {
  ASSERT_EQ(lom({"create-branch", "--name", "side"}).exit_code, 0);
  ASSERT_FALSE(commit(kV2, "v2 on side").empty());
  for (const auto& stage : kStages) {
    SCOPED_TRACE(stage.name);
    // A switch records nothing in the log or the chains; only the branch
    // table and the index change. Start from a working file whose exact bytes
    // the index describes (a rebuilt document has other bytes than the fixture).
    save(tip_content());
    auto st = lom({"status"});
    if (parse_json(st.out)["changes"].Size() != 0) {
      // The file is the tip's own document behind a distrusted index: a commit
      // records no duplicate and brings the index up to the tip instead.
      auto again = lom({"commit", "--message", "same again", "--author", "interrupted"});
      EXPECT_EQ(error_of(again), "nothing to commit");
      ASSERT_EQ(parse_json(lom({"status"}).out)["changes"].Size(), 0u);
    }
    auto br = parse_json(lom({"branches"}).out);
    std::string other = std::string(br["current"].GetString()) == "main" ? "side" : "main";
    Snapshot before = snapshot();
    auto r = lom({"switch", "--branch", other});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    roll_back(before, stage.not_yet);
    expect_sound(stage.name);
  }
}

// The layer list a document shows: its maindoc.xml.
std::string maindoc_of(const fs::path& doc) {
  lom::Bytes archive = read_bytes(doc);
  auto zip = lom::kra::ZipReader::open_memory(archive);
  if (!zip) return "unreadable: " + zip.error().message();
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    if (zip->entries()[i].name != "maindoc.xml") continue;
    auto b = zip->read(i);
    if (!b) return "unreadable: " + b.error().message();
    return std::string(b->begin(), b->end());
  }
  return "no maindoc.xml";
}

// Killed right after the rebuilt document is renamed into place, before
// anything that follows is saved: the document is then the tip's, and must
// be taken for clean, not for a change (which a later stash-pop would merge
// the set-aside work into).
TEST_F(Interrupted, KilledRightAfterTheDocumentGoesInPlace) {
  const std::map<std::string, std::string> kill_env = {
      {"LD_PRELOAD", LOM_KILL_SHIM},
      {"LOM_TEST_KILL_AFTER_RENAME", "art.kra"},
      {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
  for (const char* command : {"discard", "stash"}) {
    SCOPED_TRACE(command);
    if (tip_content() != kV1) ASSERT_FALSE(commit(kV1, "reset").empty());
    save(kV2);
    std::vector<std::string> args{command};
    if (std::string(command) == "stash") args.insert(args.end(), {"--author", "interrupted"});
    auto killed = run_on("art.kra", args, dir.path(), kill_env);
    ASSERT_EQ(killed.exit_code, 128 + 9) << "not killed where expected: " << killed.out << killed.err;

    auto st = lom({"status"});
    ASSERT_EQ(st.exit_code, 0) << st.err;
    EXPECT_EQ(parse_json(st.out)["changes"].Size(), 0u) << "the tip's document shows as changed: " << st.out;
    if (std::string(command) == "stash") {
      auto list = parse_json(lom({"stash-list"}).out);
      ASSERT_EQ(list["stashes"].Size(), 1u);
      auto pop = lom({"stash-pop", "--id", list["stashes"][0]["id"].GetString()});
      ASSERT_EQ(pop.exit_code, 0) << pop.err;
      // The set-aside document comes back as it was, not merged into itself.
      EXPECT_EQ(maindoc_of(dir / "art.kra"), maindoc_of(fixture_path(kV2)));
      ASSERT_EQ(lom({"discard"}).exit_code, 0);
    }
    expect_sound(command);
  }
}

}  // namespace
