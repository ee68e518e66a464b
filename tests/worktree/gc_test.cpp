// Store upkeep ("lom gc") on real documents: everything still needed ends
// up in one pack and still rebuilds, what nothing reaches is removed with
// the chain versions that named it, a dry run changes nothing, a damaged
// store is left alone, and gc and readers without the repository lock wait
// for each other instead of failing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "objects/hash.hpp"
#include "objects/object_store.hpp"
#include "repo/repo.hpp"
#include "support/black_box.hpp"
#include "worktree/gc.hpp"

using namespace lomtest;

namespace {

const fs::path kV1 = fixture_path("krita/krita-multilayer-v1.kra");
const fs::path kV2 = fixture_path("krita/krita-multilayer-v1-edited-in-krita.kra");
const std::string kGarbageKey = "kra:art.kra:entry:left-by-a-failed-commit.xml";

class Gc : public BlackBox {
 protected:
  fs::path objects() { return store() / "objects"; }
  // Every file under the store's objects folder, relative to it.
  std::set<std::string> object_files() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(objects())) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), objects()).string());
    }
    return out;
  }
  // Two commits on main (v1, then a small edit), branch "side" at v1.
  void history() {
    json({"init"});
    put(kV1);
    json({"commit", "--message", "v1", "--author", "p"});
    json({"create-branch", "--name", "side"});
    json({"switch", "--branch", "main"});
    put(kV2);
    json({"commit", "--message", "v2", "--author", "p"});
  }
};

std::string hex_id(char c) { return std::string(64, c); }

TEST_F(Gc, PacksWhatIsNeededRemovesWhatNothingReachesAndEveryVersionStillRebuilds) {
  history();
  // Garbage of the kinds interrupted and failed commands leave: an object no
  // chain names, temporaries of a loose object and of a pack, and a chain
  // version no commit reaches.
  const std::string orphan = lom::full_name(hex_id('a'));
  write_bytes(objects() / "aa" / orphan, random_bytes(300, 1));
  write_bytes(objects() / "bb" / (lom::full_name(hex_id('b')) + ".tmp"), random_bytes(50, 2));
  fs::create_directories(objects() / "pack");
  write_bytes(objects() / "pack" / (hex_id('c') + ".tmp"), random_bytes(70, 3));
  const lom::Bytes garbage = document_like(5000, 4);
  {
    auto repo = lom::Repo::open(doc);
    ASSERT_TRUE(repo) << repo.error().message();
    ASSERT_TRUE(lom::objects::store_stream((*repo)->objects(), kGarbageKey, garbage));
    ASSERT_TRUE((*repo)->objects().chains().flush());
  }
  auto files_before = object_files();
  size_t loose_before = 0;
  for (const auto& f : files_before) loose_before += f.substr(0, 5) != "pack/";

  auto dry = json({"gc", "--dry-run", "true"});
  EXPECT_TRUE(dry["dryRun"].GetBool());
  EXPECT_EQ(dry["objectsRemoved"].GetUint64(), 2u);  // the orphan and the unreachable version
  EXPECT_EQ(dry["versionsDropped"].GetUint64(), 1u);
  EXPECT_GT(dry["objectsPacked"].GetUint64(), 0u);
  EXPECT_EQ(dry["filesBefore"].GetUint64(), files_before.size());
  EXPECT_EQ(object_files(), files_before) << "a dry run changes nothing";

  auto done = json({"gc"});
  EXPECT_FALSE(done["dryRun"].GetBool());
  for (const char* key : {"objectsRemoved", "versionsDropped", "objectsPacked", "packsRemoved", "filesAfter"}) {
    EXPECT_EQ(done[key].GetUint64(), dry[key].GetUint64()) << key << ": the dry run foretold another figure";
  }
  // Loose files: the needed ones, the orphan, the unreachable version, one temporary.
  EXPECT_EQ(done["objectsPacked"].GetUint64(), loose_before - 3) << "every needed loose object is packed";
  EXPECT_EQ(done["filesAfter"].GetUint64(), 1u);
  EXPECT_GT(done["bytesFreed"].GetInt64(), 0);
  auto files_after = object_files();
  ASSERT_EQ(files_after.size(), 1u);
  EXPECT_TRUE(files_after.begin()->starts_with("pack/") && files_after.begin()->ends_with(".pack"));
  for (const auto& e : fs::directory_iterator(objects())) EXPECT_EQ(e.path().filename(), "pack");

  auto check = json({"check", "--scrub", "true"});
  EXPECT_TRUE(check["ok"].GetBool());
  EXPECT_EQ(check["versionsScrubbed"].GetUint64(), check["objectsChecked"].GetUint64());
  json({"switch", "--branch", "side"});
  EXPECT_TRUE(holds(kV1));
  json({"switch", "--branch", "main"});
  EXPECT_TRUE(holds(kV2));

  auto again = json({"gc"});
  for (const char* key : {"objectsRemoved", "versionsDropped", "objectsPacked", "packsRemoved"}) {
    EXPECT_EQ(again[key].GetUint64(), 0u) << key;
  }
  EXPECT_EQ(again["bytesFreed"].GetInt64(), 0);
  EXPECT_EQ(object_files(), files_after);

  // A removed version is no longer in its chain: the same content is stored
  // afresh instead of being taken for stored.
  {
    auto repo = lom::Repo::open(doc);
    ASSERT_TRUE(repo) << repo.error().message();
    auto id = lom::objects::store_stream((*repo)->objects(), kGarbageKey, garbage);
    ASSERT_TRUE(id);
    EXPECT_TRUE(lom::objects::object_exists((*repo)->objects(), lom::full_name(*id)));
    auto back = lom::objects::reconstruct((*repo)->objects(), kGarbageKey, *id);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, garbage);
  }

  // Commits go on as before on top of the pack.
  put(kV1);
  json({"commit", "--message", "v1 again", "--author", "p"});
  put(kV2);
  json({"discard"});
  EXPECT_TRUE(holds(kV1));
  EXPECT_TRUE(json({"check", "--scrub", "true"})["ok"].GetBool());
}

