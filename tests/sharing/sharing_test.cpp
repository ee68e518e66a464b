// Black-box tests of sharing a document's history: one table of cases run
// against a folder remote and, when LOM_S3_ENDPOINT and LOM_S3_BUCKET name
// a gateway (scripts/test.sh starts one with scripts/s3-server.sh), an S3
// remote in a fresh prefix of that bucket. Painters are folders "a", "b",
// "c" of a scratch folder, each with its own art.kra and store.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "objects/hash.hpp"
#include "remote/open.hpp"
#include "remote/s3.hpp"
#include "remote/transport.hpp"
#include "sharing/layout.hpp"
#include "support/black_box.hpp"

using namespace lomtest;

namespace {

const std::string kV1 = "demo/demo-v1.kra";
const std::string kV2 = "demo/demo-v2.kra";
const std::string kV3 = "krita/krita-single-layer.kra";
const std::string kV4 = "krita/krita-multilayer-v1.kra";
// The refusal a push gives when the remote's branch moved. Several tests look for it inside longer
// messages.
const char* kPhraseMoved = "remote branch moved since your last fetch; fetch first";

// Each test runs twice, chosen by GetParam: "folder" uses a folder in the scratch dir, and "s3"
// uses a fresh prefix of the gateway's bucket.
class Sharing : public BlackBoxOf<::testing::TestWithParam<std::string>> {
 protected:
  std::string url;
  std::optional<std::string> endpoint;

  bool s3() const { return GetParam() == "s3"; }

  void SetUp() override {
    // The painters' folders exist before any command, so a clone or init can run in each of them.
    for (const char* who : {"a", "b", "c"}) fs::create_directories(dir / who);
    if (s3()) {
      const char* ep = std::getenv("LOM_S3_ENDPOINT");
      const char* bucket = std::getenv("LOM_S3_BUCKET");
      // Skips rather than fails when the gateway's variables are absent or empty.
      if (ep == nullptr || bucket == nullptr || *ep == '\0' || *bucket == '\0') {
        GTEST_SKIP() << "no S3 gateway: run scripts/s3-server.sh start and export its env";
      }
      endpoint = ep;
      bucket_ = bucket;
      url = fresh_s3_url();
    } else {
      url = (dir / "shared").string();
    }
  }

  // Builds the prefix from the test name, with each non-alphanumeric character turned into '-',
  // plus a random 32-bit value in hex, so that runs and cases never share keys.
  std::string fresh_s3_url() {
    std::random_device rd;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    }
    return fmt::format("s3://{}/t-{}-{:08x}", bucket_, name, rd());
  }

