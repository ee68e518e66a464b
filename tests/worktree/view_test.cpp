// Tests of `layers` and `diff` (with its picture): black-box on real and
// generated documents, plus the picture drawing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>

#include "support/black_box.hpp"
#include "kra/png.hpp"
#include "worktree/picture.hpp"

using namespace lomtest;

namespace {

// name -> state of every layer (nested layers too).
void states_into(const rapidjson::Value& layers, std::map<std::string, std::string>& out) {
  for (const auto& l : layers.GetArray()) {
    out[l["name"].GetString()] = l["state"].GetString();
    states_into(l["children"], out);
  }
}

std::map<std::string, std::string> states(const rapidjson::Document& d) {
  std::map<std::string, std::string> out;
  states_into(d["layers"], out);
  return out;
}

std::vector<std::string> strings(const rapidjson::Value& a) {
  std::vector<std::string> out;
  for (const auto& s : a.GetArray()) out.emplace_back(s.GetString());
  return out;
}

class View : public BlackBox {
 protected:
  // A generated three-layer document committed as the first version.
  void generated_base() {
    kragen({"gen", "--out", "base.kra", "--width", "900", "--height", "600", "--layers", "3", "--seed", "21"});
    ok({"init"});
    put(dir / "base.kra");
    commit("base");
  }
  // The bounding box of kragen's repainted tiles.
  static std::vector<int64_t> box_of(const rapidjson::Value& tiles) {
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (const auto& t : tiles.GetArray()) {
      x0 = std::min(x0, t[0].GetInt64());
      y0 = std::min(y0, t[1].GetInt64());
      x1 = std::max(x1, t[0].GetInt64() + 64);
      y1 = std::max(y1, t[1].GetInt64() + 64);
    }
    return {x0, y0, x1 - x0, y1 - y0};
  }
  static std::vector<int64_t> box_of_layer(const rapidjson::Value& l) {
    const auto& b = l["bounds"];
    return {b["x"].GetInt64(), b["y"].GetInt64(), b["width"].GetInt64(), b["height"].GetInt64()};
  }
};

TEST_F(View, AnEditShowsAsExactlyThatLayerAndItsTiles) {
  generated_base();
  auto clean = json({"layers"});
  for (const auto& [name, state] : states(clean)) EXPECT_EQ(state, "unchanged") << name;
  EXPECT_FALSE(json({"diff"})["changed"].GetBool());

  // The same edit saved plainly and the way Krita saves (every block reordered).
  for (const char* extra : {"", "--krita-save"}) {
    SCOPED_TRACE(extra);
    std::vector<std::string> args = {"edit", "--in", "base.kra", "--out", "edit.kra", "--layer", "2",
                                     "--tiles", "20", "--seed", "8"};
    if (*extra) args.emplace_back(extra);
    auto report = kragen(args);
    put(dir / "edit.kra");
    std::string edited = report["layer"]["name"].GetString();

    auto layers = json({"layers"});
    auto st = states(layers);
    ASSERT_EQ(st.size(), 3u);
    for (const auto& [name, state] : st) EXPECT_EQ(state, name == edited ? "changed" : "unchanged") << name;
    for (const auto& l : layers["layers"].GetArray()) {
      if (l["name"].GetString() == edited) EXPECT_EQ(strings(l["changed"]), std::vector<std::string>{"pixels"});
    }
    EXPECT_EQ(std::string(layers["base"].GetString()), json({"log"})["commits"][0]["id"].GetString());

    auto d = json({"diff"});
    EXPECT_TRUE(d["changed"].GetBool());
    ASSERT_EQ(d["layers"].Size(), 1u);
    const auto& l = d["layers"][0];
    EXPECT_EQ(l["name"].GetString(), edited);
    EXPECT_STREQ(l["state"].GetString(), "changed");
    EXPECT_EQ(l["tiles"].GetUint64(), report["repainted_tiles"].Size());
    EXPECT_EQ(box_of_layer(l), box_of(report["repainted_tiles"]));
    EXPECT_EQ(d["document"]["changes"].Size(), 0u);
    EXPECT_EQ(d["document"]["entries"].Size(), 0u) << ok({"diff"});
    EXPECT_TRUE(d["from"].IsString());
    EXPECT_STREQ(d["to"].GetString(), "working");
  }

  // A Krita save without changes changes nothing.
  kragen({"edit", "--in", "base.kra", "--out", "resaved.kra", "--krita-save", "--seed", "9"});
  put(dir / "resaved.kra");
  for (const auto& [name, state] : states(json({"layers"}))) EXPECT_EQ(state, "unchanged") << name;
  EXPECT_EQ(ok({"diff"}).find("\"changed\":true"), std::string::npos) << ok({"diff"});
}

TEST_F(View, DiffBetweenCommittedVersionsAddedAndDeletedLayers) {
  generated_base();
  std::string base = json({"log"})["commits"][0]["id"].GetString();
  auto added = kragen({"edit", "--in", "base.kra", "--out", "more.kra", "--add-layer", "--tiles", "7", "--seed", "3"});
  put(dir / "more.kra");
  auto st = states(json({"layers"}));
  ASSERT_EQ(st.size(), 4u);
  std::string newcomer;
  for (const auto& [name, state] : st) {
    if (state == "added") newcomer = name;
    else EXPECT_EQ(state, "unchanged") << name;
  }
  ASSERT_FALSE(newcomer.empty());
  std::string more = commit("more");

  auto forward = json({"diff", "--from", base, "--to", more});
  ASSERT_EQ(forward["layers"].Size(), 1u);
  EXPECT_STREQ(forward["layers"][0]["state"].GetString(), "added");
  EXPECT_EQ(forward["layers"][0]["tiles"].GetUint64(), 7u);
  EXPECT_EQ(forward["from"].GetString(), base);
  EXPECT_EQ(forward["to"].GetString(), more);

  // Backwards the layer is deleted, and stands where it stood.
  auto back = json({"diff", "--from", more, "--to", base.substr(0, 8)});
  ASSERT_EQ(back["layers"].Size(), 1u);
  EXPECT_STREQ(back["layers"][0]["state"].GetString(), "deleted");
  EXPECT_EQ(back["layers"][0]["name"].GetString(), newcomer);
  put(dir / "base.kra");
  auto listed = json({"layers"});
  ASSERT_EQ(listed["layers"].Size(), 4u);
  EXPECT_EQ(listed["layers"][0]["name"].GetString(), newcomer);  // the added layer was on top
  EXPECT_STREQ(listed["layers"][0]["state"].GetString(), "deleted");

  // The committed versions' own layer lists carry no states.
  auto old = json({"layers", "--commit", base});
  EXPECT_EQ(old["commit"].GetString(), base);
  EXPECT_EQ(old["layers"].Size(), 3u);
  EXPECT_FALSE(old["layers"][0].HasMember("state"));
  EXPECT_FALSE(old.HasMember("base"));
  EXPECT_EQ(fail({"layers", "--commit", "nope"}), "no such commit: nope");
  EXPECT_EQ(fail({"diff", "--from", "nope"}), "no such commit: nope");
}

TEST_F(View, RealKritaSaveOfOneRepaintedPatch) {
  // Krita itself repainted one tile of "Color" and saved: every block reordered, attributes reshuffled.
  ok({"init"});
  put(fixture_path("krita/krita-multilayer-v1.kra"));
  commit("v1");
  put(fixture_path("krita/krita-multilayer-v1-edited-in-krita.kra"));
  auto layers = json({"layers"});
  auto st = states(layers);
  EXPECT_EQ(st, (std::map<std::string, std::string>{
                    {"Background", "unchanged"}, {"Color", "changed"}, {"Notes", "unchanged"}, {"Sketch", "unchanged"}}));
  for (const auto& l : layers["layers"].GetArray()) {
    if (std::string(l["name"].GetString()) == "Notes") {
      EXPECT_FALSE(l["visible"].GetBool());
    }
    if (std::string(l["name"].GetString()) == "Color") {
      EXPECT_EQ(l["opacity"].GetUint64(), 127u);
    }
    EXPECT_STREQ(l["kind"].GetString(), "paint");
  }
  auto d = json({"diff", "--picture", "changes.png"});
  ASSERT_EQ(d["layers"].Size(), 1u);
  EXPECT_EQ(d["layers"][0]["tiles"].GetUint64(), 1u);
  EXPECT_EQ(box_of_layer(d["layers"][0]), (std::vector<int64_t>{192, 128, 64, 64}));
  EXPECT_EQ(d["document"]["entries"].Size(), 0u) << ok({"diff"});

  // The picture: the image at full size (it is small), the changed tile bright, the rest dimmed.
  const auto& p = d["picture"];
  EXPECT_EQ(p["width"].GetUint(), 640u);
  EXPECT_EQ(p["height"].GetUint(), 480u);
  EXPECT_DOUBLE_EQ(p["scale"].GetDouble(), 1.0);
  EXPECT_TRUE(p["flattened"].GetBool());
  auto png = lom::picture::decode_rgba(read_bytes(dir / "changes.png"));
  ASSERT_TRUE(png);
  auto at = [&](uint32_t x, uint32_t y) { return png->pixels.data() + (size_t{y} * png->width + x) * 4; };
  auto work = lom::picture::decode_rgba(lom::Bytes());
  EXPECT_FALSE(work);
  // Outline just outside the tile, in the highlight colour.
  EXPECT_EQ(at(190, 150)[0], 255);
  EXPECT_EQ(at(190, 150)[1], 20);
  // Far away: dimmed (never brighter than the dimming allows).
  EXPECT_LE(at(600, 400)[0], 24 + 0.3 * 255 + 1);
  // The picture is a new file: it is never replaced.
  EXPECT_EQ(fail({"diff", "--picture", "changes.png"}), "changes.png: File exists (os error 17)");
  EXPECT_EQ(fail({"diff", "--picture", "art.kra"}), "art.kra: File exists (os error 17)");
}

TEST_F(View, GroupsMasksAndVectorLayersOfRealTemplates) {
  ok({"init"});
  put(fixture_path("krita/template-krita4-bd-euro-groups-shapes.kra"));
  std::string a = commit("comic");
  auto d = json({"layers", "--commit", a});
  ASSERT_EQ(d["layers"].Size(), 2u);
  const auto& page = d["layers"][0];
  EXPECT_STREQ(page["name"].GetString(), "Page0");
  EXPECT_STREQ(page["kind"].GetString(), "group");
  EXPECT_STREQ(page["key"].GetString(), "{8a70aadf-3629-4808-85a8-310d4663d1e0}");
  std::vector<std::string> kinds;
  for (const auto& c : page["children"].GetArray()) kinds.emplace_back(c["kind"].GetString());
  EXPECT_EQ(kinds, (std::vector<std::string>{"clone", "paint", "paint", "paint", "vector"}));
  for (const auto& [name, state] : states(json({"layers"}))) EXPECT_EQ(state, "unchanged") << name;
  EXPECT_EQ(json({"diff", "--to", a})["changed"].GetBool(), false);

  // A transparency mask inside a group; the picture over a flattened image with an ICC profile.
  put(fixture_path("krita/template-krita4-waffle-grid-mask.kra"));
  auto w = json({"layers"});
  std::map<std::string, std::string> kind;
  std::function<void(const rapidjson::Value&)> walk = [&](const rapidjson::Value& ls) {
    for (const auto& l : ls.GetArray()) {
      kind[l["name"].GetString()] = l["kind"].GetString();
      walk(l["children"]);
    }
  };
  walk(w["layers"]);
  EXPECT_EQ(kind["Grid Mask"], "transparency-mask");
  EXPECT_EQ(kind["Layer 8"], "group");
  auto diff = json({"diff", "--picture", "waffle.png"});
  EXPECT_TRUE(diff["changed"].GetBool());
  EXPECT_LE(std::max(diff["picture"]["width"].GetUint(), diff["picture"]["height"].GetUint()), 2048u);
  EXPECT_EQ(diff["picture"]["height"].GetUint(), 2048u);  // 2480 x 3508 scaled down
  EXPECT_TRUE(diff["picture"]["flattened"].GetBool());
  EXPECT_NEAR(diff["picture"]["scale"].GetDouble(), 2048.0 / 3508.0, 0.001);
  EXPECT_EQ(fail({"diff", "--picture", (store() / "p.png").string()}).find("won't write there"), 0u);
}

TEST_F(View, MovedAndRestyledLayersInsideAGroup) {
  ok({"init"});
  put(fixture_path("krita/template-krita4-bd-euro-groups-shapes.kra"));
  commit("comic");
  // Edit maindoc.xml only: "Ink" leaves the group for the top of the stack, "Color" gets half opacity.
  const char* script = R"(import re, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
zin = zipfile.ZipFile(src)
zout = zipfile.ZipFile(dst, "w")
for info in zin.infolist():
    data = zin.read(info.filename)
    if info.filename == "maindoc.xml":
        t = data.decode()
        ink = re.search(r'\s*<layer [^>]*name="Ink"[^>]*/>', t).group(0)
        t = t.replace(ink, "")
        t = t.replace("<layers>", "<layers>" + ink, 1)
        t = re.sub(r'(<layer [^>]*name="Color"[^>]*opacity=")255"', r'\g<1>128"', t)
        data = t.encode()
    zout.writestr(info, data)
zout.close()
)";
  write_text(dir / "edit.py", script);
  auto r = run_cmd({"python3", (dir / "edit.py").string(), doc.string(), (dir / "moved.kra").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  put(dir / "moved.kra");

  auto d = json({"layers"});
  ASSERT_EQ(d["layers"].Size(), 3u);
  EXPECT_STREQ(d["layers"][0]["name"].GetString(), "Ink");
  EXPECT_STREQ(d["layers"][0]["state"].GetString(), "changed");
  EXPECT_EQ(strings(d["layers"][0]["changed"]), std::vector<std::string>{"position"});
  const auto& page = d["layers"][1];
  EXPECT_STREQ(page["name"].GetString(), "Page0");
  EXPECT_EQ(strings(page["changed"]), std::vector<std::string>{"inside"});
  std::map<std::string, std::vector<std::string>> why;
  for (const auto& c : page["children"].GetArray()) why[c["name"].GetString()] = strings(c["changed"]);
  EXPECT_EQ(why.size(), 4u);
  EXPECT_EQ(why["Color"], std::vector<std::string>{"properties"});
  EXPECT_TRUE(why["Sketch"].empty());
  EXPECT_TRUE(why["Mask"].empty());
  EXPECT_STREQ(d["layers"][2]["state"].GetString(), "unchanged");

  // diff shows the same, with the whole extent of the restyled layer as its region.
  auto diff = json({"diff", "--picture", "moved.png"});
  ASSERT_EQ(diff["layers"].Size(), 2u);
  EXPECT_STREQ(diff["layers"][1]["name"].GetString(), "Page0");
  ASSERT_EQ(diff["layers"][1]["children"].Size(), 1u);
  EXPECT_EQ(diff["layers"][1]["children"][0]["tiles"].GetUint64(), 0u);
  EXPECT_TRUE(diff["layers"][1]["children"][0]["bounds"].IsNull());
  EXPECT_EQ(diff["document"]["changes"].Size(), 0u);
}

// ---- the drawing, without lom --------------------------------------------------------

// A grey PNG of `bits` bits a pixel, every pixel `value`, deflated by libspng.
lom::Bytes grey_png(uint32_t w, uint32_t h, uint8_t bits, uint8_t value) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{w, h, bits, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0};
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  std::vector<uint8_t> rows(size_t{h} * ((size_t{w} * bits + 7) / 8), value);
  EXPECT_EQ(spng_encode_image(ctx.get(), rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  return encoded_png(ctx.get());
}

TEST(Picture, DecodesWhatItsDataCanHoldUnderTheSharedLimits) {
  // A white 1-bit image of 2048 x 2048 compresses to a few hundred bytes: its
  // data can hold it, although its RGBA pixels are far more than 1032 times
  // the file (it was refused, and the diff drawn on a plain canvas).
  const lom::Bytes white = grey_png(2048, 2048, 1, 0xff);
  ASSERT_LT(white.size(), 4096u);
  auto img = lom::picture::decode_rgba(white);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, 2048u);
  EXPECT_EQ(img->pixels[0], 255);
  EXPECT_EQ(img->pixels.back(), 255);
  // An 8-bit one claiming the same size in as few bytes cannot be real.
  lom::Bytes lying = grey_png(256, 256, 8, 0xff);
  for (int at : {16, 20}) std::memcpy(&lying[static_cast<size_t>(at)], "\x00\x00\x20\x00", 4);  // 8192 x 8192
  EXPECT_FALSE(lom::png::AnyRows::open(lying).has_value());
  EXPECT_FALSE(lom::picture::decode_rgba(lying).has_value());
  // A damaged chunk is no picture either: its CRC-32 is checked everywhere.
  lom::Bytes damaged = grey_png(64, 64, 8, 0x80);
  damaged[29] ^= 0x55;  // the header's CRC-32
  EXPECT_FALSE(lom::picture::decode_rgba(damaged).has_value());
  ASSERT_TRUE(lom::picture::decode_rgba(grey_png(64, 64, 8, 0x80)).has_value());
}

TEST(Picture, ScalesDownAndOutlinesTheChangedRegions) {
  lom::picture::Rgba img;
  img.width = 4096;
  img.height = 1024;
  img.pixels.assign(size_t{img.width} * img.height * 4, 255);  // opaque white
  auto d = lom::picture::render(&img, 0, 0, {lom::diff::Rect{1024, 256, 512, 512}});
  EXPECT_EQ(d.width, 2048u);
  EXPECT_EQ(d.height, 512u);
  EXPECT_DOUBLE_EQ(d.scale, 0.5);
  ASSERT_EQ(d.rgb.size(), size_t{2048} * 512 * 3);
  auto px = [&](uint32_t x, uint32_t y) { return d.rgb.data() + (size_t{y} * d.width + x) * 3; };
  EXPECT_GT(px(600, 250)[1], 200);  // inside: bright
  EXPECT_EQ(px(510, 250)[0], 255);  // the outline
  EXPECT_EQ(px(510, 250)[1], 20);
  EXPECT_LT(px(100, 100)[0], 110);  // elsewhere: dimmed

  // No image: a neutral canvas of the document's size; absurd sizes stay bounded.
  auto none = lom::picture::render(nullptr, 100, 80, {lom::diff::Rect{-1000, -1000, 10, 10}});
  EXPECT_EQ(none.width, 100u);
  EXPECT_EQ(none.height, 80u);
  auto huge = lom::picture::render(nullptr, UINT64_MAX, 1, {lom::diff::Rect{INT64_MAX - 5, 0, 5, 1}});
  EXPECT_EQ(huge.width, 2048u);
  EXPECT_EQ(huge.height, 1u);
}

}  // namespace
