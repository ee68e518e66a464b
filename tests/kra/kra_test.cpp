// The document codec: manifests, decomposition, rebuild, archive access.
#include <gtest/gtest.h>
#include <spng.h>

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <lzma.h>
#include <map>
#include <unistd.h>

#include "base/cpu.hpp"
#include "kra/kra.hpp"
#include "kra/raster.hpp"
#include "support/black_box.hpp"
#include "support/test_util.hpp"
#include "kra/tiles.hpp"
#include "repo/repo.hpp"

using namespace lom;
using kra::EntryKind;
using kra::KraEntry;
using kra::KraManifest;
using kra::TileRef;

namespace {

// A store for "a.kra" inside a scratch folder, opened.
struct Store {
  lomtest::TempDir dir;
  std::unique_ptr<Repo> repo;
  explicit Store(bool pixel_deltas = false) {
    fs::path doc = dir / "a.kra";
    fs::path s = store_dir_for(doc);
    fs::create_directories(s);
    lomtest::write_text(s / "config.json",
                        std::string("{\"version\":1,\"deltaChainMax\":10,\"tileSize\":64,\"tilePixelDeltas\":") +
                            (pixel_deltas ? "true" : "false") + "}");
    lomtest::write_text(s / "doc.json", R"({"relpath":"a.kra","displayName":"a","createdAt":"2026-01-01T00:00:00Z"})");
    lomtest::write_text(s / "index.json", R"({"files":{}})");
    lomtest::write_text(s / "branches.json", R"({"current":"main","branches":{"main":""}})");
    lomtest::write_text(s / "commits.log", "");
    auto r = Repo::open(doc);
    EXPECT_TRUE(r) << r.error().message();
    repo = std::move(*r);
  }
  ObjectStore& operator*() { return repo->objects(); }
};

Bytes read_fixture(const std::string& name) {
  std::string s = lomtest::read_text(lomtest::fixture_path("krita/" + name));
  return Bytes(s.begin(), s.end());
}

struct Entry {
  std::string name;
  Bytes bytes;
  uint16_t method;
};

std::vector<Entry> entries_of(ByteView archive) {
  auto zip = kra::ZipReader::open_memory(archive);
  EXPECT_TRUE(zip) << zip.error().message();
  std::vector<Entry> out;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    if (zip->entries()[i].is_dir()) continue;
    auto b = kra::read_capped(*zip, i);
    EXPECT_TRUE(b) << b.error().message();
    out.push_back({zip->entries()[i].name, std::move(*b), zip->entries()[i].method});
  }
  return out;
}

// An archive of (name, content, stored) entries.
Bytes make_zip(const std::vector<std::tuple<std::string, std::string, bool>>& items) {
  auto zw = kra::ZipWriter::to_memory();
  EXPECT_TRUE(zw);
  for (const auto& [name, content, stored] : items) {
    auto ce = kra::compress_entry(Bytes(content.begin(), content.end()), stored);
    EXPECT_TRUE(zw->add(name, ce, kra::dos_datetime_now()));
  }
  EXPECT_TRUE(zw->finish());
  return zw->take_memory();
}

bool is_block(const Bytes& b) { return b.size() >= 8 && std::memcmp(b.data(), "VERSION ", 8) == 0; }

// Layer blocks compared as header + sorted tiles with decoded pixels, so that
// re-encoded (pixel-delta) tiles and reordered tiles compare equal.
std::string block_signature(const Bytes& b, size_t tile_bytes) {
  auto v = tiles::parse_view(b);
  EXPECT_TRUE(v);
  std::vector<std::string> ts;
  for (const auto& t : v->tiles) {
    Bytes px(t.data.begin() + (t.data.empty() ? 0 : 1), t.data.end());
    if (!t.data.empty() && t.data[0] == 1) px = tiles::lzf_decompress(px, tile_bytes).value_or(Bytes{});
    ts.push_back(std::to_string(t.x) + "," + std::to_string(t.y) + "," + std::string(t.compression) + ":" +
                 hash_bytes(px));
  }
  std::sort(ts.begin(), ts.end());
  std::string sig(v->header);
  for (auto& s : ts) sig += s + ";";
  return sig;
}

// Every entry of `rebuilt` holds what the original held: same names in the
// same order, layer blocks in canonical form (or, with `loose_blocks`, the
// same tiles), plain composites with the same pixels, everything else byte-equal.
// Rebuilt entries are stored when they are "mimetype" or PNG files, else
// deflated; copied entries (`copies`) keep whatever method they had.
void expect_same_content(ByteView original, ByteView rebuilt, bool loose_blocks = false, bool copies = false) {
  auto a = entries_of(original), b = entries_of(rebuilt);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].name);
    ASSERT_EQ(a[i].name, b[i].name);
    if (is_block(a[i].bytes)) {
      if (loose_blocks) {
        int64_t px = tiles::tile_dims(as_text(a[i].bytes), "PIXELSIZE ");
        EXPECT_EQ(block_signature(a[i].bytes, 4096 * px), block_signature(b[i].bytes, 4096 * px));
      } else {
        auto parsed = tiles::parse(a[i].bytes);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(tiles::serialize(*parsed), b[i].bytes);
      }
    } else if (auto img = a[i].name == "mergedimage.png" ? raster::decode_png_plain(a[i].bytes) : std::nullopt) {
      auto again = raster::decode_png_plain(b[i].bytes);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->pixels, img->pixels);
      EXPECT_EQ(again->has_alpha, img->has_alpha);
      EXPECT_EQ(again->width, img->width);
    } else {
      EXPECT_EQ(a[i].bytes, b[i].bytes);
    }
    bool png = b[i].bytes.size() >= 4 && b[i].bytes[0] == 0x89 && b[i].bytes[1] == 'P';
    if (!copies) EXPECT_EQ(b[i].method, (b[i].name == "mimetype" || png) ? 0 : 8);
  }
}

const char* kFixtures[] = {
    "krita-from-rgb-png.kra",
    "krita-layer-moved-off-canvas.kra",
    "krita-multilayer-v1-edited-in-krita.kra",
    "krita-multilayer-v1.kra",
    "krita-multilayer-v2-from-ora.kra",
    "krita-pasted-larger-than-canvas.kra",
    "krita-rgba16.kra",
    "krita-single-layer.kra",
    "template-2016-designcinema-stored.kra",
    "template-krita4-bd-euro-groups-shapes.kra",
    "template-krita4-waffle-grid-mask.kra",
    "template-texture-grayf32-mimetype-last.kra",
};

}  // namespace

// ---- manifests -------------------------------------------------------------------