  RunResult in(const std::string& who, std::vector<std::string> args, const Env& env = {}) {
    return run_on("art.kra", std::move(args), dir / who, env);
  }
  rapidjson::Document ok(const std::string& who, std::vector<std::string> args, const Env& env = {}) {
    return ok_json(in(who, std::move(args), env), who);
  }
  // Every remote setting carries the gateway's endpoint when there is one, so the default endpoint
  // is never used.
  std::vector<std::string> remote_args(const std::string& u) {
    std::vector<std::string> a{"remote", "--url", u};
    if (endpoint) a.insert(a.end(), {"--endpoint", *endpoint});
    return a;
  }
  void put(const std::string& who, const std::string& fixture) {
    fs::copy_file(fixture_path(fixture), dir / who / "art.kra", fs::copy_options::overwrite_existing);
  }
  // Returns the new version's id, or empty when the output lacks one.
  std::string commit(const std::string& who, const std::string& fixture) {
    put(who, fixture);
    auto d = ok(who, {"commit", "--message", fixture, "--author", who});
    return d.HasMember("id") ? d["id"].GetString() : "";
  }
  // A painter with a first version and the remote named.
  std::string start(const std::string& who, const std::string& fixture) {
    // The remote is named last, after the first version, and the caller's push sends that version.
    ok(who, {"init"});
    std::string id = commit(who, fixture);
    ok(who, remote_args(url));
    return id;
  }
  // Clones the shared remote into the painter's folder. extra is appended after the endpoint.
  RunResult clone(const std::string& who, const std::map<std::string, std::string>& env = {},
                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a{"clone", "--repo", "art.kra", "--from", url};
    if (endpoint) a.insert(a.end(), {"--endpoint", *endpoint});
    a.insert(a.end(), extra.begin(), extra.end());
    return run_lom(a, dir / who, env);
  }
  bool holds(const std::string& who, const std::string& fixture) {
    return same_content(fixture_path(fixture), dir / who / "art.kra");
  }
  // A scrubbing check passes only when its output has "ok" set to true.
  void scrub_clean(const std::string& who) {
    auto d = ok(who, {"check", "--scrub", "true"});
    EXPECT_TRUE(d.HasMember("ok") && d["ok"].GetBool()) << who << " check found problems";
  }
  // The tip of origin/main from the branch listing, or empty when there is no such remote branch.
  std::string tracking(const std::string& who) {
    auto d = ok(who, {"branches"});
    if (!d.HasMember("remoteBranches")) return "";
    for (const auto& b : d["remoteBranches"].GetArray()) {
      if (std::string(b["name"].GetString()) == "origin/main") return b["tip"].GetString();
    }
    return "";
  }
  fs::path store(const std::string& who) { return only_store(dir / who); }
  // Everything of a painter's store and document that a refused command
  // must leave alone: file names, sizes and contents.
  std::string snapshot(const std::string& who) {
    std::string out;
    const fs::path root = dir / who;
    std::vector<fs::path> files;
    // Lock, readers and worktree files are skipped, so the snapshot compares only the files that
    // must stay put.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name == "lom.lock.info" || name == "lom.lock" || name == "lom.readers" || name == "worktree.json") continue;
      if (it->is_regular_file()) files.push_back(it->path());
    }
    // Sorted by path and reduced to hashes, so two snapshots compare as plain strings whatever
    // order the walk took.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out += fs::relative(f, root).string() + " " + lom::hash_bytes(read_bytes(f)) + "\n";
    return out;
  }
  // The remote, opened in this process to look at it or to damage it.
  std::unique_ptr<lom::remote::Transport> direct(const std::string& u) {
    // "/" is the folder relative urls would resolve against. The urls here are absolute, so it
    // does not change them.
    auto where = lom::remote::parse_location(u, endpoint, "/");
    if (!where) {
      ADD_FAILURE() << where.error().message();
      return nullptr;
    }
    // The second argument allows creating the remote, so a fresh prefix or folder can be written
    // directly.
    auto t = lom::remote::open(*where, true);
    if (!t) {
      ADD_FAILURE() << t.error().message();
      return nullptr;
    }
    return std::move(*t);
  }
  uint64_t remote_pack_bytes(const std::string& u) {
    auto t = direct(u);
    uint64_t total = 0;
    auto keys = t->list("packs/", "", 100000);
    // A pack whose size can't be found counts as 0 bytes.
    for (const auto& k : keys.value()) total += t->size_of(k)->value_or(0);
    return total;
  }
  // Every file of the remote with its bytes: a copy to restore it from.
  std::map<std::string, lom::Bytes> remote_copy(const std::string& u) {
    auto t = direct(u);
    std::map<std::string, lom::Bytes> out;
    const auto keys = t->list("", "", 100000).value();
    // Each body is read with a cap of 4 GiB, far above any fixture's size.
    for (const auto& k : keys) out[k] = t->get(k, 1ull << 32).value().value();
    return out;
  }
  // Removes one file of the remote (an S3 object through curl, the store's own client aside).
  void remove_key(const std::string& u, const std::string& key) {
    if (!s3()) {
      fs::remove(fs::path(u) / key);
      return;
    }
    const std::string object = u.substr(5) + "/" + key;  // "bucket/prefix/key"
    auto r = run_cmd({"curl", "-sS", "-f", "-X", "DELETE", "--aws-sigv4", "aws:amz:us-east-1:s3", "-H",
                      "x-amz-content-sha256: " + lom::remote::sha256_hex(lom::ByteView{}), "--user",
                      std::string(std::getenv("AWS_ACCESS_KEY_ID")) + ":" + std::getenv("AWS_SECRET_ACCESS_KEY"),
                      *endpoint + "/" + object});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // The remote as a new, empty disk or bucket in its place.
  void empty_remote(const std::string& u) {
    const auto keys = direct(u)->list("", "", 100000).value();
    for (const auto& k : keys) remove_key(u, k);
    // For a folder remote the folder goes as well, as if a blank disk had taken its place.
    if (!s3()) fs::remove_all(u);
  }
  void restore_remote(const std::string& u, const std::map<std::string, lom::Bytes>& copy) {
    // Emptying first removes keys added after the copy was taken, so the remote ends up holding
    // exactly the copy.
    empty_remote(u);
    auto t = direct(u);
    for (const auto& [k, bytes] : copy) ASSERT_TRUE(t->put(k, lom::remote::Body{bytes}, lom::remote::PutMode::Replace));
  }
  // The keys under `folder` that the remote holds now but did not in `before`.
  std::vector<std::string> added_since(const std::string& u, const std::map<std::string, lom::Bytes>& before,
                                       const std::string& folder) {
    std::vector<std::string> out;
    const auto keys = direct(u)->list(folder, "", 100000).value();
    for (const auto& k : keys) {
      if (!before.contains(k)) out.push_back(k);
    }
    return out;
  }
  // The (done, total) of each progress event of `step` on a run's standard error.
  static std::vector<std::pair<uint64_t, uint64_t>> progress_of(const RunResult& r, const std::string& step) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      rapidjson::Document d;
      d.Parse(line.c_str());
      if (d.HasParseError() || !d.IsObject() || !d.HasMember("progress")) continue;
      const auto& p = d["progress"];
      if (p["step"].GetString() == step) out.emplace_back(p["done"].GetUint64(), p["total"].GetUint64());
    }
    return out;
  }
  // A step's events go from 0 to its total of at least `least` and at most `most` bytes, never back.
  static void moves_to_the_end(const std::vector<std::pair<uint64_t, uint64_t>>& events, uint64_t least,
                               uint64_t most) {
    // The first event sets the total that every later event must repeat.
    ASSERT_GE(events.size(), 2u);
    const uint64_t total = events.front().second;
    EXPECT_GE(total, least);
    EXPECT_LE(total, most);
    EXPECT_EQ(events.front().first, 0u);
    EXPECT_EQ(events.back().first, total);
    for (size_t i = 1; i < events.size(); ++i) {
      EXPECT_EQ(events[i].second, total);
      EXPECT_GE(events[i].first, events[i - 1].first);
    }
  }
  // The log's ids in order, joined by spaces, so two histories compare as one string.
  std::string log_ids(const std::string& who, const std::string& doc = "art.kra") {
    auto d = ok_json(run_lom({"log", "--repo", doc}, dir / who), who);
    std::string ids;
    if (d.HasMember("commits")) {
      for (const auto& c : d["commits"].GetArray()) ids += std::string(c["id"].GetString()) + " ";
    }
    return ids;
  }
  // As the tests use it, a run given this environment is killed by signal 9 (exit 128+9) once it
  // reaches a key or path containing at. With pause, it instead stops there, writes its pid to
  // pidfile and waits for SIGCONT. The ASAN options keep the sanitizer from refusing the preloaded
  // shim or reporting leaks when the run dies.
  std::map<std::string, std::string> stop_env(const std::string& at, bool pause = false, const fs::path& pidfile = {}) {
    std::map<std::string, std::string> env{{"LD_PRELOAD", LOM_STOP_SHIM},
                                           {"LOM_TEST_STOP_AT", at},
                                           {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    if (pause) {
      env["LOM_TEST_STOP_HOW"] = "pause";
      env["LOM_TEST_STOP_PIDFILE"] = pidfile.string();
    }
    return env;
  }

  std::string bucket_;
};

TEST_P(Sharing, PushCloneCommitPullFetchAndGcKeepWhatTrackingNeeds) {
  const std::string c1 = start("a", kV1);
  // Push and clone report the bytes of the versions as they go and come.
  const auto pushing = in("a", {"push", "--progress", "true"});
  auto p1 = ok_json(pushing, "a");
  // The progress total lies between the pack bytes now on the remote and the bytes push says it
  // sent.
  moves_to_the_end(progress_of(pushing, "sending the versions"), remote_pack_bytes(url), p1["bytesSent"].GetUint64());
  EXPECT_FALSE(p1["upToDate"].GetBool());
  EXPECT_EQ(p1["commits"].GetUint64(), 1u);
  EXPECT_STREQ(p1["tip"].GetString(), c1.c_str());
  const uint64_t first_bytes = p1["bytesSent"].GetUint64();

  auto cl = clone("b", {}, {"--progress", "true"});
  ASSERT_EQ(cl.exit_code, 0) << cl.err;
  // A clone receives exactly the remote's packs, so both bounds are their size.
  moves_to_the_end(progress_of(cl, "receiving the versions"), remote_pack_bytes(url), remote_pack_bytes(url));
  auto cd = parse_json(cl.out);
  EXPECT_STREQ(cd["branch"].GetString(), "main");
  EXPECT_STREQ(cd["tip"].GetString(), c1.c_str());
  EXPECT_TRUE(holds("b", kV1));
  EXPECT_EQ(tracking("b"), c1);
  // A fresh clone has nothing to commit.
  EXPECT_TRUE(ok("b", {"status"})["changes"].Empty());
  scrub_clean("b");

  const std::string c2 = commit("a", kV2);
  auto p2 = ok("a", {"push"});
  // The second push sends less than the first, since the remote already holds the first version's
  // objects.
  EXPECT_LT(p2["bytesSent"].GetUint64(), first_bytes);
  auto pulled = ok("b", {"pull"});
  EXPECT_STREQ(pulled["from"].GetString(), c1.c_str());
  EXPECT_STREQ(pulled["to"].GetString(), c2.c_str());
  EXPECT_TRUE(holds("b", kV2));
  scrub_clean("b");

  const std::string c3 = commit("b", kV3);
  ok("b", {"push"});
  auto f = ok("a", {"fetch"});
  // fetch moves only origin/main. The checks below show that the document and the local branch
  // stay where they were.
  ASSERT_EQ(f["updated"].Size(), 1u);
  EXPECT_STREQ(f["updated"][0].GetString(), "origin/main");
  EXPECT_EQ(tracking("a"), c3);
  EXPECT_TRUE(holds("a", kV2)) << "fetch changed the document";
  auto st = ok("a", {"status"});
  ASSERT_TRUE(st.HasMember("remoteBranches"));
  EXPECT_STREQ(st["branches"][0]["tip"].GetString(), c2.c_str()) << "fetch moved the local branch";

  // gc keeps what only the remote-tracking branch reaches; the pull after it still works.
  ok("a", {"gc"});
  scrub_clean("a");
  // The pull needs the objects that only origin/main reached, so it works only if gc kept them.
  ok("a", {"pull"});
  EXPECT_TRUE(holds("a", kV3));
  scrub_clean("a");

  // A clone may name its document otherwise: the history does not carry the name.
  std::vector<std::string> other{"clone", "--repo", "other.kra", "--from", url};
  if (endpoint) other.insert(other.end(), {"--endpoint", *endpoint});
  auto oc = run_lom(other, dir / "c");
  ASSERT_EQ(oc.exit_code, 0) << oc.err;
  // kra_compare.py exits 0 when the clone's other.kra matches the fixture, so the new name does
  // not stop the third version from coming back.
  EXPECT_EQ(run_cmd({"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/kra_compare.py", fixture_path(kV3).string(),
                     (dir / "c" / "other.kra").string()}).exit_code, 0);
  auto oc_check = parse_json(run_lom({"check", "--repo", "other.kra", "--scrub", "true"}, dir / "c").out);
  EXPECT_TRUE(oc_check.HasMember("ok") && oc_check["ok"].GetBool());

  // Nothing is new on either side: the push is up to date, and the fetch brings no commits and
  // under 512 bytes.
  EXPECT_TRUE(ok("a", {"push"})["upToDate"].GetBool());
  auto again = ok("a", {"fetch"});
  EXPECT_EQ(again["updated"].Size(), 0u);
  EXPECT_EQ(again["commits"].GetUint64(), 0u);
  EXPECT_LT(again["bytesReceived"].GetUint64(), 512u) << "more than the remote's mark and tip record";
}

TEST_P(Sharing, PullRefusesOverUnsavedWorkAndOnDivergedHistories) {
  start("a", kV1);
  ok("a", {"push"});
  ASSERT_EQ(clone("b").exit_code, 0);
  const std::string theirs = commit("a", kV2);
  ok("a", {"push"});

  // b's document now holds unsaved work, so pull must refuse and leave every store file as it was.
  put("b", kV3);
  std::string before = snapshot("b");
  auto r = in("b", {"pull"});
  EXPECT_NE(error_of(r).find("commit or set aside your changes first"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot("b"), before);

  // b commits on the first version while a has pushed a second. b's push is refused because
  // origin/main moved since b's last fetch.
  const std::string mine = commit("b", kV3);
  before = snapshot("b");
  r = in("b", {"push"});
  EXPECT_NE(error_of(r).find(kPhraseMoved), std::string::npos) << r.err;
  EXPECT_EQ(snapshot("b"), before);

  // pull fetches and then finds the histories diverged. The message names both tips and suggests a
  // branch at origin/main.
  r = in("b", {"pull"});
  const std::string e = error_of(r);
  EXPECT_TRUE(e.starts_with("histories diverged: ")) << e;
  EXPECT_NE(e.find(mine), std::string::npos) << e;
  EXPECT_NE(e.find(theirs), std::string::npos) << e;
  EXPECT_NE(e.find("--base origin/main"), std::string::npos) << e;
  EXPECT_TRUE(holds("b", kV3));
  // The way out both advise, naming the document as the painter typed it:
  // a branch at the remote's version, made by the command as printed.
  const std::string way_out = "lom create-branch --repo b/art.kra --name NAME --base origin/main";
  for (const char* cmd : {"pull", "push"}) {
    // Run from the scratch folder with the path b/art.kra, both commands quote the document path
    // as it was typed.
    const std::string d = error_of(run_on("b/art.kra", {cmd}, dir.path()));
    EXPECT_TRUE(d.starts_with("histories diverged: ")) << d;
    EXPECT_NE(d.find(way_out), std::string::npos) << d;
  }
  // The printed advice with "$0" in place of lom and "theirs" for NAME. sh gets the binary as $0,
  // so the text of the advice is exactly what runs.
  const std::string printed = "\"$0\"" + way_out.substr(3, way_out.find("NAME") - 3) + "theirs --base origin/main";
  const auto made = run_cmd({"sh", "-c", printed, LOM_BIN}, dir.path());
  EXPECT_EQ(made.exit_code, 0) << made.err;
  // Making the branch switches to it, so the document now holds a's second version.
  EXPECT_TRUE(holds("b", kV2));
  ok("b", {"switch", "--branch", "main"});
  EXPECT_TRUE(holds("b", kV3));
  scrub_clean("b");
}

TEST_P(Sharing, TwoPushesAtOnceHaveExactlyOneWinner) {
  start("a", kV1);
  ok("a", {"push"});
  ASSERT_EQ(clone("b").exit_code, 0);
  const std::string ca = commit("a", kV2);
  const std::string cb = commit("b", kV3);
  // Taken before the race, to show afterwards that the loser's history was left alone.
  const std::string before_a = snapshot("a"), before_b = snapshot("b");

  // Both stop right before they create the next tip record, then go on together.
  RunResult ra, rb;
  // The key of the next tip record, which both pushes try to create.
  const std::string next_tip = "tips/6d61696e/00000000000000000002";
  // Each push runs in its own thread and pauses right before touching next_tip.
  std::thread ta([&] { ra = in("a", {"push"}, stop_env(next_tip, true, dir / "a.pid")); });
  std::thread tb([&] { rb = in("b", {"push"}, stop_env(next_tip, true, dir / "b.pid")); });
  std::vector<pid_t> pids;
  for (const char* f : {"a.pid", "b.pid"}) {
    // Waits until that process has stopped at the key. A pid of 0 means it never got there.
    const pid_t pid = wait_for_stopped_process(dir / f);
    EXPECT_NE(pid, 0) << f << " never reached the tip record";
    if (pid != 0) pids.push_back(pid);
  }
  // Both resume together, so their create-only writes race for the one key.
  for (pid_t p : pids) ::kill(p, SIGCONT);
  ta.join();
  tb.join();
  ASSERT_EQ(pids.size(), 2u);

  // Exactly one of the two exit codes is zero.
  ASSERT_EQ((ra.exit_code == 0) + (rb.exit_code == 0), 1) << ra.err << " / " << rb.err;
  const bool a_won = ra.exit_code == 0;
  const RunResult& loser = a_won ? rb : ra;
  EXPECT_NE(error_of(loser).find(kPhraseMoved), std::string::npos) << loser.err;
  // The loser's history is as it was; its tracking branch did not move.
  const std::string who_lost = a_won ? "b" : "a";
  const std::string before = a_won ? before_b : before_a;
  // Keeps only the lines for commits.log and branches.json, since other store files of the loser
  // may differ after its attempt.
  auto history = [](const std::string& snap) {
    std::string keep;
    std::istringstream lines(snap);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("commits.log") != std::string::npos || line.find("branches.json ") != std::string::npos) keep += line + "\n";
    }
    return keep;
  };
  EXPECT_EQ(history(snapshot(who_lost)), history(before));

  ASSERT_EQ(clone("c").exit_code, 0);
  // A new clone holds the winner's version, and the loser's fetch moves its tracking branch to the
  // winner's commit.
  EXPECT_TRUE(holds("c", a_won ? kV2 : kV3));
  ok(who_lost, {"fetch"});
  EXPECT_EQ(tracking(who_lost), a_won ? ca : cb);
}

