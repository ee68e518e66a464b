// Layer tile blocks and the LZF codec.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kra/zip.hpp"
#include "support/test_util.hpp"
#include "kra/tiles.hpp"

using namespace lom;

namespace {

// Five header lines, with DATA 1 announcing one tile. A block made of this header alone therefore
// fails at the missing tile line.
const std::string kHeader = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 1\n";

// Copies a string's characters into Bytes, so data can be compared with text literals.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Returns "ok" or the error message, so each case compares a single string.
std::string parse_error(std::string_view input) {
  auto r = tiles::parse(as_bytes(input));
  return r ? std::string("ok") : r.error().message();
}

}  // namespace

TEST(Tiles, ParseFailuresReportTheirDetail) {
  // The first four header lines. The parser reads five lines and needs the fifth to start with
  // "DATA " followed by a count with at least one digit. The count may carry a leading + but must
  // not be negative. Bytes after a DATA 0 header are ignored.
  const std::string five = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\n";
  // Tile lines are x,y,compression,len then a line feed and len data bytes. len must be plain
  // digits: a \r before the line feed fails. A value wider than 64 bits is a bad len, while
  // 18446744073709551615 parses and then fails as running past the end. A huge DATA count fails at
  // the first missing tile, not on the count itself.
  struct Case {
    std::string input;
    std::string detail;  // "" = parses
  } cases[] = {
      {"", "truncated header"},
      {five.substr(0, five.size() - 1), "truncated header"},
      {five + "DATA 1", "truncated header"},
      {five + "DATA 0\ngarbage", ""},
      {five + "DATA +0\n", ""},
      {five + "DATA -3\n", "bad DATA count"},
      {five + "DATA x\n", "bad DATA count"},
      {five + "DATA +\n", "bad DATA count"},
      {five + "DATA    \n", "bad DATA count"},
      {five + "XDATA 1\n", "missing DATA count"},
      {"A\nB\nC\nD\nE\nDATA 0\n", "missing DATA count"},  // sixth line is not seen
      {"VERSION 2\n\xff\nC\nD\nDATA 0\n", "non-utf8 header"},
      {kHeader, "truncated tile header"},
      {kHeader + "0,64,LZF,10", "truncated tile header"},
      {kHeader + "0,64,LZF,10\n0123456789", ""},
      {kHeader + "0,64,LZF\n", "malformed tile descriptor"},
      {kHeader + "0,64,LZF,10,1\n0123456789", "malformed tile descriptor"},
      {kHeader + "a,64,LZF,10\n0123456789", "bad tile x"},
      {kHeader + " 0,64,LZF,10\n0123456789", "bad tile x"},
      {kHeader + "0,b,LZF,10\n0123456789", "bad tile y"},
      {kHeader + "a,b,LZF,x\n", "bad tile x"},
      {kHeader + "0,64,LZF,-1\n", "bad tile len"},
      {kHeader + "0,64,LZF,10\r\n0123456789", "bad tile len"},
      {kHeader + "0,64,LZF,11\n0123456789", "tile data past end of block"},
      {kHeader + "0,64,LZF,99999999999999999999\n", "bad tile len"},
      {kHeader + "0,64,LZF,18446744073709551615\n", "tile data past end of block"},
      {kHeader + "0,64,\xc3\x28,0\n", "non-utf8 tile header"},
      {"VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 1000000000000\n", "truncated tile header"},
  };
  for (const auto& c : cases) {
    // Every expected detail is checked together with its full message prefix.
    std::string want = c.detail.empty() ? "ok" : "malformed Krita tile block: " + c.detail;
    EXPECT_EQ(parse_error(c.input), want) << c.input;
  }
}

