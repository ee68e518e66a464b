// The object store: levels, loose objects and packs, preparing and storing
// batches, rebuilding versions and the memo.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <map>
#include <set>

#include "objects/codec.hpp"
#include "objects/object_store.hpp"
#include "repo/repo.hpp"
#include "support/test_util.hpp"

namespace lom {
namespace {

using namespace objects;
using namespace codec;
using lomtest::TempDir;

// Three stream keys of different kinds; for content with no magic, level_for gives the tile key
// level 1 and the manifest and entry keys level 3, as the Levels test checks.
const std::string kManifest = "kra:a.kra:manifest";
const std::string kEntry = "kra:a.kra:entry:maindoc.xml";
const std::string kTile = "kra:a.kra:tile:layer1:0,0";

// Each test gets its own temporary directory holding a store, opened as a Repo in SetUp; open can
// run again later to reopen that directory with another delta chain limit or to reread files
// changed behind the store's back.
class StoreTest : public ::testing::Test {
 protected:
  void open(uint64_t delta_chain_max = 10) {
    // make_store is given the directory and delta_chain_max, and Repo::open loads the result, so a
    // second call replaces repo_ with a fresh view of the same directory.
    doc_ = lomtest::make_store(dir_.path(), delta_chain_max);
    auto r = Repo::open(doc_);
    ASSERT_TRUE(r) << r.error().message();
    repo_ = std::move(*r);
  }
  void SetUp() override { open(); }
  ObjectStore& repo() { return repo_->objects(); }
  fs::path objects() { return repo_->objects().objects_dir(); }
  // Maps an object name to the path its loose file has under the objects directory, whether or not
  // that file exists.
  fs::path loose(std::string_view name) { return store_files::loose_path(objects(), name); }

  // Stores `content` under `key` the way commits do and returns the version appended.
  Version store(const std::string& key, ByteView content, size_t min_delta = kMinDeltaSize) {
    // The level comes from level_for, as a commit would pick it; already_stored must be false
    // because callers pass content new to the key.
    auto p = prepare_stream_opts(repo(), key, content, min_delta, level_for(key, content));
    EXPECT_TRUE(p) << p.error().message();
    EXPECT_FALSE(p->already_stored);
    // The version is copied out first because p is moved into commit_prepared on the next line.
    Version v = p->version;
    auto id = commit_prepared(repo(), key, std::move(*p));
    EXPECT_TRUE(id) << id.error().message();
    return v;
  }
  Bytes rebuilt(const std::string& key, std::string_view id) {
    // On failure the EXPECT records the error and empty Bytes come back, so the caller's
    // comparison fails too unless it expected empty content.
    auto r = reconstruct(repo(), key, id);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Bytes{});
  }
  size_t files_under(const fs::path& p) {
    size_t n = 0;
    std::error_code ec;
    // With the error_code overloads a missing directory sets ec at construction and the loop never
    // runs, so a folder that does not exist, such as the pack folder of a store holding only loose
    // objects, counts as zero files instead of throwing.
    for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }

