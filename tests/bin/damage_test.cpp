// Black-box tests of damaged stores: a real store is made by the built lom
// from a real Krita document, one of its files is damaged the way a disk or
// an interrupted copy damages files, and then the commands either carry on
// from the backup or fail with their documented message, and "check" (with
// scrub where only rebuilding can see it) names the damage.
//
// The chain shards and pack indexes are decoded here only to pick targets
// and to know what the check must name.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <set>

#include "support/black_box.hpp"

using namespace lomtest;

namespace {

const std::string kV1 = "krita/krita-multilayer-v1.kra";
const std::string kV2 = "krita/krita-multilayer-v1-edited-in-krita.kra";
const std::string kCheckHint = ". Run Check for problems (Settings \u2192 Storage) to see what's wrong";

// ---- reading the store's binary files -------------------------------------

std::optional<std::string> zstd_decode(std::string_view in) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  ZSTD_initDStream(ds);
  std::string out;
  std::vector<char> buf(1 << 16);
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t rc = 1;
  while (ib.pos < ib.size || rc != 0) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t before = ib.pos;
    rc = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDStream(ds);
      return std::nullopt;
    }
    out.append(buf.data(), ob.pos);
    if (rc == 0) break;
    if (ib.pos == before && ob.pos == 0) {  // truncated frame
      ZSTD_freeDStream(ds);
      return std::nullopt;
    }
  }
  ZSTD_freeDStream(ds);
  return out;
}

std::string zstd_encode(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

struct Reader {
  std::string_view s;
  size_t pos = 0;
  uint64_t u64() {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + pos, 8);
    pos += 8;
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + pos, 4);
    pos += 4;
    return v;
  }
  std::string text() {
    uint64_t n = u64();
    std::string t(s.substr(pos, n));
    pos += n;
    return t;
  }
};

struct Version {
  std::string id;
  std::optional<std::string> base;
  std::string object() const { return base ? id + "." + *base + ".patch" : id + ".full"; }
};
using Chains = std::map<std::string, std::vector<Version>>;

Chains decode_shard(const fs::path& file) {
  std::string bytes = read_text(file);
  EXPECT_EQ(bytes.substr(0, 5), "LOMC2") << file;
  auto payload = zstd_decode(std::string_view(bytes).substr(5));
  EXPECT_TRUE(payload) << file;
  Chains chains;
  if (!payload) return chains;
  Reader r{*payload};
  for (uint64_t k = r.u64(); k > 0; --k) {
    std::string key = r.text();
    auto& chain = chains[key];
    for (uint64_t v = r.u64(); v > 0; --v) {
      Version ver;
      ver.id = r.text();
      if (r.s[r.pos++] == 1) ver.base = r.text();
      r.u64();  // depth
      chain.push_back(ver);
    }
  }
  return chains;
}

std::vector<std::string> pack_names(const fs::path& file) {
  std::string bytes = read_text(file);
  EXPECT_EQ(bytes.substr(0, 5), "LOMP2") << file;
  Reader h{bytes, 5};
  uint32_t len = h.u32();
  auto payload = zstd_decode(std::string_view(bytes).substr(9, len));
  EXPECT_TRUE(payload) << file;
  std::vector<std::string> names;
  if (!payload) return names;
  Reader r{*payload};
  for (uint64_t e = r.u64(); e > 0; --e) {
    names.push_back(r.text());
    r.u64();
    r.u32();
  }
  return names;
}

struct Problem {
  std::string kind, detail;
  auto operator<=>(const Problem&) const = default;
};

void PrintTo(const Problem& p, std::ostream* os) { *os << p.kind << ": " << p.detail; }

// ---- the store under test ---------------------------------------------------

class Damage : public BlackBox {
 protected:
  fs::path store;          // absolute
  std::string store_text;  // as lom names it in messages ("./.lom/art-…")
  std::vector<std::string> ids;

  void place(const std::string& fixture) { copy_fixture(fixture, dir / "art.kra"); }