TEST_P(Sharing, KilledPushesAndFetchesCompleteOnRetryWithoutSendingAgain) {
  start("a", kV1);
  // Killed after the packs arrived, before the version record.
  auto killed = in("a", {"push"}, stop_env("versions/"));
  // 128 + 9 is a death by SIGKILL, the shim's stop.
  ASSERT_EQ(killed.exit_code, 128 + 9) << killed.err;
  const uint64_t packed = remote_pack_bytes(url);
  ASSERT_GT(packed, 0u);
  auto retry = ok("a", {"push"});
  // The retry reuses the packs already on the remote and sends less than half their bytes.
  EXPECT_LT(retry["bytesSent"].GetUint64(), packed / 2) << "the retry sent the packs again";
  scrub_clean("a");

  // Killed right before the tip record: the retry sends only that.
  commit("a", kV2);
  // Killed right before the second tip record is created.
  killed = in("a", {"push"}, stop_env("tips/6d61696e/00000000000000000002"));
  ASSERT_EQ(killed.exit_code, 128 + 9) << killed.err;
  ASSERT_EQ(clone("b").exit_code, 0);
  // Without that record the remote's branch is still at the first version, so a clone gets kV1.
  EXPECT_TRUE(holds("b", kV1)) << "the remote's branch moved before its tip record was made";
  retry = ok("a", {"push"});
  // Everything but the tip record already arrived, so the retry sends under 1 KiB.
  EXPECT_LT(retry["bytesSent"].GetUint64(), 1024u);
  ok("b", {"pull"});
  EXPECT_TRUE(holds("b", kV2));

  // Fetches killed before the packs land and before the chains are saved.
  commit("a", kV3);
  ok("a", {"push"});
  // b's fetch is killed once on reaching its pack folder and once on reaching the chains path.
  for (const char* at : {"objects/pack/", "/chains/"}) {
    SCOPED_TRACE(at);
    killed = in("b", {"fetch"}, stop_env(at));
    ASSERT_EQ(killed.exit_code, 128 + 9) << killed.err;
    // After each kill the document shows no changes and a scrub finds the store sound.
    EXPECT_TRUE(ok("b", {"status"})["changes"].Empty());
    scrub_clean("b");
  }
  auto f = ok("b", {"fetch"});
  // The finished fetch receives under a quarter of the first push's pack bytes, so what the killed
  // fetches brought in was kept.
  EXPECT_LT(f["bytesReceived"].GetUint64(), packed / 4) << "the retry fetched the packs again";
  ok("b", {"pull"});
  EXPECT_TRUE(holds("b", kV3));
  scrub_clean("b");
}

