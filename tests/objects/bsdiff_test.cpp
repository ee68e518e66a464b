/*
 * Checks the bsdiff patch maker and applier in codec. Every matcher must rebuild the new data
 * exactly across a table of old/new pairs, and the sampled matchers must stay within a ratio of
 * the suffix-array matcher's patch size. When the system bsdiff and bspatch tools are installed,
 * patches must pass between them and this code both ways. RawPatch assembles BSDIFF40 patches from
 * raw control, diff and extra blocks, so malformed ones can be fed to bspatch_apply, which must
 * reject each as an Io error. Patches are made through on_pool, the way commands make them.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <functional>
#include <random>

#include "base/cpu.hpp"
#include "objects/codec.hpp"
#include "support/test_util.hpp"

namespace lom {
namespace {

using codec::bsdiff_make;
using codec::bspatch_apply;
using lomtest::TempDir;

constexpr const char* kDebianBsdiff = "/usr/bin/bsdiff";
constexpr const char* kDebianBspatch = "/usr/bin/bspatch";

bool have(const char* tool) { return std::filesystem::exists(tool); }

// Each argument is wrapped in single quotes for the shell. The result is the exit status, or -1
// when the process did not exit normally.
int run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs f on the worker pool, as commands do.
template <class F>
auto on_pool(F&& f) {
  // The result is kept in an optional because it cannot be returned through install. *out is read
  // after install returns, so f must have run by then.
  std::optional<decltype(f())> out;
  cpu::install([&] { out.emplace(f()); });
  return std::move(*out);
}

Bytes block_move(ByteView data) {
  // The second half first, then the first half: forces negative seeks.
  Bytes out(data.begin() + data.size() / 2, data.end());
  out.insert(out.end(), data.begin(), data.begin() + data.size() / 2);
  return out;
}

// Blocks of `block` bytes in a shuffled order.
Bytes shuffle_blocks(ByteView data, size_t block, uint64_t seed) {
  // Rounds up, so a final partial block is kept and may land anywhere: 400000 bytes in blocks of
  // 3000 make 134 blocks, the last of 1000 bytes.
  std::vector<size_t> order((data.size() + block - 1) / block);
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937_64 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);
  Bytes out;
  for (size_t b : order) out.insert(out.end(), data.begin() + b * block, data.begin() + std::min(data.size(), (b + 1) * block));
  return out;
}

// A document manifest: one JSON record per tile; a save brings each layer's
// records back in a new order of blocks of about 100, some with a new hash.
struct Manifest {
  size_t layers;
  std::vector<std::string> records;

  // Each hash is 64 hex digits from four rng draws, and tiles are laid out 50 to a row, 64 apart,
  // so the same seed always gives the same text.
  Manifest(size_t layers_, size_t per_layer, uint64_t seed) : layers(layers_) {
    std::mt19937_64 rng(seed);
    for (size_t l = 0; l < layers; ++l) {
      for (size_t t = 0; t < per_layer; ++t) {
        std::string hash;
        for (int i = 0; i < 4; ++i) hash += fmt::format("{:016x}", rng());
        records.push_back(fmt::format(R"({{"x":{},"y":{},"compression":"LZF","hash":"{}"}})", (t % 50) * 64, (t / 50) * 64, hash));
      }
    }
  }
  Bytes text() const {
    std::string s = R"({"tiles":[)";
    for (size_t i = 0; i < records.size(); ++i) s += (i ? "," : "") + records[i];
    s += "]}";
    return Bytes(s.begin(), s.end());
  }
  Manifest resaved(size_t changed, uint64_t seed) const {
    Manifest m = *this;
    std::mt19937_64 rng(seed);
    for (size_t c = 0; c < changed; ++c) {
      // Records are drawn with replacement, so fewer than `changed` may end up different. Only the
      // first 16 hex digits of the hash are rewritten.
      std::string& r = m.records[rng() % m.records.size()];
      r.replace(r.find("\"hash\":\"") + 8, 16, fmt::format("{:016x}", rng()));
    }
    // Relies on the equal layer sizes the constructor makes.
    const size_t per_layer = records.size() / layers;
    std::vector<std::string> out;
    for (size_t l = 0; l < layers; ++l) {
      std::vector<std::pair<size_t, size_t>> blocks;
      for (size_t at = 0; at < per_layer;) {
        // Blocks hold 60 to 139 records, the last cut to what remains. They are shuffled only
        // within their layer, and layers keep their order.
        size_t len = std::min<size_t>(60 + rng() % 80, per_layer - at);
        blocks.emplace_back(l * per_layer + at, len);
        at += len;
      }
      std::shuffle(blocks.begin(), blocks.end(), rng);
      for (auto [from, len] : blocks) out.insert(out.end(), m.records.begin() + from, m.records.begin() + from + len);
    }
    m.records = std::move(out);
    return m;
  }
};

// new_data receives the old data, so an edit can be derived from it.
struct Pair {
  const char* name;
  std::function<Bytes()> old_data;
  std::function<Bytes(const Bytes&)> new_data;
};

std::vector<Pair> pairs() {
  return {
      {"both empty", [] { return Bytes{}; }, [](const Bytes&) { return Bytes{}; }},
      {"empty old", [] { return Bytes{}; }, [](const Bytes&) { return lomtest::document_like(5000, 1); }},
      {"empty new", [] { return lomtest::document_like(5000, 1); }, [](const Bytes&) { return Bytes{}; }},
      {"identical", [] { return lomtest::document_like(70000, 2); }, [](const Bytes& o) { return o; }},
      {"one byte changed",
       [] { return lomtest::document_like(16384, 3); },
       [](const Bytes& o) {
         Bytes n = o;
         n[8000] ^= 0x5a;
         return n;
       }},
      {"scattered edits", [] { return lomtest::document_like(200000, 4); },
       [](const Bytes& o) { return lomtest::scatter_edits(o, 4096, 5); }},
      {"block move", [] { return lomtest::document_like(100000, 6); }, [](const Bytes& o) { return block_move(o); }},
      {"unrelated random", [] { return lomtest::random_bytes(30000, 7); },
       [](const Bytes&) { return lomtest::random_bytes(40000, 8); }},
      {"long zero runs",
       [] { return Bytes(300000, 0); },
       [](const Bytes& o) {
         Bytes n = o;
         n[1000] = 1;
         // One byte set inside a zero run, plus 77 bytes of 9 inserted halfway, so the old data
         // lines up with the new at two offsets.
         n.insert(n.begin() + 150000, 77, 9);
         return n;
       }},
      {"shorter than a hash window", [] { return lomtest::document_like(20, 15); },
       [](const Bytes& o) {
         Bytes n = o;
         n[3] ^= 1;
         return n;
       }},
      {"no common bytes", [] { return Bytes(50000, 'a'); }, [](const Bytes&) { return Bytes(60000, 'b'); }},
      {"blocks reordered", [] { return lomtest::document_like(400000, 16); },
       [](const Bytes& o) { return shuffle_blocks(o, 3000, 17); }},
      {"random blocks reordered with edits", [] { return lomtest::random_bytes(300000, 18); },
       [](const Bytes& o) { return lomtest::scatter_edits(shuffle_blocks(o, 5000, 19), 20000, 20); }},
      {"manifest resaved", [] { return Manifest(3, 1000, 22).text(); },
       [](const Bytes&) { return Manifest(3, 1000, 22).resaved(20, 23).text(); }},
      {"chunked search above 512 KiB", [] { return lomtest::document_like(1600000, 9); },
       [](const Bytes& o) { return block_move(lomtest::scatter_edits(o, 50000, 10)); }},
  };
}

// Auto plus each matcher forced, so every pair runs through all four.
constexpr std::pair<codec::DiffMatcher, const char*> kMatchers[] = {
    {codec::DiffMatcher::Auto, "auto"},
    {codec::DiffMatcher::SuffixArray, "suffix array"},
    {codec::DiffMatcher::Hash, "hash"},
    {codec::DiffMatcher::Records, "records"}};

TEST(Bsdiff, PatchesRebuildTheNewDataExactly) {
  for (const Pair& c : pairs()) {
    Bytes old_data = c.old_data();
    Bytes new_data = c.new_data(old_data);
    for (auto [matcher, label] : kMatchers) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, label));
      auto patch = on_pool([&] { return bsdiff_make(old_data, new_data, matcher); });
      ASSERT_TRUE(patch) << patch.error().message();
      auto rebuilt = bspatch_apply(old_data, *patch);
      ASSERT_TRUE(rebuilt) << rebuilt.error().message();
      EXPECT_EQ(*rebuilt, new_data);
    }
  }
}

// The hash matcher finds only matches of a window and more, and only at
// sampled old positions (the record matcher only at record ends, and is
// held to that only on manifests): on the data the store diffs they must
// stay close to the longest-match search.
TEST(Bsdiff, SampledMatchersPatchesStayCloseToSuffixArrayPatches) {
  struct Case {
    const char* name;
    Bytes old_data, new_data;
    double max_ratio;
    bool records = false;
  };
  Manifest m(4, 2500, 41);
  Bytes binary = lomtest::random_bytes(1 << 20, 43);
  Bytes binary_edited = binary;
  // Three 4096-byte stretches of the random data are rewritten; the rest is untouched.
  for (size_t at : {1000u, 300000u, 700001u}) {
    for (size_t i = 0; i < 4096; ++i) binary_edited[at + i] ^= static_cast<uint8_t>(i * 7 + 1);
  }
  Bytes doc = lomtest::document_like(1 << 20, 44);
  const std::vector<Case> cases = {
      {"manifest resaved", m.text(), m.resaved(20, 42).text(), 1.5, true},
      {"compressed tiles rewritten in place", binary, binary_edited, 1.1},
      {"document with scattered edits", doc, lomtest::scatter_edits(doc, 65536, 45), 1.3},
      {"identical", doc, doc, 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sa = on_pool([&] { return bsdiff_make(c.old_data, c.new_data, codec::DiffMatcher::SuffixArray); });
    auto hash = on_pool([&] { return bsdiff_make(c.old_data, c.new_data, codec::DiffMatcher::Hash); });
    ASSERT_TRUE(sa);
    ASSERT_TRUE(hash);
    EXPECT_EQ(bspatch_apply(c.old_data, *hash).value_or(Bytes{}), c.new_data);
    // Ratio plus 64 bytes of slack, so tiny patches are not judged by ratio alone.
    EXPECT_LE(static_cast<double>(hash->size()), static_cast<double>(sa->size()) * c.max_ratio + 64)
        << "hash " << hash->size() << " bytes, suffix array " << sa->size();
    // The record matcher is held to the bound only on the manifest case.
    if (!c.records) continue;
    auto records = on_pool([&] { return bsdiff_make(c.old_data, c.new_data, codec::DiffMatcher::Records); });
    ASSERT_TRUE(records);
    EXPECT_EQ(bspatch_apply(c.old_data, *records).value_or(Bytes{}), c.new_data);
    EXPECT_LE(static_cast<double>(records->size()), static_cast<double>(sa->size()) * c.max_ratio + 64)
        << "records " << records->size() << " bytes, suffix array " << sa->size();
  }
}

TEST(Bsdiff, SmallEditsGiveSmallPatches) {
  Bytes old_data = lomtest::document_like(1 << 20, 11);
  Bytes new_data = lomtest::scatter_edits(old_data, 65536, 12);
  auto patch = on_pool([&] { return bsdiff_make(old_data, new_data); });
  ASSERT_TRUE(patch);
  EXPECT_LT(patch->size(), 4000u);
}

// Regression: every 512 KiB chunk after the first started aligned with
// old position 0, so unchanged data at the start of a chunk went into the
// extra block: a 3 MiB manifest with 20 changed ids gave an 850 KiB patch.
TEST(Bsdiff, UnchangedDataCostsNothingInEveryChunk) {
  for (size_t n : {size_t{1} << 20, size_t{3} << 20}) {
    Bytes old_data = lomtest::document_like(n, 21);
    // Identical input must give a tiny patch at both 1 MiB and 3 MiB.
    auto same = bsdiff_make(old_data, old_data);
    ASSERT_TRUE(same);
    EXPECT_LT(same->size(), 400u) << n;
    Bytes new_data = old_data;
    // Twenty single-byte flips spaced n / 21 apart, about 150000 bytes at 3 MiB, so every 512 KiB
    // chunk holds some.
    for (size_t i = 1; i <= 20; ++i) new_data[i * (n / 21)] ^= 0x5a;
    auto few = bsdiff_make(old_data, new_data);
    ASSERT_TRUE(few);
    EXPECT_LT(few->size(), 2000u) << n;
  }
}

TEST(Bsdiff, DebianBspatchAcceptsOurPatches) {
  if (!have(kDebianBspatch)) GTEST_SKIP() << "no " << kDebianBspatch;
  TempDir dir;
  for (const Pair& c : pairs()) {
    Bytes old_data = c.old_data();
    Bytes new_data = c.new_data(old_data);
    for (auto [matcher, label] : kMatchers) {
      // Only the explicitly chosen matchers go through the external tool.
      if (matcher == codec::DiffMatcher::Auto) continue;
      SCOPED_TRACE(fmt::format("{}, {}", c.name, label));
      auto patch = on_pool([&] { return bsdiff_make(old_data, new_data, matcher); });
      ASSERT_TRUE(patch);
      lomtest::write_bytes(dir / "old", old_data);
      lomtest::write_bytes(dir / "patch", *patch);
      // Removes the previous output so a stale file cannot pass the comparison.
      std::filesystem::remove(dir / "new");
      ASSERT_EQ(run({kDebianBspatch, (dir / "old").string(), (dir / "new").string(), (dir / "patch").string()}), 0);
      EXPECT_EQ(lomtest::read_bytes(dir / "new"), new_data);
    }
  }
}

TEST(Bsdiff, AppliesDebianPatchesAndStaysCloseToTheirSize) {
  if (!have(kDebianBsdiff)) GTEST_SKIP() << "no " << kDebianBsdiff;
  TempDir dir;
  for (const Pair& c : pairs()) {
    SCOPED_TRACE(c.name);
    Bytes old_data = c.old_data();
    Bytes new_data = c.new_data(old_data);
    // Pairs with an empty side are skipped here.
    if (old_data.empty() || new_data.empty()) continue;  // the tool maps both files and refuses empty ones
    lomtest::write_bytes(dir / "old", old_data);
    lomtest::write_bytes(dir / "new", new_data);
    ASSERT_EQ(run({kDebianBsdiff, (dir / "old").string(), (dir / "new").string(), (dir / "patch").string()}), 0);
    Bytes theirs = lomtest::read_bytes(dir / "patch");
    // A patch made by the system tool must apply with bspatch_apply.
    auto rebuilt = bspatch_apply(old_data, theirs);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, new_data);

    auto ours = on_pool([&] { return bsdiff_make(old_data, new_data); });
    ASSERT_TRUE(ours);
    // bzip2 level 6 and the chunked search cost a little; a weaker match search would cost far more.
    EXPECT_LE(ours->size(), theirs.size() * 105 / 100 + 64);
  }
}

// ---- hostile patches ---------------------------------------------------------------

Bytes bz2(ByteView data) {
  // Sized for bzip2's worst case of input plus 1% plus 600 bytes. Level 6, verbosity 0 and work
  // factor 0 (the default).
  Bytes out(data.size() + data.size() / 100 + 600);
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                     const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                     static_cast<unsigned>(data.size()), 6, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// Writes v in bsdiff's offset form: 8 bytes of magnitude, least significant first, with the top
// bit of the last byte as the sign, so -1 becomes 01 00 00 00 00 00 00 80. The magnitude is taken
// by unsigned negation, so no signed overflow occurs.
void put_off(uint8_t* b, int64_t v) {
  uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(mag >> (8 * i));
  if (v < 0) b[7] |= 0x80;
}

// One control entry: add bytes (old plus diff), then bytes copied from extra, then a seek of the
// old position.
struct Triple {
  int64_t add, copy, seek;
};

// A patch assembled from raw blocks; each block may be given already encoded.
struct RawPatch {
  std::vector<Triple> ctrl;
  Bytes diff;
  Bytes extra;
  int64_t new_size = -1;  // -1: the sum of the adds and copies
  std::function<void(Bytes&, Bytes&, Bytes&)> tamper_blocks;  // on the compressed blocks
  std::function<void(Bytes&)> tamper_patch;

  Bytes build() const {
    // 24 bytes per entry: three 8-byte offsets.
    Bytes c(ctrl.size() * 24);
    uint64_t total = 0;  // wraps for the absurd entries, whose cases set new_size
    for (size_t i = 0; i < ctrl.size(); ++i) {
      put_off(&c[i * 24], ctrl[i].add);
      put_off(&c[i * 24 + 8], ctrl[i].copy);
      put_off(&c[i * 24 + 16], ctrl[i].seek);
      total += static_cast<uint64_t>(ctrl[i].add) + static_cast<uint64_t>(ctrl[i].copy);
    }
    Bytes zc = bz2(c), zd = bz2(diff), ze = bz2(extra);
    // Block tampering runs before the header lengths are written, so the header matches the
    // altered blocks. tamper_patch runs last, so it can break the header itself.
    if (tamper_blocks) tamper_blocks(zc, zd, ze);
    // Header: magic, compressed control length, compressed diff length, new size. The extra block
    // has no length field and runs to the end.
    Bytes p(32);
    std::memcpy(p.data(), "BSDIFF40", 8);
    put_off(&p[8], static_cast<int64_t>(zc.size()));
    put_off(&p[16], static_cast<int64_t>(zd.size()));
    put_off(&p[24], new_size >= 0 ? new_size : static_cast<int64_t>(total));
    p.insert(p.end(), zc.begin(), zc.end());
    p.insert(p.end(), zd.begin(), zd.end());
    p.insert(p.end(), ze.begin(), ze.end());
    if (tamper_patch) tamper_patch(p);
    return p;
  }
};

TEST(Bspatch, HandBuiltPatchApplies) {
  Bytes old_data = {10, 20, 30, 40, 50};
  RawPatch p{.ctrl = {{2, 1, 1}, {2, 0, 0}}, .diff = {1, 1, 0, 5}, .extra = {99}};
  auto out = bspatch_apply(old_data, p.build());
  ASSERT_TRUE(out) << out.error().message();
  // add 2 at 0: 11 21; copy 99; seek 1 -> oldpos 3; add 2 at 3: 40 55
  EXPECT_EQ(*out, (Bytes{11, 21, 99, 40, 55}));
}

TEST(Bspatch, HostilePatchesAreIoErrors) {
  const Bytes old_data(100, 7);
  // Adds 10 diff bytes onto old bytes 0..9, then copies 5 extra bytes, for a new size of 15.
  const RawPatch good{.ctrl = {{10, 5, 0}}, .diff = Bytes(10, 1), .extra = Bytes(5, 2)};
  ASSERT_TRUE(bspatch_apply(old_data, good.build()));

  auto with = [&](std::function<void(RawPatch&)> f) {
    RawPatch p = good;
    f(p);
    return p.build();
  };
  struct Case {
    const char* name;
    Bytes patch;
  };
  // "negative new size" starts from new_size 0, then sets the lowest byte to 1 and the sign bit,
  // giving -1. "add reads past the old data" seeks to 95 and adds 10, which needs old bytes
  // 95..104 of only 100. "control block ends early" asks for 30 bytes while the one entry yields
  // 15. "unused control entry" leaves an entry after the output is full.
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes(31, 0)},
      {"wrong magic", with([](RawPatch& p) { p.tamper_patch = [](Bytes& b) { b[7] = '1'; }; })},
      {"negative control length", with([](RawPatch& p) { p.tamper_patch = [](Bytes& b) { b[15] |= 0x80; }; })},
      {"control length past the end", with([](RawPatch& p) { p.tamper_patch = [](Bytes& b) { put_off(&b[8], 1 << 20); }; })},
      {"diff length past the end", with([](RawPatch& p) { p.tamper_patch = [](Bytes& b) { put_off(&b[16], INT64_MAX); }; })},
      {"negative new size", with([](RawPatch& p) { p.new_size = 0; p.tamper_patch = [](Bytes& b) { b[31] |= 0x80; b[24] = 1; }; })},
      {"absurd new size", with([](RawPatch& p) { p.new_size = int64_t{1} << 40; })},
      {"new size larger than the blocks hold", with([](RawPatch& p) { p.new_size = int64_t{1} << 31; })},
      {"new size smaller than the blocks hold", with([](RawPatch& p) { p.new_size = 12; })},
      {"negative add", with([](RawPatch& p) { p.ctrl = {{-1, 5, 0}}; p.new_size = 15; })},
      {"negative copy", with([](RawPatch& p) { p.ctrl = {{10, -5, 0}}; p.new_size = 15; })},
      {"add past the new size", with([](RawPatch& p) { p.ctrl = {{INT64_MAX, 5, 0}}; p.new_size = 15; })},
      {"copy past the new size", with([](RawPatch& p) { p.ctrl = {{10, INT64_MAX, 0}}; p.new_size = 15; })},
      {"add reads past the old data", with([](RawPatch& p) { p.ctrl = {{0, 0, 95}, {10, 5, 0}}; })},
      {"seek before the old data", with([](RawPatch& p) { p.ctrl = {{0, 0, -1}, {10, 5, 0}}; })},
      {"seek far past the old data", with([](RawPatch& p) { p.ctrl = {{0, 0, INT64_MAX}, {10, 5, 0}}; })},
      {"seek far before the old data", with([](RawPatch& p) { p.ctrl = {{0, 0, -INT64_MAX}, {10, 5, 0}}; })},
      {"control block ends early", with([](RawPatch& p) { p.new_size = 30; })},
      {"control entry cut short", with([](RawPatch& p) { p.new_size = 30; p.tamper_blocks = [](Bytes& c, Bytes&, Bytes&) {
         Bytes raw(30, 0);  // one and a quarter entries
         // The first 24 bytes are a whole entry (add 10, copy 5, seek 0); the last 6 start a
         // second entry that ends before its add is complete.
         put_off(&raw[0], 10);
         put_off(&raw[8], 5);
         c = bz2(raw);
       }; })},
      {"unused control entry", with([](RawPatch& p) { p.ctrl.push_back({0, 0, 0}); })},
      {"diff block short", with([](RawPatch& p) { p.diff.resize(9); })},
      {"extra block short", with([](RawPatch& p) { p.extra.resize(4); })},
      {"extra block holds more", with([](RawPatch& p) { p.extra.resize(6, 0); })},
      {"bytes after a bzip2 stream", with([](RawPatch& p) { p.tamper_blocks = [](Bytes&, Bytes&, Bytes& e) { e.push_back(0); }; })},
      {"truncated bzip2 stream", with([](RawPatch& p) { p.tamper_blocks = [](Bytes&, Bytes& d, Bytes&) { d.resize(d.size() - 6); }; })},
      {"garbage instead of bzip2", with([](RawPatch& p) { p.tamper_blocks = [](Bytes&, Bytes& d, Bytes&) { d = Bytes(40, 0xAB); }; })},
      {"damaged bzip2 body", with([](RawPatch& p) { p.tamper_blocks = [](Bytes& c, Bytes&, Bytes&) { c[c.size() / 2] ^= 0xFF; }; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bspatch_apply(old_data, c.patch);
    ASSERT_FALSE(r);
    // Every rejection must be an Io error that carries a message.
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(Bspatch, EveryTruncationAndByteFlipIsHandled) {
  Bytes old_data = lomtest::document_like(3000, 13);
  Bytes new_data = lomtest::scatter_edits(old_data, 500, 14);
  auto patch = on_pool([&] { return bsdiff_make(old_data, new_data); });
  ASSERT_TRUE(patch);
  // Every proper prefix, the empty one included, must fail.
  for (size_t len = 0; len < patch->size(); ++len) {
    auto r = bspatch_apply(old_data, ByteView(patch->data(), len));
    EXPECT_FALSE(r) << "prefix of " << len << " bytes applied";
  }
  // Flips may occasionally still decode to something; they must never crash.
  for (size_t i = 0; i < patch->size(); ++i) {
    Bytes bad = *patch;
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    auto r = bspatch_apply(old_data, bad);
    // A flip that still applies must not produce more than 2 GiB of output.
    if (r) EXPECT_LE(r->size(), size_t{1} << 31);
  }
}

}  // namespace
}  // namespace lom