  TempDir dir_;
  fs::path doc_;
  std::unique_ptr<Repo> repo_;
};

// Successive versions of a stream: each a few scattered edits away from the last.
std::vector<Bytes> versions(size_t count, size_t size, uint64_t seed) {
  // Deterministic for a seed: version 0 comes from seed and version k is scatter_edits of version
  // k-1 with seed + k; versions(3, 70000, 10) uses 10 for the base document and 11 and 12 for the
  // two edits.
  std::vector<Bytes> out{lomtest::document_like(size, seed)};
  while (out.size() < count) out.push_back(lomtest::scatter_edits(out.back(), size / 4, seed + out.size()));
  return out;
}

// Content is looked at before the key: every tile case gets level 1, and an entry gets 1 only when
// its content begins with one of the listed four-byte magics.
TEST(Levels, ChosenByContentThenKey) {
  struct Case {
    std::string key;
    Bytes content;
    int level;
  };
  const std::vector<Case> cases = {
      {kTile, {1, 2, 3, 4}, 1},
      {kManifest, {1, 2, 3, 4}, 3},
      {kEntry, {1, 2, 3, 4}, 3},
      {kEntry, {0x89, 0x50, 0x4E, 0x47, 0}, 1},
      {kEntry, {0x50, 0x4B, 0x03, 0x04}, 1},
      {kEntry, {0x28, 0xB5, 0x2F, 0xFD, 9}, 1},
      {kEntry, {0x28, 0xB5, 0x2F}, 3},  // too short to carry a magic
  };
  for (const Case& c : cases) {
    EXPECT_EQ(level_for(c.key, c.content), c.level) << c.key << " " << c.content.size();
  }
}

// ---- loose objects and reads -----------------------------------------------------------

TEST_F(StoreTest, StoredObjectsAreTheCompressedContentAtTheChosenLevel) {
  uint64_t seed = 3;
  // seed is incremented before use, so the tile key stores the document from seed 4 and the
  // manifest key the one from seed 5.
  for (const std::string& key : {kTile, kManifest}) {
    Bytes text = lomtest::document_like(60000, ++seed);
    // Levels 1 and 3 must compress this text differently, otherwise the comparison below could not
    // tell which level was used.
    ASSERT_NE(*zstd_compress(text, 1), *zstd_compress(text, 3));
    auto id = store_stream(repo(), key, text);
    ASSERT_TRUE(id);
    // The id is the hash of the uncompressed content, and the loose file is named full_name of
    // that id.
    EXPECT_EQ(*id, hash_bytes(text));
    EXPECT_EQ(lomtest::read_bytes(loose(full_name(*id))), *zstd_compress(text, level_for(key, text)));
  }
  auto empty = store_stream(repo(), kEntry, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(rebuilt(kEntry, *empty), Bytes{});
}

TEST_F(StoreTest, ExistingObjectIsLeftAloneAndNotCounted) {
  Bytes content = lomtest::document_like(1000, 4);
  std::string name = full_name(hash_bytes(content));
  lomtest::write_bytes(loose(name), as_bytes("already here"));
  // write_loose reports success but keeps the file already at the name, so its bytes stay the
  // placeholder.
  ASSERT_TRUE(write_loose(objects(), name, as_bytes("other bytes")));
  EXPECT_EQ(as_text(lomtest::read_bytes(loose(name))), "already here");

  // commit_prepared appends the version but counts no bytes: it wrote nothing.
  auto id = store_stream(repo(), kEntry, content);
  ASSERT_TRUE(id);
  // stored_bytes stays at zero because the object's name was already on disk; the chain still
  // gains its one version.
  EXPECT_EQ(repo().stored_bytes(), 0u);
  EXPECT_EQ(repo().chains().chain(kEntry)->size(), 1u);

  Bytes other = lomtest::document_like(1000, 5);
  ASSERT_TRUE(store_stream(repo(), kEntry, other));
  // The counter grows by the size of the compressed file actually written, here the one loose file
  // for other.
  EXPECT_EQ(repo().stored_bytes(), fs::file_size(loose(full_name(hash_bytes(other)))));
}

TEST_F(StoreTest, LeftoverTemporaryIsInert) {
  Bytes content = lomtest::document_like(1000, 6);
  std::string name = full_name(hash_bytes(content));
  // A torn temporary named after the object plus .tmp does not count as the object; storing the
  // content afterwards succeeds and reads back whole.
  lomtest::write_bytes(loose(name + ".tmp"), as_bytes("torn"));
  EXPECT_FALSE(object_exists(repo(), name));
  ASSERT_TRUE(store_stream(repo(), kEntry, content));
  EXPECT_TRUE(object_exists(repo(), name));
  EXPECT_EQ(rebuilt(kEntry, hash_bytes(content)), content);
}

TEST_F(StoreTest, MissingLooseObjectIsReported) {
  auto r = read_object_bytes(repo(), full_name(std::string(64, 'a')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stored object missing from objects/: " + full_name(std::string(64, 'a')));
}

TEST_F(StoreTest, PackedObjectIsReadFromThePackEvenWhenLooseExists) {
  Bytes in_pack = {1, 2, 3}, on_disk = {9, 9};
  const std::string name = full_name(std::string(64, 'b'));
  // The pack holds three bytes under the name and the loose file two other bytes; the read returns
  // the pack's, so packs are consulted before loose files.
  ASSERT_TRUE(repo().packs().write_pack(objects(), {{name, &in_pack}}));
  lomtest::write_bytes(loose(name), on_disk);
  EXPECT_EQ(*read_object_bytes(repo(), name), in_pack);
}

TEST_F(StoreTest, TruncatedPackEntryFailsWithoutLooseFallback) {
  Bytes a(100, 1), b(50, 2);
  const std::string na = full_name(std::string(64, 'a')), nb = full_name(std::string(64, 'b'));
  // a comes first in the pack with 100 bytes and b follows with 50, so b's offset is where a ends.
  ASSERT_TRUE(repo().packs().write_pack(objects(), {{na, &a}, {nb, &b}}));
  auto packs = repo().packs().get(objects());
  const PackLoc loc = packs->find(nb).value();
  const fs::path pack_path = loc.pack->path;
  // Path and offset were copied out of loc above, so the index reference can be released before
  // the pack file is rewritten.
  packs.reset();

  // Cut the pack 20 bytes into b's data, then open the store afresh: the
  // header no longer matches the file length, so rewrite D to keep it valid.
  Bytes bytes = lomtest::read_bytes(pack_path);
  bytes.resize(static_cast<size_t>(loc.offset) + 20);
  // The pack starts with five magic bytes and a four-byte little-endian index length h at bytes
  // 5..8; the index follows at byte 9, then an eight-byte data length D at 9 + h, so data begins
  // at 17 + h.
  uint64_t h = bytes[5] | (bytes[6] << 8) | (bytes[7] << 16) | (uint64_t{bytes[8]} << 24);
  // New D is everything after the fixed header and index: with b at 17 + h + 100, the cut file
  // keeps 120 data bytes, a's 100 and 20 of b's 50.
  uint64_t d = bytes.size() - 17 - h;
  for (int i = 0; i < 8; ++i) bytes[9 + h + i] = static_cast<uint8_t>(d >> (8 * i));
  lomtest::write_bytes(pack_path, bytes);
  // A correct loose copy of b sits beside the pack, and open reloads the pack indexes from the
  // rewritten file.
  lomtest::write_bytes(loose(nb), b);
  open();

  auto r = read_object_bytes(repo(), nb);
  ASSERT_FALSE(r);
  // The read fails naming the pack's path and cut point instead of falling back to the loose copy,
  // while a, whose bytes are all present, still reads normally.
  EXPECT_EQ(r.error().message(), fmt::format("stored object missing from objects/: {} truncated at {}+20",
                                             path_text(pack_path), loc.offset));
  EXPECT_EQ(*read_object_bytes(repo(), na), a);
}

TEST_F(StoreTest, WrittenPackIsVisibleAtOnce) {
  Bytes x = {7};
  const std::string name = full_name(std::string(64, 'c'));
  EXPECT_FALSE(object_exists(repo(), name));  // loads the (empty) index
  ASSERT_TRUE(repo().packs().write_pack(objects(), {{name, &x}}));
  // The pack written after the index was loaded is found without reopening the store.
  EXPECT_TRUE(object_exists(repo(), name));
  EXPECT_EQ(*read_object_bytes(repo(), name), x);
}

// ---- preparing and batches ---------------------------------------------------------------

TEST_F(StoreTest, ContentOfAnyEarlierVersionIsNotStoredAgain) {
  auto v = versions(3, 70000, 10);
  std::vector<std::string> ids;
  for (const Bytes& c : v) ids.push_back(store(kEntry, c).id);
  size_t files = files_under(objects());
  for (size_t i : {size_t{0}, size_t{2}}) {
    // Re-preparing the first and the last content finds each among all the key's earlier versions,
    // not just the latest, and gives back its id.
    auto p = prepare_stream_opts(repo(), kEntry, v[i], kMinDeltaSize, 3);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->already_stored);
    EXPECT_EQ(p->id, ids[i]);
    // Committing an already stored item returns the earlier id but writes no file and appends no
    // version, so the chain stays at three.
    EXPECT_EQ(*commit_prepared(repo(), kEntry, std::move(*p)), ids[i]);
  }
  EXPECT_EQ(files_under(objects()), files);
  EXPECT_EQ(repo().chains().chain(kEntry)->size(), 3u);
}

TEST_F(StoreTest, DeltaRunsRestartAfterTheChainLimit) {
  struct Case {
    uint64_t max;
    std::string key;
    size_t count;
    std::vector<uint64_t> depths;
  };
  // With limit 3 depth climbs to 3 and the next version starts over as a full copy; the manifest
  // case restarts after depth 5 although its limit is 50, so the limit is not the only bound;
  // limit 0 makes every version a full copy.
  const std::vector<Case> cases = {
      {3, kEntry, 6, {0, 1, 2, 3, 0, 1}},
      {50, kManifest, 8, {0, 1, 2, 3, 4, 5, 0, 1}},
      {0, kEntry, 3, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " max " + std::to_string(c.max));
    open(c.max);
    auto v = versions(c.count, 70000, 20 + c.max);
    std::vector<Version> stored;
    for (const Bytes& content : v) stored.push_back(store(c.key, content));
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(stored[i].depth, c.depths[i]) << i;
      // A version has a base exactly when its depth is above zero, that base is the previous
      // version, and its patch file is named from both ids.
      EXPECT_EQ(stored[i].base.has_value(), c.depths[i] > 0) << i;
      if (stored[i].base) {
        EXPECT_EQ(*stored[i].base, stored[i - 1].id);
        EXPECT_TRUE(fs::exists(loose(patch_name(stored[i].id, stored[i - 1].id))));
      }
      EXPECT_EQ(rebuilt(c.key, stored[i].id), v[i]);
    }
    // Clearing the store directory lets the next case's open start from an empty store in the same
    // temporary directory.
    fs::remove_all(repo().store_dir());
  }
}

TEST_F(StoreTest, WhenDeltasAreAttempted) {
  struct Case {
    const char* name;
    Bytes first, second;
    size_t min_delta;
    bool delta;
  };
  // big is 65536 bytes, the length the case names treat as kMinDeltaSize, so dropping one byte
  // puts both versions below it.
  Bytes big = lomtest::document_like(65536, 30);
  Bytes zstd_like = big;
  // The copy keeps its length but starts with a four-byte compressed-data magic, which turns
  // deltas off even at the minimum size.
  zstd_like[0] = 0x28, zstd_like[1] = 0xB5, zstd_like[2] = 0x2F, zstd_like[3] = 0xFD;
  // Flips one bit at index 100, so the two versions differ in a single byte; this needs content
  // longer than 100 bytes.
  auto edit = [](Bytes b) {
    b[100] ^= 1;
    return b;
  };
  const std::vector<Case> cases = {
      {"one byte below the minimum", Bytes(big.begin(), big.end() - 1), edit(Bytes(big.begin(), big.end() - 1)),
       kMinDeltaSize, false},
      {"exactly the minimum", big, edit(big), kMinDeltaSize, true},
      {"compressed magic", zstd_like, edit(zstd_like), kMinDeltaSize, false},
      {"minimum zero", {1, 2, 3}, {1, 2, 4}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    store(kEntry, c.first, c.min_delta);
    Version v = store(kEntry, c.second, c.min_delta);
    EXPECT_EQ(v.base.has_value(), c.delta);
    EXPECT_EQ(rebuilt(kEntry, v.id), c.second);
    fs::remove_all(repo().store_dir());
  }
}

TEST_F(StoreTest, LostPreviousObjectMeansAFullCopy) {
  auto v = versions(2, 70000, 40);
  Version first = store(kEntry, v[0]);
  // The first version's object is deleted, so the second store has no previous content to diff
  // against.
  fs::remove(loose(first.object_name()));
  Version second = store(kEntry, v[1]);
  EXPECT_FALSE(second.base);
  EXPECT_EQ(rebuilt(kEntry, second.id), v[1]);
}

std::vector<std::pair<std::string, Prepared>> prepare_tiles(ObjectStore& store, size_t count, uint64_t seed) {
  std::vector<std::pair<std::string, Prepared>> items;
  for (size_t i = 0; i < count; ++i) {
    // Keys differ only in the x coordinate, i * 64, so every item is a new stream; each gets 4096
    // bytes from its own seed, prepared with no delta minimum at level 1.
    std::string key = fmt::format("kra:a.kra:tile:layer1:{},0", i * 64);
    Bytes content = lomtest::document_like(4096, seed + i);
    auto p = prepare_stream_opts(store, key, content, 0, 1);
    EXPECT_TRUE(p);
    items.emplace_back(key, std::move(*p));
  }
  return items;
}

TEST_F(StoreTest, SmallBatchesGoLooseLargeOnesIntoOnePack) {
  // 31 and 32 straddle the batch size at which new objects go into a pack: 31 leaves 31 loose
  // files and no pack, 32 leaves one pack and no loose files.
  for (size_t count : {size_t{31}, size_t{32}}) {
    SCOPED_TRACE(count);
    open();
    auto items = prepare_tiles(repo(), count, 100);
    uint64_t bytes = 0;
    for (auto& [k, p] : items) bytes += p.bytes.size();
    auto ids = commit_prepared_batch(repo(), items);
    ASSERT_TRUE(ids) << ids.error().message();
    ASSERT_EQ(ids->size(), count);
    EXPECT_EQ(repo().stored_bytes(), bytes);
    size_t packs = files_under(objects() / "pack");
    EXPECT_EQ(packs, count >= 32 ? 1u : 0u);
    EXPECT_EQ(files_under(objects()) - packs, count >= 32 ? 0u : count);
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ((*ids)[i], items[i].second.id);
      // Each item is readable under its object name, is its key's latest version, and rebuilds to
      // the content made from seed 100 + i.
      EXPECT_TRUE(object_exists(repo(), items[i].second.object_name));
      EXPECT_EQ(repo().chains().chain(items[i].first)->back().id, items[i].second.id);
      EXPECT_EQ(rebuilt(items[i].first, items[i].second.id), lomtest::document_like(4096, 100 + i));
    }
    // The same batch again writes nothing new.
    auto again = prepare_tiles(repo(), count, 100);
    // Preparing the same keys and contents again finds every one already stored.
    for (auto& [k, p] : again) EXPECT_TRUE(p.already_stored);
    fs::remove_all(repo().store_dir());
  }
}

TEST_F(StoreTest, SameObjectInOneBatchIsWrittenOnceAndAppendedTwice) {
  Bytes content = lomtest::document_like(5000, 50);
  std::vector<std::pair<std::string, Prepared>> items;
  for (const char* key : {"kra:a.kra:tile:layer1:0,0", "kra:a.kra:tile:layer2:0,0"}) {
    items.emplace_back(key, *prepare_stream_opts(repo(), key, content, 0, 1));
  }
  auto ids = commit_prepared_batch(repo(), items);
  ASSERT_TRUE(ids);
  // The batch writes the shared object once and counts its bytes once, yet each key's chain gains
  // its own version.
  EXPECT_EQ(files_under(objects()), 1u);
  EXPECT_EQ(repo().stored_bytes(), items[0].second.bytes.size());
  for (auto& [key, p] : items) EXPECT_EQ(repo().chains().chain(key)->size(), 1u);
}

// A batch gathered item by item, its bytes set aside (beyond a few MiB in a
// nameless file), stores what one call with every item in memory stores:
// the same objects (loose under 32 new objects, else one pack), the same ids
// and chains; an object twice in the batch is written once, and a batch
// moved into another keeps its order and bytes. Held in memory, the files
// are the same byte for byte and an object the store holds is not written
// again; set aside in a file, the file becomes the pack in place where the
// file system allows, with its header padded to a block and the one object
// the store held stored once more.
TEST(PreparedBatchTest, GatheredItemByItemStoresWhatOneCallStores) {
  struct Case {
    const char* name;
    size_t count, size;
  } cases[] = {{"loose", 31, 4096}, {"one pack", 40, 4096}, {"set aside in a file", 1400, 16385}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same prepared items for two stores: one stored by one call, the
    // other gathered (the first half moved in from a second batch).
    std::vector<std::pair<std::string, Prepared>> items[2];
    TempDir dirs[2];
    std::unique_ptr<Repo> repos[2];
    std::string held_name;
    uint64_t held_size = 0;
    // Both stores start alike: one object committed on its own, then the same count items prepared
    // against it.
    for (int k = 0; k < 2; ++k) {
      auto r = Repo::open(lomtest::make_store(dirs[k].path(), 10));
      ASSERT_TRUE(r);
      repos[k] = std::move(*r);
      // One object already in the store, from an earlier commit.
      auto held = prepare_stream_opts(repos[k]->objects(), "kra:a.kra:tile:l:held", lomtest::random_bytes(c.size, 1), 0, 1);
      ASSERT_TRUE(held);
      held_name = held->object_name;
      held_size = held->bytes.size();
      ASSERT_TRUE(commit_prepared(repos[k]->objects(), "kra:a.kra:tile:l:held", std::move(*held)));
      for (size_t i = 0; i < c.count; ++i) {
        // Noise no compressor shrinks; item 3 repeats item 1's content under
        // its own key, item 5 is the object the store holds.
        const uint64_t seed = i == 3 ? 100 + 1 : i == 5 ? 1 : 100 + i;
        std::string key = fmt::format("kra:a.kra:tile:l:{},0", i * 64);
        auto p = prepare_stream_opts(repos[k]->objects(), key, lomtest::random_bytes(c.size, seed), 0, 1);
        ASSERT_TRUE(p);
        items[k].emplace_back(key, std::move(*p));
      }
    }
    // Every object name both stores should hold, the held one included, for comparing bytes after
    // both commits.
    std::set<std::string> names = {held_name};
    for (const auto& [key, p] : items[0]) names.insert(p.object_name);
    auto expected = commit_prepared_batch(repos[0]->objects(), items[0]);
    ASSERT_TRUE(expected) << expected.error().message();
    PreparedBatch batch(repos[1]->objects()), first_half(repos[1]->objects());
    for (size_t i = 0; i < c.count; ++i) {
      auto [key, p] = std::move(items[1][i]);
      // Items below count / 2 go to first_half; right after the last of them, batch takes
      // first_half over, so it holds them in order before the second half. With count 31, items
      // 0..14 move over after i = 14 and items 15..30 go straight into batch.
      ASSERT_TRUE((i < c.count / 2 ? first_half : batch).add(std::move(key), std::move(p)));
      if (i + 1 == c.count / 2) ASSERT_TRUE(batch.take_from(first_half));
    }
    auto ids = batch.commit();
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, *expected);
    EXPECT_TRUE(batch.empty());
    auto files = [](const fs::path& root) {
      std::map<std::string, std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Keys are paths relative to the root and values the file contents, so two trees compare
        // by names and bytes.
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = lomtest::read_text(e.path());
      }
      return out;
    };
    const auto want = files(repos[0]->objects().objects_dir());
    // With 31 items, 29 new loose files plus the held one make 30; with 40 or 1400, one pack plus
    // the held loose file make 2.
    EXPECT_EQ(want.size(), c.count >= 33 ? 2u : c.count - 2 + 1) << "one pack, or one loose file per new object";
    const auto got = files(repos[1]->objects().objects_dir());
    // Identical trees require identical counted bytes; otherwise only the set-aside case may
    // differ, with as many files and stored_bytes higher by exactly the held object's size.
    if (got == want) {
      EXPECT_EQ(repos[1]->objects().stored_bytes(), repos[0]->objects().stored_bytes());
    } else {
      EXPECT_STREQ(c.name, "set aside in a file");
      EXPECT_EQ(got.size(), want.size());
      EXPECT_EQ(repos[1]->objects().stored_bytes(), repos[0]->objects().stored_bytes() + held_size);
    }
    for (const std::string& name : names) {
      auto a = read_object_bytes(repos[0]->objects(), name), b = read_object_bytes(repos[1]->objects(), name);
      ASSERT_TRUE(a && b) << name;
      EXPECT_TRUE(*a == *b) << name;
    }
    ASSERT_TRUE(repos[0]->save() && repos[1]->save());
    // After saving, the chains folders match file for file, so the gathered batch appended the
    // same versions as the one-call commit.
    EXPECT_TRUE(files(repos[1]->store() / "chains") == files(repos[0]->store() / "chains"));
  }
}

