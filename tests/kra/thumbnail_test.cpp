// Thumbnails: the scaling as pixels are decoded (PNG shapes, interlacing,
// alpha), and black-box, `lom thumbnail` on real Krita documents against a
// reference scaling of the entry it shows.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "kra/shrink.hpp"
#include "support/black_box.hpp"

using namespace lomtest;

namespace {

// Decoded pixels as 8-bit RGBA, four bytes per pixel, rows top to bottom with no padding, so pixel
// (x, y) starts at byte (y * width + x) * 4.
struct Rgba {
  std::vector<uint8_t> px;  // RGBA rows
  uint32_t width = 0;
  uint32_t height = 0;
};

// Decodes any PNG into 8-bit RGBA through spng. SPNG_DECODE_TRNS turns a tRNS chunk into alpha,
// and 16-bit samples come out as 8 bits, so every PNG shape the tests build lands in the same
// layout. Failures are recorded with EXPECT and do not stop the test: a bad file still returns,
// and the comparison against the expected picture is what then fails.
Rgba decode(lom::ByteView png) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
  size_t len = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len), 0);
  Rgba out{std::vector<uint8_t>(len), ihdr.width, ihdr.height};
  EXPECT_EQ(spng_decode_image(ctx.get(), out.px.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS), 0);
  return out;
}

// The expected picture, computed pixel box by pixel box: picture pixel (i,
// j) averages image columns [i*W/w, (i+1)*W/w) of rows [j*H/h, (j+1)*H/h),
// colours weighted by alpha, rounded to nearest.
Rgba reference(const Rgba& img, uint32_t w, uint32_t h) {
  // Worked example from the first Shrink test. The left box holds red (alpha 255) twice, green
  // (255) once and blue at alpha 0. Alpha sums to 765 and red to 2 * 255 * 255 = 130050, so red is
  // (130050 + 382) / 765 = 170, green is (65025 + 382) / 765 = 85, and alpha is (765 + 2) / 4 =
  // 191.
  Rgba out{std::vector<uint8_t>(size_t{w} * h * 4), w, h};
  for (uint32_t j = 0; j < h; ++j) {
    for (uint32_t i = 0; i < w; ++i) {
      uint64_t sum[3] = {0, 0, 0}, alpha = 0, n = 0;
      // Box edges use integer division in 64 bits, so 37 rows into 10 give boxes [0,3), [3,7),
      // [7,11) and so on, mixing 3- and 4-row boxes. While w <= img.width and h <= img.height,
      // every box holds at least one pixel, so n is never zero.
      for (uint64_t y = uint64_t{j} * img.height / h; y < uint64_t{j + 1} * img.height / h; ++y) {
        for (uint64_t x = uint64_t{i} * img.width / w; x < uint64_t{i + 1} * img.width / w; ++x) {
          const uint8_t* p = &img.px[(y * img.width + x) * 4];
          for (int c = 0; c < 3; ++c) sum[c] += uint64_t{p[c]} * p[3];
          alpha += p[3];
          ++n;
        }
      }
      uint8_t* o = &out.px[(size_t{j} * w + i) * 4];
      // A box whose pixels all have alpha 0 has no colour weight, so its colour is written as 0.
      // differing skips colours where both alphas are 0, so any colour the code under test puts
      // there still passes.
      for (int c = 0; c < 3; ++c) o[c] = alpha ? static_cast<uint8_t>((sum[c] + alpha / 2) / alpha) : 0;
      // Alpha is the mean over all n pixels, transparent ones included, rounded to nearest by
      // first adding half of n.
      o[3] = static_cast<uint8_t>((alpha + n / 2) / n);
    }
  }
  return out;
}

// Pixels that differ (colours of fully transparent pixels do not count).
size_t differing(const Rgba& a, const Rgba& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // Buffers of different sizes return SIZE_MAX, so an EXPECT_EQ(..., 0u) still fails after the
  // dimension checks above have reported.
  if (a.px.size() != b.px.size()) return SIZE_MAX;
  size_t n = 0;
  for (size_t i = 0; i < a.px.size(); i += 4) {
    // A pixel counts as soon as either side has nonzero alpha, and then all four bytes must match
    // exactly, with no tolerance for rounding.
    const bool clear = a.px[i + 3] == 0 && b.px[i + 3] == 0;
    if (!clear && std::memcmp(&a.px[i], &b.px[i], 4) != 0) ++n;
  }
  return n;
}