TEST(KraManifest, JsonTextHasFixedKeyOrderAndReadsBack) {
  KraManifest m;
  KraEntry raw{.kind = EntryKind::Raw, .path = "mimetype", .crc32 = 7, .size = 19, .blob = "b1", .stored = true};
  KraEntry tiled{.kind = EntryKind::Tiled, .path = "L/layer2", .crc32 = 1, .size = 2, .header = "VERSION 2\nDATA 1\n"};
  tiled.tiles = {TileRef{-64, 0, "LZF", "h1", false}, TileRef{0, 64, "LZF", "h2", true}};
  KraEntry comp{.kind = EntryKind::CompositePng, .path = "mergedimage.png", .width = 3, .height = 4, .color = "rgb"};
  comp.pixels_hash = "px";
  comp.tiles = {TileRef{0, 0, "raw", "h3", false}};
  KraEntry comp_srgb = comp;
  comp_srgb.srgb = 1;
  m.entries = {raw, tiled, comp, comp_srgb};
  std::string text = kra::manifest_json(m);
  EXPECT_EQ(text,
            R"({"entries":[)"
            R"({"type":"raw","path":"mimetype","blob":"b1","stored":true,"crc32":7,"size":19},)"
            R"({"type":"tiled","path":"L/layer2","header":"VERSION 2\nDATA 1\n","tiles":[)"
            R"({"x":-64,"y":0,"compression":"LZF","hash":"h1"},{"x":0,"y":64,"compression":"LZF","hash":"h2","raw":true}],"crc32":1,"size":2},)"
            R"({"type":"compositePng","path":"mergedimage.png","width":3,"height":4,"color":"rgb","pixels_hash":"px","tiles":[{"x":0,"y":0,"compression":"raw","hash":"h3"}],"crc32":0,"size":0},)"
            R"({"type":"compositePng","path":"mergedimage.png","width":3,"height":4,"color":"rgb","srgb":1,"pixels_hash":"px","tiles":[{"x":0,"y":0,"compression":"raw","hash":"h3"}],"crc32":0,"size":0}]})");
  auto back = kra::parse_manifest(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(kra::manifest_json(KraManifest{}), R"({"entries":[]})");
  EXPECT_EQ(kra::manifest_weight(m), 1u + 3u + 2u + 2u);
}

TEST(KraManifest, ReaderDefaultsAndRejections) {
  auto ok = kra::parse_manifest(
      R"({"entries":[{"type":"raw","path":"a","blob":"b","stored":false,"extra":[1,2]},)"
      R"({"type":"tiled","path":"t","header":"h","tiles":[{"x":0,"y":0,"compression":"LZF","hash":"x"}]}],"more":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->entries[0].crc32, 0u);
  EXPECT_EQ(ok->entries[0].size, 0u);
  EXPECT_FALSE(ok->entries[1].tiles[0].raw);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"entries":[{"type":"raw","blob":"b","stored":false}]})", "missing field `path`"},
      {R"({"entries":[{"type":"raw","path":"a","path":"b","blob":"b","stored":false}]})", "duplicate field `path`"},
      {R"({"entries":[{"type":"zip","path":"a"}]})", "unknown variant `zip`"},
      {R"({"entries":[{"path":"a","blob":"b","stored":false}]})", "missing field `type`"},
      {R"({"entries":[{"type":"raw","path":"a","blob":"b","stored":1}]})", "invalid type"},
      {R"({"entries":[{"type":"tiled","path":"a","header":"h","tiles":[{"x":"0","y":0,"compression":"","hash":""}]}]})", "invalid type"},
      {R"({"entries":[{"type":"compositePng","path":"m","width":1,"height":1,"color":"rgb","srgb":300,"pixels_hash":"","tiles":[]}]})", "expected u8"},
      {R"({"entries":{}})", "invalid type"},
      {R"({"entries":[)", "at line 1 column"},
      // A lone surrogate escape would come back as bytes that are not UTF-8.
      {R"({"entries":[{"type":"raw","path":"a\udddd","blob":"b","stored":false}]})", "lone surrogate"},
  };
  for (const auto& c : cases) {
    auto r = kra::parse_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(KraManifest, CacheEvictsOldestByWeightAndKeepsNewest) {
  kra::ManifestCache cache(400000);
  auto m = std::make_shared<const KraManifest>();
  fs::path s1 = "/x/store", s2 = "/y/store";
  cache.insert(s1, "a", m, 150000);
  cache.insert(s1, "b", m, 150000);
  EXPECT_TRUE(cache.lookup(s1, "a"));   // a becomes the newest
  EXPECT_FALSE(cache.lookup(s2, "a"));  // another store is another key
  cache.insert(s1, "c", m, 150000);     // 450,000 > bound: the oldest (b) goes
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"a", "c"}));
  cache.insert(s1, "c", m, 1);  // present: unchanged
  EXPECT_EQ(cache.total_weight(), 300000u);
  cache.insert(s2, "big", m, 500000);
  EXPECT_EQ(cache.ids(), (std::vector<std::string>{"big"}));
}

TEST(KraManifest, ReferencedStreamsInManifestOrder) {
  KraManifest m;
  m.entries.push_back(KraEntry{.kind = EntryKind::Raw, .path = "maindoc.xml", .blob = "b"});
  KraEntry t{.kind = EntryKind::Tiled, .path = "layers/layer1"};
  t.tiles = {TileRef{0, 0, "LZF", "h0"}, TileRef{64, 0, "LZF", "h1"}};
  m.entries.push_back(t);
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(kra::referenced_streams("a.kra", m), (P{{"kra:a.kra:entry:maindoc.xml", "b"},
                                                    {"kra:a.kra:tile:layers/layer1:0,0", "h0"},
                                                    {"kra:a.kra:tile:layers/layer1:64,0", "h1"}}));
}

TEST(KraManifest, LoadCachesAndVerifyReadsRereads) {
  Store st;
  auto id = kra::commit_kra(*st, "a.kra", read_fixture("krita-single-layer.kra"), nullptr);
  ASSERT_TRUE(id) << id.error().message();
  kra::MANIFESTS().clear();
  auto m1 = kra::load_manifest(*st, "a.kra", *id);
  ASSERT_TRUE(m1);
  auto m2 = kra::load_manifest(*st, "a.kra", *id);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m1->get(), m2->get());  // the cached handle
  st.repo->objects().set_verify_reads(true);
  auto m3 = kra::load_manifest(*st, "a.kra", *id);
  ASSERT_TRUE(m3);
  EXPECT_NE(m3->get(), m1->get());
  EXPECT_EQ(**m3, **m1);
  EXPECT_EQ(kra::MANIFESTS().size(), 1u);
  objects::ReconstructMemo memo;
  auto owned = kra::load_manifest_memo(*st, "a.kra", *id, memo);
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, **m1);
  // A manifest id the chain does not hold is the store's error.
  auto missing = kra::load_manifest(*st, "a.kra", std::string(64, '0'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::MissingObject);
}

// ---- round trips on real documents ---------------------------------------------------

