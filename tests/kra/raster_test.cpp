// Plain PNG decoding and encoding, and the composite block grid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <spng.h>
#include <zlib.h>

#include "kra/raster.hpp"
#include "support/test_util.hpp"

using namespace lom;

namespace {

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed * 17 + (i / 97)) & 0xff);
  return b;
}

// Any PNG spng can write (palette, gray, 16-bit, with or without an ICC profile).
Bytes make_png(uint32_t w, uint32_t h, uint8_t color, uint8_t depth, bool iccp = false) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{w, h, depth, color, 0, 0, 0};
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  if (color == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    plte.n_entries = 2;
    EXPECT_EQ(spng_set_plte(ctx.get(), &plte), 0);
  }
  if (iccp) {
    static char profile[] = "not really a profile";
    spng_iccp icc{};
    std::strcpy(icc.profile_name, "x");
    icc.profile_len = sizeof profile;
    icc.profile = profile;
    EXPECT_EQ(spng_set_iccp(ctx.get(), &icc), 0);
  }
  size_t channels = color == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ? 4 : color == SPNG_COLOR_TYPE_TRUECOLOR ? 3 : 1;
  size_t row = (w * channels * depth + 7) / 8;
  Bytes px(row * h, 0);
  EXPECT_EQ(spng_encode_image(ctx.get(), px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  return lomtest::encoded_png(ctx.get());
}

uint8_t color_type_of(const Bytes& png) { return png.at(25); }

}  // namespace

TEST(Raster, EncodeDecodeRoundTripKeepsPixelsColorAndIntent) {
  struct Case {
    uint32_t w, h;
    bool alpha;
    std::optional<uint8_t> srgb, want_srgb;
  } cases[] = {
      {300, 200, true, std::nullopt, std::nullopt},
      {17, 5, false, uint8_t{1}, uint8_t{1}},
      {1, 1, true, uint8_t{7}, uint8_t{0}},  // out-of-range intents are written as 0
      {1000, 700, true, std::nullopt, std::nullopt},  // several deflate pieces, one Adler-32
      {2, 300000, false, uint8_t{0}, uint8_t{0}},      // many rows per piece
  };
  for (const auto& c : cases) {
    Bytes px = pattern(size_t{c.w} * c.h * (c.alpha ? 4 : 3), c.w);
    auto png = raster::encode_composite_png(px, c.w, c.h, c.alpha, c.srgb);
    ASSERT_TRUE(png) << png.error().message();
    EXPECT_EQ(color_type_of(*png), c.alpha ? 6 : 2);
    auto img = raster::decode_png_plain(*png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->pixels, px);
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    EXPECT_EQ(img->has_alpha, c.alpha);
    EXPECT_EQ(img->srgb, c.want_srgb);
  }
  // Too few pixels for the header is an encoder data error.
  auto bad = raster::encode_composite_png(Bytes(5), 4, 4, true, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("malformed Krita tile block: png data: ", 0), 0u) << bad.error().message();
}

TEST(Raster, OnlyPlainImagesDecode) {
  EXPECT_TRUE(raster::decode_png_plain(make_png(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8)));
  EXPECT_FALSE(raster::decode_png_plain(make_png(4, 4, SPNG_COLOR_TYPE_INDEXED, 8)));
  EXPECT_FALSE(raster::decode_png_plain(make_png(4, 4, SPNG_COLOR_TYPE_GRAYSCALE, 8)));
  EXPECT_FALSE(raster::decode_png_plain(make_png(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 16)));
  EXPECT_FALSE(raster::decode_png_plain(make_png(4, 4, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, true)));
  EXPECT_FALSE(raster::decode_png_plain({}));
  Bytes truncated = make_png(64, 64, SPNG_COLOR_TYPE_TRUECOLOR, 8);
  truncated.resize(truncated.size() - 20);
  EXPECT_FALSE(raster::decode_png_plain(truncated));
}

TEST(Raster, PngLyingAboutItsSizeIsRejectedWithoutAllocating) {
  // A valid small PNG whose IHDR is rewritten to 60000 x 60000 (CRC fixed):
  // 14 GB of pixels cannot come out of a few hundred bytes of data.
  Bytes png = make_png(8, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, 60000);
  put32(20, 60000);
  put32(29, static_cast<uint32_t>(crc32(0, png.data() + 12, 17)));
  EXPECT_FALSE(raster::decode_png_plain(png));
  // Within the pixel budget but far beyond what the data could hold.
  put32(16, 4000);
  put32(20, 4000);
  put32(29, static_cast<uint32_t>(crc32(0, png.data() + 12, 17)));
  EXPECT_FALSE(raster::decode_png_plain(png));
}