  void commit(const std::string& fixture, const std::string& message) {
    place(fixture);
    auto r = lom({"commit", "--message", message, "--author", "damage"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ids.push_back(parse_json(r.out)["id"].GetString());
  }

  // Two versions on "main": the first stores hundreds of tiles (a pack), the
  // second, a small edit made in Krita, stores a few objects loose.
  void SetUp() override {
    place(kV1);
    auto r = lom({"init"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    store_text = parse_json(r.out)["store"].GetString();
    store = dir.path() / store_text;
    commit(kV1, "v1");
    commit(kV2, "v2");
  }

  std::vector<Problem> check(bool scrub) {
    auto r = scrub ? lom({"check", "--scrub", "true"}) : lom({"check"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Problem> out;
    if (r.exit_code != 0) return out;
    auto d = parse_json(r.out);
    for (const auto& p : d["problems"].GetArray()) out.push_back({p["kind"].GetString(), p["detail"].GetString()});
    EXPECT_EQ(d["ok"].GetBool(), out.empty());
    EXPECT_EQ(d["scrubPerformed"].GetBool(), scrub);
    return out;
  }

  // Every chain of the store, and which shard file holds it.
  std::map<fs::path, Chains> shards() {
    std::map<fs::path, Chains> out;
    for (const auto& e : fs::directory_iterator(store / "chains")) {
      if (e.path().extension() == ".bin") out[e.path()] = decode_shard(e.path());
    }
    return out;
  }

  std::vector<fs::path> files_in(const fs::path& folder, const std::string& ext) {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Discard after deleting the working document: everything must be rebuilt from the store.
  RunResult restore() {
    fs::remove(dir / "art.kra");
    return lom({"discard"});
  }
};

// A loose tile object of the last version that no other version derives from
// and no other chain names: damaging it hurts exactly one needed version.
struct Target {
  fs::path file;
  std::string key;
  Version version;
};

Target loose_tile_target(const std::map<fs::path, Chains>& all, const fs::path& objects) {
  std::map<std::string, int> uses;
  for (const auto& [_, chains] : all)
    for (const auto& [key, chain] : chains)
      for (const auto& v : chain) ++uses[v.object()];
  for (const auto& [_, chains] : all) {
    for (const auto& [key, chain] : chains) {
      const Version& last = chain.back();
      fs::path file = objects / last.object().substr(0, 2) / last.object();
      if (key.find(":tile:") != std::string::npos && chain.size() > 1 && !last.base && uses[last.object()] == 1 &&
          fs::exists(file)) {
        return {file, key, last};
      }
    }
  }
  return {};
}

TEST_F(Damage, LooseObjectDeletedOrReplacedIsNamedAndRefused) {
  auto all = shards();
  Target t = loose_tile_target(all, store / "objects");
  ASSERT_FALSE(t.file.empty()) << "the second version stored no loose tile";
  const std::string name = t.version.object();
  const std::string at = t.key + "@" + t.version.id;
  std::string original = read_text(t.file);

  // Deleted: the check sees it without rebuilding anything.
  fs::remove(t.file);
  EXPECT_EQ(check(false), (std::vector<Problem>{{"missingObject", name + " (needed by " + t.key + ")"}}));
  // Scrub does not try to rebuild what is missing; nothing derives from it.
  EXPECT_EQ(check(true), (std::vector<Problem>{{"missingObject", name + " (needed by " + t.key + ")"}}));
  EXPECT_EQ(error_of(restore()), "stored object missing from objects/: " + name);
  EXPECT_FALSE(fs::exists(dir / "art.kra.lomtmp")) << "a failed restore leaves no temporary behind";
  auto st = lom({"status"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  EXPECT_STREQ(parse_json(st.out)["changes"][0]["status"].GetString(), "D");

  // Replaced by another valid zstd frame: only rebuilding and hashing can tell.
  write_text(t.file, zstd_encode("not the tile that was stored here"));
  EXPECT_EQ(check(false), std::vector<Problem>{});
  EXPECT_EQ(check(true), (std::vector<Problem>{{"corruptContent", at}}));
  EXPECT_EQ(error_of(restore()), "corrupted stored object: " + at);

  // Put back: everything works again.
  write_text(t.file, original);
  EXPECT_EQ(check(true), std::vector<Problem>{});
  ASSERT_EQ(restore().exit_code, 0);
  EXPECT_EQ(read_text(dir / "art.kra").empty(), false);
}

struct FileDamage {
  const char* name;
  void (*apply)(const fs::path&);
};

void truncate_half(const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }
void truncate_one(const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1); }
void wrong_magic(const fs::path& f) {
  std::string s = read_text(f);
  s[4] = 'X';
  write_text(f, s);
}
void broken_frame(const fs::path& f) {  // the zstd frame after the 5-byte magic
  std::string s = read_text(f);
  s[5] ^= 0x5a;
  write_text(f, s);
}
void flip_tail(const fs::path& f) {  // flips every byte of the frame's last quarter
  std::string s = read_text(f);
  for (size_t i = s.size() - s.size() / 4; i < s.size(); ++i) s[i] = static_cast<char>(~s[i]);
  write_text(f, s);
}

TEST_F(Damage, DamagedPackIsSkippedAndItsObjectsAreReportedMissing) {
  auto packs = files_in(store / "objects" / "pack", ".pack");
  ASSERT_FALSE(packs.empty()) << "the first commit made no pack";
  const fs::path pack = packs.front();
  const auto names = pack_names(pack);
  const std::set<std::string> in_pack(names.begin(), names.end());
  ASSERT_GE(in_pack.size(), 32u);
  const std::string original = read_text(pack);
  const std::string missing = "stored object missing from objects/: ";
  // Versions of the second commit stored loose as deltas against a version in
  // the pack: scrub cannot rebuild them and names the base that is missing.
  std::set<Problem> unbuildable;
  for (const auto& [_, chains] : shards()) {
    for (const auto& [key, chain] : chains) {
      for (const auto& v : chain) {
        if (!v.base || in_pack.contains(v.object())) continue;
        auto base = std::find_if(chain.begin(), chain.end(), [&](const Version& b) { return b.id == *v.base; });
        ASSERT_NE(base, chain.end());
        if (in_pack.contains(base->object()))
          unbuildable.insert({"corruptContent", key + "@" + v.id + ": " + missing + base->object()});
      }
    }
  }
  ASSERT_FALSE(unbuildable.empty()) << "the second commit stored no delta against the first";

  const std::vector<FileDamage> damages = {
      {"truncated to half", truncate_half}, {"one byte short", truncate_one}, {"wrong magic", wrong_magic}};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    write_text(pack, original);
    d.apply(pack);
    for (bool scrub : {false, true}) {
      auto problems = check(scrub);
      ASSERT_FALSE(problems.empty());
      EXPECT_EQ(problems.front(), (Problem{"badPack", pack.filename().string() + " is unreadable"}));
      size_t missing_objects = 0;
      std::set<Problem> corrupt;
      for (size_t i = 1; i < problems.size(); ++i) {
        const auto& p = problems[i];
        if (p.kind == "corruptContent" && scrub) {
          corrupt.insert(p);
          continue;
        }
        ASSERT_EQ(p.kind, "missingObject") << p.detail;
        std::string object = p.detail.substr(0, p.detail.find(" (needed by "));
        EXPECT_TRUE(in_pack.contains(object)) << p.detail << " was not in the damaged pack";
        ++missing_objects;
      }
      EXPECT_GE(missing_objects, 1u);
      EXPECT_EQ(corrupt, scrub ? unbuildable : std::set<Problem>{});
    }
    std::string e = error_of(restore());
    ASSERT_TRUE(e.starts_with(missing)) << e;
    EXPECT_TRUE(in_pack.contains(e.substr(missing.size()))) << e;
  }
  write_text(pack, original);
  EXPECT_EQ(check(true), std::vector<Problem>{});
}

TEST_F(Damage, DamagedChainShardIsNamedThenKeptAsideByTheNextSave) {
  // The shard of the layer the second version changed: committing the first
  // version's content again has to read it.
  auto all = shards();
  fs::path shard;
  std::set<std::string> keys;
  for (const auto& [file, chains] : all) {
    for (const auto& [key, chain] : chains) {
      if (key.find(":tile:") != std::string::npos && chain.size() > 1) shard = file;
    }
  }
  ASSERT_FALSE(shard.empty()) << "no layer changed between the versions";
  for (const auto& [key, _] : all[shard]) keys.insert(key);
  const std::string original = read_text(shard);
  const std::string name = shard.filename().string();

  const std::vector<FileDamage> damages = {{"wrong magic", wrong_magic},
                                           {"broken frame header", broken_frame},
                                           {"truncated to half", truncate_half},
                                           {"last quarter flipped", flip_tail}};
  std::string damaged;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    write_text(shard, original);
    d.apply(shard);
    damaged = read_text(shard);
    auto problems = check(false);
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems.front(), (Problem{"badChains", name + " is unreadable"}));
    for (size_t i = 1; i < problems.size(); ++i) {
      const std::string prefix = "no stored version for ";
      ASSERT_EQ(problems[i].kind, "brokenChain") << problems[i].detail;
      ASSERT_TRUE(problems[i].detail.starts_with(prefix)) << problems[i].detail;
      std::string key = problems[i].detail.substr(prefix.size());
      key = key.substr(0, key.rfind('@'));
      EXPECT_TRUE(keys.contains(key)) << problems[i].detail << " is not a stream of the damaged shard";
    }
    EXPECT_GE(problems.size(), 2u) << "the damaged shard held needed versions";
    // Rebuilding a stream whose chain was lost.
    std::string e = error_of(restore());
    ASSERT_TRUE(e.starts_with("file not tracked: ")) << e;
    EXPECT_TRUE(keys.contains(e.substr(std::strlen("file not tracked: ")))) << e;
  }

  // A save that read the damaged shard sets it aside and fails, naming both files.
  place(kV1);
  auto r = lom({"commit", "--message", "again", "--author", "damage"});
  std::smatch m;
  std::string e = error_of(r);
  const std::regex aside("version history is damaged: chains/" + name +
                         " couldn't be decoded, so it was kept aside as (" + name +
                         "\\.corrupt-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z); saving again starts a "
                         "fresh one\\. Run Check for problems \\(Settings \u2192 Storage\\) to see what's wrong");
  ASSERT_TRUE(std::regex_match(e, m, aside)) << e;
  const std::string kept = m[1];
  EXPECT_FALSE(fs::exists(shard));
  EXPECT_EQ(read_text(store / "chains" / kept), damaged);
  auto problems = check(false);
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.front(),
            (Problem{"badChains", kept + " couldn't be decoded and was kept aside; the versions it recorded can't "
                                         "be rebuilt from it"}));
  // Saving again starts a fresh shard.
  r = lom({"commit", "--message", "again", "--author", "damage"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(shard));
  EXPECT_FALSE(decode_shard(shard).empty());
}

TEST_F(Damage, UnreadableCommitLogLineInTheMiddleMakesTheHistoryReadOnly) {
  commit(kV1, "v3");
  fs::path log = store / "commits.log";
  std::string text = read_text(log);
  size_t first = text.find('\n'), second = text.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  const std::string damaged_log =
      text.substr(0, first + 1) + "{\"id\":\"" + ids[1] + "\",\"hash\":" + text.substr(second);
  write_text(log, damaged_log);

  const std::string damaged = "version history is damaged: commits.log line 2 is unreadable" + kCheckHint;
  EXPECT_EQ(lom({"status"}).exit_code, 0);
  EXPECT_EQ(lom({"branches"}).exit_code, 0);
  place(kV2);
  EXPECT_EQ(error_of(lom({"commit", "--message", "m", "--author", "a"})), damaged);
  EXPECT_EQ(error_of(lom({"discard"})), damaged);
  EXPECT_EQ(error_of(lom({"create-branch", "--name", "b"})), damaged);
  EXPECT_EQ(check(false), (std::vector<Problem>{
                              {"badLogLine", "commits.log line 2 is unreadable"},
                              {"missingParent", "version " + ids[2] + " builds on " + ids[1] +
                                                    ", which the history doesn't have"},
                          }));
  EXPECT_EQ(read_text(log), damaged_log) << "nothing rewrote the log";
}

// Every command and "check" read the log through one reader, so a log text
// is either damaged for all of them or for none.
TEST_F(Damage, OpenAndCheckAgreeOnEveryCommitLogText) {
  fs::path log = store / "commits.log";
  const std::string good = read_text(log);
  const size_t first = good.find('\n');
  const std::string line1 = good.substr(0, first + 1), line2 = good.substr(first + 1);
  const std::string branches_text = read_text(store / "branches.json");
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> bad_line;  // the line check names
    bool writable;                   // changing commands still work
  };
  const std::vector<Case> cases = {
      {"blank line", line1 + "\n" + line2, std::nullopt, true},
      {"line of spaces", line1 + "   \t \n" + line2, std::nullopt, true},
      {"missing final line feed", good.substr(0, good.size() - 1), std::nullopt, true},
      {"torn tail", good + R"({"id":"0123456789ab","ha)", 3, true},
      {"bad middle line", line1 + "{bad\n" + line2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(log, c.text);
    EXPECT_EQ(lom({"status"}).exit_code, 0);
    std::vector<Problem> log_problems;
    for (const auto& p : check(false)) {
      if (p.kind == "badLogLine") log_problems.push_back(p);
    }
    if (c.bad_line) {
      EXPECT_EQ(log_problems, (std::vector<Problem>{
                                  {"badLogLine", "commits.log line " + std::to_string(*c.bad_line) + " is unreadable"}}));
    } else {
      EXPECT_TRUE(log_problems.empty());
    }
    // A read-only handle refuses before it writes anything, so the probe
    // leaves the log text as it is for the next case.
    auto probe = lom({"create-branch", "--name", "probe"});
    EXPECT_EQ(probe.exit_code == 0, c.writable) << probe.err;
    if (probe.exit_code == 0) ASSERT_EQ(lom({"branches"}).exit_code, 0);
    write_text(log, good);
    write_text(store / "branches.json", branches_text);
  }
}

TEST_F(Damage, TornLastCommitLogLineIsForgivenAndRepairedByTheNextSave) {
  fs::path log = store / "commits.log";
  const std::string good = read_text(log);
  const std::string torn = good + R"({"id":"0123456789ab","hash":"ab)";
  write_text(log, torn);
  EXPECT_EQ(lom({"status"}).exit_code, 0);
  EXPECT_EQ(check(false), (std::vector<Problem>{{"badLogLine", "commits.log line 3 is unreadable"}}));

  commit(kV1, "v3");
  std::string repaired = read_text(log);
  EXPECT_TRUE(repaired.starts_with(good)) << repaired;
  EXPECT_EQ(std::count(repaired.begin(), repaired.end(), '\n'), 3);
  EXPECT_TRUE(repaired.ends_with("\n"));
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(store)) {
    if (std::regex_match(e.path().filename().string(),
                         std::regex("commits\\.log\\.[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}Z\\.bak")))
      backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_text(backups[0]), torn);
  EXPECT_EQ(check(true), std::vector<Problem>{});
}

TEST_F(Damage, DamagedRecordsAreReadFromTheirBackupOrFailNamingTheFile) {
  for (const char* file : {"index.json", "branches.json"}) {
    SCOPED_TRACE(file);
    const fs::path f = store / file;
    const fs::path bak = fs::path(f.string() + ".bak");
    ASSERT_TRUE(fs::exists(bak)) << "every save keeps a backup";
    const std::string good = read_text(f), good_bak = read_text(bak);
    write_text(f, good.substr(0, good.size() / 2));

    // With its backup: readers and writers carry on from it.
    auto st = lom({"status"});
    ASSERT_EQ(st.exit_code, 0) << st.err;
    auto br = lom({"branches"});
    ASSERT_EQ(br.exit_code, 0) << br.err;
    if (std::string(file) == "index.json") {
      // The backup describes the first version; the document holds the second.
      auto d = parse_json(st.out);
      ASSERT_EQ(d["changes"].Size(), 1u) << st.out;
      EXPECT_STREQ(d["changes"][0]["status"].GetString(), "M");
    } else {
      // The backup is one write behind: main still at the first commit.
      EXPECT_STREQ(parse_json(br.out)["branches"][0]["tip"].GetString(), ids[0].c_str()) << br.out;
    }
    EXPECT_EQ(check(false), std::vector<Problem>{});

    // Without it: every command that reads the file names it.
    fs::remove(bak);
    const std::string prefix = "corrupted repository index: " + store_text + "/" + file + ": ";
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"branches"}, {"check"}, {"commit", "--message", "m", "--author", "a"}};
    for (const auto& c : commands) {
      std::string e = error_of(lom(c));
      EXPECT_TRUE(e.starts_with(prefix)) << c[0] << ": " << e;
    }
    write_text(f, good);
    write_text(bak, good_bak);
    EXPECT_EQ(lom({"status"}).exit_code, 0);
  }
}

// A file status is one of the letters lom writes; any other text makes the
// record unreadable rather than being taken for some state.
TEST_F(Damage, UnknownFileStatusInARecordIsRefused) {
  auto replace_status = [](const fs::path& f, const std::string& from, const std::string& to) {
    std::string text = read_text(f);
    const std::string old_member = "\"status\":\"" + from + "\"";
    const size_t at = text.find(old_member);
    ASSERT_NE(at, std::string::npos) << f << ": " << text;
    text.replace(at, old_member.size(), "\"status\":\"" + to + "\"");
    write_text(f, text);
  };

  // The set-aside list names the file and the value.
  place(kV1);
  auto st = lom({"stash", "--author", "damage"});
  ASSERT_EQ(st.exit_code, 0) << st.err;
  const fs::path stashes = store / "stashes.json";
  const std::string good_stashes = read_text(stashes);
  replace_status(stashes, "M", "R");
  if (fs::exists(stashes.string() + ".bak")) fs::remove(stashes.string() + ".bak");
  const std::string e = error_of(lom({"stash-list"}));
  EXPECT_EQ(e, "corrupted repository index: " + store_text +
                   "/stashes.json: unknown file status \"R\", expected one of \"A\", \"M\", \"D\", \"U\"")
      << e;
  write_text(stashes, good_stashes);

  // A commit-log line with one is an unreadable line: the history turns read-only.
  const fs::path log = store / "commits.log";
  replace_status(log, "A", "added");
  const std::string damaged = "version history is damaged: commits.log line 1 is unreadable" + kCheckHint;
  EXPECT_EQ(error_of(lom({"create-branch", "--name", "b"})), damaged);
  std::vector<Problem> log_problems;
  for (const auto& p : check(false)) {
    if (p.kind == "badLogLine") log_problems.push_back(p);
  }
  EXPECT_EQ(log_problems, (std::vector<Problem>{{"badLogLine", "commits.log line 1 is unreadable"}}));
}

TEST_F(Damage, BranchTableNamingUnknownVersionsIsReported) {
  const fs::path f = store / "branches.json";
  const std::string good = read_text(f);
  struct Case {
    std::string table;
    std::vector<Problem> problems;
  };
  const std::vector<Case> cases = {
      {R"({"current":"main","branches":{"main":"0123456789ab"},"generation":3})",
       {{"danglingTip", "branch 'main' points at unknown version 0123456789ab"}}},
      {R"({"current":"gone","branches":{"main":")" + ids[1] + R"("},"generation":3})",
       {{"danglingTip", "current branch 'gone' does not exist"}}},
      {R"({"current":"main","branches":{"main":")" + ids[1] + R"(","x":"ffffffffffff"},"generation":3})",
       {{"danglingTip", "branch 'x' points at unknown version ffffffffffff"}}},
      {R"({"current":"main","branches":{"main":")" + ids[1] + R"(","empty":""},"generation":3})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    write_text(f, c.table);
    EXPECT_EQ(check(true), c.problems);
  }
  write_text(f, good);
  EXPECT_EQ(check(true), std::vector<Problem>{});
}

}  // namespace

// "tip.cache" keeps the newest manifest text so the next commit need not
// rebuild it from its deltas. It is a cache: whatever it holds, a text that
// does not hash to the id its header names is never used.
TEST_F(Damage, ManifestCacheThatLiesIsNeverUsed) {
  const fs::path cache = store / "tip.cache";
  ASSERT_TRUE(fs::exists(cache)) << "a commit leaves the newest manifest in the cache";
  const std::string good = read_text(cache);
  const size_t text_at = good.find("\n{") + 1;
  ASSERT_NE(text_at, 0u);
  struct Lie {
    const char* name;
    std::string bytes;
  };
  // The content id of "mimetype" changed: entries a commit finds unchanged
  // are carried over from the previous manifest as they are.
  std::string flipped = good;
  const std::string blob = "\"path\":\"mimetype\",\"blob\":\"";
  ASSERT_NE(good.find(blob, text_at), std::string::npos);
  const size_t hash_at = good.find(blob, text_at) + blob.size();
  flipped[hash_at] = flipped[hash_at] == 'a' ? 'b' : 'a';
  std::string other_id = good;
  other_id.replace(good.find('\n', 8) + 1, 64, std::string(64, 'f'));
  const std::vector<Lie> lies = {
      {"a text that differs from its id", flipped},
      {"a header naming another version", other_id},
      {"a torn file", good.substr(0, text_at + 40)},
      {"a header only", good.substr(0, text_at)},
      {"not a cache at all", "{\"entries\":[]}"},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    write_text(cache, lie.bytes);
    ASSERT_EQ(restore().exit_code, 0);
    EXPECT_TRUE(holds(fixture_path(kV2)));
    auto st = lom({"status"});
    ASSERT_EQ(st.exit_code, 0) << st.err;
    EXPECT_EQ(parse_json(st.out)["changes"].Size(), 0u);
  }
  // A commit diffs against the real previous text, and rewrites the cache.
  write_text(cache, flipped);
  commit(kV1, "v3");
  EXPECT_NE(read_text(cache), flipped);
  EXPECT_EQ(check(true), std::vector<Problem>{});
  ASSERT_EQ(restore().exit_code, 0);
  EXPECT_TRUE(holds(fixture_path(kV1)));
}