TEST(Tiles, ParseKeepsFieldsAndSerializeIsCanonical) {
  std::string header = "VERSION 2\nTILEWIDTH 64\nTILEHEIGHT 64\nPIXELSIZE 4\nDATA 3\n";
  // The first tile has a negative x, a plus sign on y, empty compression and no data. "trailing"
  // follows the third tile's data and belongs to no tile.
  std::string in = header + "-64,+64,,0\n" + "0,64,LZF,3\n\nab" + "128,0,RAW,2\nxy" + "trailing";
  auto b = tiles::parse(as_bytes(in));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->header, header);
  ASSERT_EQ(b->tiles.size(), 3u);
  EXPECT_EQ(b->tiles[0].x, -64);
  EXPECT_EQ(b->tiles[0].y, 64);
  EXPECT_EQ(b->tiles[0].compression, "");
  EXPECT_TRUE(b->tiles[0].data.empty());
  EXPECT_EQ(b->tiles[1].data, B("\nab"));  // a second line feed is the first data byte
  EXPECT_EQ(b->tiles[2].compression, "RAW");
  Bytes out = tiles::serialize(*b);
  // Serializing drops the plus sign and the trailing bytes, so parse then serialize canonicalizes
  // rather than reproducing the input.
  std::string canonical = header + "-64,64,,0\n" + "0,64,LZF,3\n\nab" + "128,0,RAW,2\nxy";
  EXPECT_EQ(as_text(out), canonical);
  // Canonical input without trailing bytes comes back byte for byte.
  auto again = tiles::parse(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(tiles::serialize(*again), out);
  // The view parser agrees with the copying one.
  auto v = tiles::parse_view(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(tiles::serialize_views(v->header, v->tiles), out);
}

TEST(Tiles, TileDims) {
  struct Case {
    std::string header, key;
    int64_t want;
  } cases[] = {
      {kHeader, "TILEWIDTH ", 64},
      {kHeader, "PIXELSIZE ", 4},
      {"VERSION 2\nTILEWIDTH abc\nTILEHEIGHT 64\n", "TILEWIDTH ", 0},
      {"VERSION 2\nTILEWIDTH  -5 \n", "TILEWIDTH ", -5},
      {"VERSION 2\nTILEWIDTH 64\n", "PIXELSIZE ", 0},
      {"TILEWIDTH x\nTILEWIDTH 64\n", "TILEWIDTH ", 0},  // later lines are not tried
  };
  // The key includes its trailing space. The value comes from the first line starting with the
  // key, and surrounding spaces are allowed (" -5 " gives -5). A missing key or an unparseable
  // value gives 0.
  for (const auto& c : cases) EXPECT_EQ(tiles::tile_dims(c.header, c.key), c.want) << c.header << c.key;
}

TEST(Lzf, CompressorOutputIsFixed) {
  EXPECT_TRUE(tiles::lzf_compress({}).empty());
  // A literal run is a control byte of n - 1 followed by n bytes: "a" gets 0 and "ab" gets 1.
  EXPECT_EQ(tiles::lzf_compress(B("a")), B(std::string("\0a", 2)));
  EXPECT_EQ(tiles::lzf_compress(B("ab")), B(std::string("\1ab", 3)));
  Bytes zeros(100, 0);
  // One literal zero (0, 0), then a back reference whose control 0xE0 has length field 7. Its next
  // byte adds 90, so 7 + 90 + 2 = 99 bytes are copied from distance (0 << 8) + 0 + 1 = 1, making 1
  // + 99 = 100.
  EXPECT_EQ(tiles::lzf_compress(zeros), (Bytes{0, 0, 0xE0, 90, 0}));
  // A long literal stretch is split into runs of 32.
  Bytes lit(40);
  for (size_t i = 0; i < lit.size(); ++i) lit[i] = static_cast<uint8_t>(i * 7 + 1);
  Bytes c = tiles::lzf_compress(lit);
  // The 40 values i * 7 + 1 are all distinct, so there is no back reference. Control 31 and 32
  // bytes, then control 7 at index 33 and 8 bytes, give 1 + 32 + 1 + 8 = 42.
  ASSERT_EQ(c.size(), 42u);
  EXPECT_EQ(c[0], 31);
  EXPECT_EQ(c[33], 7);
}

TEST(Lzf, RoundTripsAndDecodesKritaTiles) {
  std::mt19937 rng(7);
  std::vector<Bytes> inputs;
  // Sizes run from empty through inputs too short for any match up to sizes above 16384 and 65536.
  // mixed alternates 50-byte stretches of a period-7 pattern with 4-valued noise.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 100u, 1000u, 16384u, 70000u}) {
    Bytes noise(n), mixed(n);
    for (size_t i = 0; i < n; ++i) {
      noise[i] = static_cast<uint8_t>(rng());
      mixed[i] = (i / 50) % 2 ? static_cast<uint8_t>(rng() % 4) : static_cast<uint8_t>(i % 7);
    }
    inputs.push_back(noise);
    inputs.push_back(mixed);
  }
  for (const auto& in : inputs) {
    Bytes c = tiles::lzf_compress(in);
    auto d = tiles::lzf_decompress(c, in.size());
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, in);
    auto d0 = tiles::lzf_decompress(c, 0);  // the hint only pre-sizes
    ASSERT_TRUE(d0);
    EXPECT_EQ(*d0, in);
  }
  // Every tile Krita wrote into a real layer decodes to w x h x p bytes,
  // and our own re-encoding decodes to the same pixels.
  auto file = lomtest::read_text(lomtest::fixture_path("krita/krita-rgba16.kra"));
  auto zip = kra::ZipReader::open_memory(as_bytes(file));
  ASSERT_TRUE(zip);
  size_t checked = 0;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    if (zip->entries()[i].name != "Unnamed/layers/layer2") continue;
    auto bytes = kra::read_capped(*zip, i);
    ASSERT_TRUE(bytes);
    auto block = tiles::parse_view(*bytes);
    ASSERT_TRUE(block);
    for (const auto& t : block->tiles) {
      // Each tile here starts with 1, followed by LZF data. 64 * 64 * 8 is a 64 x 64 tile at 8
      // bytes a pixel.
      ASSERT_EQ(t.data[0], 1);
      auto px = tiles::lzf_decompress(t.data.subspan(1), 64 * 64 * 8);
      ASSERT_TRUE(px);
      ASSERT_EQ(px->size(), 64u * 64 * 8);
      Bytes again = tiles::tile_from_planar(*px);
      ASSERT_EQ(again[0], 1);
      EXPECT_EQ(tiles::lzf_decompress(ByteView(again).subspan(1), 0), px);
      ++checked;
    }
  }
  // layer2 of this fixture holds 20 tiles; a count of 0 would mean the entry was never found.
  EXPECT_EQ(checked, 20u);
}