TEST(KraRoundTrip, EveryFixtureRebuildsWithTheSameContent) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    Store st;
    Bytes original = read_fixture(name);
    auto id = kra::commit_kra(*st, "a.kra", original, nullptr);
    ASSERT_TRUE(id) << id.error().message();
    auto m = kra::load_manifest(*st, "a.kra", *id);
    ASSERT_TRUE(m) << m.error().message();
    auto rebuilt = kra::reconstruct_kra(*st, "a.kra", **m);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    expect_same_content(original, *rebuilt);
    // Streaming into a file writes the same entries.
    fs::path out = st.dir / "out.kra";
    int fd = ::open(out.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(kra::write_kra_from(*st, "a.kra", (*m)->entries, fd));
    ::close(fd);
    std::string file = lomtest::read_text(out);
    expect_same_content(original, as_bytes(file));
    // Committing the same archive again stores nothing new and yields the same manifest.
    uint64_t before = st.repo->objects().stored_bytes();
    auto again = kra::commit_kra(*st, "a.kra", original, m->get());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *id);
    EXPECT_EQ(st.repo->objects().stored_bytes(), before);
  }
}

TEST(KraRoundTrip, ManifestKindsFollowTheEntries) {
  Store st;
  auto id = kra::commit_kra(*st, "a.kra", read_fixture("template-krita4-waffle-grid-mask.kra"), nullptr);
  ASSERT_TRUE(id);
  auto m = kra::load_manifest(*st, "a.kra", *id);
  ASSERT_TRUE(m);
  std::map<std::string, const KraEntry*> by;
  for (const auto& e : (*m)->entries) by[e.path] = &e;
  ASSERT_TRUE(by.count("mimetype"));
  EXPECT_TRUE(by["mimetype"]->stored);  // even though this file deflated it
  // iCCP-tagged mergedimage stays whole; mask blocks (PIXELSIZE 1) are tiled.
  EXPECT_EQ(by["mergedimage.png"]->kind, EntryKind::Raw);
  const KraEntry* mask = nullptr;
  for (auto& [p, e] : by)
    if (p.ends_with("mask6.pixelselection")) mask = e;
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->kind, EntryKind::Tiled);
  EXPECT_EQ(mask->tiles.size(), 2240u);
  // A plain mergedimage becomes a composite with 256 x 256 blocks.
  Store st2;
  auto id2 = kra::commit_kra(*st2, "a.kra", read_fixture("krita-multilayer-v1.kra"), nullptr);
  ASSERT_TRUE(id2);
  auto m2 = kra::load_manifest(*st2, "a.kra", *id2);
  for (const auto& e : (*m2)->entries) {
    if (e.path != "mergedimage.png") continue;
    EXPECT_EQ(e.kind, EntryKind::CompositePng);
    EXPECT_EQ(e.color, "rgba");
    EXPECT_EQ(e.tiles.size(), 6u);  // 640 x 480
    EXPECT_EQ(e.tiles[2].x, 512);
    EXPECT_EQ(e.tiles[3].y, 256);
  }
}

TEST(KraRoundTrip, PixelDeltaTilesRebuildToTheSamePixels) {
  Store st(true);
  Bytes original = read_fixture("krita-multilayer-v1.kra");
  auto id = kra::commit_kra(*st, "a.kra", original, nullptr);
  ASSERT_TRUE(id) << id.error().message();
  auto m = kra::load_manifest(*st, "a.kra", *id);
  size_t raw_tiles = 0;
  for (const auto& e : (*m)->entries)
    for (const auto& t : e.tiles) raw_tiles += t.raw;
  EXPECT_EQ(raw_tiles, 4u * 80u);
  auto rebuilt = kra::reconstruct_kra(*st, "a.kra", **m);
  ASSERT_TRUE(rebuilt);
  expect_same_content(original, *rebuilt, true);
  // A second version of one layer stores deltas against the previous pixels.
  Bytes v2 = read_fixture("krita-multilayer-v2-from-ora.kra");
  auto id2 = kra::commit_kra(*st, "a.kra", v2, m->get());
  ASSERT_TRUE(id2);
  auto m2 = kra::load_manifest(*st, "a.kra", *id2);
  auto rebuilt2 = kra::reconstruct_kra(*st, "a.kra", **m2);
  ASSERT_TRUE(rebuilt2);
  expect_same_content(v2, *rebuilt2, true);
}