namespace {

void put_be32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

void put_chunk(Bytes& png, const char* type, const Bytes& data) {
  put_be32(png, static_cast<uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put_be32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A PNG written chunk by chunk: `pixels` filtered row by row with the given
// filter types in turn (5 is no filter at all), `extra` chunks before the
// image data, the zlib stream cut into IDAT chunks of `idat` bytes, and
// `damage` applied to the zlib stream before it is cut.
struct HandPng {
  uint32_t w = 0, h = 0;
  bool alpha = true;
  std::vector<uint8_t> filters{0, 1, 2, 3, 4};
  std::vector<std::pair<const char*, Bytes>> extra;
  size_t idat = 8192;
  uint32_t extra_rows = 0;
  std::function<void(Bytes&)> damage;

  Bytes make(const Bytes& pixels) const {
    const size_t bpp = alpha ? 4 : 3, row = size_t{w} * bpp;
    Bytes filtered;
    Bytes prev(row, 0);
    for (uint32_t y = 0; y < h + extra_rows; ++y) {
      const uint8_t* cur = pixels.data() + size_t{y % h} * row;
      const uint8_t f = filters[y % filters.size()];
      filtered.push_back(f);
      for (size_t i = 0; i < row; ++i) {
        const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
        int pred = 0;
        if (f == 1) pred = a;
        if (f == 2) pred = b;
        if (f == 3) pred = (a + b) / 2;
        if (f == 4) {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        filtered.push_back(static_cast<uint8_t>(cur[i] - pred));
      }
      std::copy(cur, cur + row, prev.begin());
    }
    uLongf zlen = compressBound(static_cast<uLong>(filtered.size()));
    Bytes z(zlen);
    EXPECT_EQ(compress2(z.data(), &zlen, filtered.data(), static_cast<uLong>(filtered.size()), 6), Z_OK);
    z.resize(zlen);
    if (damage) damage(z);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    for (uint8_t v : {uint8_t{8}, uint8_t(alpha ? 6 : 2), uint8_t{0}, uint8_t{0}, uint8_t{0}}) ihdr.push_back(v);
    put_chunk(png, "IHDR", ihdr);
    for (const auto& [type, data] : extra) put_chunk(png, type, data);
    for (size_t at = 0; at < z.size(); at += idat) {
      put_chunk(png, "IDAT", Bytes(z.begin() + static_cast<std::ptrdiff_t>(at),
                                   z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), at + idat))));
    }
    put_chunk(png, "IEND", {});
    return png;
  }
};

}  // namespace

// Flattened images of Krita's shape are decoded without libspng: what it
// accepts must decode to libspng's pixels, whatever the filters and chunk
// cuts; damage to the data or its checks is refused; other shapes still go
// to libspng.
TEST(Raster, FastDecoderAgreesWithLibspng) {
  const Bytes phys = {0, 0, 0x0b, 0x13, 0, 0, 0x0b, 0x13, 1};
  struct Case {
    const char* name;
    HandPng png;
    bool decodes;
  };
  auto with = [](auto f) {
    HandPng p;
    p.w = 37;
    p.h = 23;
    f(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"every filter, one-byte chunks", with([](HandPng& p) { p.idat = 1; }), true},
      {"rgb, one pixel", with([](HandPng& p) { p.w = p.h = 1; p.alpha = false; }), true},
      {"wide rows over many windows", with([](HandPng& p) { p.w = 3000; p.h = 90; p.idat = 65536; }), true},
      {"pHYs and sRGB", with([&](HandPng& p) { p.extra = {{"pHYs", phys}, {"sRGB", {2}}}; }), true},
      {"a text chunk: decoded by libspng", with([](HandPng& p) { p.extra = {{"tEXt", {'a', 0, 'b'}}}; }), true},
      {"filter type 5", with([](HandPng& p) { p.filters = {0, 5}; }), false},
      {"a row more than the header says", with([](HandPng& p) { p.extra_rows = 1; }), false},
      {"Adler-32 wrong", with([](HandPng& p) { p.damage = [](Bytes& z) { z.back() ^= 1; }; }), false},
      {"zlib stream cut short", with([](HandPng& p) { p.damage = [](Bytes& z) { z.resize(z.size() / 2); }; }), false},
      {"preset dictionary flag", with([](HandPng& p) {
         p.damage = [](Bytes& z) {
           z[1] = static_cast<uint8_t>((z[1] & 0xc0) | 0x20);
           z[1] = static_cast<uint8_t>(z[1] + (31 - (z[0] * 256 + z[1]) % 31) % 31);
         };
       }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes px = pattern(size_t{c.png.w} * c.png.h * (c.png.alpha ? 4 : 3), c.png.w + c.png.h);
    const Bytes png = c.png.make(px);
    auto fast = raster::decode_png_plain(png);
    ASSERT_EQ(fast.has_value(), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(fast->pixels, px);
    auto reference = raster::decode_png_plain(png, false);
    ASSERT_TRUE(reference);
    EXPECT_EQ(fast->pixels, reference->pixels);
    EXPECT_EQ(fast->srgb, reference->srgb);
  }
  // A damaged chunk checksum, in the image data or before it.
  HandPng p = with([](HandPng&) {});
  const Bytes px = pattern(size_t{p.w} * p.h * 4, 1);
  Bytes png = p.make(px);
  for (size_t at : {size_t{29}, png.size() - 16}) {
    Bytes bad = png;
    bad[at] ^= 1;
    EXPECT_FALSE(raster::decode_png_plain(bad)) << at;
  }
}

TEST(Raster, BlockGrid) {
  using O = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(raster::block_origins(300, 200), (O{{0, 0}, {256, 0}}));
  EXPECT_EQ(raster::block_origins(256, 256), (O{{0, 0}}));
  EXPECT_EQ(raster::block_origins(257, 1), (O{{0, 0}, {256, 0}}));
  EXPECT_EQ(raster::block_origins(1, 513), (O{{0, 0}, {0, 256}, {0, 512}}));
  raster::PlainPng img;
  img.width = 300;
  img.height = 200;
  img.has_alpha = true;
  img.pixels = pattern(300 * 200 * 4, 3);
  Bytes a = raster::block_bytes(img, 0, 0), b = raster::block_bytes(img, 256, 0);
  EXPECT_EQ(a.size(), 204800u);
  EXPECT_EQ(b.size(), 35200u);
  // Row r of block (256,0) is pixels 256..299 of image row r.
  EXPECT_TRUE(std::equal(b.begin() + 44 * 4 * 7, b.begin() + 44 * 4 * 8, img.pixels.begin() + (7 * 300 + 256) * 4));
}