TEST(Lzf, MalformedStreamsGiveNothing) {
  std::vector<Bytes> bad = {
      {5, 'a', 'b'},           // literal run cut short
      {0x20, 0},               // back-reference with no output before it
      {0, 'a', 0x20, 1},       // reaches two bytes back, one exists
      {0, 'a', 0xE0},          // ends right after a long control byte
      {0, 'a', 0xE0, 3},       // long reference without its offset byte
      {0, 'a', 0x40},          // short reference without its offset byte
  };
  for (const auto& b : bad) EXPECT_FALSE(tiles::lzf_decompress(b, 100)) << int(b.back());
  EXPECT_EQ(tiles::lzf_decompress({}, 1u << 30), Bytes{});  // a huge hint allocates nothing real
}

TEST(Lzf, TileFromPlanar) {
  Bytes zeros(4096, 0);
  Bytes t = tiles::tile_from_planar(zeros);
  EXPECT_EQ(t[0], 1);
  EXPECT_LT(t.size(), 100u);
  // A tile LZF does not shrink is stored as 0 followed by the bytes as given, and an empty input
  // gives just that 0. The 4096 zeros do compress, so they start with 1.
  EXPECT_EQ(tiles::tile_from_planar(B("abc")), B(std::string("\0abc", 4)));
  EXPECT_EQ(tiles::tile_from_planar({}), Bytes{0});
}