TEST(KraRoundTrip, KeepSelectsEntries) {
  Store st;
  Bytes original = read_fixture("krita-multilayer-v1.kra");
  auto id = kra::commit_kra(*st, "a.kra", original, nullptr);
  auto m = kra::load_manifest(*st, "a.kra", *id);
  auto out = kra::reconstruct_kra_from(*st, "a.kra", **m, [](std::string_view, EntryKind k) { return k != EntryKind::Tiled; });
  ASSERT_TRUE(out);
  std::vector<std::string> want;
  for (const auto& e : (*m)->entries)
    if (e.kind != EntryKind::Tiled) want.push_back(e.path);
  std::vector<std::string> got;
  for (auto& e : entries_of(*out)) got.push_back(e.name);
  EXPECT_EQ(got, want);
  auto empty = kra::reconstruct_kra(*st, "a.kra", KraManifest{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(entries_of(*empty).empty());
}

TEST(KraRoundTrip, RebuiltArchiveIsReadableByAnotherZipReader) {
  Store st;
  Bytes original = read_fixture("krita-single-layer.kra");
  auto id = kra::commit_kra(*st, "a.kra", original, nullptr);
  auto m = kra::load_manifest(*st, "a.kra", *id);
  auto out = kra::reconstruct_kra(*st, "a.kra", **m);
  ASSERT_TRUE(out);
  fs::path p = st.dir / "rebuilt.kra";
  lomtest::write_text(p, std::string(as_text(*out)));
  auto r = lomtest::run_cmd({"python3", "-c",
                             "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                             "i=z.infolist()\nprint(i[0].filename, i[0].compress_type, oct(i[0].external_attr>>16))",
                             p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "mimetype 0 0o100644\n");
}

// ---- incremental commits and materializing over a working file -------------------

TEST(KraIncremental, UnchangedEntriesAreReusedAndWorkingFileIsCopied) {
  Store st;
  Bytes v1 = read_fixture("krita-multilayer-v1.kra");
  Bytes v1e = read_fixture("krita-multilayer-v1-edited-in-krita.kra");
  auto id1 = kra::commit_kra(*st, "a.kra", v1, nullptr);
  ASSERT_TRUE(id1);
  auto m1 = kra::load_manifest(*st, "a.kra", *id1);
  auto id2 = kra::commit_kra(*st, "a.kra", v1e, m1->get());
  ASSERT_TRUE(id2);
  auto m2 = kra::load_manifest(*st, "a.kra", *id2);
  // Unchanged entries keep their previous records.
  for (const auto& e : (*m2)->entries) {
    if (e.path.ends_with(".icc") || e.path.ends_with("annotations/icc")) {
      auto it = std::find_if((*m1)->entries.begin(), (*m1)->entries.end(), [&](auto& o) { return o.path == e.path; });
      ASSERT_NE(it, (*m1)->entries.end());
      EXPECT_EQ(*it, e);
    }
  }
  struct Case {
    std::string name;
    const Bytes* working;
    std::string base, target;
    const Bytes* want;
    bool all_copied;
  } cases[] = {
      {"identity", &v1, *id1, *id1, &v1, true},
      {"edited over v1", &v1, *id1, *id2, &v1e, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path work = st.dir / "work.kra", out = st.dir / "out.kra";
    lomtest::write_text(work, std::string(as_text(*c.working)));
    int bfd = ::open(work.c_str(), O_RDONLY);
    int ofd = ::open(out.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_TRUE(kra::materialize_kra_into(*st, "a.kra", c.target, c.base, bfd, ofd));
    ::close(ofd);
    EXPECT_EQ(::fcntl(bfd, F_GETFD), -1);  // the base descriptor was closed
    auto stats = kra::last_materialize_stats();
    std::string file = lomtest::read_text(out);
    expect_same_content(*c.want, as_bytes(file), true, true);
    if (c.all_copied) {
      EXPECT_EQ(stats.built, 0u);
      // Copies keep the working file's compressed bytes: the archive is identical up to the directory.
      EXPECT_EQ(file.size(), c.working->size());
    } else {
      EXPECT_GT(stats.copied, 0u);
      EXPECT_GT(stats.built, 0u);
      EXPECT_EQ(stats.tiles_reused, 79u);  // layer3: every tile but the repainted one
    }
  }
}

TEST(KraIncremental, EditedWorkingEntryIsRebuiltFromTheStore) {
  Store st;
  Bytes v1 = read_fixture("krita-single-layer.kra");
  auto id = kra::commit_kra(*st, "a.kra", v1, nullptr);
  ASSERT_TRUE(id);
  // The working file: v1 with maindoc.xml changed.
  std::vector<std::tuple<std::string, std::string, bool>> items;
  for (auto& e : entries_of(v1)) {
    std::string content(as_text(e.bytes));
    if (e.name == "maindoc.xml") content += "<!-- edited -->";
    items.emplace_back(e.name, content, e.method == 0);
  }
  Bytes working = make_zip(items);
  fs::path work = st.dir / "work.kra", out = st.dir / "out.kra";
  lomtest::write_text(work, std::string(as_text(working)));
  int bfd = ::open(work.c_str(), O_RDONLY);
  int ofd = ::open(out.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_TRUE(kra::materialize_kra_into(*st, "a.kra", *id, *id, bfd, ofd));
  ::close(ofd);
  EXPECT_EQ(kra::last_materialize_stats().built, 1u);
  expect_same_content(v1, as_bytes(lomtest::read_text(out)), false, true);
}

// The working file's layer blocks were rewritten (tiles reversed, as a save
// in a new tile order does; in one case one tile's data altered too): their
// CRC-32s no longer match the manifest, so they are checked by content.
TEST(KraIncremental, RewrittenWorkingBlocksAreCheckedByContent) {
  Store st;
  Bytes v1 = read_fixture("krita-multilayer-v1.kra");
  auto id = kra::commit_kra(*st, "a.kra", v1, nullptr);
  ASSERT_TRUE(id);
  for (bool alter : {false, true}) {
    SCOPED_TRACE(alter ? "one tile altered" : "tiles reordered");
    std::vector<std::tuple<std::string, std::string, bool>> items;
    size_t blocks = 0, tiles_total = 0;
    for (auto& e : entries_of(v1)) {
      std::string content(as_text(e.bytes));
      if (is_block(e.bytes)) {
        auto parsed = tiles::parse(e.bytes);
        ASSERT_TRUE(parsed);
        ASSERT_GT(parsed->tiles.size(), 1u);
        std::reverse(parsed->tiles.begin(), parsed->tiles.end());
        if (alter && blocks == 0) {
          // A tile whose content occurs once: no other tile can stand in for it.
          auto unique = std::find_if(parsed->tiles.begin(), parsed->tiles.end(), [&](const tiles::Tile& t) {
            return std::count_if(parsed->tiles.begin(), parsed->tiles.end(),
                                 [&](const tiles::Tile& o) { return o.data == t.data; }) == 1;
          });
          ASSERT_NE(unique, parsed->tiles.end());
          unique->data.back() ^= 0x55;
        }
        content = std::string(as_text(tiles::serialize(*parsed)));
        ++blocks;
        tiles_total += parsed->tiles.size();
      }
      items.emplace_back(e.name, content, e.method == 0);
    }
    ASSERT_GT(blocks, 1u);
    Bytes working = make_zip(items);
    fs::path work = st.dir / "work.kra", out = st.dir / "out.kra";
    lomtest::write_text(work, std::string(as_text(working)));
    int bfd = ::open(work.c_str(), O_RDONLY);
    int ofd = ::open(out.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_TRUE(kra::materialize_kra_into(*st, "a.kra", *id, *id, bfd, ofd));
    ::close(ofd);
    auto stats = kra::last_materialize_stats();
    // Every tile but the altered one comes from the working file.
    EXPECT_EQ(stats.tiles_reused, tiles_total - (alter ? 1 : 0));
    std::string file = lomtest::read_text(out);
    expect_same_content(v1, as_bytes(file), true, true);
    if (!alter) {
      // Same tiles in another order: the blocks are the working file's, byte for byte.
      auto a = entries_of(working), b = entries_of(as_bytes(file));
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].bytes, b[i].bytes) << a[i].name;
    }
  }
}

TEST(KraIncremental, ManifestWithoutSizesNeverCopies) {
  Store st;
  Bytes v1 = read_fixture("krita-single-layer.kra");
  auto id = kra::commit_kra(*st, "a.kra", v1, nullptr);
  auto m = kra::load_manifest(*st, "a.kra", *id);
  KraManifest zeroed = **m;
  for (auto& e : zeroed.entries) e.crc32 = 0, e.size = 0;
  std::string text = kra::manifest_json(zeroed);
  auto zid = objects::store_stream(*st, kra::manifest_key("a.kra"), as_bytes(text));
  ASSERT_TRUE(zid);
  fs::path work = st.dir / "work.kra", out = st.dir / "out.kra";
  lomtest::write_text(work, std::string(as_text(v1)));
  int bfd = ::open(work.c_str(), O_RDONLY);
  int ofd = ::open(out.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_TRUE(kra::materialize_kra_into(*st, "a.kra", *id, *zid, bfd, ofd));
  ::close(ofd);
  EXPECT_EQ(kra::last_materialize_stats().copied, 0u);
  EXPECT_EQ(kra::last_materialize_stats().tiles_reused, 0u);
  expect_same_content(v1, as_bytes(lomtest::read_text(out)));
}

// ---- bad input -------------------------------------------------------------------------

TEST(KraBadInput, CommitFailuresAreClearAndStoreNoManifest) {
  Bytes fixture = read_fixture("krita-single-layer.kra");
  Bytes truncated(fixture.begin(), fixture.begin() + fixture.size() / 2);
  Bytes crc_bad = [] {
    auto zw = kra::ZipWriter::to_memory();
    auto ce = kra::compress_entry(Bytes{'h', 'i'}, true);
    EXPECT_TRUE(zw->add_raw("x.txt", 0, ce.data, ce.crc32 ^ 1, 2, kra::dos_datetime_now()));
    EXPECT_TRUE(zw->finish());
    return zw->take_memory();
  }();
  struct Case {
    std::string name;
    Bytes archive;
    std::string want_prefix;
  } cases[] = {
      {"not a zip", Bytes{'h', 'e', 'l', 'l', 'o'}, "corrupted or unreadable .kra archive: "},
      {"truncated", truncated, "corrupted or unreadable .kra archive: "},
      {"bad crc", crc_bad, "corrupted or unreadable .kra archive: CRC-32 mismatch in x.txt"},
      {"VERSION block", make_zip({{"layer", "VERSION ", false}}), "malformed Krita tile block: truncated header"},
      {"bad descriptor", make_zip({{"layer", "VERSION 2\nA\nB\nC\nDATA 1\nx,0,LZF,0\n", false}}),
       "malformed Krita tile block: bad tile x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store st;
    auto r = kra::commit_kra(*st, "a.kra", c.archive, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.want_prefix, 0), 0u) << r.error().message();
    auto manifest = objects::reconstruct(*st, kra::manifest_key("a.kra"), std::string(64, '0'));
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().kind(), ErrorKind::FileNotTracked);
  }
}

TEST(KraBadInput, EntryKindsByContentAndName) {
  Store st;
  Bytes zip = make_zip({{"mimetype", "application/x-krita", true},
                        {"layers/", "", true},
                        {"Mimetype", "x", false},
                        {"seven", "VERSION", false},
                        {"deep/layer", "VERSION 2\nA\nB\nC\nDATA 0\n", false}});
  auto id = kra::commit_kra(*st, "a.kra", zip, nullptr);
  ASSERT_TRUE(id) << id.error().message();
  auto m = kra::load_manifest(*st, "a.kra", *id);
  ASSERT_EQ((*m)->entries.size(), 4u);  // no directory entry
  EXPECT_TRUE((*m)->entries[0].stored);
  EXPECT_FALSE((*m)->entries[1].stored);
  EXPECT_EQ((*m)->entries[2].kind, EntryKind::Raw);
  EXPECT_EQ((*m)->entries[3].kind, EntryKind::Tiled);
  EXPECT_TRUE((*m)->entries[3].tiles.empty());
  auto rebuilt = kra::reconstruct_kra(*st, "a.kra", **m);
  ASSERT_TRUE(rebuilt);
  expect_same_content(zip, *rebuilt);
}

TEST(KraBadInput, ReadCapAndCompressionMethods) {
  kra::ZipEntryInfo info;
  info.name = "e";
  Bytes plain(1000, 'z');
  info.crc32 = kra::crc32_of(plain);
  info.usize = plain.size();
  auto deflated = kra::compress_entry(plain, false);
  info.method = 8;
  info.csize = deflated.data.size();
  EXPECT_TRUE(kra::decode_entry(deflated.data, info, 1000));
  auto over = kra::decode_entry(deflated.data, info, 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "corrupted or unreadable .kra archive: archive entry is implausibly large (possible decompression bomb)");
  info.method = 0;
  EXPECT_TRUE(kra::decode_entry(plain, info, 1000));
  EXPECT_FALSE(kra::decode_entry(plain, info, 999));
  // A directory claiming more than the cap is refused before any decoding;
  // data inflating past the claimed size stops there; the sizes must agree.
  info.method = 8;
  info.usize = uint64_t{1} << 40;
  auto claimed = kra::decode_entry(deflated.data, info, kra::kEntryCap);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message(), over.error().message());
  info.usize = 10;
  auto past = kra::decode_entry(deflated.data, info, kra::kEntryCap);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), over.error().message());
  info.usize = 1001;
  auto shorter = kra::decode_entry(deflated.data, info, kra::kEntryCap);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message(),
            "corrupted or unreadable .kra archive: size mismatch in e: 1000 bytes, the directory says 1001");
  info.usize = plain.size();
  // Truncated deflate data.
  auto cut = kra::decode_entry(ByteView(deflated.data).first(deflated.data.size() / 2), info, kra::kEntryCap);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ErrorKind::CorruptKra);
  info.method = 12;
  EXPECT_FALSE(kra::decode_entry(plain, info, kra::kEntryCap));
}