// Encodes img as a non-interlaced truecolour-with-alpha PNG with 8 or 16 bits per sample, to test
// that both depths shrink to the same picture.
lom::Bytes spng_encode(const Rgba& img, bool sixteen) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{img.width, img.height, static_cast<uint8_t>(sixteen ? 16 : 8), SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0};
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  std::vector<uint8_t> data = img.px;
  // Reducing such a 16-bit sample to 8 bits, whether by its high byte or by dividing by 257, gives
  // v back, so the 16-bit file must decode to the same pixels as the 8-bit one.
  if (sixteen) {
    data.clear();
    for (uint8_t v : img.px) data.insert(data.end(), {v, v});  // big-endian samples of v * 257
  }
  EXPECT_EQ(spng_encode_image(ctx.get(), data.data(), data.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  return encoded_png(ctx.get());
}

// Appends one PNG chunk: the big-endian data length, the four-byte type, the data, then a CRC-32.
// The CRC starts at `at`, where the type begins, because the PNG CRC covers the type and data but
// not the length field.
void put_chunk(lom::Bytes& out, const char* type, const lom::Bytes& data) {
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  be32(static_cast<uint32_t>(data.size()));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(static_cast<uint32_t>(crc32(0, out.data() + at, static_cast<uInt>(out.size() - at))));
}

// The image as an interlaced (Adam7) 8-bit RGBA PNG, every row unfiltered.
lom::Bytes adam7(const Rgba& img) {
  // Adam7 start columns and rows and their steps, from the PNG standard. Pass p visits columns x0
  // + k*dx of rows y0 + k*dy.
  static const uint32_t x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static const uint32_t y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  lom::Bytes raw;
  for (int p = 0; p < 7; ++p) {
    for (uint32_t y = y0[p]; y < img.height; y += dy[p]) {
      // A pass with no columns in this image has no rows at all, not even filter bytes, so it is
      // skipped whole. That only happens for images at most 4 pixels wide. Passes with no rows are
      // already skipped by the loop condition.
      if (x0[p] >= img.width) break;
      // Filter type 0 (None) starts every scanline, so the pixel bytes go in unchanged.
      raw.push_back(0);
      for (uint32_t x = x0[p]; x < img.width; x += dx[p]) {
        const uint8_t* px = &img.px[(size_t{y} * img.width + x) * 4];
        raw.insert(raw.end(), px, px + 4);
      }
    }
  }
  // compress writes a zlib stream, which is what IDAT data must hold. compressBound sizes the
  // buffer for the worst case, and z is trimmed to the real length afterwards.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  lom::Bytes z(len);
  EXPECT_EQ(compress(z.data(), &len, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  z.resize(len);
  lom::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  lom::Bytes ihdr;
  for (uint32_t v : {img.width, img.height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
  }
  // Bit depth 8, colour type 6 (RGBA), compression 0, filter 0, interlace method 1 (Adam7).
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 1});
  put_chunk(out, "IHDR", ihdr);
  // The whole compressed stream goes into a single IDAT chunk.
  put_chunk(out, "IDAT", z);
  put_chunk(out, "IEND", {});
  return out;
}

// Channels vary with x and y, so neighbouring boxes differ. Alpha is 0 wherever (x + y) % 5 == 0
// and otherwise 40 + (x * y) % 200, which is in 40..239. Every box therefore mixes transparent and
// partly transparent pixels.
Rgba pattern(uint32_t w, uint32_t h) {
  Rgba img{std::vector<uint8_t>(size_t{w} * h * 4), w, h};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.px[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 11);
      p[2] = static_cast<uint8_t>((x ^ y) * 5);
      p[3] = static_cast<uint8_t>((x + y) % 5 == 0 ? 0 : 40 + (x * y) % 200);
    }
  }
  return img;
}

// Widens a Picture of three or four bytes per pixel, depending on has_alpha, to RGBA. Pixels
// without alpha get 255.
Rgba picture_rgba(const lom::shrink::Picture& p) {
  Rgba out{{}, p.width, p.height};
  const size_t bpp = p.has_alpha ? 4 : 3;
  for (size_t i = 0; i < p.pixels.size(); i += bpp) {
    out.px.insert(out.px.end(), p.pixels.begin() + i, p.pixels.begin() + i + 3);
    out.px.push_back(p.has_alpha ? p.pixels[i + 3] : 255);
  }
  return out;
}