TEST_F(StoreTest, FailedBatchAppendsNoVersions) {
  auto items = prepare_tiles(repo(), 3, 200);
  // A file where the fan-out folder of the second object should be.
  std::string blocked = items[1].second.object_name.substr(0, 2);
  lomtest::write_bytes(objects() / blocked, as_bytes("x"));
  auto ids = commit_prepared_batch(repo(), items);
  ASSERT_FALSE(ids);
  // None of the three keys gains a version, not even the first, whose object comes before the
  // failing one.
  for (auto& [key, p] : items) EXPECT_FALSE(repo().chains().chain(key));
}

// ---- reconstruction ------------------------------------------------------------------------

TEST_F(StoreTest, RebuildReadsExactlyTheObjectsDownToTheFullCopy) {
  auto v = versions(4, 70000, 60);
  std::vector<Version> stored;
  for (const Bytes& c : v) stored.push_back(store(kEntry, c));
  ASSERT_EQ(stored[3].depth, 3u);
  // Depth 0 needs only its own object.
  for (size_t i = 1; i < 4; ++i) fs::rename(loose(stored[i].object_name()), dir_ / std::to_string(i));
  EXPECT_EQ(rebuilt(kEntry, stored[0].id), v[0]);
  for (size_t i = 1; i < 4; ++i) fs::rename(dir_ / std::to_string(i), loose(stored[i].object_name()));
  // Depth 3 needs all four: each one missing fails the rebuild naming it.
  for (size_t i = 0; i < 4; ++i) {
    // Each object is set aside in turn and put back after the check, so only one is missing at a
    // time.
    fs::rename(loose(stored[i].object_name()), dir_ / "aside");
    auto r = reconstruct(repo(), kEntry, stored[3].id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "stored object missing from objects/: " + stored[i].object_name());
    fs::rename(dir_ / "aside", loose(stored[i].object_name()));
  }
  EXPECT_EQ(rebuilt(kEntry, stored[3].id), v[3]);
}

