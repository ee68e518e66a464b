// lom timelapse, black-box: a five-version history whose flattened images
// are flat colours block by block, made into GIF, MP4 and WebM files that
// are read back with ffprobe and ffmpeg, frame by frame.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <cstdlib>

#include "cli/text.hpp"
#include "kra/raster.hpp"
#include "support/black_box.hpp"

using namespace lomtest;

namespace {

using Rgb = std::array<uint8_t, 3>;

// A video file decoded: its codec, size and every frame as RGB rows.
struct Video {
  std::string codec;
  int width = 0, height = 0;
  bool bt709 = false;  // tagged as BT.709
  std::vector<std::vector<uint8_t>> frames;
  Rgb at(size_t frame, int x, int y) const {
    const uint8_t* p = &frames[frame][(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// The file as ffprobe and ffmpeg read it: every frame, converted to RGB the
// way a player does (by the stream's colour tags), none dropped or repeated.
Video read_video(const fs::path& file) {
  Video v;
  auto probe = run_cmd({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height,color_space", "-of", "json", file.string()});
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  auto d = parse_json(probe.out);
  if (!d.IsObject() || !d.HasMember("streams") || d["streams"].Empty()) {
    ADD_FAILURE() << "no video stream in " << file;
    return v;
  }
  const auto& s = d["streams"][0];
  v.codec = s["codec_name"].GetString();
  v.width = s["width"].GetInt();
  v.height = s["height"].GetInt();
  v.bt709 = s.HasMember("color_space") && std::string(s["color_space"].GetString()) == "bt709";
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough"};
  if (v.bt709) argv.insert(argv.end(), {"-vf", "scale=in_color_matrix=bt709:in_range=tv"});
  argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  auto r = run_cmd(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t frame = static_cast<size_t>(v.width) * v.height * 3;
  EXPECT_EQ(frame ? r.out.size() % frame : 1, 0u);
  for (size_t at = 0; frame && at + frame <= r.out.size(); at += frame) {
    v.frames.emplace_back(r.out.begin() + static_cast<std::ptrdiff_t>(at),
                          r.out.begin() + static_cast<std::ptrdiff_t>(at + frame));
  }
  return v;
}

constexpr int kW = 640, kH = 480;  // the fixture's canvas: 3 x 2 blocks of 256 pixels

const Rgb kPaper = {230, 225, 210}, kRed = {200, 30, 40}, kGreen = {40, 160, 60}, kBlue = {30, 60, 190},
          kYellow = {240, 200, 20}, kPurple = {120, 40, 140}, kTeal = {20, 140, 150}, kBlack = {10, 10, 10};

// The flattened image of each version: a colour per block (reading order).
// Versions 2 to 5 change 3, 1, 2 and 2 blocks.
const std::vector<std::array<Rgb, 6>> kVersions = {
    {kPaper, kPaper, kPaper, kPaper, kPaper, kPaper},
    {kRed, kGreen, kBlue, kPaper, kPaper, kPaper},
    {kRed, kGreen, kBlue, kPaper, kYellow, kPaper},
    {kRed, kGreen, kBlue, kPurple, kYellow, kTeal},
    {kBlack, kGreen, kBlue, kPurple, kYellow, kPaper},
};

lom::Bytes picture(const std::array<Rgb, 6>& blocks) {
  lom::Bytes px(size_t{kW} * kH * 3);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const Rgb& c = blocks[static_cast<size_t>((y / 256) * 3 + x / 256)];
      std::copy(c.begin(), c.end(), px.begin() + (static_cast<std::ptrdiff_t>(y) * kW + x) * 3);
    }
  }
  auto png = lom::raster::encode_composite_png(px, kW, kH, false, std::nullopt);
  EXPECT_TRUE(png.has_value());
  return png ? *png : lom::Bytes();
}

// The five versions (the layers of a real document, the flattened image
// replaced), committed once for all tests in a folder of their own;
// `damaged` (1-based) gets an image that does not decode.
struct History {
  std::unique_ptr<TempDir> dir;
  std::vector<std::string> ids;
  std::vector<fs::path> last_objects;  // the object files the last commit added (relative)
};

std::set<fs::path> object_files(const fs::path& folder) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder / ".lom")) {
    if (e.is_regular_file() && e.path().parent_path().parent_path().filename() == "objects") {
      out.insert(fs::relative(e.path(), folder));
    }
  }
  return out;
}

// Writes versions/1.kra ... of the fixture, mergedimage.png replaced by
// image-N.png (left as it is when that file is missing), in one run.
const char* kMakeVersions = R"(
import os, sys, zipfile
src, folder, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for n in range(1, count + 1):
    png = os.path.join(folder, "image-%d.png" % n)
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(os.path.join(folder, "%d.kra" % n), "w") as zout:
        for info in zin.infolist():
            data = zin.read(info)
            if info.filename == "mergedimage.png":
                data = open(png, "rb").read() if os.path.exists(png) else b"not a picture"
            zout.writestr(info, data)
)";

const History& history_of(int damaged) {
  static std::map<int, History> made;
  History& h = made[damaged];
  if (h.dir) return h;
  h.dir = std::make_unique<TempDir>();
  const fs::path& d = h.dir->path();
  fs::create_directory(d / "versions");
  for (size_t v = 0; v < kVersions.size(); ++v) {
    if (static_cast<int>(v) + 1 != damaged) {
      write_bytes(d / "versions" / ("image-" + std::to_string(v + 1) + ".png"), picture(kVersions[v]));
    }
  }
  auto r = run_cmd({"python3", "-c", kMakeVersions, fixture_path("krita/krita-multilayer-v1.kra").string(),
                    (d / "versions").string(), std::to_string(kVersions.size())});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ok_output(run_on("art.kra", {"init"}, d));
  std::set<fs::path> before;
  for (size_t v = 0; v < kVersions.size(); ++v) {
    fs::rename(d / "versions" / (std::to_string(v + 1) + ".kra"), d / "art.kra");
    before = object_files(d);
    auto c = ok_json(run_on("art.kra", {"commit", "--message", "version " + std::to_string(v + 1), "--author", "p"}, d));
    h.ids.push_back(c.HasMember("id") ? c["id"].GetString() : "");
  }
  for (const auto& f : object_files(d)) {
    if (!before.contains(f)) h.last_objects.push_back(f);
  }
  fs::remove_all(d / "versions");
  return h;
}

class Timelapse : public BlackBox {
 protected:
  std::vector<std::string> ids;

