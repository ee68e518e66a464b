// Black-box, the progress events the long commands write with --progress
// true on real Krita documents, with their result documents the same as
// without it.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/black_box.hpp"

using namespace lomtest;
using namespace std::chrono_literals;

namespace {

const std::string kTools = std::string(LOM_SOURCE_DIR) + "/tests/tools/";

// One command of the scenario: its name, and a step its events must include.
struct Done {
  std::string what;
  RunResult result;
};

class ProgressCli : public ::testing::Test {
 protected:
  fs::path v1 = fixture_path("krita/krita-multilayer-v1.kra");
  fs::path edited = fixture_path("krita/krita-multilayer-v1-edited-in-krita.kra");

  // Commits, branches, switches, discards, exports, sets aside and brings
  // back (onto the unchanged document and by merging), brings back a layer of
  // the first version, and cleans up, in `dir`, every command with `extra`
  // options.
  std::vector<Done> scenario(const TempDir& dir, const std::vector<std::string>& extra) {
    std::vector<Done> done;
    auto lom = [&](const std::string& what, std::vector<std::string> args) -> const RunResult& {
      args.insert(args.end(), extra.begin(), extra.end());
      done.push_back({what, run_on("art.kra", args, dir.path())});
      EXPECT_EQ(done.back().result.exit_code, 0) << what << ": " << done.back().result.err;
      return done.back().result;
    };
    auto put = [&](const fs::path& v) { fs::copy_file(v, dir / "art.kra", fs::copy_options::overwrite_existing); };
    lom("init", {"init"});
    put(v1);
    std::string first = parse_json(lom("commit", {"commit", "--message", "first", "--author", "p"}).out)["id"].GetString();
    put(edited);
    lom("commit", {"commit", "--message", "second", "--author", "p"});
    lom("create-branch", {"create-branch", "--name", "side"});
    put(v1);
    lom("commit", {"commit", "--message", "third", "--author", "p"});
    lom("switch", {"switch", "--branch", "main"});
    put(v1);
    lom("discard", {"discard"});
    lom("export", {"export", "--commit", "side", "--out", "old.kra"});
    put(v1);
    std::string id = parse_json(lom("stash", {"stash", "--author", "p"}).out)["id"].GetString();
    lom("stash-pop", {"stash-pop", "--id", id});
    id = parse_json(lom("stash", {"stash", "--author", "p"}).out)["id"].GetString();
    auto r = run_cmd({"python3", kTools + "kra_tamper.py", edited.string(), (dir / "sketch.kra").string(),
                      "--copy-entry", "Unnamed/layers/layer4", "Unnamed/layers/layer5"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    put(dir / "sketch.kra");
    lom("stash-pop (merging)", {"stash-pop", "--id", id});
    lom("restore-layer", {"restore-layer", "--commit", first, "--layer", "{8b554a61-f1fb-4bf8-95a2-a700635d788d}"});
    lom("status", {"status"});
    lom("gc", {"gc"});
    lom("check", {"check", "--scrub", "true"});
    return done;
  }
};

// The result documents of two runs agree once ids and times are masked.
std::string masked(const std::string& doc) {
  static const std::regex id(R"("[0-9a-f]{12}")"), time(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")"),
      short_id(R"re( \([0-9a-f]{7}\)")re");
  std::string out = std::regex_replace(std::regex_replace(doc, id, "\"<id>\""), time, "\"<time>\"");
  return std::regex_replace(out, short_id, " (<id>)\"");
}

// Checks the progress lines of one command: each a well-formed event, each
// step's events starting at 0, never decreasing and ending at its total.
// Returns the names of the steps in order.
std::vector<std::string> steps_of(const std::string& what, const std::string& err) {
  static const std::regex line(R"re(\{"progress":\{"done":(\d+),"step":"([a-z -]+)","total":(\d+)\}\})re");
  std::vector<std::string> steps;
  uint64_t done = 0, total = 0;
  bool open = false;
  std::istringstream in(err);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) {
      ADD_FAILURE() << what << ": not a progress event: " << text;
      continue;
    }
    const uint64_t d = std::stoull(m[1]), t = std::stoull(m[3]);
    const std::string step = m[2];
    if (!open || step != steps.back() || (done == total && d == 0)) {
      EXPECT_TRUE(!open || done == total) << what << ": " << steps.back() << " ended at " << done << " of " << total;
      EXPECT_EQ(d, 0u) << what << ": " << step << " began at " << d;
      steps.push_back(step);
      open = true;
    } else {
      EXPECT_EQ(t, total) << what << ": " << step;
      EXPECT_GT(d, done) << what << ": " << step << " went from " << done << " to " << d;
    }
    EXPECT_LE(d, t) << what << ": " << step;
    done = d;
    total = t;
  }
  EXPECT_TRUE(!open || done == total) << what << ": " << steps.back() << " ended at " << done << " of " << total;
  return steps;
}

bool has(const std::vector<std::string>& steps, const std::string& step) {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

TEST_F(ProgressCli, LongCommandsReportStepsAndPrintTheSameDocuments) {
  TempDir plain, shown;
  const auto without = scenario(plain, {});
  const auto with = scenario(shown, {"--progress", "true"});
  ASSERT_EQ(without.size(), with.size());
  const std::map<std::string, std::vector<std::string>> expected = {
      {"commit", {"storing the document"}},
      {"switch", {"writing the document", "checking the written document"}},
      {"discard", {"writing the document", "checking the written document"}},
      {"export", {"writing the document"}},
      {"stash", {"reading the document", "storing the document", "writing the document"}},
      {"stash-pop", {"writing the document"}},
      {"stash-pop (merging)", {"rebuilding the set-aside work", "merging the layers"}},
      {"restore-layer", {"bringing back the layer"}},
      {"gc", {"checking the store", "packing the store"}},
      {"check", {"checking the store"}},
  };
  for (size_t i = 0; i < with.size(); ++i) {
    const std::string& what = with[i].what;
    EXPECT_EQ(without[i].result.err, "") << what;
    EXPECT_EQ(masked(with[i].result.out), masked(without[i].result.out)) << what;
    auto steps = steps_of(what, with[i].result.err);
    if (auto it = expected.find(what); it != expected.end()) {
      for (const auto& step : it->second) EXPECT_TRUE(has(steps, step)) << what << " lacks " << step;
    }
  }
  auto same = run_cmd({"python3", kTools + "kra_compare.py", (plain / "old.kra").string(), (shown / "old.kra").string()});
  EXPECT_EQ(same.exit_code, 0) << same.out << same.err;
}

TEST_F(ProgressCli, AFailureEndsTheEventsWithTheErrorDocument) {
  TempDir dir;
  fs::copy_file(v1, dir / "art.kra");
  ASSERT_EQ(run_lom({"init", "--repo", "art.kra"}, dir.path()).exit_code, 0);
  ASSERT_EQ(run_lom({"commit", "--repo", "art.kra", "--message", "m", "--author", "p"}, dir.path()).exit_code, 0);
  // Without the working document and the packed layer tiles, the export
  // begins writing and then finds the store damaged.
  fs::remove(dir / "art.kra");
  size_t packs = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / ".lom")) {
    if (e.path().extension() == ".pack") packs += fs::remove(e.path());
  }
  ASSERT_GT(packs, 0u);
  auto r = run_lom({"export", "--repo", "art.kra", "--commit", "main", "--out", "x.kra", "--progress", "True"},
                   dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_TRUE(lines.back().starts_with("{\"error\":\"stored object missing from objects/: ")) << lines.back();
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("{\"progress\":{\"done\":")) << lines[i];
    EXPECT_TRUE(lines[i].find("\"step\":\"writing the document\"") != std::string::npos) << lines[i];
  }
  EXPECT_FALSE(fs::exists(dir / "x.kra"));
}

TEST_F(ProgressCli, ATerminalGetsABarOnOneLine) {
  TempDir dir;
  fs::copy_file(v1, dir / "art.kra");
  ASSERT_EQ(run_lom({"init", "--repo", "art.kra"}, dir.path()).exit_code, 0);
  // `script` runs lom with a terminal as its standard output and error.
  auto r = run_cmd({"script", "-qec", std::string(LOM_BIN) + " commit --repo art.kra --message m --author p --progress true",
                    "/dev/null"},
                   dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("] 100% storing the document"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("{\"progress\""), std::string::npos) << r.out;
  // The bar is erased before the result is printed.
  const size_t erased = r.out.rfind("\r\x1b[K");
  ASSERT_NE(erased, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.substr(erased + 4).starts_with("{\"id\":\"")) << r.out;
}

}  // namespace