TEST_P(Sharing, DamagedRemoteIsRefusedAndChangesNothing) {
  start("a", kV1);
  ok("a", {"push"});
  ASSERT_EQ(clone("b").exit_code, 0);
  commit("a", kV2);
  ok("a", {"push"});

  auto t = direct(url);
  auto packs = *t->list("packs/", "", 1000);
  std::string fresh;  // the pack b does not have yet
  // Picks a pack key whose file is not yet in b's objects/pack, so the next fetch has to download
  // it.
  for (const auto& k : packs) {
    if (!fs::exists(store("b") / "objects" / "pack" / fs::path(k).filename())) fresh = k;
  }
  ASSERT_FALSE(fresh.empty());
  auto records = *t->list("versions/", "", 1000);
  std::string record;
  // Picks a version record whose name appears nowhere under b's remotes folder, so b has not
  // fetched it yet.
  for (const auto& k : records) {
    const std::string name = fs::path(k).filename().string();
    if (!fs::exists(store("b") / "remotes")) continue;
    bool known = false;
    for (const auto& e : fs::recursive_directory_iterator(store("b") / "remotes")) known |= e.path().filename() == name;
    if (!known) record = k;
  }
  ASSERT_FALSE(record.empty());

  const std::string before = snapshot("b");
  struct Damage {
    std::string key;
    size_t from_end;  // which byte is flipped, counted from the end
  };
  // Flips a byte three from the end of the new pack, then its last byte, then a byte of the
  // version record. Each fetch must refuse and leave b unchanged, and the good bytes go back after
  // each case.
  for (const Damage& d : {Damage{fresh, 3}, Damage{fresh, 0}, Damage{record, 5}}) {
    SCOPED_TRACE(d.key);
    auto good = **t->get(d.key, 1 << 30);
    auto bad = good;
    bad[bad.size() - 1 - d.from_end] ^= 0x5a;
    ASSERT_TRUE(t->put(d.key, lom::remote::Body{bad}, lom::remote::PutMode::Replace).has_value());
    auto r = in("b", {"fetch"});
    EXPECT_TRUE(error_of(r).starts_with("the remote's history is damaged: ")) << r.err;
    EXPECT_EQ(snapshot("b"), before);
    ASSERT_TRUE(t->put(d.key, lom::remote::Body{good}, lom::remote::PutMode::Replace).has_value());
  }
  // A pack far longer than its header says is refused as soon as its
  // header has come: the fetch runs unable to write a file a third of its size.
  const auto good = **t->get(fresh, 1 << 30);
  lom::Bytes longer = good;
  // Padded with zeros to 12 MiB, well past the size its header gives.
  longer.resize(12u << 20);
  ASSERT_TRUE(t->put(fresh, lom::remote::Body{longer}, lom::remote::PutMode::Replace).has_value());
  // sh passes the binary as $0 and the fetch arguments as $@. The file-size limit means a fetch
  // that wrote the whole padded pack before checking its length would fail with a write error, not
  // with the damage message.
  auto r = run_cmd({"sh", "-c", "ulimit -f 4096 && exec \"$0\" \"$@\"", LOM_BIN, "fetch", "--repo", "art.kra"}, dir / "b");
  const std::string e = error_of(r);
  EXPECT_TRUE(e.starts_with("the remote's history is damaged: pack ")) << r.err;
  // The message gives the bytes received and the header's size, which is the good pack's length.
  EXPECT_TRUE(e.ends_with(fmt::format(" holds {} bytes, but its header gives {}", longer.size(), good.size()))) << e;
  EXPECT_EQ(snapshot("b"), before);
  ASSERT_TRUE(t->put(fresh, lom::remote::Body{good}, lom::remote::PutMode::Replace).has_value());
  // With the pack restored, b is clean and the pull brings the second version.
  scrub_clean("b");
  ok("b", {"pull"});
  EXPECT_TRUE(holds("b", kV2));
}

