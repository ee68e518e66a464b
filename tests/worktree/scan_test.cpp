// The working-tree scan: fast path, hash cache, and stale temporary files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "repo/repo.hpp"
#include "worktree/scan.hpp"
#include "support/test_util.hpp"

using namespace lom;
using lomtest::read_text;
using lomtest::write_text;

namespace {

class Scan : public ::testing::Test {
 protected:
  lomtest::TempDir dir;
  fs::path doc = dir / "art.kra";
  std::unique_ptr<Repo> repo;

  void SetUp() override {
    ASSERT_EQ(lomtest::run_lom({"init", "--repo", doc.string()}).exit_code, 0);
    reopen();
  }
  void reopen() { repo = std::move(*Repo::open(doc)); }
  static void set_mtime(const fs::path& p, int64_t secs_from_now) {
    timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec += secs_from_now;
    ts[1] = ts[0];
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  // Records the document in the index as it is now, with the given hash.
  void track(const std::string& hash, bool partial = false) {
    struct stat st {};
    ::stat(doc.c_str(), &st);
    repo->set_index_entry("art.kra", TrackedFile{hash, true, static_cast<uint64_t>(st.st_size), mtime_ns(doc), partial});
    ASSERT_TRUE(repo->save());
  }
  std::vector<scan::ScanChange> plain() { return *scan::scan_detailed(*repo, false); }
};

TEST_F(Scan, MissingAndUntrackedDocuments) {
  EXPECT_TRUE(plain().empty());
  write_text(doc, "abc");
  auto c = plain();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, FileStatus::Untracked);
  EXPECT_EQ(c[0].hash, "");
  auto d = *scan::scan_detailed(*repo, true);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].hash, hash_text("abc"));
  ASSERT_TRUE(d[0].bytes);
  EXPECT_EQ(d[0].bytes->size(), 3u);
  track(hash_text("abc"));
  fs::remove(doc);
  c = plain();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, FileStatus::Deleted);
  EXPECT_EQ(c[0].size, 0u);
  fs::create_directory(doc);
  EXPECT_EQ(plain().at(0).status, FileStatus::Deleted);
}

TEST_F(Scan, TrustedEntryIsNotReadAndCacheAnswersRepeatedScans) {
  write_text(doc, "abc");
  set_mtime(doc, -10);
  track(hash_text("abc"));
  EXPECT_TRUE(plain().empty());
  EXPECT_FALSE(fs::exists(repo->store() / "worktree.json"));

  // Touched but unchanged: hashed once, then answered from the cache.
  set_mtime(doc, 5);
  EXPECT_TRUE(plain().empty());
  std::string cache = read_text(repo->store() / "worktree.json");
  EXPECT_TRUE(cache.starts_with("{\"rel\":\"art.kra\",\"size\":3,\"mtime\":")) << cache;
  EXPECT_NE(cache.find(hash_text("abc")), std::string::npos);
  // Same size and time, other bytes: the cache answers without reading.
  uint64_t t = mtime_ns(doc);
  write_text(doc, "xyz");
  timespec ts[2] = {{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)}, {}};
  ts[1] = ts[0];
  utimensat(AT_FDCWD, doc.c_str(), ts, 0);
  set_mtime(repo->store() / "worktree.json", 20);
  EXPECT_TRUE(plain().empty());
  // A damaged cache is ignored and rewritten.
  write_text(repo->store() / "worktree.json", "not json");
  set_mtime(repo->store() / "worktree.json", 20);
  auto c = plain();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, FileStatus::Modified);
  EXPECT_NE(read_text(repo->store() / "worktree.json").find(hash_text("xyz")), std::string::npos);
}

TEST_F(Scan, PartialEntriesAndZeroStampsNeverTakeTheFastPath) {
  write_text(doc, "abc");
  set_mtime(doc, -10);
  track(hash_text("abc"), true);
  EXPECT_EQ(plain().at(0).status, FileStatus::Modified);
  // An entry marked partial names a file that is not the tip's version (a
  // version gone back to) even when the bytes are the ones it names.
  EXPECT_EQ(scan::scan_detailed(*repo, true)->at(0).status, FileStatus::Modified);
  repo->set_index_entry("art.kra", TrackedFile{hash_text("other"), true, 0, 0, false});
  ASSERT_TRUE(repo->save());
  EXPECT_EQ(plain().at(0).status, FileStatus::Modified);
}

TEST_F(Scan, StaleTemporarySiblingIsRemovedAfterAnHour) {
  fs::path tmp = lomtmp_of(doc);
  for (auto [age, kept] : std::vector<std::pair<int64_t, bool>>{{-7200, false}, {-1800, true}, {3600, true}}) {
    write_text(tmp, "half");
    set_mtime(tmp, age);
    plain();
    EXPECT_EQ(fs::exists(tmp), kept) << age;
  }
}

}  // namespace