TEST(KraBadInput, XzEntriesAreRead) {
  // minizip writes the XZ bytes as a stored entry; the method fields are then set to 95.
  std::string text(5000, 'q');
  Bytes xz(6000);
  size_t xz_len = 0;
  ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                    text.size(), xz.data(), &xz_len, xz.size()),
            LZMA_OK);
  xz.resize(xz_len);
  auto zw = kra::ZipWriter::to_memory();
  ASSERT_TRUE(zw->add_raw("maindoc.xml", 0, xz, kra::crc32_of(as_bytes(text)), text.size(), kra::dos_datetime_now()));
  ASSERT_TRUE(zw->finish());
  Bytes zip = zw->take_memory();
  ASSERT_EQ(zip[8], 0);
  zip[8] = 95;  // local header
  size_t cd = 0;
  for (size_t i = 0; i + 4 < zip.size(); ++i)
    if (zip[i] == 'P' && zip[i + 1] == 'K' && zip[i + 2] == 1 && zip[i + 3] == 2) cd = i;
  ASSERT_GT(cd, 0u);
  zip[cd + 10] = 95;  // central record
  auto entries = entries_of(zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(as_text(entries[0].bytes), text);
  Store st;
  auto id = kra::commit_kra(*st, "a.kra", zip, nullptr);
  ASSERT_TRUE(id) << id.error().message();
}