TEST_F(Gc, LeavesADamagedStoreAlone) {
  history();
  // A loose object of the small edit goes missing.
  std::string victim;
  for (const auto& f : object_files()) {
    if (f.substr(0, 5) != "pack/") victim = f;
  }
  ASSERT_FALSE(victim.empty());
  fs::remove(objects() / victim);
  auto files = object_files();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"gc"}, {"gc", "--dry-run", "true"}}) {
    auto r = lom(args);
    EXPECT_EQ(r.exit_code, 1);
    std::string e = error_of(r);
    EXPECT_TRUE(e.starts_with("version history is damaged: gc removes nothing while check finds problems")) << e;
    EXPECT_NE(e.find("missingObject"), std::string::npos) << e;
    EXPECT_EQ(object_files(), files);
  }
}

TEST_F(Gc, WaitsForReadersAndReadersWaitForIt) {
  history();
  {
    // A reader (check takes no repository lock) holds its handle: gc gives up
    // after its patience, having removed nothing.
    auto reader = lom::Repo::open(doc);
    ASSERT_TRUE(reader);
    auto repo = lom::Repo::open(doc);
    ASSERT_TRUE(repo);
    auto files = object_files();
    auto r = lom::gc::collect(**repo, {false, std::chrono::milliseconds(100)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), lom::ErrorKind::RepositoryBusy);
    EXPECT_EQ(r.error().message(),
              "repository is busy (locked by another process): art.kra \u2014 another command is reading it");
    for (const auto& f : files) EXPECT_TRUE(fs::exists(objects() / f)) << f;
  }
  {
    auto repo = lom::Repo::open(doc);
    ASSERT_TRUE(repo);
    auto r = lom::gc::collect(**repo, {false, std::chrono::milliseconds(100)});
    ASSERT_TRUE(r) << r.error().message();
    // The pack the first attempt left is the one that stays.
    EXPECT_EQ(r->objects_packed, 0u);
    EXPECT_EQ(object_files().size(), 1u);
  }
  // While gc holds the readers out, a reader's open waits.
  auto holder = lom::Repo::open(doc);
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->reader_mark().make_exclusive(store(), doc, std::chrono::milliseconds(100)));
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    auto full = lom::Repo::open(doc);
    auto plain = lom::Repo::open_without_log(doc);  // as status opens it
    opened = full.has_value() && plain.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened.load());
  (*holder)->reader_mark().make_shared();
  reader.join();
  EXPECT_TRUE(opened.load());
}

}  // namespace
