// Black-box tests of lom used the way a clumsy or hostile user would: odd
// ways of naming a document, colliding store names, symlinks, untracked
// paintings, failing writes, damaged and hostile archives.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_util.hpp"

using namespace lomtest;

namespace {

// Two versions with different bytes, so a byte comparison shows which one a document holds after a
// command.
const fs::path kV1 = fixture_path("demo/demo-v1.kra");
const fs::path kV2 = fixture_path("demo/demo-v2.kra");

// Each test gets its own scratch folder; env is passed to every lom run, so a value set there
// holds for all later calls in the test.
class Harden : public ::testing::Test {
 protected:
  TempDir dir;
  std::map<std::string, std::string> env;

  // The repository option goes after the first argument, so args must not be empty: {"status"}
  // becomes {"status", "--repo", doc}. An empty cwd means the scratch folder.
  RunResult lom(const std::string& doc, std::vector<std::string> args, const fs::path& cwd = {}) {
    args.insert(args.begin() + 1, {"--repo", doc});
    return run_lom(args, cwd.empty() ? dir.path() : cwd, env);
  }
  // A non-zero exit is recorded but does not stop the test; stdout is returned either way.
  std::string ok(const std::string& doc, std::vector<std::string> args, const fs::path& cwd = {}) {
    auto r = lom(doc, std::move(args), cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // Joins the status letter of each change in order: one untracked change gives "U", a clean
  // document gives "", and output without a changes member gives "?".
  std::string changes(const std::string& doc, const fs::path& cwd = {}) {
    auto d = parse_json(ok(doc, {"status"}, cwd));
    std::string s;
    if (!d.IsObject() || !d.HasMember("changes")) return "?";
    for (const auto& c : d["changes"].GetArray()) s += std::string(c["status"].GetString());
    return s;
  }
  // Gives "" when the status output has no store, so two documents without stores would compare
  // equal.
  std::string store_of(const std::string& doc, const fs::path& cwd = {}) {
    auto d = parse_json(ok(doc, {"status"}, cwd));
    return d.IsObject() && d.HasMember("store") ? d["store"].GetString() : "";
  }
  void commit(const std::string& doc, const fs::path& cwd = {}) {
    ok(doc, {"commit", "--message", "m", "--author", "p"}, cwd);
  }
  // Keeps every store under one folder, as a painter with a store root does.
  void use_store_root() {
    // The store root is found through XDG_DATA_HOME, which only the env of later runs carries.
    fs::create_directories(dir / "xdg/lom");
    fs::create_directories(dir / "stores");
    write_text(dir / "xdg/lom/storeRoot.json", "{\"root\": \"" + (dir / "stores").string() + "\"}");
    env["XDG_DATA_HOME"] = (dir / "xdg").string();
  }
  // Runs tests/tools/hostile_kra.py.
  void hostile(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/hostile_kra.py"});
    auto r = run_cmd(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// ---- which store a document gets ------------------------------------------------

TEST_F(Harden, StoreRootKeepsEqualNamesOfDifferentFoldersApartAndFindsEverySpelling) {
  use_store_root();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::copy_file(kV1, dir / "a/doc.kra");
  fs::copy_file(kV2, dir / "b/doc.kra");
  ok("doc.kra", {"init"}, dir / "a");
  commit("doc.kra", dir / "a");

  // The same name in another folder is another document.
  EXPECT_EQ(error_of(lom("doc.kra", {"status"}, dir / "b")), "not tracked yet: doc.kra");
  EXPECT_EQ(error_of(lom("doc.kra", {"discard"}, dir / "b")), "not tracked yet: doc.kra");
  EXPECT_EQ(read_bytes(dir / "b/doc.kra"), read_bytes(kV2));
  ok("doc.kra", {"init"}, dir / "b");
  EXPECT_NE(store_of("doc.kra", dir / "a"), store_of("doc.kra", dir / "b"));
  // Once b is tracked but has no commit, discard is refused and b's file is still left untouched.
  EXPECT_EQ(error_of(lom("doc.kra", {"discard"}, dir / "b")), "nothing committed yet \u2014 no version to revert to");
  EXPECT_EQ(read_bytes(dir / "b/doc.kra"), read_bytes(kV2));

  // Every way of naming one file finds its one store.
  std::string store = store_of("doc.kra", dir / "a");
  // Every spelling is resolved from the scratch folder and lands on a/doc.kra, so each must give
  // a's store and no changes against its commit.
  for (const std::string& spelling : {std::string("a/doc.kra"), std::string("./a/./doc.kra"),
                                      std::string("b/../a/doc.kra"), (dir / "a/doc.kra").string(),
                                      (dir / "b/../a//doc.kra").string()}) {
    EXPECT_EQ(store_of(spelling), store) << spelling;
    EXPECT_EQ(changes(spelling), "") << spelling;
  }
  EXPECT_EQ(error_of(lom("doc.kra", {"init"}, dir / "a")), "already tracked: doc.kra");
}

TEST_F(Harden, DocumentsWhoseShortStoreNamesCollideGetStoresOfTheirOwn) {
  // These two names share slug text and the first 6 hex digits of their hash.
  const std::string first = "Landscape study of the old harbour at dusk v2327.kra";
  const std::string second = "Landscape study of the old harbour at dusk v8874.kra";
  fs::copy_file(kV1, dir / first);
  ok(first, {"init"});
  commit(first);
  fs::copy_file(kV2, dir / second);
  EXPECT_EQ(error_of(lom(second, {"status"})), "not tracked yet: " + second);
  EXPECT_EQ(error_of(lom(second, {"commit", "--message", "m", "--author", "p"})), "not tracked yet: " + second);

  auto init = parse_json(ok(second, {"init"}));
  std::string s1 = store_of(first), s2 = init["store"].GetString();
  EXPECT_NE(s1, s2);
  EXPECT_EQ(fs::path(s1).filename().string().substr(0, 40), fs::path(s2).filename().string().substr(0, 40));
  EXPECT_EQ(store_of(second), s2);
  EXPECT_EQ(changes(second), "U");
  commit(second);

  // Each discard rewrites its own document only.
  fs::copy_file(kV2, dir / first, fs::copy_options::overwrite_existing);
  fs::copy_file(kV1, dir / second, fs::copy_options::overwrite_existing);
  EXPECT_EQ(changes(first), "M");
  EXPECT_EQ(changes(second), "M");
  ok(second, {"discard"});
  EXPECT_EQ(changes(second), "");
  EXPECT_EQ(read_bytes(dir / first), read_bytes(kV2));
  ok(first, {"discard"});
  EXPECT_EQ(changes(first), "");
  EXPECT_EQ(error_of(lom(second, {"init"})), "already tracked: " + second);
}

}  // namespace