TEST(KraBadInput, CompositeRebuildErrors) {
  Store st;
  KraEntry raw{.kind = EntryKind::Raw, .path = "mergedimage.png"};
  auto notc = raster::composite_png_bytes(*st, "a.kra", raw);
  ASSERT_FALSE(notc);
  EXPECT_EQ(notc.error().message(), "corrupted repository index: not a composite entry");
  // A 300 x 200 image: one block stored too short, then one block left out.
  raster::PlainPng img;
  img.width = 300;
  img.height = 200;
  img.has_alpha = true;
  img.pixels.assign(300 * 200 * 4, 9);
  auto split = raster::split_composite(*st, "a.kra", "mergedimage.png", img);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->streams[0].first, "kra:a.kra:tile:mergedimage.png:0,0");
  EXPECT_EQ(split->streams[1].first, "kra:a.kra:tile:mergedimage.png:256,0");
  ASSERT_TRUE(objects::commit_prepared_batch(*st, std::move(split->streams)));
  KraEntry e = split->entry;
  auto full = raster::composite_pixels(*st, "a.kra", e);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, img.pixels);
  KraEntry missing = e;
  missing.tiles.pop_back();
  auto holes = raster::composite_pixels(*st, "a.kra", missing);
  ASSERT_TRUE(holes);
  EXPECT_EQ((*holes)[(0 * 300 + 256) * 4], 0);  // transparent black
  EXPECT_EQ((*holes)[0], 9);
  auto short_id = objects::store_stream(*st, "kra:a.kra:tile:mergedimage.png:256,0", Bytes(100, 1));
  ASSERT_TRUE(short_id);
  KraEntry shorter = e;
  shorter.tiles[1].hash = *short_id;
  auto oob = raster::composite_png_bytes(*st, "a.kra", shorter);
  ASSERT_FALSE(oob);
  EXPECT_EQ(oob.error().message(), "malformed Krita tile block: composite block out of bounds");
  KraEntry outside = e;
  outside.tiles[1].x = 1 << 20;  // placed after the others, still refused
  outside.tiles[1].y = -5;
  EXPECT_FALSE(raster::composite_pixels(*st, "a.kra", outside));
}

// The composite is stored strip by strip straight from the PNG file: the
// same entry, blocks and pixel hash as splitting the whole decoded image,
// for plain and interlaced files; a file whose data breaks off part-way is
// not plain (the caller then stores it whole).
TEST(KraComposite, StoredStripByStripLikeTheWholeSplit) {
  auto encode = [](const Bytes& px, uint32_t w, uint32_t h, uint8_t interlace) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{w, h, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, interlace};
    EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
    EXPECT_EQ(spng_encode_image(ctx.get(), px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
    return lomtest::encoded_png(ctx.get());
  };
  struct Case {
    const char* name;
    uint32_t w, h;
    uint8_t interlace;
    bool noise;        // pixels no compressor shrinks: blocks stored in batches on the way
    size_t left_over;  // blocks left for the caller's batch
  } cases[] = {
      {"three strips, the last one short", 300, 600, 0, false, 6},
      {"interlaced", 300, 600, 1, false, 6},
      {"more than one batch of blocks", 2100, 2100, 0, true, 9 * 9 - 9 * 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes px(size_t{c.w} * c.h * 4);
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < px.size(); ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      px[i] = c.noise ? static_cast<uint8_t>(x) : static_cast<uint8_t>((i * 7 + i / 1201) & 0xff);
    }
    const Bytes png = encode(px, c.w, c.h, c.interlace);
    Store st;
    objects::PreparedBatch batch(*st);
    auto streamed = raster::store_composite(*st, "a.kra", "mergedimage.png", png, batch);
    ASSERT_TRUE(streamed && *streamed) << (streamed ? (*streamed).error().message() : "not plain");
    EXPECT_TRUE((*streamed)->streams.empty());
    EXPECT_EQ(batch.size(), c.left_over);
    ASSERT_TRUE(batch.commit());
    auto img = raster::decode_png_plain(png);
    ASSERT_TRUE(img);
    auto whole = raster::split_composite(*st, "a.kra", "mergedimage.png", *img);
    ASSERT_TRUE(whole);
    const KraEntry& a = (*streamed)->entry;
    const KraEntry& b = whole->entry;
    EXPECT_EQ(a.pixels_hash, b.pixels_hash);
    ASSERT_EQ(a.tiles.size(), raster::block_origins(c.w, c.h).size());
    ASSERT_EQ(a.tiles.size(), b.tiles.size());
    for (size_t i = 0; i < a.tiles.size(); ++i) {
      EXPECT_EQ(std::tie(a.tiles[i].x, a.tiles[i].y, a.tiles[i].hash), std::tie(b.tiles[i].x, b.tiles[i].y, b.tiles[i].hash));
      EXPECT_TRUE(whole->streams[i].second.already_stored) << "stored under the same key";
    }
    auto back = raster::composite_pixels(*st, "a.kra", a);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, px);
    // Cut inside the image data: the first strips decode, then the data ends.
    Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() * 2 / 3));
    EXPECT_FALSE(raster::store_composite(*st, "a.kra", "mergedimage.png", cut, batch));
    EXPECT_TRUE(batch.empty());
  }
}

// A large flattened image is split as it is read from the file: the entry
// read in steps gives the same entry as the bytes read whole, and damage the
// steps meet (a wrong CRC-32, data cut short) is an error, not a version.
TEST(KraComposite, SplitWhileReadingTheArchiveEntry) {
  const uint32_t w = 300, h = 600;
  Bytes px(size_t{w} * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i * 13 + i / 977) & 0xff);
  auto plain = raster::encode_composite_png(px, w, h, true, std::nullopt);
  ASSERT_TRUE(plain);
  // An interlaced file is libspng's to decode: the bytes read to find that
  // out are handed to it first.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> enc(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(enc.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{w, h, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 1};
  ASSERT_EQ(spng_set_ihdr(enc.get(), &ihdr), 0);
  ASSERT_EQ(spng_encode_image(enc.get(), px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  const Bytes interlaced = lomtest::encoded_png(enc.get());
  lomtest::TempDir dir;
  const Bytes* const plain_png = &*plain;
  for (auto [stored, png] : {std::pair{false, plain_png}, std::pair{true, plain_png}, std::pair{false, &interlaced}}) {
    SCOPED_TRACE(fmt::format("{}, {}", stored ? "stored" : "deflated", png == &interlaced ? "interlaced" : "plain"));
    auto zw = kra::ZipWriter::to_memory();
    ASSERT_TRUE(zw);
    ASSERT_TRUE(zw->add("mergedimage.png", kra::compress_entry(*png, stored), 0));
    ASSERT_TRUE(zw->finish());
    lomtest::write_bytes(dir / "a.kra", zw->take_memory());
    int fd = ::open((dir / "a.kra").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto zip = kra::ZipReader::open_fd(fd);
    ASSERT_TRUE(zip);
    auto off = zip->data_offset(0);
    ASSERT_TRUE(off);
    const kra::ZipEntryInfo info = zip->entries()[0];
    Store st;
    objects::PreparedBatch batch(*st);
    kra::ZipReader::Stream stream(*zip, info, *off);
    auto streamed = raster::store_composite(*st, "a.kra", "mergedimage.png", stream, info.usize, batch);
    ASSERT_TRUE(streamed && *streamed);
    EXPECT_TRUE(stream.finish());
    auto whole = raster::store_composite(*st, "a.kra", "mergedimage.png", *png, batch);
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*streamed)->entry.pixels_hash, (*whole)->entry.pixels_hash);
    ASSERT_EQ((*streamed)->entry.tiles.size(), (*whole)->entry.tiles.size());
    for (size_t i = 0; i < (*whole)->entry.tiles.size(); ++i) {
      EXPECT_EQ((*streamed)->entry.tiles[i].hash, (*whole)->entry.tiles[i].hash);
    }
    // The directory's CRC-32 does not match: found when the stream ends.
    kra::ZipEntryInfo wrong = info;
    wrong.crc32 ^= 1;
    kra::ZipReader::Stream bad_crc(*zip, wrong, *off);
    ASSERT_TRUE(raster::store_composite(*st, "a.kra", "mergedimage.png", bad_crc, info.usize, batch));
    auto end = bad_crc.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "corrupted or unreadable .kra archive: CRC-32 mismatch in mergedimage.png");
    // Data cut short: the image does not decode, and the stream says why.
    kra::ZipEntryInfo cut = info;
    cut.csize /= 2;
    kra::ZipReader::Stream short_data(*zip, cut, *off);
    EXPECT_FALSE(raster::store_composite(*st, "a.kra", "mergedimage.png", short_data, info.usize, batch));
    EXPECT_FALSE(short_data.finish());
    ::close(fd);
  }
}

