// Going back to a version (`restore`), black-box on real Krita documents:
// the document becomes the version as a change not yet recorded, one old
// version leads to another without anything in between, work no version
// holds is refused untouched, a link stays a link, and a kill right after
// the document goes in place leaves it changed, never clean.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/black_box.hpp"

using namespace lomtest;

namespace {

const std::string kV1 = "krita/krita-multilayer-v1.kra";
const std::string kV2 = "krita/krita-multilayer-v1-edited-in-krita.kra";  // Color repainted
const std::string kV3 = "krita/krita-multilayer-v2-from-ora.kra";

class Restore : public BlackBox {
 protected:
  std::string v1, v2, v3;

  void SetUp() override {
    save(kV1);
    ok({"init"});
    v1 = commit("v1");
    save(kV2);
    v2 = commit("v2");
    save(kV3);
    v3 = commit("v3");
  }
  std::string log_ids() {
    std::string s;
    const auto log = json({"log"});  // the range below lives in it
    for (const auto& c : log["commits"].GetArray()) s += std::string(c["id"].GetString()) + " ";
    return s;
  }
};

TEST_F(Restore, TheDocumentBecomesTheVersionAsAChangeNotYetRecorded) {
  const std::string history = log_ids();
  auto r = json({"restore", "--commit", v1.substr(0, 8)});
  EXPECT_EQ(std::string(r["commit"].GetString()), v1);
  EXPECT_FALSE(r["tip"].GetBool());
  EXPECT_TRUE(holds(fixture_path(kV1)));
  EXPECT_EQ(changes(), "M");
  EXPECT_EQ(log_ids(), history) << "the history is unchanged";
  EXPECT_EQ(json({"diff", "--from", v1})["changed"].GetBool(), false) << "the document is v1's painting";

  // From one old version to another, and back to the last: nothing in between.
  json({"restore", "--commit", v2});
  EXPECT_TRUE(holds(fixture_path(kV2)));
  EXPECT_EQ(changes(), "M");
  r = json({"restore", "--commit", "main"});
  EXPECT_TRUE(r["tip"].GetBool());
  EXPECT_TRUE(holds(fixture_path(kV3)));
  EXPECT_EQ(changes(), "");

  // Recording an old painting makes a new version of the branch.
  json({"restore", "--commit", v1});
  std::string again = commit("v1 again");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(changes(), "");
  EXPECT_EQ(json({"diff", "--from", v1, "--to", again})["changed"].GetBool(), false);
  EXPECT_EQ(json({"log", "--limit", "1"})["commits"][0]["parents"][0].GetString(), v3);
  EXPECT_TRUE(json({"check", "--scrub", "true"})["ok"].GetBool());
}

TEST_F(Restore, WorkNoVersionHoldsIsRefusedUntouched) {
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"painted since the last version", [&] { save(kV1); }},
      {"painted since going back", [&] {
         json({"restore", "--commit", v1});
         save(kV2);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lom({"discard"});  // (nothing to throw away the first time)
    c.make();
    const std::string before = read_text(doc);
    auto r = lom({"restore", "--commit", v2});
    EXPECT_EQ(kind_of(r), "UncommittedWork");
    EXPECT_EQ(error_of(r), "art.kra has changes no version holds: commit or set aside your changes first");
    EXPECT_EQ(read_text(doc), before);
  }
  ok({"discard"});
  auto r = lom({"restore", "--commit", "0123456789ab"});
  EXPECT_EQ(kind_of(r), "NoSuchCommit");
  // A document that is not there holds nothing to lose.
  fs::remove(doc);
  json({"restore", "--commit", v2});
  EXPECT_TRUE(holds(fixture_path(kV2)));
}

TEST_F(Restore, ALinkStaysALink) {
  fs::path real = dir / "real.kra";
  fs::rename(doc, real);
  fs::create_symlink("real.kra", doc);
  json({"restore", "--commit", v1});
  EXPECT_TRUE(fs::is_symlink(doc));
  EXPECT_TRUE(holds(fixture_path(kV1)));
  EXPECT_TRUE(same_content(real, fixture_path(kV1)));
  EXPECT_EQ(changes(), "M");
}

TEST_F(Restore, KilledRightAfterTheDocumentGoesInPlace) {
  const Env kill_env = {{"LD_PRELOAD", LOM_KILL_SHIM},
                        {"LOM_TEST_KILL_AFTER_RENAME", "art.kra"},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
  auto killed = run_on("art.kra", {"restore", "--commit", v1}, dir.path(), kill_env);
  ASSERT_EQ(killed.exit_code, 128 + 9) << "not killed where expected: " << killed.out << killed.err;
  EXPECT_TRUE(holds(fixture_path(kV1)));
  EXPECT_EQ(changes(), "M") << "an old version must never be taken for the branch's last one";
  // It holds a version: the next one can follow, and discard goes back.
  json({"restore", "--commit", v2});
  EXPECT_TRUE(holds(fixture_path(kV2)));
  ok({"discard"});
  EXPECT_EQ(changes(), "");
  EXPECT_TRUE(holds(fixture_path(kV3)));
}

}  // namespace