TEST_P(Sharing, NamesFromTheRemoteThatTryToEscapeAreRefused) {
  start("a", kV1);
  ok("a", {"push"});
  ASSERT_EQ(clone("b").exit_code, 0);
  auto t = direct(url);
  const std::string record = *lom::sharing::branch_of_folder("6d61696e") == "main" ? std::string() : std::string();
  (void)record;
  // Only one tip record exists after the first push. Its bytes serve as the body of the hostile
  // keys below.
  auto tips = *t->list("tips/", "", 1000);
  ASSERT_EQ(tips.size(), 1u);
  auto tip_bytes = **t->get(tips[0], 4096);
  // Decoded only to reuse its commit id in a forged tip.
  auto tip = *lom::sharing::decode_tip(tip_bytes, "main", 1);

  struct Hostile {
    std::string what;
    std::string key;
    std::string body;
  };
  // A branch folder is the branch name in lowercase hexadecimal, two digits per byte, matching
  // what branch_of_folder reads.
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  const std::vector<Hostile> cases = {
      {"a branch named ../../etc", "tips/" + hex("../../etc") + "/00000000000000000001", ""},
      {"a branch folder that is not hexadecimal", "tips/zz/00000000000000000001", ""},
      {"a tip naming a record outside the remote", "tips/" + hex("other") + "/00000000000000000001",
       fmt::format(R"({{"format":"lom-tip","version":1,"branch":"other","number":1,"commit":"{}","record":"../../../etc/passwd"}})",
                   tip.commit)},
  };
  std::string u = url;
  for (const auto& h : cases) {
    SCOPED_TRACE(h.what);
    // Each case on a remote of its own, holding a's history and the hostile name.
    u = s3() ? fresh_s3_url() : (dir / ("shared-" + std::to_string(&h - cases.data()))).string();
    ok("a", remote_args(u));
    ok("a", {"push"});
    auto w = direct(u);
    // A case without a body reuses the real tip's bytes, so only its key is hostile.
    std::string body = h.body.empty() ? std::string(tip_bytes.begin(), tip_bytes.end()) : h.body;
    ASSERT_TRUE(w->put(h.key, lom::remote::Body{lom::as_bytes(body)}, lom::remote::PutMode::Replace).has_value());
    ok("b", remote_args(u));
    const std::string before = snapshot("b");
    auto r = in("b", {"fetch"});
    EXPECT_TRUE(error_of(r).starts_with("the remote's history is damaged: ")) << r.err;
    // After each refusal b's store and document must be unchanged.
    EXPECT_EQ(snapshot("b"), before);
  }
  scrub_clean("b");
}

TEST_P(Sharing, UnreachableRemoteGivesAClearErrorAndChangesNothing) {
  start("a", kV1);
  // For S3 the endpoint set next is port 1 on the local host, where no gateway listens.
  const std::string gone = s3() ? "s3://" + bucket_ + "/down" : (dir / "unplugged" / "disk").string();
  std::vector<std::string> set{"remote", "--url", gone};
  if (s3()) set.insert(set.end(), {"--endpoint", "http://127.0.0.1:1"});
  ok("a", set);
  const std::string before = snapshot("a");
  // push, fetch and pull each report the remote unreachable and leave a's files exactly as they
  // were.
  for (const char* cmd : {"push", "fetch", "pull"}) {
    SCOPED_TRACE(cmd);
    auto r = in("a", {cmd});
    EXPECT_TRUE(error_of(r).starts_with("remote isn't reachable: ")) << r.err;
    EXPECT_EQ(snapshot("a"), before);
  }
  std::vector<std::string> c{"clone", "--repo", "art.kra", "--from", gone};
  if (s3()) c.insert(c.end(), {"--endpoint", "http://127.0.0.1:1"});
  auto r = run_lom(c, dir / "b");
  EXPECT_TRUE(error_of(r).starts_with("remote isn't reachable: ")) << r.err;
  // A clone that can't reach its remote leaves b's folder empty.
  EXPECT_TRUE(fs::is_empty(dir / "b")) << "a clone that could not start left files behind";
}

