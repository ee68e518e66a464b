// Store location, records, the commit log, the save order and the operation log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/error.hpp"
#include "repo/ops_log.hpp"
#include "repo/repo.hpp"
#include "support/test_util.hpp"

using namespace lom;
using lomtest::TempDir;
using lomtest::read_text;
using lomtest::write_text;

namespace {

// A store opened through the real init path.
struct Store {
  TempDir dir;
  fs::path doc = dir / "art.kra";
  fs::path store;
  // Runs the real binary's init on doc, then finds the store folder by the same rule the Location
  // tests check.
  Store() {
    auto r = lomtest::run_lom({"init", "--repo", doc.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    store = store_dir_for(doc);
  }
  // Records a failure and returns null when the store can't be opened, so a caller must check the
  // result before using it.
  std::unique_ptr<Repo> open() {
    auto r = Repo::open(doc);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
};

// Fills every field that to_json writes, so that two fake commits differ only by their id.
Commit fake_commit(const std::string& id) {
  Commit c;
  c.id = c.hash = id;
  c.message = "m";
  c.author = "a";
  c.timestamp = "2026-01-01T00:00:00Z";
  c.branch = "main";
  return c;
}

TEST(Location, SlugsFollowTheDocumentName) {
  // store_slug lowercases the stem, turns spaces into dashes and adds the first 6 hex characters
  // of the name's hash. A stem made only of non-ASCII letters becomes "doc-" with 12 hash
  // characters instead.
  EXPECT_EQ(store_slug("My Picture.kra", ""), "my-picture-" + hash_text("My Picture.kra").substr(0, 6));
  EXPECT_EQ(store_slug("dir/\u65e5\u672c.kra", ""), "doc-" + hash_text("\u65e5\u672c.kra").substr(0, 12));
  // A long stem is cut short. Here the cut falls on the dash before "bbbb", and the result still
  // has a single dash before the hash.
  std::string long_name = std::string(39, 'a') + "-bbbb.kra";
  EXPECT_EQ(store_slug(long_name, ""), std::string(39, 'a') + "-" + hash_text(long_name).substr(0, 6));
  // With nothing before the extension, the extension's word serves as the stem.
  EXPECT_EQ(store_slug(".kra", ""), "kra-" + hash_text(".kra").substr(0, 6));
  // The second argument is a folder prefix that enters the hash but not the readable part, so
  // documents with the same name in different folders get different slugs.
  EXPECT_EQ(store_slug("a.kra", "/x/"), "a-" + hash_text("/x/a.kra").substr(0, 6));
  // A bare document name places its store under ./.lom, named by the slug.
  EXPECT_EQ(store_dir_for("art.kra"), fs::path("./.lom") / store_slug("art.kra", ""));
}

TEST(Location, SafeJoinKeepsPathsInsideTheWorkingFolder) {
  struct C { std::string base, rel, want; };
  for (const C& c : std::vector<C>{{"/w", "sub/b.kra", "/w/sub/b.kra"},
                                   {"/w", "sub//b.kra", "/w/sub/b.kra"},
                                   {"/w/", "b.kra", "/w/b.kra"},
                                   {"", "art.kra", "art.kra"},
                                   {"/w", "a/./b", "/w/a/b"}}) {
    // safe_join collapses empty and "." parts of rel, and it tolerates a trailing slash on base or
    // an empty base.
    auto r = safe_join(c.base, c.rel);
    ASSERT_TRUE(r) << c.rel;
    EXPECT_EQ(r->string(), c.want);
  }
  // Refused inputs: a path that climbs out, an absolute path, a leading "./" (though "./" inside a
  // path is accepted), a climb past base from inside, and an empty path.
  for (std::string bad : {"../b.kra", "/etc/passwd", "./b.kra", "a/../../b", ""}) {
    auto r = safe_join("/w", bad);
    ASSERT_FALSE(r) << bad;
    // The error quotes the relative path exactly as it was given.
    EXPECT_EQ(r.error().message(), "unsafe path outside the repository: " + bad);
  }
}

// Under a minute shows seconds. Past that the text is whole minutes or hours, so 125 s shows as 2m
// and 3600 s as 1h.
TEST(Lock, AgesAreShortTexts) {
  EXPECT_EQ(lock_age_text(59), "59s");
  EXPECT_EQ(lock_age_text(125), "2m");
  EXPECT_EQ(lock_age_text(3600), "1h");
}

// parse_commit_log reads one JSON record per line. A final line without a line feed counts when it
// parses.
TEST(CommitLog, ParsingSkipsBlanksAndSeparatesATornTail) {
  std::string good = to_json(fake_commit("aaaaaaaaaaaa"));
  auto p = parse_commit_log(good);  // no final line feed
  EXPECT_EQ(p.commits.size(), 1u);
  EXPECT_FALSE(p.torn_tail);
  // A final line holding 20 characters of a record is a torn tail, not a bad line, so it is
  // reported separately.
  p = parse_commit_log(good + "\n" + good.substr(0, 20));
  EXPECT_EQ(p.commits.size(), 1u);
  EXPECT_TRUE(p.torn_tail);
  EXPECT_TRUE(p.bad_lines.empty());
  p = parse_commit_log("\n{bad\n" + good + "\n{bad\n" + good + "\n\n");
  EXPECT_EQ(p.bad_lines, (std::vector<size_t>{2, 4}));
  // log_damage_reason picks singular or plural wording from how many lines it is given.
  EXPECT_EQ(log_damage_reason(p.bad_lines), "commits.log lines 2, 4 are unreadable");
  EXPECT_EQ(log_damage_reason({3}), "commits.log line 3 is unreadable");
}

TEST(Records, DefaultsAreFilledAndWrittenBack) {
  // parse_commit fills absent fields (branch empty, content null, originalSize 0) and drops
  // unknown ones such as "extra". to_json then writes every field in a fixed order.
  auto c = parse_commit(R"({"id":"i","hash":"i","message":"m","author":"a","timestamp":"t","parents":[],)"
                        R"("files":[{"path":"a.kra","status":"D","isKra":false}],"extra":1})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(to_json(*c), R"({"id":"i","hash":"i","message":"m","author":"a","timestamp":"t","parents":[],)"
                         R"("branch":"","files":[{"path":"a.kra","status":"D","content":null,"isKra":false,)"
                         R"("originalSize":0}]})");
  // Config fields missing from the text take defaults: a cache of 268435456 bytes (256 MiB) and
  // pixel deltas off.
  auto cfg = parse_config(R"({"version":1,"deltaChainMax":3,"tileSize":64})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->cache_max_bytes, 268435456u);
  EXPECT_FALSE(cfg->tile_pixel_deltas);
  auto b = parse_branches(R"({"current":"main","branches":{"main":""}})");
  ASSERT_TRUE(b);
  // A branch table without a generation reads as generation 0.
  EXPECT_EQ(b->generation, 0u);
  // A JSON key given twice is refused, rather than letting either value win.
  EXPECT_FALSE(parse_branches(R"({"current":"main","current":"x","branches":{}})"));
  // Field types are enforced: isKra must be a boolean, so the number 1 is refused.
  EXPECT_FALSE(parse_index(R"({"files":{"a":{"hash":"h","isKra":1}}})"));
}

TEST(Save, TornLastLineIsBackedUpAndRewritten) {
  Store s;
  std::string first = to_json(fake_commit("aaaaaaaaaaaa"));
  // A whole record followed by the first 30 characters of another: a torn last line.
  write_text(s.store / "commits.log", first + "\n" + first.substr(0, 30));
  auto repo = s.open();
  ASSERT_TRUE(repo);
  // A torn tail alone does not make the store read-only.
  EXPECT_FALSE(repo->read_only_reason());
  repo->append_commit(fake_commit("bbbbbbbbbbbb"));
  // save drops the torn tail and first sets the old log aside as commits.log.<time>.bak, holding
  // its exact former bytes, which the loop below looks for.
  ASSERT_TRUE(repo->save());
  EXPECT_EQ(read_text(s.store / "commits.log"), first + "\n" + to_json(fake_commit("bbbbbbbbbbbb")) + "\n");
  bool backed_up = false;
  for (const auto& e : fs::directory_iterator(s.store)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("commits.log.") && n.ends_with(".bak")) {
      backed_up = read_text(e.path()) == first + "\n" + first.substr(0, 30);
    }
  }
  EXPECT_TRUE(backed_up);
}

TEST(Save, AppendNeverGluesOntoALastLineWithoutLineFeed) {
  Store s;
  std::string first = to_json(fake_commit("aaaaaaaaaaaa"));
  // The log ends without a line feed. The append must add one first, or two records would share a
  // line and the reopen would find it unreadable.
  write_text(s.store / "commits.log", first);
  {
    auto repo = s.open();
    repo->append_commit(fake_commit("bbbbbbbbbbbb"));
    ASSERT_TRUE(repo->save());
  }
  auto again = s.open();
  ASSERT_TRUE(again) << read_text(s.store / "commits.log");
  EXPECT_FALSE(again->read_only_reason());
  ASSERT_EQ(again->commits().size(), 2u) << read_text(s.store / "commits.log");
  EXPECT_EQ(again->commits()[1].id, "bbbbbbbbbbbb");
}

TEST(Save, IndexIsWrittenLastSoItNeverClaimsAnUnrecordedVersion) {
  Store s;
  auto repo = s.open();
  repo->append_commit(fake_commit("cccccccccccc"));
  repo->set_branch_tip(repo->branches().current, "cccccccccccc");
  repo->set_index_entry("art.kra", TrackedFile{"h", true, 1, 1, false});
  // The branch table cannot be written: its temporary name is a folder.
  fs::create_directory(s.store / "branches.tmp");
  // save writes the branch table before the index. Its failure therefore leaves index.json as init
  // wrote it, never naming a version whose branch record was not saved.
  auto r = repo->save();
  ASSERT_FALSE(r);
  EXPECT_EQ(read_text(s.store / "index.json"), R"({"files":{}})");
  fs::remove(s.store / "branches.tmp");
  ASSERT_TRUE(repo->save());
  EXPECT_NE(read_text(s.store / "index.json"), R"({"files":{}})");
  // A successful save keeps the index it replaced as index.json.bak.
  EXPECT_EQ(read_text(s.store / "index.json.bak"), R"({"files":{}})");
}

TEST(Save, ReadOnlyHandlesWriteNothing) {
  Store s;
  // open_without_log gives a read-only handle. Its save fails with a message that names the state
  // and the command to run, and it writes no file, not even stashes.json.
  auto repo = Repo::open_without_log(s.doc);
  ASSERT_TRUE(repo);
  auto r = (*repo)->save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "version history is damaged: opened without its history, for reading only. Run Check for problems "
            "(Settings \u2192 Storage) to see what's wrong");
  EXPECT_FALSE(fs::exists(s.store / "stashes.json"));
}

TEST(Records, BackupIsUsedOnlyForDamagedMainFiles) {
  Store s;
  fs::path idx = s.store / "index.json";
  write_text(fs::path(idx.string() + ".bak"), R"({"files":{"b.kra":{"hash":"x","isKra":true}}})");
  write_text(idx, "garbage");
  // read_json_with_backup turns to the .bak copy only when the main file exists but does not
  // parse.
  auto r = read_json_with_backup<IndexFiles>(idx, parse_index);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains("b.kra"));
  fs::remove(idx);
  // A missing main file is an IoAt error even though a good backup exists.
  r = read_json_with_backup<IndexFiles>(idx, parse_index);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::IoAt);
  write_text(idx, "garbage");
  write_text(fs::path(idx.string() + ".bak"), "also garbage");
  r = read_json_with_backup<IndexFiles>(idx, parse_index);
  ASSERT_FALSE(r);
  // When both copies are unreadable, the error names the main file, not the backup.
  EXPECT_TRUE(r.error().message().starts_with("corrupted repository index: " + idx.string() + ": ")) << r.error().message();
}

TEST(OpsLog, AppendsAllKeysAndHalvesAFullLog) {
  Store s;
  auto repo = s.open();
  fs::path log = s.store / "ops.log";
  // ops_log::append writes one JSON line with every key. Absent values are written as null, and
  // the branch comes from the repo's current branch.
  ASSERT_TRUE(ops_log::append(*repo, "discard", std::nullopt, "abc", std::nullopt));
  std::string line = read_text(log);
  EXPECT_TRUE(line.starts_with("{\"tsMs\":")) << line;
  EXPECT_NE(line.find(R"(,"op":"discard","branch":"main","tipBefore":null,"tipAfter":"abc","detail":null})" "\n"),
            std::string::npos) << line;
  // 7 lines of which the newest 4 survive the rotation.
  std::string body;
  // Seven lines of 299,596 bytes each, cut to one byte below kRotateAt and ended with a line feed.
  for (int i = 0; i < 7; ++i) body += std::to_string(i) + std::string(299594, 'x') + "\n";
  body.resize(ops_log::kRotateAt - 1);
  body.back() = '\n';
  write_text(log, body);
  ASSERT_TRUE(ops_log::append(*repo, "discard", "a", "a", "1 file(s)"));
  // Rotation is decided on the size before the append, so a log just under kRotateAt grows past it
  // without being cut.
  EXPECT_GT(fs::file_size(log), ops_log::kRotateAt);  // below the threshold: no rotation
  std::string seven;
  // Seven lines of 300,001 bytes each, enough to trigger rotation on the next append.
  for (int i = 0; i < 7; ++i) seven += std::to_string(i) + std::string(299999, 'x') + "\n";
  write_text(log, seven);
  ASSERT_TRUE(ops_log::append(*repo, "discard", "a", "a", "1 file(s)"));
  std::string rotated = read_text(log);
  EXPECT_TRUE(rotated.starts_with("3xxx"));
  EXPECT_EQ(std::count(rotated.begin(), rotated.end(), '\n'), 5);
}

}  // namespace
