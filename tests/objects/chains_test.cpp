/*
 * Tests the chain shard codec and the ChainStore built on it. Payload hand-builds shard bytes so
 * the codec can be checked byte for byte and fed damaged input. The ChainStore tests cover how
 * shards load on first use of a key and how tile chains misplaced in a document shard move to
 * their layer shard. They also cover copy-on-write pushes, the order in which flush and release
 * write, how failures are reported and set aside, how export_all merges disk and memory, and
 * concurrent use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fmt/format.h>
#include <regex>
#include <thread>

#include "objects/codec.hpp"
#include "objects/object_store.hpp"
#include "objects/chains.hpp"
#include "support/test_util.hpp"

namespace lom {
namespace {

using lomtest::TempDir;

// hex_id gives a 64-character id. full is a version with no base and depth 0; delta_of names its
// base and its depth.
std::string hex_id(char c) { return std::string(64, c); }
Version full(char c) { return {hex_id(c), std::nullopt, 0}; }
Version delta_of(char c, char base, uint64_t depth) { return {hex_id(c), hex_id(base), depth}; }

// Per the shard-naming test, the manifest and entry keys fall in the document shard "a.kra". Both
// tiles share the layer shard "kra:a.kra:tile:layer1".
const std::string kDoc = "kra:a.kra:manifest";
const std::string kEntry = "kra:a.kra:entry:maindoc.xml";
const std::string kTile1 = "kra:a.kra:tile:layer1:0,0";
const std::string kTile2 = "kra:a.kra:tile:layer1:64,0";

// Payload encoder for hand-made shards.
struct Payload {
  Bytes b;
  // Little-endian, low byte first: 1 becomes 01 followed by seven 00 bytes.
  Payload& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Payload& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // Length-prefixed with no terminator: "ab" is the u64 2 followed by 'a' 'b'.
  Payload& text(std::string_view s) {
    u64(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // The five-byte magic, then a zstd frame of the payload at level 1.
  Bytes shard() const {
    Bytes out = {'L', 'O', 'M', 'C', '2'};
    auto z = codec::zstd_compress(b, 1);
    out.insert(out.end(), z->begin(), z->end());
    return out;
  }
};

// Marks the test failed when encode_chains reports an error.
Bytes encoded(const Chains& c) {
  auto e = encode_chains(c);
  EXPECT_TRUE(e);
  return *e;
}

TEST(ChainCodec, RoundTripsAndWritesTheDocumentedLayout) {
  Chains c;
  c[kTile1] = {full('a'), delta_of('b', 'a', 1)};
  c[kDoc] = {full('c')};
  // A non-ASCII key with an empty chain checks that keys with no versions survive the round trip
  // and that multibyte keys pass UTF-8 checks.
  c["kra:a.kra:entry:\xC3\xA9t\xC3\xA9"] = {};
  Bytes bytes = encoded(c);
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "LOMC2");
  EXPECT_EQ(decode_chains(bytes), c);

  // The payload is keys in ascending order, each with its versions.
  auto payload = codec::zstd_decompress(ByteView(bytes).subspan(5));
  ASSERT_TRUE(payload);
  // The layout is: key count, then for each key its text and version count. Each version is its id
  // text, a presence byte (0 for no base, 1 followed by the base text), then its depth. Keys are
  // in byte order, so "kra:a.kra:e…" precedes "…m…" and "…t…".
  Payload want;
  want.u64(3);
  want.text("kra:a.kra:entry:\xC3\xA9t\xC3\xA9").u64(0);
  want.text(kDoc).u64(1).text(hex_id('c')).u8(0).u64(0);
  want.text(kTile1).u64(2).text(hex_id('a')).u8(0).u64(0).text(hex_id('b')).u8(1).text(hex_id('a')).u64(1);
  EXPECT_EQ(*payload, want.b);

  // An empty shard is the magic and a frame of eight zero bytes.
  Bytes empty = encoded({});
  // Zero keys encode as a single u64 count of 0.
  EXPECT_EQ(*codec::zstd_decompress(ByteView(empty).subspan(5)), Bytes(8, 0));
  EXPECT_EQ(decode_chains(empty), Chains{});
}

TEST(ChainCodec, DamagedShardsDecodeToNothing) {
  Payload good;
  // One key holding one delta version; the cut loop below truncates this payload.
  good.u64(1).text(kDoc).u64(1).text(hex_id('a')).u8(1).text(hex_id('b')).u64(1);
  ASSERT_TRUE(decode_chains(good.shard()));

  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes wrong_magic = good.shard();
  // Index 4 is the last magic byte, so the prefix "LOMC" stays intact and the shard must still be
  // rejected.
  wrong_magic[4] = '1';
  Bytes bad_frame = good.shard();
  // Dropping three bytes breaks the zstd frame rather than the payload inside it.
  bad_frame.resize(bad_frame.size() - 3);
  // The huge key and version counts must be rejected even though a valid-looking entry follows.
  // The last case declares a text length of UINT64_MAX with nothing after it.
  std::vector<Case> cases = {
      {"shorter than the magic", {'L', 'O', 'M', 'C'}},
      {"magic only", {'L', 'O', 'M', 'C', '2'}},
      {"wrong magic", wrong_magic},
      {"truncated frame", bad_frame},
      {"presence tag 2", Payload().u64(1).text(kDoc).u64(1).text(hex_id('a')).u8(2).u64(0).shard()},
      {"invalid UTF-8 key", Payload().u64(1).text("kra:\xFF").u64(0).shard()},
      {"invalid UTF-8 id", Payload().u64(1).text(kDoc).u64(1).text("\xC0\x80").u8(0).u64(0).shard()},
      {"huge key count", Payload().u64(UINT64_MAX).text(kDoc).u64(0).shard()},
      {"huge version count", Payload().u64(1).text(kDoc).u64(UINT64_MAX / 2).text(hex_id('a')).u8(0).u64(0).shard()},
      {"text longer than the payload", Payload().u64(1).u64(UINT64_MAX).shard()},
  };
  // Every cut of the payload short of the last entry's end.
  for (size_t len = 0; len < good.b.size(); ++len) {
    // Every prefix, from zero bytes up to one short of the full payload, stops mid-entry and must
    // fail. With the next test this shows the decoder needs every declared entry but not an exact
    // end.
    Payload cut;
    cut.b.assign(good.b.begin(), good.b.begin() + len);
    cases.push_back({"truncated payload", cut.shard()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_chains(c.bytes));
  }
}

TEST(ChainCodec, BytesAfterTheLastEntryAreIgnored) {
  Payload p;
  // Two stray bytes follow the only entry's depth, yet decoding succeeds.
  p.u64(1).text(kDoc).u64(1).text(hex_id('a')).u8(0).u64(0).u8(0xEE).u8(0xFF);
  auto c = decode_chains(p.shard());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)[kDoc], Chain{full('a')});
}

TEST(ChainCodec, MergeAppendsOnlyUnknownIds) {
  Version a = full('a'), b = full('b'), c = full('c');
  // Target order is kept and only ids not yet present are appended: b is already there, so only a
  // lands at the end.
  Chain target = {b, c};
  merge_versions(target, {a, b});
  EXPECT_EQ(target, (Chain{b, c, a}));
}

TEST(ChainShardFiles, MissingUnreadableAndUndecodable) {
  TempDir dir;
  // A missing file reads as an empty Chains rather than a failure. A directory in a file's place
  // is Unreadable, and the right magic with a bad frame is Undecodable.
  EXPECT_EQ(std::get<Chains>(read_shard(dir / "none.bin")), Chains{});
  std::filesystem::create_directories(dir / "adir.bin");
  EXPECT_EQ(std::get<ShardFailureKind>(read_shard(dir / "adir.bin")), ShardFailureKind::Unreadable);
  lomtest::write_text(dir / "bad.bin", "LOMC2 not a frame");
  EXPECT_EQ(std::get<ShardFailureKind>(read_shard(dir / "bad.bin")), ShardFailureKind::Undecodable);
  // Unlike read_shard, read_chains_file gives nothing for a missing file as well as for an
  // undecodable one.
  EXPECT_FALSE(read_chains_file(dir / "none.bin"));
  EXPECT_FALSE(read_chains_file(dir / "bad.bin"));
}

// Shards live under <temp>/chains. on_disk fails the test when a shard can't be decoded and then
// returns an empty map.
class ChainStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path chains() const { return dir_ / "chains"; }
  std::filesystem::path file_of(const std::string& key) const { return store_files::shard_file(chains(), shard_of(key)); }
  void put_shard(const std::string& shard, const Chains& c) { lomtest::write_bytes(store_files::shard_file(chains(), shard), encoded(c)); }
  Chains on_disk(const std::string& shard) {
    auto c = read_chains_file(store_files::shard_file(chains(), shard));
    EXPECT_TRUE(c) << shard;
    return c.value_or(Chains{});
  }
  TempDir dir_;
};

TEST_F(ChainStoreTest, MissingShardLoadsEmptyAndRecordsNothing) {
  // With no chains directory, lookups are empty and there is nothing to report.
  ChainStore store(chains());
  EXPECT_FALSE(store.chain(kDoc));
  EXPECT_FALSE(store.has_failures());
  EXPECT_TRUE(store.report_failures());
  EXPECT_TRUE(store.flush());
  EXPECT_FALSE(std::filesystem::exists(chains()));  // nothing dirty, nothing written
}

TEST_F(ChainStoreTest, UndecodableShardIsSetAsideAtReportTime) {
  std::filesystem::create_directories(chains());
  // "garbage" lacks the magic, so the shard is undecodable.
  lomtest::write_text(file_of(kDoc), "garbage");
  ChainStore store(chains());
  EXPECT_FALSE(store.chain(kDoc));  // the command carries on with an empty shard
  EXPECT_TRUE(store.has_failures());

  // The renaming happens inside report_failures. The message names the file, its kept-aside name
  // with a UTC timestamp suffix, and ends pointing to Check. Group 1 captures the new name so its
  // bytes can be read back.
  auto r = store.report_failures();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::HistoryDamaged);
  std::string name = file_of(kDoc).filename().string();
  std::smatch m;
  std::string msg = r.error().message();
  ASSERT_TRUE(std::regex_search(
      msg, m,
      std::regex("^version history is damaged: chains/" + name + " couldn't be decoded, so it was kept aside as (" +
                 name + "\\.corrupt-\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ); saving again starts a fresh one\\. Run Check")))
      << msg;
  EXPECT_FALSE(std::filesystem::exists(file_of(kDoc)));
  // The kept-aside file holds the original bytes unchanged.
  EXPECT_EQ(lomtest::read_bytes(chains() / m[1].str()), Bytes({'g', 'a', 'r', 'b', 'a', 'g', 'e'}));
}

TEST_F(ChainStoreTest, UnreadableShardStaysInPlaceAndNotesJoin) {
  // A directory at the layer shard path makes that shard unreadable. "LOMC2junk" has the magic but
  // no valid frame, so the document shard is undecodable.
  std::filesystem::create_directories(file_of(kTile1));  // a folder where the layer shard should be
  lomtest::write_text(file_of(kDoc), "LOMC2junk");
  ChainStore store(chains());
  EXPECT_FALSE(store.chain(kTile1));  // loads the document shard, then the layer shard
  auto r = store.report_failures();
  ASSERT_FALSE(r);
  std::string doc = file_of(kDoc).filename().string(), layer = file_of(kTile1).filename().string();
  std::string msg = r.error().message();
  // Both failures are joined into one message with "; ", in load order. The unreadable shard is
  // only reported, not moved.
  EXPECT_NE(msg.find("chains/" + doc + " couldn't be decoded, so it was kept aside as " + doc + ".corrupt-"), std::string::npos) << msg;
  EXPECT_NE(msg.find("; saving again starts a fresh one; chains/" + layer + " couldn't be read. Run Check"), std::string::npos)
      << msg;
  EXPECT_TRUE(std::filesystem::is_directory(file_of(kTile1)));
}

TEST_F(ChainStoreTest, TileChainsInTheDocumentShardMoveToTheirLayerShard) {
  const std::string doc_shard = shard_of(kDoc), layer = shard_of(kTile1);
  ASSERT_NE(doc_shard, layer);
  // Loading merges the misplaced kTile1 into the layer shard's chain: b and c stay first, a is
  // appended, and the duplicate b is dropped. kTile2 moves as well, leaving the document shard
  // only kDoc.
  put_shard(doc_shard, {{kDoc, {full('m')}}, {kTile1, {full('a'), full('b')}}, {kTile2, {full('x')}}});
  put_shard(layer, {{kTile1, {full('b'), full('c')}}});

  ChainStore store(chains());
  EXPECT_EQ(store.chain(kTile1), (Chain{full('b'), full('c'), full('a')}));
  EXPECT_EQ(store.chain(kTile2), Chain{full('x')});
  EXPECT_EQ(store.chain(kDoc), Chain{full('m')});
  EXPECT_EQ(store.load(doc_shard)->size(), 1u);

  // Both shards are dirty; the layer shard must reach disk before the
  // document shard drops the moved chains. Make the second write fail.
  std::filesystem::remove(store_files::shard_file(chains(), doc_shard));
  // A non-empty directory at the document shard path makes its write fail, while the layer shard
  // still gets the moved chains.
  std::filesystem::create_directories(store_files::shard_file(chains(), doc_shard) / "blocker");
  EXPECT_FALSE(store.flush());
  EXPECT_EQ(on_disk(layer), (Chains{{kTile1, {full('b'), full('c'), full('a')}}, {kTile2, {full('x')}}}));

  std::filesystem::remove_all(store_files::shard_file(chains(), doc_shard));
  // Once the blocker is gone, the retried flush writes the document shard without the moved
  // chains.
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(on_disk(doc_shard), (Chains{{kDoc, {full('m')}}}));
}

TEST_F(ChainStoreTest, ShardLeftEmptyByMigrationIsWrittenEmpty) {
  // A document shard holding only a misplaced tile becomes empty after the move. It is still
  // written, as eight zero bytes, so the file stops carrying the tile.
  put_shard(shard_of(kDoc), {{kTile1, {full('a')}}});
  ChainStore store(chains());
  EXPECT_EQ(store.chain(kTile1), Chain{full('a')});
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(on_disk(shard_of(kDoc)), Chains{});
  EXPECT_EQ(*codec::zstd_decompress(ByteView(lomtest::read_bytes(file_of(kDoc))).subspan(5)), Bytes(8, 0));
}

TEST_F(ChainStoreTest, PushCopiesOnWriteAndFlushPersists) {
  put_shard(shard_of(kDoc), {{kDoc, {full('a')}}});
  ChainStore store(chains());
  // shard_for hands out a shared snapshot; pushes install a new map instead of editing the one a
  // reader holds.
  auto before = store.shard_for(kDoc);
  // push_version returns the id it appended.
  EXPECT_EQ(store.push_version(kDoc, delta_of('b', 'a', 1)), hex_id('b'));
  EXPECT_EQ(store.push_version(kEntry, full('e')), hex_id('e'));
  EXPECT_EQ(store.push_version(kDoc, delta_of('b', 'a', 1)), hex_id('b'));  // no duplicate check here

  EXPECT_EQ(before->at(kDoc), Chain{full('a')});  // the reader's value is unchanged
  EXPECT_EQ(store.chain(kDoc), (Chain{full('a'), delta_of('b', 'a', 1), delta_of('b', 'a', 1)}));
  EXPECT_EQ(on_disk(shard_of(kDoc)).at(kDoc), Chain{full('a')});  // memory only until flushed

  ASSERT_TRUE(store.flush());
  // A fresh store reads the flushed files. kEntry shares kDoc's shard, so it reaches disk in the
  // same write.
  ChainStore reopened(chains());
  EXPECT_EQ(reopened.chain(kDoc), store.chain(kDoc));
  EXPECT_EQ(reopened.chain(kEntry), Chain{full('e')});
}

TEST_F(ChainStoreTest, ReleaseWritesALayerShardAndReadsItBackOnNextUse) {
  ChainStore store(chains());
  store.push_version(kTile1, full('a'));
  store.push_version(kDoc, full('m'));
  auto reader = store.shard_for(kTile1);
  // release writes this one shard and drops it from memory, so the next lookup reloads it from the
  // file.
  ASSERT_TRUE(store.release(shard_of(kTile1)));
  EXPECT_EQ(on_disk(shard_of(kTile1)), (Chains{{kTile1, {full('a')}}}));
  EXPECT_FALSE(std::filesystem::exists(file_of(kDoc)));  // other shards wait for flush
  EXPECT_EQ(reader->at(kTile1), Chain{full('a')});       // a reader keeps its value
  EXPECT_EQ(store.chain(kTile1), Chain{full('a')});      // read back from its file

  // Appended to after it came back: the next flush writes it again.
  store.push_version(kTile1, full('b'));
  ASSERT_TRUE(store.flush());
  EXPECT_EQ(on_disk(shard_of(kTile1)), (Chains{{kTile1, {full('a'), full('b')}}}));
  EXPECT_EQ(on_disk(shard_of(kDoc)), (Chains{{kDoc, {full('m')}}}));
  EXPECT_TRUE(store.release(shard_of("kra:a.kra:tile:layer9:0,0")));  // never loaded: nothing to do
}

// A damaged shard must reach the save's report untouched, and chains moved
// between shards reach disk together: release then keeps everything.
TEST_F(ChainStoreTest, ReleaseWritesNothingAfterALoadFailureOrAMove) {
  std::filesystem::create_directories(chains());
  // The layer shard on disk is undecodable, so release leaves it untouched for report_failures to
  // set aside. The report still fails afterwards.
  lomtest::write_text(file_of(kTile1), "garbage");
  {
    ChainStore store(chains());
    store.push_version(kTile1, full('a'));
    ASSERT_TRUE(store.release(shard_of(kTile1)));
    EXPECT_EQ(lomtest::read_text(file_of(kTile1)), "garbage");
    EXPECT_EQ(store.chain(kTile1), Chain{full('a')});  // still in memory
    EXPECT_FALSE(store.report_failures());
  }
  std::filesystem::remove_all(chains());
  put_shard(shard_of(kDoc), {{kTile1, {full('a')}}});
  ChainStore store(chains());
  store.push_version(kTile1, full('b'));  // moves kTile1 out of the document shard first
  // The document shard's file still holds the old copy of kTile1, so release writes nothing until
  // both shards can be flushed together.
  ASSERT_TRUE(store.release(shard_of(kTile1)));
  EXPECT_FALSE(std::filesystem::exists(file_of(kTile1)));
  EXPECT_EQ(store.chain(kTile1), (Chain{full('a'), full('b')}));
}

TEST_F(ChainStoreTest, ExportAllCombinesDiskAndMemory) {
  // kTile1's chain is built from its own shard (s) with the misplaced copy (t) appended. The
  // damaged .bin file is skipped, and the .bak file is not read as a shard, so the key for b.kra
  // never appears.
  put_shard(shard_of(kDoc), {{kDoc, {full('a')}}, {kTile1, {full('t')}}});  // kTile1 misplaced
  put_shard(shard_of(kTile1), {{kTile1, {full('s')}}, {kTile2, {full('u')}}});
  lomtest::write_text(chains() / "0000000000000000.bin", "damaged, skipped");
  lomtest::write_bytes(chains() / "other.bin.bak", encoded({{"kra:b.kra:manifest", {full('z')}}}));

  ChainStore store(chains());
  EXPECT_EQ(store.export_all(), (std::map<std::string, Chain>{{kDoc, {full('a')}},
                                                              {kTile1, {full('s'), full('t')}},
                                                              {kTile2, {full('u')}}}));
  // An unflushed push shows up in the export straight away.
  store.push_version(kDoc, delta_of('b', 'a', 1));
  auto all = store.export_all();
  EXPECT_EQ(all.at(kDoc), (Chain{full('a'), delta_of('b', 'a', 1)}));
  EXPECT_EQ(all.at(kTile1), (Chain{full('s'), full('t')}));
}

TEST_F(ChainStoreTest, ConcurrentAppendsAndReadsKeepEveryVersion) {
  ChainStore store(chains());
  // Each thread's keys include its own x offset t, so no other thread writes them. back() must
  // therefore be that thread's own push, and the total of 800 shows no append was lost. With i %
  // 3, keys spread over three layer shards.
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = fmt::format("kra:a.kra:tile:layer{}:{},0", i % 3, t);
        store.push_version(key, {fmt::format("{:064}", i), std::nullopt, 0});
        auto c = store.chain(key);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->back().id, fmt::format("{:064}", i));
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t total = 0;
  for (const auto& [key, chain] : store.export_all()) total += chain.size();
  EXPECT_EQ(total, size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace lom
