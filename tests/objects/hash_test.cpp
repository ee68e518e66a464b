// BLAKE3 ids against Debian's b3sum (files hashed ahead by idle workers too)
// shard naming, and the worker pool.
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "base/cpu.hpp"
#include "objects/hash.hpp"
#include "support/test_util.hpp"

using namespace lom;

namespace {

// Bytes cycle through 0..250. Since 251 does not divide 64 or 1024, the pattern does not line up
// with block or chunk boundaries.
Bytes vector_input(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
  return b;
}

TEST(Hash, EmptyBufferHasPublishedDigest) {
  EXPECT_EQ(hash_bytes({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Hash, MatchesB3sumAtChunkSubtreeAndThreadingBoundaries) {
  if (!std::filesystem::exists("/usr/bin/b3sum")) GTEST_SKIP() << "b3sum not installed";
  lomtest::TempDir dir;
  // Lengths sit on and just past the 64-byte block, the 1024-byte chunk and larger power-of-two
  // and MiB boundaries.
  const std::vector<size_t> lengths = {0,      1,      63,     64,      65,      1023,    1024,    1025,
                                       2048,   2049,   3072,   3073,    4096,    4097,    8192,    8193,
                                       16384,  31744,  102400, 131072,  262145,  1048575, 1048576, 1048577,
                                       2097153, 4194304, 4194304 + 1025, 9437191};
  for (size_t n : lengths) {
    Bytes in = vector_input(n);
    auto f = dir / ("v" + std::to_string(n));
    lomtest::write_text(f, std::string(in.begin(), in.end()));
    auto r = lomtest::run_cmd({"b3sum", "--no-names", f.string()});
    ASSERT_EQ(r.exit_code, 0);
    // The b3sum command prints the 64 hex digits first.
    std::string want = r.out.substr(0, 64);
    EXPECT_EQ(hash_bytes_with(in, false), want) << n;
    std::string multi, pooled, file;
    // The multithreaded, pooled and file variants run inside cpu::install, and each must match the
    // b3sum digest.
    cpu::install([&] {
      multi = hash_bytes_with(in, true);
      pooled = hash_bytes(in);
      file = *hash_file(f);
    });
    EXPECT_EQ(multi, want) << n;
    EXPECT_EQ(pooled, want) << n;
    EXPECT_EQ(file, want) << n;
    EXPECT_EQ(*hash_file(f), want) << n;
    // A file's whole MiBs hashed by the idle workers, or by none.
    for (auto mode : {cpu::testing::IdleMode::Only, cpu::testing::IdleMode::Off}) {
      // Only mode is skipped when there are no idle workers to hash ahead.
      if (mode == cpu::testing::IdleMode::Only && cpu::idle_workers() == 0) continue;
      cpu::testing::set_idle_mode(mode);
      auto got = hash_file(f);
      // The mode is reset before asserting, so a failed ASSERT doesn't leave it set for later
      // runs.
      cpu::testing::set_idle_mode(cpu::testing::IdleMode::Normal);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << n << (mode == cpu::testing::IdleMode::Only ? " ahead" : " in place");
    }
  }
}

TEST(Hash, FileOfExactBufferMultipleMatchesBufferHash) {
  lomtest::TempDir dir;
  // 16 MiB, so the file ends exactly on a MiB boundary with no partial tail.
  Bytes in = vector_input(16u << 20);
  lomtest::write_text(dir / "f", std::string(in.begin(), in.end()));
  auto h = hash_file(dir / "f");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, hash_bytes(in));
  auto missing = hash_file(dir / "nope");
  ASSERT_FALSE(missing);
  // The error message carries the path, the system error text and the OS error number.
  EXPECT_EQ(missing.error().message(), (dir / "nope").string() + ": No such file or directory (os error 2)");
}

TEST(Hash, ShardNamesGroupKeys) {
  struct C { std::string key, shard, doc; };
  for (const C& c : std::vector<C>{{"kra:a.kra:tile:layer3:0,64", "kra:a.kra:tile:layer3", "a.kra"},
                                   {"kra:a.kra:manifest", "a.kra", "a.kra"},
                                   {"kra:a.kra:entry:maindoc.xml", "a.kra", "a.kra"},
                                   {"kra:", "", ""},
                                   {"other", "other", "other"},
                                   {"kra:d/x.kra:tile:mergedimage.png:256,0", "kra:d/x.kra:tile:mergedimage.png", "d/x.kra"}}) {
    // Tile keys group under everything before the tile position, and other kra keys under the
    // document name. "kra:" alone yields an empty name, and a non-kra key maps to itself.
    EXPECT_EQ(shard_of(c.key), c.shard) << c.key;
    EXPECT_EQ(doc_shard_of(c.key), c.doc) << c.key;
  }
}

TEST(ObjectNames, AreTold) {
  // b is 63 'b's plus '0', still lowercase hex. Accepted names are <id>.full and <id>.<id>.patch;
  // a .tmp suffix, 63 characters, uppercase, two ids before .full, a hyphen separator and the
  // empty string are rejected.
  const std::string a = std::string(64, 'a'), b = std::string(63, 'b') + "0";
  for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
           {a + ".full", true},
           {a + "." + b + ".patch", true},
           {a + ".full.tmp", false},
           {a.substr(1) + ".full", false},
           {std::string(64, 'A') + ".full", false},
           {a + "." + b + ".full", false},
           {a + "-" + b + ".patch", false},
           {"", false}}) {
    EXPECT_EQ(is_object_name(name), want) << name;
  }
}

}  // namespace