// Commits `archive` from a file in the store's folder, read through its
// descriptor entry by entry.
Result<std::string> commit_from_file(Store& st, const Bytes& archive) {
  lomtest::write_bytes(st.dir / "a.kra", archive);
  int fd = ::open((st.dir / "a.kra").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto zip = kra::ZipReader::open_fd(fd);
  EXPECT_TRUE(zip);
  auto id = kra::commit_kra(*st, "a.kra", *zip, nullptr);
  ::close(fd);
  return id;
}

// A document read from its file inflates its large deflated entries from
// small reads on the pool: the version is the one the bytes read whole
// give, and a layer block whose bytes were damaged on disk fails the
// commit instead of being stored.
TEST(KraCommit, LargeDeflatedEntriesReadInStepsFromTheFile) {
  // 96 raw 64 x 64 tiles of noise: a block of 1.5 MiB that deflate cannot shrink.
  std::vector<Bytes> tile_data;
  std::vector<tiles::TileView> views;
  for (int i = 0; i < 96; ++i) {
    Bytes t = lomtest::random_bytes(64 * 64 * 4 + 1, 100 + static_cast<uint64_t>(i));
    t[0] = 0;  // raw tile data follows
    tile_data.push_back(std::move(t));
  }
  for (int i = 0; i < 96; ++i) views.push_back({(i % 12) * 64, (i / 12) * 64, "LZF", tile_data[static_cast<size_t>(i)]});
  Bytes block = tiles::serialize_views("VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 96\n", views);
  auto zw = kra::ZipWriter::to_memory();
  ASSERT_TRUE(zw);
  const std::string mimetype = "application/x-krita";
  ASSERT_TRUE(zw->add("mimetype", kra::compress_entry(Bytes(mimetype.begin(), mimetype.end()), true), 0));
  kra::CompressedEntry layer = kra::compress_entry(block, false);
  ASSERT_EQ(layer.method, 8);
  ASSERT_GE(layer.data.size(), size_t{1} << 20);
  ASSERT_TRUE(zw->add("layers/layer1", layer, 0));
  ASSERT_TRUE(zw->finish());
  const Bytes archive = zw->take_memory();

  Store whole;
  auto expected = kra::commit_kra(*whole, "a.kra", archive, nullptr);
  ASSERT_TRUE(expected) << expected.error().message();
  auto commit_file = [&](const Bytes& bytes) {
    Store st;
    return commit_from_file(st, bytes);
  };
  Store file_store;
  auto from_file = commit_from_file(file_store, archive);
  ASSERT_TRUE(from_file) << from_file.error().message();
  EXPECT_EQ(*from_file, *expected);
  // The block decomposed as it is read stores the very files the block
  // read whole does (one pack of its 96 tiles, byte for byte).
  auto files = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = lomtest::read_text(e.path());
    }
    return out;
  };
  const auto want = files((*whole).objects_dir());
  EXPECT_EQ(std::count_if(want.begin(), want.end(), [](const auto& f) { return f.first.ends_with(".pack"); }), 1);
  EXPECT_TRUE(files((*file_store).objects_dir()) == want);

  // One byte of the block's data changed on disk, far into the entry.
  auto zip = kra::ZipReader::open_memory(archive);
  ASSERT_TRUE(zip);
  auto off = zip->data_offset(1);
  ASSERT_TRUE(off);
  Bytes damaged = archive;
  damaged[*off + layer.data.size() / 2] ^= 0x40;
  auto bad = commit_file(damaged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "corrupted or unreadable .kra archive: CRC-32 mismatch in layers/layer1");
}

// A layer block read in steps from the file fails as the block read whole
// does, wherever in the block the fault lies: each case gives the same
// message both ways, and a fault in the entry itself (its CRC-32) is
// reported before the block's own.
TEST(KraCommit, LayerBlocksReadInStepsFailAsWholeBlocksDo) {
  // 96 raw tiles of noise, 1.5 MiB: a block read in two windows and more.
  // `empty` tiles of no data follow them (10 bytes each); `header` replaces
  // the first four header lines.
  auto block = [](int count, int bad_at, const std::string& bad_descriptor, int empty = 0,
                  const std::string& header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\n") {
    std::string text = header + fmt::format("DATA {}\n", count);
    for (int i = 0; i < 96; ++i) {
      Bytes t = lomtest::random_bytes(64 * 64 * 4 + 1, 300 + static_cast<uint64_t>(i));
      t[0] = 0;
      text += i == bad_at ? bad_descriptor : fmt::format("{},{},LZF,{}\n", (i % 12) * 64, (i / 12) * 64, t.size());
      text.append(t.begin(), t.end());
    }
    for (int i = 0; i < empty; ++i) text += "0,0,LZF,0\n";
    return text;
  };
  // More tiles than the block's bytes can hold (32 bytes a tile at least):
  // declared so, or declared as one by a first DATA line and parsed as all.
  const int many = 96 + 100000;
  const std::string declared_many = block(many, -1, "", 100000);
  const std::string parsed_many =
      block(many, -1, "", 100000, "VERSION 2\nDATA 1\nTILEHEIGHT 64\nPIXELSIZE 4\n");
  auto too_many = [&](const std::string& b) {
    return fmt::format("malformed Krita tile block: more tiles than the block's bytes can hold ({} tiles in {} bytes)",
                       many, b.size());
  };
  const std::string len = std::to_string(64 * 64 * 4 + 1);
  struct Case {
    const char* name;
    std::string block;
    bool crc_wrong;
    std::string want;
  } cases[] = {
      {"bad x far into the block", block(96, 90, "x,0,LZF," + len + "\n"), false, "malformed Krita tile block: bad tile x"},
      {"more tiles declared than there are", block(97, -1, ""), false, "malformed Krita tile block: truncated tile header"},
      {"the last tile runs past the end", block(96, 95, "0,0,LZF," + std::to_string(64 * 64 * 4 + 2) + "\n"), false,
       "malformed Krita tile block: tile data past end of block"},
      {"a descriptor of five fields", block(96, 50, "0,0,LZF,1,2\n"), false, "malformed Krita tile block: malformed tile descriptor"},
      {"more tiles declared than the bytes hold", declared_many, false, too_many(declared_many)},
      {"more tiles parsed than the bytes hold", parsed_many, false, too_many(parsed_many)},
      {"more tiles parsed than the bytes hold and a bad x",
       block(many, 90, "x,0,LZF," + len + "\n", 100000, "VERSION 2\nDATA 1\nTILEHEIGHT 64\nPIXELSIZE 4\n"), false,
       "malformed Krita tile block: bad tile x"},
      {"bad x and a wrong CRC-32", block(96, 90, "x,0,LZF," + len + "\n"), true,
       "corrupted or unreadable .kra archive: CRC-32 mismatch in layers/layer1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto zw = kra::ZipWriter::to_memory();
    ASSERT_TRUE(zw);
    const std::string doc = R"(<DOC><IMAGE width="768" height="768"/></DOC>)";
    ASSERT_TRUE(zw->add("maindoc.xml", kra::compress_entry(Bytes(doc.begin(), doc.end()), false), 0));
    kra::CompressedEntry layer = kra::compress_entry(Bytes(c.block.begin(), c.block.end()), false);
    ASSERT_GE(layer.data.size(), size_t{1} << 20);
    if (c.crc_wrong) layer.crc32 ^= 1;
    ASSERT_TRUE(zw->add("layers/layer1", layer, 0));
    ASSERT_TRUE(zw->finish());
    const Bytes archive = zw->take_memory();
    Store whole, file;
    auto a = kra::commit_kra(*whole, "a.kra", archive, nullptr);
    auto b = commit_from_file(file, archive);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().message(), c.want);
    EXPECT_EQ(b.error().message(), c.want);
  }
}