TEST_P(Sharing, CredentialsComeFromTheEnvironmentOrAPrivateFileAndNeverShow) {
  if (!s3()) GTEST_SKIP() << "a folder remote takes no credentials";
  const std::string key = std::getenv("AWS_ACCESS_KEY_ID");
  const std::string secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  start("a", kV1);
  const fs::path cfg = dir / "cfg";
  // Empty key variables and a config home inside the scratch dir, so no credentials come from the
  // environment or the user's own config.
  const std::map<std::string, std::string> none{
      {"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}, {"XDG_CONFIG_HOME", cfg.string()}};
  std::vector<RunResult> runs;
  // Every run is kept, so that the end of the test can search all of their output for the secret.
  auto fails_with = [&](const std::map<std::string, std::string>& env, const std::string& text) {
    auto r = in("a", {"push"}, env);
    EXPECT_NE(error_of(r).find(text), std::string::npos) << r.err;
    runs.push_back(r);
  };
  fails_with(none, "no credentials for s3://");
  // Only the secret is overridden. The access key still comes from the test's own environment.
  fails_with({{"AWS_SECRET_ACCESS_KEY", "wrong" + secret}}, "the secret key does not match the access key");
  fails_with({{"AWS_ACCESS_KEY_ID", "AKIDNOTKNOWNHERE0000"}}, "the store does not know the access key");
  // A key typed into the wrong field of the per-user file never shows.
  fs::create_directories(cfg / "lom");
  // file_secret.substr(4) is the real secret, so the checks below look for the real secret in each
  // message.
  const std::string file_secret = "Zk9/" + secret;
  auto env_no_region = none;
  // The region variables are cleared too, so any region can come only from the file.
  env_no_region.insert({{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", ""}});
  // The three files put the secret in the region field, make the entry a string instead of an
  // object, and use the secret as an endpoint key.
  for (const auto& [text, says] : std::vector<std::pair<std::string, std::string>>{
           {fmt::format(R"({{"{}":{{"accessKeyId":"{}","secretAccessKey":"{}","region":"{}"}}}})", *endpoint, key,
                        secret, file_secret),
            "has a \"region\" that is not a region name"},
           {fmt::format(R"({{"{}":"{}"}})", *endpoint, file_secret), "is not an object naming each field once"},
           {fmt::format(R"({{"{}":{{}},"{}":{{}}}})", file_secret, file_secret), "is not an object of endpoints"}}) {
    write_text(cfg / "lom" / "credentials.json", text);
    ::chmod((cfg / "lom" / "credentials.json").c_str(), 0600);
    fails_with(env_no_region, says);
    EXPECT_EQ(runs.back().err.find(file_secret.substr(4)), std::string::npos) << runs.back().err;
  }
  // The same keys from the per-user file: refused while others can read it.
  write_text(cfg / "lom" / "credentials.json",
             fmt::format(R"({{"{}":{{"accessKeyId":"{}","secretAccessKey":"{}"}}}})", *endpoint, key, secret));
  ::chmod((cfg / "lom" / "credentials.json").c_str(), 0644);
  // Readable by others, the file is refused even though its keys are right.
  fails_with(none, "can be read or changed by others");
  ::chmod((cfg / "lom" / "credentials.json").c_str(), 0600);
  auto env = none;
  env["AWS_CA_BUNDLE"] = (dir / "no-such-bundle.pem").string();  // only for https endpoints
  // The push succeeds with the bundle path missing, because the gateway's endpoint does not use
  // https.
  auto pushed = in("a", {"push"}, env);
  EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
  runs.push_back(pushed);
  // No output of any run, failed or not, and no file in a's folder may hold the secret.
  for (const auto& r : runs) {
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
  for (const auto& f : fs::recursive_directory_iterator(dir / "a")) {
    if (f.is_regular_file()) EXPECT_EQ(read_text(f.path()).find(secret), std::string::npos) << f.path();
  }
  // https is the default for an endpoint without a scheme, and its certificate is checked.
  std::string plain = *endpoint;
  // Drops the scheme. The stored endpoint then gets https, which the plain gateway cannot answer,
  // so fetch reports the remote unreachable.
  plain.erase(0, plain.find("://") + 3);
  ok("a", {"remote", "--url", url, "--endpoint", plain});
  auto r = in("a", {"fetch"});
  EXPECT_TRUE(error_of(r).starts_with("remote isn't reachable: ")) << r.err;
  EXPECT_NE(ok("a", {"remote"})["remotes"][0]["endpoint"].GetString(), *endpoint);
}

TEST_P(Sharing, PushSendsAgainWhatTheRemoteLostAndNamesIt) {
  start("a", kV1);
  struct Loss {
    std::string what;
    std::function<void(const std::string& u, const std::map<std::string, lom::Bytes>& before)> damage;
    // went_back and gone choose which fields of push's "lost" report are checked.
    bool went_back;  // the branch's tip record went back or is gone
    bool gone;       // the branch is gone altogether
  };
  const std::vector<Loss> losses = {
      {"the remote came back empty", [&](const std::string& u, const auto&) { empty_remote(u); }, true, true},
      {"the remote was restored from an older copy",
       [&](const std::string& u, const auto& before) { restore_remote(u, before); }, true, false},
      {"the branch's tip records were deleted",
       [&](const std::string& u, const auto&) {
         const auto keys = direct(u)->list("tips/", "", 1000).value();
         for (const auto& k : keys) remove_key(u, k);
         if (!s3()) fs::remove_all(fs::path(u) / "tips");
       },
       true, true},
      {"the newest pack was deleted",
       [&](const std::string& u, const auto& before) {
         for (const auto& k : added_since(u, before, "packs/")) remove_key(u, k);
       },
       false, false},
      {"the newest version record was deleted",
       [&](const std::string& u, const auto& before) {
         for (const auto& k : added_since(u, before, "versions/")) remove_key(u, k);
       },
       false, false},
  };
  // One fixture per loss, so each loss's newest push adds objects that the earlier copy lacks.
  const std::vector<std::string> fixtures = {kV2, "krita/krita-layer-moved-off-canvas.kra",
                                             "krita/template-2016-designcinema-stored.kra",
                                             "krita/krita-from-rgb-png.kra", "krita/krita-rgba16.kra"};
  ASSERT_EQ(fixtures.size(), losses.size());
  for (size_t i = 0; i < losses.size(); ++i) {
    const Loss& loss = losses[i];
    SCOPED_TRACE(loss.what);
    // Each loss on a remote of its own that holds a's history, then one version more.
    const std::string u = s3() ? fresh_s3_url() : (dir / ("lossy-" + std::to_string(i))).string();
    ok("a", remote_args(u));
    ok("a", {"push"});
    // Taken before the newest version. restore_remote goes back to it, and added_since finds the
    // newest push's keys against it.
    const auto before = remote_copy(u);
    // A document of its own, so that the newest push brings objects of its own.
    const std::string fixture = fixtures[i];
    const std::string newest = commit("a", fixture);
    ok("a", {"push"});
    loss.damage(u, before);

    auto pushed = ok("a", {"push"});
    // The push must check the remote itself instead of trusting what it recorded at its last push.
    EXPECT_FALSE(pushed["upToDate"].GetBool()) << "push trusted its memory of the remote";
    ASSERT_TRUE(pushed.HasMember("lost") && pushed["lost"].IsObject());
    EXPECT_STREQ(pushed["lost"]["branch"].GetString(), "origin/main");
    // When the tip went back, "lost" names the tip last seen and the one now, which is null when
    // the branch is gone. Otherwise it counts the missing objects.
    if (loss.went_back) {
      EXPECT_STREQ(pushed["lost"]["seen"].GetString(), newest.c_str());
      EXPECT_EQ(pushed["lost"]["now"].IsNull(), loss.gone);
    } else {
      EXPECT_GT(pushed["lost"]["missing"].GetUint64(), 0u);
    }
    // A second push finds nothing lost, so the first one put everything back.
    EXPECT_TRUE(ok("a", {"push"})["lost"].IsNull()) << "the remote still lacks something";

    // Whoever clones now gets the whole history.
    const std::string who = "clone-" + std::to_string(i);
    fs::create_directories(dir / who);
    std::vector<std::string> c{"clone", "--repo", "art.kra", "--from", u};
    if (endpoint) c.insert(c.end(), {"--endpoint", *endpoint});
    auto cloned = run_lom(c, dir / who);
    ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
    EXPECT_TRUE(holds(who, fixture));
    // The clone's history lists the same ids in the same order as a's.
    EXPECT_EQ(log_ids(who), log_ids("a"));
  }
}

TEST_P(Sharing, ARemoteBranchThatWentBackNeverTakesTheOnlyCopyOfAVersionWithIt) {
  const std::string first = start("a", kV1);
  ok("a", {"push"});
  ASSERT_EQ(clone("b").exit_code, 0);
  // A copy of the remote holding only the first version.
  const auto before = remote_copy(url);
  const std::string second = commit("a", kV2);
  ok("a", {"push"});
  ok("b", {"fetch"});
  // The remote goes back to the first version while b's tracking branch is at the second.
  restore_remote(url, before);

  // b holds the lost version only as origin/main: a fetch would let it go.
  const std::string kept = snapshot("b");
  // b has no branch of its own holding the second version, so the fetch refuses to move
  // origin/main and leaves b untouched.
  const std::string e = error_of(in("b", {"fetch"}));
  EXPECT_TRUE(e.starts_with("the remote lost versions: origin/main is at " + first)) << e;
  EXPECT_NE(e.find("last saw it at " + second), std::string::npos) << e;
  EXPECT_NE(e.find("lom create-branch --repo art.kra --name NAME --base origin/main"), std::string::npos) << e;
  EXPECT_EQ(snapshot("b"), kept);
  // Once a local branch holds the second version, the same fetch goes ahead and reports the loss.
  ok("b", {"create-branch", "--name", "kept", "--base", "origin/main"});
  EXPECT_TRUE(holds("b", kV2));
  auto f = ok("b", {"fetch"});
  ASSERT_EQ(f["lost"].Size(), 1u);
  EXPECT_STREQ(f["lost"][0]["branch"].GetString(), "origin/main");
  EXPECT_STREQ(f["lost"][0]["seen"].GetString(), second.c_str());
  EXPECT_STREQ(f["lost"][0]["now"].GetString(), first.c_str());
  EXPECT_EQ(tracking("b"), first);
  // a holds it on main: its push puts it back.
  auto p = ok("a", {"push"});
  EXPECT_STREQ(p["lost"]["now"].GetString(), first.c_str());
  ASSERT_EQ(clone("c").exit_code, 0);
  EXPECT_TRUE(holds("c", kV2));
}

TEST_P(Sharing, CloneKeepsTheStoreOfATrackedDocumentWhoseFileIsMissing) {
  start("a", kV1);
  ok("a", {"push"});
  struct Own {
    std::string what;
    std::function<void()> make;
    std::string says;
  };
  // Two kinds of state that only a's store holds: a version that was never pushed, and set-aside
  // work.
  const std::vector<Own> cases = {
      {"a version not pushed", [&] { commit("a", kV2); }, "its store holds versions of its own (main at "},
      {"set-aside work",
       [&] {
         put("a", kV3);
         ok("a", {"stash", "--author", "a"});
       },
       "its store holds set-aside work"},
  };
  for (const auto& own : cases) {
    SCOPED_TRACE(own.what);
    own.make();
    // Only the document is removed. The store remains and still tracks it.
    fs::remove(dir / "a" / "art.kra");
    const std::string before = snapshot("a");
    // A clone over a store with state of its own refuses and names both ways out.
    const std::string e = error_of(clone("a"));
    EXPECT_TRUE(e.starts_with("already tracked: art.kra \u2014 its file is missing")) << e;
    EXPECT_NE(e.find(own.says), std::string::npos) << e;
    EXPECT_NE(e.find("lom discard --repo art.kra"), std::string::npos) << e;
    EXPECT_NE(e.find("lom pull --repo art.kra"), std::string::npos) << e;
    EXPECT_EQ(snapshot("a"), before);
    // discard brings the document back from the store, and push sends the unpushed version, ready
    // for the next case.
    ok("a", {"discard"});
    ok("a", {"push"});
  }
  EXPECT_TRUE(holds("a", kV2));
  EXPECT_EQ(ok("a", {"stash-list"})["stashes"].Size(), 1u);

  // A store whose versions the remote all holds is taken up again.
  ASSERT_EQ(clone("b").exit_code, 0);
  fs::remove(dir / "b" / "art.kra");
  auto again = clone("b");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(holds("b", kV2));
}

TEST_P(Sharing, AFailedCloneLeavesNothingBehind) {
  start("a", kV1);
  ok("a", {"push"});
  // A remote that holds only its mark file.
  const std::string marked_only = s3() ? fresh_s3_url() : (dir / "marked-only").string();
  ASSERT_TRUE(direct(marked_only)->put("lom-remote.json", lom::remote::Body{lom::as_bytes(std::string(R"({"format":"lom-remote","version":1})"))},
                                       lom::remote::PutMode::Replace));
  struct Failing {
    std::string what;
    std::string from;
    std::vector<std::string> extra;
    std::string says;
  };
  const std::vector<Failing> cases = {
      {"a remote with its mark but no branch", marked_only, {}, "holds no branch to clone"},
      {"a branch the remote lacks", url, {"--branch", "nosuch"}, "no such branch: origin/nosuch"},
      {"a damaged pack", url, {}, "the remote's history is damaged: "},
  };
  auto t = direct(url);
  const std::string pack = t->list("packs/", "", 10).value().at(0);
  const lom::Bytes good = t->get(pack, 1 << 30).value().value();
  lom::Bytes bad = good;
  // The pack stays damaged through all three cases. Only the last case expects the damage message.
  bad[bad.size() - 2] ^= 0x5a;
  ASSERT_TRUE(t->put(pack, lom::remote::Body{bad}, lom::remote::PutMode::Replace));
  for (const auto& f : cases) {
    SCOPED_TRACE(f.what);
    std::vector<std::string> c{"clone", "--repo", "art.kra", "--from", f.from};
    if (endpoint) c.insert(c.end(), {"--endpoint", *endpoint});
    c.insert(c.end(), f.extra.begin(), f.extra.end());
    const std::string e = error_of(run_lom(c, dir / "b"));
    EXPECT_NE(e.find(f.says), std::string::npos) << e;
    // Each failure leaves b empty, so every case starts from nothing.
    EXPECT_TRUE(fs::is_empty(dir / "b")) << "the failed clone left files behind";
  }
  // With the pack restored, the same clone works.
  ASSERT_TRUE(t->put(pack, lom::remote::Body{good}, lom::remote::PutMode::Replace));
  ASSERT_EQ(clone("b").exit_code, 0);
  EXPECT_TRUE(holds("b", kV1));
}

TEST_P(Sharing, ABranchIsOneBranchHoweverItsNameIsComposed) {
  // One name in two Unicode forms: a precomposed e with acute, and an e followed by a combining
  // acute.
  const std::string composed = "caf\u00e9", decomposed = "cafe\u0301";
  start("a", kV1);
  ok("a", {"push"});
  ASSERT_EQ(clone("c").exit_code, 0);
  ok("a", {"create-branch", "--name", composed});
  const std::string theirs = commit("a", kV2);
  // Pushes under the decomposed spelling, though the branch was made with the composed one.
  ok("a", {"push", "--branch", decomposed});

  // Either spelling names the remote branch: a clone, and a branch made at it.
  std::vector<std::string> c{"clone", "--repo", "art.kra", "--from", url, "--branch", decomposed};
  if (endpoint) c.insert(c.end(), {"--endpoint", *endpoint});
  auto cloned = run_lom(c, dir / "b");
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  // The clone names the branch in its composed form.
  EXPECT_EQ(parse_json(cloned.out)["branch"].GetString(), composed);
  EXPECT_TRUE(holds("b", kV2));
  // Either spelling of the base reaches the same remote branch, and either spelling of the name is
  // taken as the existing branch.
  for (const auto& base : {"origin/" + composed, "origin/" + decomposed}) {
    EXPECT_EQ(error_of(in("b", {"create-branch", "--name", decomposed, "--base", base})),
              "branch already exists: " + composed);
  }
  ok("b", {"create-branch", "--name", "kept", "--base", "origin/" + decomposed});
  EXPECT_TRUE(holds("b", kV2));

  // A painter whose keyboard composes it the other way works on the same branch.
  ok("c", {"create-branch", "--name", decomposed});
  const std::string mine = commit("c", kV3);
  // c's branch is the same remote branch as a's, so its push is refused, naming the composed
  // spelling and a's tip.
  EXPECT_EQ(error_of(in("c", {"push"})), std::string(kPhraseMoved) + " (origin/" + composed + " is at " + theirs + ")");
  ok("c", {"fetch"});
  auto listed = ok("c", {"branches"});
  // Two remote branches: main and the single branch under either spelling.
  ASSERT_EQ(listed["remoteBranches"].Size(), 2u);
  EXPECT_EQ(listed["remoteBranches"][0]["name"].GetString(), "origin/" + composed);
  EXPECT_EQ(listed["remoteBranches"][0]["tip"].GetString(), theirs);
  const std::string e = error_of(in("c", {"pull"}));
  // The diverged message uses the name as c typed it.
  EXPECT_TRUE(e.starts_with("histories diverged: " + decomposed + " is at " + mine)) << e;
  // One folder for main and one for the branch, so the two spellings share one folder.
  auto folders = direct(url)->list_folders("tips/", 100).value();
  EXPECT_EQ(folders.size(), 2u) << "the remote holds the branch twice";
}

TEST_P(Sharing, ARemoteBranchNamesItsTipWhereverAVersionIsAskedFor) {
  if (s3()) GTEST_SKIP() << "naming a version is the same whatever the remote";
  start("a", kV1);
  ok("a", {"push"});
  ASSERT_EQ(clone("b").exit_code, 0);
  const std::string theirs = commit("a", kV2);
  ok("a", {"push"});
  ok("b", {"fetch"});
  // origin/main resolves to a's second version when a command asks for a version.
  auto layers = ok("b", {"layers", "--commit", "origin/main"});
  ASSERT_TRUE(layers.HasMember("layers") && layers["layers"].Size() > 0);
  EXPECT_EQ(layers["commit"].GetString(), theirs);
  const std::string key = layers["layers"][0]["key"].GetString();
  using Id = std::function<std::string(const rapidjson::Document&)>;
  const Id commit_key = [](const rapidjson::Document& d) { return std::string(d["commit"].GetString()); };
  // Each command gets origin/main where it asks for a version, and each lambda reads the version
  // id from that command's output.
  const std::vector<std::pair<std::vector<std::string>, Id>> cases = {
      {{"log", "--branch", "origin/main", "--limit", "1"},
       [](const rapidjson::Document& d) { return std::string(d["commits"][0]["id"].GetString()); }},
      {{"diff", "--from", "main", "--to", "origin/main"}, [](const rapidjson::Document& d) { return std::string(d["to"].GetString()); }},
      {{"export", "--commit", "origin/main", "--out", "theirs.kra"}, commit_key},
      {{"thumbnail", "--commit", "origin/main", "--out", "theirs.png"}, commit_key},
      {{"restore-layer", "--commit", "origin/main", "--layer", key}, commit_key},
  };
  for (const auto& [args, id] : cases) {
    SCOPED_TRACE(args[0]);
    auto d = ok("b", args);
    // Output that is not a non-empty object is not checked for an id.
    if (d.IsObject() && !d.ObjectEmpty()) EXPECT_EQ(id(d), theirs);
  }
  EXPECT_TRUE(same_content(fixture_path(kV2), dir / "b" / "theirs.kra"));
  // A remote branch is never current: switch says how to make a branch there.
  ok("b", {"discard"});
  const std::string e = error_of(in("b", {"switch", "--branch", "origin/main"}));
  EXPECT_NE(e.find("lom create-branch --repo art.kra --name NAME --base origin/main"), std::string::npos) << e;
  EXPECT_EQ(error_of(in("b", {"log", "--branch", "origin/nosuch"})), "no such branch: origin/nosuch");
}

TEST_P(Sharing, AFifoInAFolderRemoteIsRefusedWithoutWaitingForIt) {
  if (s3()) GTEST_SKIP() << "an S3 store holds no FIFO";
  start("a", kV1);
  ok("a", {"push"});
  ASSERT_EQ(clone("b").exit_code, 0);
  commit("a", kV2);
  const std::string pack = direct(url)->list("packs/", "", 10).value().at(0);
  struct Fifo {
    std::string key;  // the FIFO takes this file's place
    std::string who;
    std::vector<std::string> args;
  };
  const std::vector<Fifo> cases = {
      {"lom-remote.json", "b", {"fetch"}},
      {"lom-remote.json", "c", {"clone", "--from", url}},
      {"lom-remote.json", "a", {"push"}},
      {pack, "c", {"clone", "--from", url}},
      {"tips/6d61696e/00000000000000000002", "a", {"push"}},
  };
  for (const auto& f : cases) {
    SCOPED_TRACE(f.key + " " + f.args[0]);
    // Opening a FIFO to read blocks until a writer comes, so the run must refuse it as not a plain
    // file without opening it to read.
    const fs::path at = fs::path(url) / f.key;
    const bool held = fs::exists(at);
    // An existing file is moved aside and put back after the case.
    if (held) fs::rename(at, fs::path(url) / "kept");
    ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    // A bound on the run: a wait without end fails the test instead of holding it.
    std::vector<std::string> argv{"timeout", "60", LOM_BIN, f.args[0], "--repo", "art.kra"};
    argv.insert(argv.end(), f.args.begin() + 1, f.args.end());
    auto r = run_cmd(argv, dir / f.who);
    // timeout ends a run that waits too long with its own exit code, so 1 means the binary refused
    // by itself.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(error_of(r), "the remote's history is damaged: " + f.key + " in " + url + " is not a plain file");
    fs::remove(at);
    if (held) fs::rename(fs::path(url) / "kept", at);
  }
  // The failed clones left c's folder empty.
  EXPECT_TRUE(fs::is_empty(dir / "c"));
  // With every file back in place, push and pull work again.
  ok("a", {"push"});
  ok("b", {"pull"});
  EXPECT_TRUE(holds("b", kV2));
}

TEST_P(Sharing, AnotherPaintingsHistoryIsRefusedBeforeAnythingComesIn) {
  start("a", kV1);
  ok("a", {"push"});
  // Another painting of the studio, pointed at the same place.
  start("c", kV3);
  // A branch the remote lacks is refused as well: it would mix two paintings there.
  ok("c", {"create-branch", "--name", "sketch", "--base", "main"});
  const std::string before = snapshot("c");
  const auto remote_before = remote_copy(url);
  // Every command that would exchange versions refuses, and none changes c.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"push"}, {"push", "--branch", "main"}, {"fetch"}, {"pull"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const std::string e = error_of(in("c", args));
    // The message explains the refusal, names the remote branch and the document, and states that
    // nothing was changed.
    EXPECT_TRUE(e.starts_with("no version in common: origin/main shares no version with art.kra (it probably holds "
                              "another painting's history); nothing was "))
        << e;
    EXPECT_TRUE(e.ends_with("Give this painting a place of its own: lom remote --repo art.kra --url PLACE")) << e;
    EXPECT_EQ(snapshot("c"), before);
  }
  // Nothing reached the remote either.
  EXPECT_EQ(remote_copy(url), remote_before);
}

// The instances take the parameter as their name, "folder" or "s3".
INSTANTIATE_TEST_SUITE_P(Remotes, Sharing, ::testing::Values("folder", "s3"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