  // The history in this test's folder.
  void history(int damaged = 0) {
    const History& h = history_of(damaged);
    fs::copy(h.dir->path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ids = h.ids;
  }

  // The colour at the middle of each block in a frame of `v`.
  static std::array<Rgb, 6> blocks_of(const Video& v, size_t frame) {
    std::array<Rgb, 6> out;
    for (int b = 0; b < 6; ++b) {
      const int x0 = (b % 3) * 256, y0 = (b / 3) * 256;
      const int x1 = std::min(x0 + 256, kW), y1 = std::min(y0 + 256, kH);
      out[static_cast<size_t>(b)] = v.at(frame, (x0 + x1) / 2 * v.width / kW, (y0 + y1) / 2 * v.height / kH);
    }
    return out;
  }
};

std::string shown(const std::array<Rgb, 6>& blocks) { return ::testing::PrintToString(blocks); }

TEST_F(Timelapse, GifShowsEveryVersionRevealingTheChangedBlocksInReadingOrder) {
  history();
  auto d = json({"timelapse", "--out", "paint.gif", "--size", "320", "--reveal", "3"});
  // One frame for the first version, three for each later one, the last held 3 s at 10 a second.
  EXPECT_EQ(d["frames"].GetUint64(), 1u + 4 * 3 + 29);
  EXPECT_EQ(d["versions"].GetUint64(), 5u);
  EXPECT_EQ(d["width"].GetUint(), 320u);
  EXPECT_EQ(d["height"].GetUint(), 240u);
  EXPECT_STREQ(d["format"].GetString(), "gif");
  EXPECT_DOUBLE_EQ(d["duration"].GetDouble(), 4.2);
  EXPECT_EQ(d["from"].GetString(), ids.front());
  EXPECT_EQ(d["to"].GetString(), ids.back());
  EXPECT_EQ(d["skipped"].Size(), 0u);
  EXPECT_EQ(d["bytes"].GetUint64(), fs::file_size(dir / "paint.gif"));

  const Video v = read_video(dir / "paint.gif");
  EXPECT_EQ(v.codec, "gif");
  EXPECT_EQ(v.width, 320);
  EXPECT_EQ(v.height, 240);
  ASSERT_EQ(v.frames.size(), 42u);
  // The flat colours come through the palette exactly. Version 2 changes
  // blocks 0, 1, 2: one a step; version 3 one block at the first step;
  // versions 4 and 5 two blocks, the first at step 1, the second at step 2.
  const auto& V = kVersions;
  auto with = [](std::array<Rgb, 6> base, std::vector<std::pair<int, Rgb>> set) {
    for (auto [i, c] : set) base[static_cast<size_t>(i)] = c;
    return base;
  };
  const std::vector<std::array<Rgb, 6>> want = {
      V[0],
      with(V[0], {{0, kRed}}), with(V[0], {{0, kRed}, {1, kGreen}}), V[1],
      V[2], V[2], V[2],
      with(V[2], {{3, kPurple}}), V[3], V[3],
      with(V[3], {{0, kBlack}}), V[4], V[4],
  };
  for (size_t f = 0; f < want.size(); ++f) EXPECT_EQ(shown(blocks_of(v, f)), shown(want[f])) << "frame " << f;
  // The last frame is the last version's picture, pixel for pixel.
  for (size_t f = want.size(); f < v.frames.size(); ++f) EXPECT_EQ(v.frames[f], v.frames.back());
  for (int y = 0; y < 240; y += 7) {
    for (int x = 0; x < 320; x += 5) {
      const Rgb& c = V[4][static_cast<size_t>((y * 2 / 256) * 3 + x * 2 / 256)];
      ASSERT_EQ(v.at(v.frames.size() - 1, x, y), c) << x << "," << y;
    }
  }
}

TEST_F(Timelapse, VideoFormatsHoldTheFramesAsked) {
  history();
  struct Case {
    std::string out, codec;
    std::vector<std::string> options;
    size_t frames;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"paint.mp4", "h264", {"--size", "320"}, 1 + 4 + 29, 320, 240},
      // The canvas bounds the size; a still of the finished painting first.
      {"paint.webm", "vp9", {"--size", "2048", "--first", "0.5", "--fps", "4", "--hold-last", "1"}, 2 + 1 + 4 + 3, 640, 480},
      // Sizes stay even for video: 97 x 73 becomes 96 x 72.
      {"small.mp4", "h264", {"--size", "97", "--from", ids[1].substr(0, 8), "--to", ids[3].substr(0, 8)}, 1 + 2 + 29, 96, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::vector<std::string> args = {"timelapse", "--out", c.out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto d = json(args);
    EXPECT_EQ(d["frames"].GetUint64(), c.frames);
    const Video v = read_video(dir / c.out);
    EXPECT_EQ(v.codec, c.codec);
    EXPECT_TRUE(v.bt709);
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
    ASSERT_EQ(v.frames.size(), c.frames);
    // The last frame is the last version's picture, as near as the codec keeps colours.
    const size_t last_version = c.out == "small.mp4" ? 3 : 4;
    auto got = blocks_of(v, v.frames.size() - 1);
    for (size_t b = 0; b < 6; ++b) {
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got[b][static_cast<size_t>(k)], kVersions[last_version][b][static_cast<size_t>(k)], 8) << "block " << b;
      }
    }
  }
}

TEST_F(Timelapse, LeavesOutAndNamesAVersionWhoseImageDoesNotDecode) {
  history(3);
  auto r = lom({"timelapse", "--out", "paint.gif", "--size", "160", "--progress", "true"});
  auto d = ok_json(r);
  ASSERT_EQ(d["skipped"].Size(), 1u);
  EXPECT_EQ(d["skipped"][0]["id"].GetString(), ids[2]);
  EXPECT_EQ(std::string(d["skipped"][0]["reason"].GetString()), "no picture to show: its mergedimage.png does not decode");
  EXPECT_EQ(d["versions"].GetUint64(), 4u);
  EXPECT_EQ(d["frames"].GetUint64(), 1u + 3 + 29);
  EXPECT_EQ(read_video(dir / "paint.gif").frames.size(), 33u);
  // Progress: the colours gathered, then the frames written, each to its end.
  EXPECT_NE(r.err.find(R"({"progress":{"done":0,"step":"gathering the colours","total":34}})"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"({"progress":{"done":34,"step":"writing the timelapse","total":34}})"), std::string::npos) << r.err;

  // A history of one version: a still as long as the hold.
  auto one = json({"timelapse", "--out", "one.mp4", "--to", ids[0], "--hold-last", "2", "--size", "64"});
  EXPECT_EQ(one["frames"].GetUint64(), 20u);
  EXPECT_DOUBLE_EQ(one["duration"].GetDouble(), 2.0);
  EXPECT_EQ(read_video(dir / "one.mp4").frames.size(), 20u);
  const std::string text = ok({"timelapse", "--out", "text.gif", "--size", "32", "--format", "text"});
  EXPECT_EQ(text, "wrote text.gif (32x24, 33 frames, 3.3 s, " + lom::text::bytes(fs::file_size(dir / "text.gif")) +
                      ") from 4 versions of main\n  left out " + ids[2].substr(0, 8) +
                      ": no picture to show: its mergedimage.png does not decode\n");

  // Damage in the store: the objects of the last version garbled. It is left
  // out too, and the finished painting is the version before it.
  const History& h = history_of(3);
  ASSERT_FALSE(h.last_objects.empty());
  for (const auto& f : h.last_objects) {
    lom::Bytes bytes = read_bytes(dir / f);
    for (size_t i = bytes.size() / 3; i < bytes.size(); i += 7) bytes[i] ^= 0x5a;
    fs::permissions(dir / f, fs::perms::owner_write, fs::perm_options::add);
    write_bytes(dir / f, bytes);
  }
  auto damaged = json({"timelapse", "--out", "damaged.gif", "--size", "64"});
  ASSERT_EQ(damaged["skipped"].Size(), 2u);
  EXPECT_EQ(damaged["skipped"][1]["id"].GetString(), ids[4]);
  EXPECT_STREQ(damaged["skipped"][1]["reason"].GetString(), "zstd: Data corruption detected");
  EXPECT_EQ(damaged["versions"].GetUint64(), 3u);
  const Video v = read_video(dir / "damaged.gif");
  ASSERT_EQ(v.frames.size(), 1u + 2 + 29);
  EXPECT_EQ(shown(blocks_of(v, v.frames.size() - 1)), shown(kVersions[3]));
}

TEST_F(Timelapse, RefusesUnknownFormatsAndBadOptionsBeforeWritingAnything) {
  ok({"init"});
  put(fixture_path("krita/krita-multilayer-v1.kra"));
  const std::string a = commit("first");
  put(fixture_path("krita/krita-multilayer-v1-edited-in-krita.kra"));
  const std::string b = commit("second");
  const auto before = store_state();
  for (const char* out : {"paint.avi", "paint", "paint.png", "paint.mp4.part"}) {
    EXPECT_EQ(fail({"timelapse", "--out", out}),
              std::string("won't write there: ") + out + ": a timelapse is written as .mp4, .webm or .gif");
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--fps", "0"}, "bad --fps (expected a whole number from 1 to 60): 0"},
      {{"--fps", "61"}, "bad --fps (expected a whole number from 1 to 60): 61"},
      {{"--size", "15"}, "bad --size (expected a whole number from 16 to 2048): 15"},
      {{"--reveal", "0"}, "bad --reveal (expected a whole number from 1 to 100): 0"},
      {{"--hold-last", "-1"}, "bad --hold-last (expected seconds from 0 to 3600): -1"},
      {{"--first", "nan"}, "bad --first (expected seconds from 0 to 3600): nan"},
      {{"--from", b, "--to", a}, "no such commit: " + b + " (it comes after " + a + " on branch main)"},
      {{"--from", "ffffffffffff"}, "no such commit: ffffffffffff"},
      {{"--branch", "nope"}, "no such branch: nope"},
  };
  for (const auto& [options, message] : bad) {
    std::vector<std::string> args = {"timelapse", "--out", "paint.mp4"};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(fail(args), message);
  }
  write_text(dir / "taken.gif", "mine");
  EXPECT_EQ(fail({"timelapse", "--out", "taken.gif"}), "taken.gif: File exists (os error 17)");
  EXPECT_EQ(read_text(dir / "taken.gif"), "mine");
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "art.kra" || name == ".lom" || name == "taken.gif") << name;
  }
  EXPECT_EQ(store_state(), before);
}

}  // namespace