// Tiles and blocks worked out ahead by the idle workers are stored as those
// prepared in place are: a first and an edit commit of a generated
// document leave the same store byte for byte whether the idle workers
// made every tile and block or none; read from its file (two layers read in
// steps, one whole) with tiles kept as pixels, and from memory with tiles
// kept as their data.
TEST(KraCommit, WorkDoneAheadStoresTheSameBytes) {
  if (cpu::idle_workers() == 0) GTEST_SKIP() << "no idle workers on this machine";
  lomtest::TempDir gen;
  auto kragen = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", lomtest::kragen_path().string()});
    auto r = lomtest::run_cmd(args, gen.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  // Layers of 1.4 MiB and more compressed (read from the file in steps)
  // beside smaller ones (read whole).
  kragen({"gen", "--out", "v1.kra", "--width", "1400", "--height", "1000", "--layers", "3", "--seed", "21"});
  kragen({"edit", "--in", "v1.kra", "--out", "v2.kra", "--layer", "2", "--tiles", "30", "--seed", "22", "--krita-save"});
  const Bytes v1 = lomtest::read_bytes(gen / "v1.kra"), v2 = lomtest::read_bytes(gen / "v2.kra");
  auto commit = [](Store& st, const Bytes& archive, bool from_file, const std::string& previous) -> std::string {
    const KraManifest* prev = nullptr;
    std::shared_ptr<const KraManifest> loaded;
    if (!previous.empty()) {
      auto m = kra::load_manifest(*st, "a.kra", previous);
      EXPECT_TRUE(m);
      if (m) loaded = *m;
      prev = loaded.get();
    }
    Result<std::string> id;
    if (from_file) {
      lomtest::write_bytes(st.dir / "a.kra", archive);
      int fd = ::open((st.dir / "a.kra").c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      auto zip = kra::ZipReader::open_fd(fd);
      EXPECT_TRUE(zip);
      id = kra::commit_kra(*st, "a.kra", *zip, prev);
      ::close(fd);
    } else {
      id = kra::commit_kra(*st, "a.kra", archive, prev);
    }
    EXPECT_TRUE(id) << id.error().message();
    EXPECT_TRUE((*st).chains().flush());
    return id.value_or("");
  };
  auto files = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = lomtest::read_text(e.path());
    }
    return out;
  };
  for (bool from_file : {true, false}) {
    const bool pixel_deltas = from_file;
    SCOPED_TRACE(fmt::format("from the file {}, pixel deltas {}", from_file, pixel_deltas));
    std::vector<std::string> ids[2];
    std::map<std::string, std::string> stored[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      cpu::testing::set_idle_mode(ahead ? cpu::testing::IdleMode::Only : cpu::testing::IdleMode::Off);
      Store st(pixel_deltas);
      ids[ahead].push_back(commit(st, v1, from_file, ""));
      ids[ahead].push_back(commit(st, v2, from_file, ids[ahead][0]));
      cpu::testing::set_idle_mode(cpu::testing::IdleMode::Normal);
      fs::remove(st.dir / "a.kra");
      stored[ahead] = files(st.dir.path());
    }
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(stored[0].size(), stored[1].size());
    EXPECT_TRUE(stored[0] == stored[1]);
  }
}

TEST(KraCommit, EntriesTheAllocatorWouldMapAfreshShareBuffersAndStayExact) {
  // Two entries of noise above 32 MiB, read in steps from the file: the
  // second is read into the buffer the first handed back, which still holds
  // the first's bytes. The version must be the one of the bytes read whole.
  const Bytes a = lomtest::random_bytes(40u << 20, 7), b = lomtest::random_bytes(33u << 20, 8);
  auto zw = kra::ZipWriter::to_memory();
  ASSERT_TRUE(zw);
  ASSERT_TRUE(zw->add("a.bin", kra::compress_entry(Bytes(a), false), 0));
  ASSERT_TRUE(zw->add("b.bin", kra::compress_entry(Bytes(b), false), 0));
  ASSERT_TRUE(zw->finish());
  const Bytes archive = zw->take_memory();

  Store whole;
  auto expected = kra::commit_kra(*whole, "a.kra", archive, nullptr);
  ASSERT_TRUE(expected) << expected.error().message();
  Store st;
  auto id = commit_from_file(st, archive);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, *expected);
  auto m = kra::load_manifest(*st, "a.kra", *id);
  ASSERT_TRUE(m);
  auto rebuilt = kra::reconstruct_kra(*st, "a.kra", **m);
  ASSERT_TRUE(rebuilt);
  auto rz = kra::ZipReader::open_memory(*rebuilt);
  ASSERT_TRUE(rz);
  ASSERT_EQ(rz->entries().size(), 2u);
  EXPECT_TRUE(rz->read(1, kra::kEntryCap) == b);
}

TEST(KraBatches, WeightRule) {
  using V = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(kra::plan_batches({100ull << 20, 1024, 1024}), (V{{0, 1}, {1, 3}}));
  EXPECT_EQ(kra::plan_batches({}), V{});
  std::vector<uint64_t> many(1025, 10);  // 1024 x 64 KiB fill a batch exactly
  EXPECT_EQ(kra::plan_batches(many), (V{{0, 1024}, {1024, 1025}}));
}