TEST_F(StoreTest, VerifiedReadsCatchAlteredObjects) {
  Bytes content = lomtest::document_like(3000, 70);
  Version v = store(kEntry, content);
  Bytes altered = content;
  altered[10] ^= 1;
  // The object is replaced, under the same name, by a valid compressed frame of content one bit
  // different.
  fs::remove(loose(v.object_name()));
  lomtest::write_bytes(loose(v.object_name()), *zstd_compress(altered, 3));
  EXPECT_EQ(rebuilt(kEntry, v.id), altered);
  repo().set_verify_reads(true);
  // With verify_reads on the rebuilt bytes no longer match the id, and the error names key@id; the
  // memo path checks the same way.
  auto r = reconstruct(repo(), kEntry, v.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "corrupted stored object: " + kEntry + "@" + v.id);
  ReconstructMemo memo;
  EXPECT_FALSE(reconstruct_cached(repo(), kEntry, v.id, memo));
}

TEST_F(StoreTest, LookupFailures) {
  Bytes content = lomtest::document_like(3000, 80);
  Version v = store(kEntry, content);
  // A key with no chain fails before any object is looked up.
  auto untracked = reconstruct(repo(), kTile, v.id);
  ASSERT_FALSE(untracked);
  EXPECT_EQ(untracked.error().message(), "file not tracked: " + kTile);

  store(kManifest, lomtest::document_like(3000, 81));
  auto wrong_key = reconstruct(repo(), kManifest, v.id);  // the object exists, but for another key
  ASSERT_FALSE(wrong_key);
  // The error names key@id rather than an object name, since the id is not among kManifest's
  // versions.
  EXPECT_EQ(wrong_key.error().message(), "stored object missing from objects/: " + kManifest + "@" + v.id);

}