TEST(Shrink, BoxesAverageColoursByAlpha) {
  // 4 x 2 into 2 x 1: each picture pixel is one 2 x 2 box.
  Rgba img{{255, 0, 0, 255, 0, 0, 255, 0, 10, 20, 30, 100, 10, 20, 30, 100,  //
            255, 0, 0, 255, 0, 255, 0, 255, 10, 20, 30, 100, 10, 20, 30, 100},
           4, 2};
  lom::shrink::Shrinker s(4, 2, 2);
  for (uint32_t y = 0; y < 2; ++y) s.add(y, 0, &img.px[y * 16], 4, true);
  // Left: red twice at full alpha, green once, blue invisible; right: all the same.
  EXPECT_EQ(s.finish(true), (lom::Bytes{170, 85, 0, 191, 10, 20, 30, 100}));
  EXPECT_EQ(reference(img, 2, 1).px, (std::vector<uint8_t>{170, 85, 0, 191, 10, 20, 30, 100}));
  // Opaque RGB (a flattened image without alpha): plain means, rounded.
  const uint8_t rgb[] = {10, 20, 30, 11, 21, 32, 200, 0, 0};
  lom::shrink::Shrinker opaque(3, 1, 1);
  opaque.add(0, 0, rgb, 3, false);
  // Plain means rounded to nearest: (10 + 11 + 200) / 3 = 73.67 gives 74, 41 / 3 = 13.67 gives 14,
  // and 62 / 3 = 20.67 gives 21.
  EXPECT_EQ(opaque.finish(false), (lom::Bytes{74, 14, 21}));
  // fitted keeps the aspect ratio within the side: 4000 * 256 / 6000 = 170.67 comes out as 171. A
  // 1 x 100000 image keeps width 1, and a 200 x 100 image smaller than the side is returned at its
  // own size.
  EXPECT_EQ(lom::shrink::fitted(6000, 4000, 256), (std::pair<uint32_t, uint32_t>{256, 171}));
  EXPECT_EQ(lom::shrink::fitted(1, 100000, 16), (std::pair<uint32_t, uint32_t>{1, 16}));
  EXPECT_EQ(lom::shrink::fitted(200, 100, 256), (std::pair<uint32_t, uint32_t>{200, 100}));
}

TEST(Shrink, EveryPngShapeGivesTheSamePicture) {
  const Rgba img = pattern(61, 37);
  const auto rgba8 = spng_encode(img, false);
  const std::vector<std::pair<const char*, lom::Bytes>> shapes = {
      {"rgba8", rgba8}, {"rgba16", spng_encode(img, true)}, {"interlaced", adam7(img)}};
  // Sides below, at and above the 61-pixel long edge. want always uses fitted's own size, so only
  // the pixels are under test here.
  for (uint32_t side : {16u, 40u, 61u, 1024u}) {
    auto [w, h] = lom::shrink::fitted(61, 37, side);
    const Rgba want = reference(img, w, h);
    // All three encodings of the same pixels must shrink to the one reference.
    for (const auto& [name, png] : shapes) {
      auto p = lom::shrink::from_png(png, side);
      ASSERT_TRUE(p.has_value()) << name;
      EXPECT_TRUE(p->has_alpha);
      EXPECT_EQ(differing(picture_rgba(*p), want), 0u) << name << " at " << side;
      // Encoded and decoded again, nothing changes.
      auto file = lom::shrink::encode_png(*p);
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(differing(decode(*file), want), 0u) << name;
    }
  }
  // What does not decode, or claims more than its data could hold, gives nothing.
  lom::Bytes cut(rgba8.begin(), rgba8.begin() + static_cast<std::ptrdiff_t>(rgba8.size() / 2));
  EXPECT_FALSE(lom::shrink::from_png(cut, 64).has_value());
  EXPECT_FALSE(lom::shrink::from_png({}, 64).has_value());
  lom::Bytes huge = rgba8;
  // In the PNG layout, bytes 16 and 20 hold the IHDR width and height. Both are raised while the
  // data still holds only 61 x 37 pixels.
  for (int i : {16, 20}) std::memcpy(&huge[static_cast<size_t>(i)], "\x00\x01\x00\x00", 4);  // 65536 x 65536
  EXPECT_FALSE(lom::shrink::from_png(huge, 64).has_value());
}

// ---- lom thumbnail ---------------------------------------------------------------

const std::string kTools = std::string(LOM_SOURCE_DIR) + "/tests/tools/";