TEST_F(StoreTest, LoopingBaseLinksAreReportedNotFollowed) {
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  // a <- b <- a: a loop; c's base is not in the chain at all.
  repo().chains().push_version(kEntry, {a, b, 1});
  repo().chains().push_version(kEntry, {b, a, 1});
  repo().chains().push_version(kEntry, {c, std::string(64, 'd'), 1});
  for (const auto& name : {patch_name(a, b), patch_name(b, a), patch_name(c, std::string(64, 'd'))}) {
    // Placeholder bytes so each patch name exists as a loose file and no failure below comes from
    // a missing patch.
    lomtest::write_bytes(loose(name), as_bytes("BSDIFF40"));
  }
  ReconstructMemo memo;
  for (bool cached : {false, true}) {
    // Both the plain and the memo rebuild report the loop as a corrupted object named key@a.
    std::string msg = cached ? reconstruct_cached(repo(), kEntry, a, memo).error().message()
                             : reconstruct(repo(), kEntry, a).error().message();
    EXPECT_EQ(msg, "corrupted stored object: " + kEntry + "@" + a);
  }
  auto r = reconstruct(repo(), kEntry, c);
  ASSERT_FALSE(r);
  // c's base d has no entry in the chain, which is reported as missing under key@d.
  EXPECT_EQ(r.error().message(), "stored object missing from objects/: " + kEntry + "@" + std::string(64, 'd'));
}