class Thumbnail : public BlackBox {
 protected:
  // `fixture` changed by kra_tamper.py operations, committed; returns the version's id.
  std::string commit_of(const std::string& fixture, const std::vector<std::string>& ops = {}) {
    // kra_tamper.py writes a changed copy of the fixture over the document. The store is created
    // only when .lom is missing, so calls within one test reuse it.
    std::vector<std::string> argv = {"python3", kTools + "kra_tamper.py", fixture_path(fixture).string(),
                                     doc.string()};
    argv.insert(argv.end(), ops.begin(), ops.end());
    auto r = run_cmd(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (!fs::exists(dir / ".lom")) ok({"init"});
    return commit(fixture);
  }
  // An entry of a document, as its bytes.
  lom::Bytes entry(const std::string& fixture, const std::string& name) {
    // The entry is read with Python's zipfile from the untouched fixture, not from the committed
    // document. A case's shown entry must therefore be one whose bytes its ops leave in the
    // picture the command uses.
    fs::path out = dir / "entry.bin";
    auto r = run_cmd({"python3", "-c",
                      "import sys, zipfile; open(sys.argv[3], 'wb').write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
                      fixture_path(fixture).string(), name, out.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return read_bytes(out);
  }
};

TEST_F(Thumbnail, ShowsThePreviewElseTheFlattenedImageScaledAsTheReferenceScales) {
  struct Case {
    std::string fixture;
    std::vector<std::string> ops;
    std::string size;  // empty: the default
    std::string source;
    std::string shown;  // the entry the picture is made from
    uint32_t width, height;
  };
  const std::string v1 = "krita/krita-multilayer-v1.kra";
  const std::vector<Case> cases = {
      {v1, {}, "", "preview", "preview.png", 256, 192},
      {v1, {}, "64", "preview", "preview.png", 64, 48},
      // A preview larger than the size is scaled down too.
      {v1, {"--copy-entry", "preview.png", "mergedimage.png"}, "300", "preview", "mergedimage.png", 300, 225},
      // Without a preview: the stored blocks of the flattened image, whole or scaled.
      {v1, {"--drop-entry", "preview.png"}, "1024", "image", "mergedimage.png", 640, 480},
      {v1, {"--drop-entry", "preview.png"}, "", "image", "mergedimage.png", 256, 192},
      {v1, {"--drop-entry", "preview.png"}, "100", "image", "mergedimage.png", 100, 75},
      // An empty preview gives way to the flattened image (2484 x 1040).
      {"krita/template-2016-designcinema-stored.kra", {}, "", "image", "mergedimage.png", 256, 107},
      // A flattened image with a colour profile is stored whole: decoded as a PNG.
      {"krita/template-krita4-bd-euro-groups-shapes.kra", {"--drop-entry", "preview.png"}, "", "image",
       "mergedimage.png", 181, 256},
      // A 32-bit float document without a flattened image.
      {"krita/template-texture-grayf32-mimetype-last.kra", {}, "100", "preview", "preview.png", 100, 100},
  };
  // n gives each case its own output name, because thumbnail refuses an --out that already exists.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture + " " + ::testing::PrintToString(c.ops) + " size " + c.size);
    // Removing the store makes each case's store hold only this case's version.
    fs::remove_all(dir / ".lom");
    const std::string id = commit_of(c.fixture, c.ops);
    const auto before = store_state();
    const std::string out = "thumb" + std::to_string(n++) + ".png";
    // Only the first 8 characters of the id are passed, so the command must resolve a prefix and
    // still answer with the full id.
    std::vector<std::string> args = {"thumbnail", "--commit", id.substr(0, 8), "--out", out};
    // An empty size leaves --size out so the default applies; the first case expects 256 x 192
    // from it.
    if (!c.size.empty()) args.insert(args.end(), {"--size", c.size});
    auto d = json(args);
    EXPECT_EQ(d["commit"].GetString(), id);
    EXPECT_EQ(d["source"].GetString(), c.source);
    EXPECT_EQ(d["out"].GetString(), out);
    EXPECT_EQ(d["width"].GetUint(), c.width);
    EXPECT_EQ(d["height"].GetUint(), c.height);
    const lom::Bytes file = read_bytes(dir / out);
    const Rgba got = decode(file);
    // The expected picture is the box scaling of the shown entry, decoded straight from the
    // fixture, at the case's size.
    const Rgba want = reference(decode(entry(c.fixture, c.shown)), c.width, c.height);
    EXPECT_EQ(differing(got, want), 0u);
    // Making a thumbnail must leave the store exactly as it was.
    EXPECT_EQ(store_state(), before);
  }
  // The colour profile of the flattened image goes with its picture.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  // n - 2 picks the file written by the second-to-last case, the one whose flattened image carries
  // a colour profile. The test expects an iCCP chunk in that output.
  const lom::Bytes profiled = read_bytes(dir / ("thumb" + std::to_string(n - 2) + ".png"));
  spng_set_png_buffer(ctx.get(), profiled.data(), profiled.size());
  spng_iccp iccp{};
  EXPECT_EQ(spng_get_iccp(ctx.get(), &iccp), 0);
  // No file whose name contains .lomtmp may remain in the folder after all the runs.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().string().find(".lomtmp"), std::string::npos) << e.path();
  }
}

TEST_F(Thumbnail, RefusesWhatItCannotShowOrMustNotWrite) {
  ok({"init"});
  put(fixture_path("krita/krita-multilayer-v1.kra"));
  const std::string a = commit("first");
  // 15 and 1025 sit just outside 16..1024. Zero, a negative number, a word and an empty value must
  // all get the same message.
  for (const char* size : {"15", "1025", "0", "-1", "big", ""}) {
    EXPECT_EQ(fail({"thumbnail", "--commit", a, "--out", "t.png", "--size", size}),
              std::string("bad --size (expected a whole number from 16 to 1024): ") + size);
  }
  EXPECT_EQ(fail({"thumbnail", "--commit", a}), "missing required --out");
  // A well-formed id that matches no commit.
  EXPECT_EQ(fail({"thumbnail", "--commit", "ffffffffffff", "--out", "t.png"}), "no such commit: ffffffffffff");
  write_text(dir / "taken.png", "mine");
  EXPECT_EQ(fail({"thumbnail", "--commit", a, "--out", "taken.png"}), "taken.png: File exists (os error 17)");
  // The refusal leaves the existing file's content as it was.
  EXPECT_EQ(read_text(dir / "taken.png"), "mine");
  const std::string inside = (store() / "t.png").string();
  EXPECT_EQ(fail({"thumbnail", "--commit", a, "--out", inside}),
            "won't write there: " + inside + " is inside the document's store folder");
  // art.kra already exists in the folder at this point, so it is refused the same way as
  // taken.png.
  EXPECT_EQ(fail({"thumbnail", "--commit", a, "--out", "art.kra"}), "art.kra: File exists (os error 17)");

  // A version of chosen layers keeps no pictures: the version before it
  // lends its own, and the answer says whose it is.
  put(fixture_path("krita/krita-multilayer-v1-edited-in-krita.kra"));
  auto c = json({"commit", "--message", "color only", "--author", "p", "--layers",
                 R"(["{8b554a61-f1fb-4bf8-95a2-a700635d788d}"])"});
  const std::string b = c["id"].GetString();
  auto lent = json({"thumbnail", "--commit", b, "--out", "lent.png"});
  EXPECT_EQ(std::string(lent["commit"].GetString()), b);
  // commit still names b, while from names a, the version before it that holds the pictures.
  EXPECT_EQ(std::string(lent["from"].GetString()), a);
  EXPECT_EQ(std::string(json({"thumbnail", "--commit", a, "--out", "own.png"})["from"].GetString()), a);
  // The lent picture is byte for byte the one that a produces for itself.
  EXPECT_EQ(read_text(dir / "lent.png"), read_text(dir / "own.png"));
  // Without any version before it that holds a picture, there is none.
  auto r0 = run_cmd({"python3", kTools + "kra_tamper.py", fixture_path("krita/krita-multilayer-v1.kra").string(),
                     (dir / "bare.kra").string(), "--drop-entry", "preview.png", "--drop-entry", "mergedimage.png"});
  ASSERT_EQ(r0.exit_code, 0) << r0.err;
  // bare.kra gets its own init and commit through run_on, so the first document's versions cannot
  // lend it a picture.
  ok_output(run_on("bare.kra", {"init"}, dir.path()));
  const std::string only =
      ok_json(run_on("bare.kra", {"commit", "--message", "no pictures", "--author", "p"}, dir.path()))["id"].GetString();
  EXPECT_EQ(failure(run_on("bare.kra", {"thumbnail", "--commit", only, "--out", "t.png"}, dir.path())),
            "no picture to show: version " + only + " holds neither preview.png nor mergedimage.png");
  // Pictures that do not decode.
  fs::path bad = dir / "bad.kra";
  auto r = run_cmd({"python3", kTools + "kra_tamper.py", fixture_path("krita/krita-multilayer-v1.kra").string(),
                    bad.string(), "--set-entry", "preview.png", "not a png", "--set-entry", "mergedimage.png",
                    "nor this"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  put(bad);
  const std::string d = commit("broken pictures");
  // Both picture entries were replaced by plain text, so neither decodes and the command fails.
  EXPECT_EQ(fail({"thumbnail", "--commit", d, "--out", "t.png"}),
            "no picture to show: the pictures in version " + d + " do not decode");
  // A failed run leaves no output file behind.
  EXPECT_FALSE(fs::exists(dir / "t.png"));
}

}  // namespace