TEST_F(StoreTest, MemoServesASequentialWalk) {
  auto v = versions(6, 70000, 90);
  std::vector<Version> stored;
  for (const Bytes& c : v) stored.push_back(store(kEntry, c));
  ASSERT_EQ(stored[5].depth, 5u);
  ReconstructMemo memo;
  for (size_t i = 0; i < 6; ++i) {
    // Versions are rebuilt in order, so the memo holds the previous result the next patch applies
    // to.
    auto r = reconstruct_cached(repo(), kEntry, stored[i].id, memo);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(**r, v[i]);
    if (i >= 1) {
      // The previous version came from the memo: its objects are no longer needed.
      fs::remove(loose(stored[i - 1].object_name()));
    }
  }
  // Four entries at most: versions 2..5 minus the last (nobody's base), plus version 1.
  std::vector<std::string> held;
  // Entries run oldest first, so the expected list reads versions 1 to 4 in walk order.
  for (auto& [id, bytes] : memo.entries) held.push_back(id);
  EXPECT_EQ(held, (std::vector<std::string>{stored[1].id, stored[2].id, stored[3].id, stored[4].id}));

  // A hit moves the entry to the newest place and costs no read.
  auto hit = reconstruct_cached(repo(), kEntry, stored[1].id, memo);
  ASSERT_TRUE(hit);
  EXPECT_EQ(memo.entries.back().first, stored[1].id);
  // The hit returns the very shared buffer the memo holds, not a copy.
  EXPECT_EQ(memo.entries.back().second.get(), hit->get());
}

TEST(Memo, PutDropsTheOldestBeyondFour) {
  ReconstructMemo memo;
  for (int i = 0; i < 6; ++i) put(memo, std::to_string(i), std::make_shared<const Bytes>(Bytes{static_cast<uint8_t>(i)}));
  ASSERT_EQ(memo.entries.size(), 4u);
  // Six puts with four kept drop "0" and "1" as the oldest, leaving "2" through "5" with the
  // newest at the back.
  EXPECT_EQ(memo.entries.front().first, "2");
  EXPECT_EQ(memo.entries.back().first, "5");
}

}  // namespace
}  // namespace lom
