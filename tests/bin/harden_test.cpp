// Black-box tests of lom used the way a clumsy or hostile user would: odd
// ways of naming a document, colliding store names, symlinks, untracked
// paintings, failing writes, damaged and hostile archives.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/black_box.hpp"

using namespace lomtest;

namespace {

const fs::path kV1 = fixture_path("demo/demo-v1.kra");
const fs::path kV2 = fixture_path("demo/demo-v2.kra");

// Documents named in several ways, from the scratch folder or another folder.
class Harden : public BlackBox {
 protected:
  RunResult lom(const std::string& doc, std::vector<std::string> args, const fs::path& cwd = {}) {
    return run_on(doc, std::move(args), cwd.empty() ? dir.path() : cwd, env);
  }
  std::string ok(const std::string& doc, std::vector<std::string> args, const fs::path& cwd = {}) {
    return ok_output(lom(doc, std::move(args), cwd));
  }
  std::string changes(const std::string& doc, const fs::path& cwd = {}) {
    return change_letters(parse_json(ok(doc, {"status"}, cwd)));
  }
  std::string store_of(const std::string& doc, const fs::path& cwd = {}) {
    auto d = parse_json(ok(doc, {"status"}, cwd));
    return d.IsObject() && d.HasMember("store") ? d["store"].GetString() : "";
  }
  void commit(const std::string& doc, const fs::path& cwd = {}) {
    ok(doc, {"commit", "--message", "m", "--author", "p"}, cwd);
  }
  // Keeps every store under one folder, as a painter with a store root does.
  void use_store_root() {
    fs::create_directories(dir / "xdg/lom");
    fs::create_directories(dir / "stores");
    write_text(dir / "xdg/lom/storeRoot.json", "{\"root\": \"" + (dir / "stores").string() + "\"}");
    env["XDG_DATA_HOME"] = (dir / "xdg").string();
  }
  // Runs tests/tools/hostile_kra.py.
  void hostile(std::vector<std::string> args) {
    args.insert(args.begin(), {"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/hostile_kra.py"});
    auto r = run_cmd(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// ---- which store a document gets ------------------------------------------------

TEST_F(Harden, StoreRootKeepsEqualNamesOfDifferentFoldersApartAndFindsEverySpelling) {
  use_store_root();
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  fs::copy_file(kV1, dir / "a/doc.kra");
  fs::copy_file(kV2, dir / "b/doc.kra");
  ok("doc.kra", {"init"}, dir / "a");
  commit("doc.kra", dir / "a");

  // The same name in another folder is another document.
  EXPECT_EQ(error_of(lom("doc.kra", {"status"}, dir / "b")), "not tracked yet: doc.kra");
  EXPECT_EQ(error_of(lom("doc.kra", {"discard"}, dir / "b")), "not tracked yet: doc.kra");
  EXPECT_EQ(read_bytes(dir / "b/doc.kra"), read_bytes(kV2));
  ok("doc.kra", {"init"}, dir / "b");
  EXPECT_NE(store_of("doc.kra", dir / "a"), store_of("doc.kra", dir / "b"));
  EXPECT_EQ(error_of(lom("doc.kra", {"discard"}, dir / "b")), "nothing committed yet \u2014 no version to revert to");
  EXPECT_EQ(read_bytes(dir / "b/doc.kra"), read_bytes(kV2));

  // Every way of naming one file finds its one store.
  std::string store = store_of("doc.kra", dir / "a");
  for (const std::string& spelling : {std::string("a/doc.kra"), std::string("./a/./doc.kra"),
                                      std::string("b/../a/doc.kra"), (dir / "a/doc.kra").string(),
                                      (dir / "b/../a//doc.kra").string()}) {
    EXPECT_EQ(store_of(spelling), store) << spelling;
    EXPECT_EQ(changes(spelling), "") << spelling;
  }
  EXPECT_EQ(error_of(lom("doc.kra", {"init"}, dir / "a")), "already tracked: doc.kra");
}

TEST_F(Harden, DocumentsWhoseShortStoreNamesCollideGetStoresOfTheirOwn) {
  // These two names share slug text and the first 6 hex digits of their hash.
  const std::string first = "Landscape study of the old harbour at dusk v2327.kra";
  const std::string second = "Landscape study of the old harbour at dusk v8874.kra";
  fs::copy_file(kV1, dir / first);
  ok(first, {"init"});
  commit(first);
  fs::copy_file(kV2, dir / second);
  EXPECT_EQ(error_of(lom(second, {"status"})), "not tracked yet: " + second);
  EXPECT_EQ(error_of(lom(second, {"commit", "--message", "m", "--author", "p"})), "not tracked yet: " + second);

  auto init = parse_json(ok(second, {"init"}));
  std::string s1 = store_of(first), s2 = init["store"].GetString();
  EXPECT_NE(s1, s2);
  EXPECT_EQ(fs::path(s1).filename().string().substr(0, 40), fs::path(s2).filename().string().substr(0, 40));
  EXPECT_EQ(store_of(second), s2);
  EXPECT_EQ(changes(second), "U");
  commit(second);

  // Each discard rewrites its own document only.
  fs::copy_file(kV2, dir / first, fs::copy_options::overwrite_existing);
  fs::copy_file(kV1, dir / second, fs::copy_options::overwrite_existing);
  EXPECT_EQ(changes(first), "M");
  EXPECT_EQ(changes(second), "M");
  ok(second, {"discard"});
  EXPECT_EQ(changes(second), "");
  EXPECT_EQ(read_bytes(dir / first), read_bytes(kV2));
  ok(first, {"discard"});
  EXPECT_EQ(changes(first), "");
  EXPECT_EQ(error_of(lom(second, {"init"})), "already tracked: " + second);
}

TEST_F(Harden, AStoreMayTrackItsDocumentBelowTheWorkingFolderButNotAnotherFileName) {
  // doc.json may name the document below the working folder: a store found
  // from "img.kra" tracking "art/sketches/img.kra".
  ok("img.kra", {"init"});
  fs::path store;
  for (const auto& e : fs::directory_iterator(dir / ".lom")) store = e.path();
  const std::string meta = read_text(store / "doc.json");
  auto with_relpath = [&](const std::string& rel) {
    std::string t = meta;
    t.replace(t.find("\"img.kra\""), 9, "\"" + rel + "\"");
    write_text(store / "doc.json", t);
  };
  with_relpath("art/sketches/img.kra");
  fs::create_directories(dir / "art/sketches");
  fs::copy_file(kV1, dir / "art/sketches/img.kra");
  auto st = parse_json(ok("img.kra", {"status"}));
  EXPECT_STREQ(st["document"].GetString(), "art/sketches/img.kra");
  EXPECT_EQ(changes("img.kra"), "U");
  commit("img.kra");
  EXPECT_EQ(changes("img.kra"), "");
  fs::copy_file(kV2, dir / "art/sketches/img.kra", fs::copy_options::overwrite_existing);
  EXPECT_EQ(changes("img.kra"), "M");
  ok("img.kra", {"discard"});
  EXPECT_EQ(changes("img.kra"), "");
  auto holds_v1 = [&] {
    return run_cmd({"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/kra_compare.py", kV1.string(),
                    (dir / "art/sketches/img.kra").string()})
               .exit_code == 0;
  };
  EXPECT_TRUE(holds_v1());
  fs::copy_file(kV2, dir / "art/sketches/img.kra", fs::copy_options::overwrite_existing);

  // A store recording another file name belongs to another document, at
  // any depth: its name only collides with this one's.
  for (const std::string rel : {"other.kra", "art/sketches/other.kra", "art/img.kra/other.kra"}) {
    with_relpath(rel);
    EXPECT_EQ(error_of(lom("img.kra", {"status"})), "not tracked yet: img.kra") << rel;
    EXPECT_EQ(error_of(lom("img.kra", {"discard"})), "not tracked yet: img.kra") << rel;
  }
  EXPECT_EQ(read_bytes(dir / "art/sketches/img.kra"), read_bytes(kV2));
}

// ---- discard and switch never lose a painting ------------------------------------

TEST_F(Harden, DiscardKeepsAnUntrackedPaintingInTheStore) {
  fs::copy_file(kV1, dir / "art.kra");
  ok("art.kra", {"init"});
  commit("art.kra");
  fs::remove(dir / "art.kra");
  commit("art.kra");  // records the deletion
  fs::copy_file(kV2, dir / "art.kra");  // a new painting under the old name
  EXPECT_EQ(changes("art.kra"), "U");

  auto d = parse_json(ok("art.kra", {"discard"}));
  EXPECT_TRUE(d["ok"].GetBool());
  ASSERT_TRUE(d.HasMember("recovered")) << "the kept copy is named";
  ASSERT_EQ(d["recovered"].Size(), 1u);
  fs::path kept = dir / d["recovered"][0].GetString();
  EXPECT_FALSE(fs::exists(dir / "art.kra"));
  EXPECT_EQ(read_bytes(kept), read_bytes(kV2));
  EXPECT_EQ(kept.parent_path().filename(), "recovered");
  EXPECT_EQ(changes("art.kra"), "");
  std::string ops = read_text(fs::path(store_of("art.kra").insert(0, dir.path().string() + "/")) / "ops.log");
  EXPECT_NE(ops.find(kept.filename().string()), std::string::npos) << ops;

  // The same with a store root on the same file system, twice in one second.
  use_store_root();
  fs::copy_file(kV1, dir / "b.kra");
  ok("b.kra", {"init"});
  commit("b.kra");
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    fs::remove(dir / "b.kra");
    commit("b.kra");
    fs::copy_file(i ? kV1 : kV2, dir / "b.kra");
    auto r = parse_json(ok("b.kra", {"discard"}));
    ASSERT_TRUE(r.HasMember("recovered"));
    seen.push_back(r["recovered"][0].GetString());
    EXPECT_EQ(read_bytes(seen.back()), read_bytes(i ? kV1 : kV2));
    fs::copy_file(kV1, dir / "b.kra");
    commit("b.kra");
  }
  EXPECT_NE(seen[0], seen[1]);
}

TEST_F(Harden, DiscardAndSwitchRewriteTheFileALinkNamesAndKeepTheLink) {
  fs::create_directories(dir / "real");
  fs::copy_file(kV1, dir / "real/painting.kra");
  fs::create_symlink("real/painting.kra", dir / "art.kra");
  ok("art.kra", {"init"});
  commit("art.kra");
  ok("art.kra", {"create-branch", "--name", "sky"});
  fs::copy_file(kV2, dir / "real/painting.kra", fs::copy_options::overwrite_existing);
  EXPECT_EQ(changes("art.kra"), "M");
  ok("art.kra", {"discard"});
  EXPECT_TRUE(fs::is_symlink(dir / "art.kra"));
  EXPECT_EQ(fs::read_symlink(dir / "art.kra"), "real/painting.kra");
  EXPECT_EQ(changes("art.kra"), "");
  EXPECT_FALSE(fs::exists(dir / "real/painting.kra.lomtmp"));
  EXPECT_FALSE(fs::exists(dir / "art.kra.lomtmp"));

  fs::copy_file(kV2, dir / "real/painting.kra", fs::copy_options::overwrite_existing);
  commit("art.kra");
  auto v2_bytes = read_bytes(dir / "real/painting.kra");
  ok("art.kra", {"switch", "--branch", "main"});
  EXPECT_TRUE(fs::is_symlink(dir / "art.kra"));
  EXPECT_NE(read_bytes(dir / "real/painting.kra"), v2_bytes);
  EXPECT_EQ(changes("art.kra"), "");
  ok("art.kra", {"switch", "--branch", "sky"});
  EXPECT_TRUE(fs::is_symlink(dir / "art.kra"));
  EXPECT_EQ(changes("art.kra"), "");

  // A deleted target is written again through the link.
  fs::remove(dir / "real/painting.kra");
  EXPECT_EQ(changes("art.kra"), "D");
  ok("art.kra", {"discard"});
  EXPECT_TRUE(fs::is_symlink(dir / "art.kra"));
  EXPECT_TRUE(fs::is_regular_file(dir / "real/painting.kra"));
  EXPECT_EQ(changes("art.kra"), "");
}

// ---- outcomes match the history -------------------------------------------------

TEST_F(Harden, ACommitWhoseHistoryIsSavedIsReportedDoneAndNeverRecordedTwice) {
  fs::copy_file(kV1, dir / "art.kra");
  auto init = parse_json(ok("art.kra", {"init"}));
  fs::path store = dir / init["store"].GetString();
  // The index can no longer be written: its temporary name is taken by a folder.
  fs::create_directory(store / "index.tmp");
  for (const fs::path& v : {kV1, kV2}) {
    fs::copy_file(v, dir / "art.kra", fs::copy_options::overwrite_existing);
    auto r = lom("art.kra", {"commit", "--message", "m", "--author", "p"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string id = parse_json(r.out)["id"].GetString();
    EXPECT_EQ(parse_json(ok("art.kra", {"branches"}))["branches"][0]["tip"].GetString(), id);
    EXPECT_EQ(error_of(lom("art.kra", {"commit", "--message", "again", "--author", "p"})), "nothing to commit");
  }
  std::string log = read_text(store / "commits.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  // The index is distrusted meanwhile; once it can be written again, the
  // next changing command brings it up to the tip and everything agrees.
  EXPECT_EQ(changes("art.kra"), "M");
  fs::remove(store / "index.tmp");
  EXPECT_EQ(error_of(lom("art.kra", {"commit", "--message", "again", "--author", "p"})), "nothing to commit");
  EXPECT_EQ(changes("art.kra"), "");
  EXPECT_EQ(read_bytes(dir / "art.kra"), read_bytes(kV2));
}

TEST_F(Harden, AFailedWriteOfTheDocumentNamesTheFileAndTheSystemError) {
  fs::copy_file(kV1, dir / "art.kra");
  ok("art.kra", {"init"});
  commit("art.kra");
  fs::copy_file(kV2, dir / "art.kra", fs::copy_options::overwrite_existing);
  // Writes past 300 KiB fail as on a full disk (EFBIG instead of ENOSPC).
  auto r = run_cmd({"bash", "-c", std::string("trap '' XFSZ; ulimit -f 300; exec ") + LOM_BIN + " discard --repo art.kra"},
                   dir.path(), env);
  std::string e = error_of(r);
  EXPECT_TRUE(e.ends_with("art.kra.lomtmp: File too large (os error 27)")) << e;
  EXPECT_EQ(e.find("archive"), std::string::npos) << e;
  EXPECT_EQ(read_bytes(dir / "art.kra"), read_bytes(kV2));
  EXPECT_FALSE(fs::exists(dir / "art.kra.lomtmp"));
}

// ---- hostile and unusual archives --------------------------------------------------

TEST_F(Harden, HostileArchivesAreRefusedAtCommitWithClearErrors) {
  struct Case {
    std::vector<std::string> make;  // hostile_kra.py mode and arguments after SRC OUT
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"dup"}, "corrupted or unreadable .kra archive: duplicate entry name: maindoc.xml"},
      // 3 GiB declared: refused from the directory alone.
      {{"declare", "maindoc.xml", "3221225472"},
       "corrupted or unreadable .kra archive: archive entry is implausibly large (possible decompression bomb)"},
      // 100 MiB of zeros declared as 4 KiB: inflating stops at the declared size.
      {{"inflate", "100"},
       "corrupted or unreadable .kra archive: archive entry is implausibly large (possible decompression bomb)"},
      // A layer block of a million empty tiles: 10 bytes each, far fewer
      // than any tile Krita writes.
      {{"tiles", "1000000"},
       "malformed Krita tile block: more tiles than the block's bytes can hold (1000000 tiles in 10000062 bytes)"},
      // Past the ceiling per layer, whatever size the canvas claims.
      {{"tiles", "1100000", "1000000"},
       "malformed Krita tile block: more tiles than a layer may hold (1100000; at most 1048576)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make[0]);
    TempDir d;
    std::vector<std::string> args{c.make[0], kV1.string(), (d / "art.kra").string()};
    args.insert(args.end(), c.make.begin() + 1, c.make.end());
    hostile(args);
    ASSERT_EQ(run_lom({"init", "--repo", "art.kra"}, d.path()).exit_code, 0);
    auto r = run_lom({"commit", "--repo", "art.kra", "--message", "m", "--author", "p"}, d.path());
    EXPECT_EQ(error_of(r), c.error);
    auto st = parse_json(run_lom({"status", "--repo", "art.kra"}, d.path()).out);
    EXPECT_TRUE(st["branches"][0]["tip"].IsNull());
  }
}

TEST_F(Harden, Zip64ArchivesAreReadCommittedAndRebuilt) {
  hostile({"zip64", kV1.string(), (dir / "art.kra").string()});
  hostile({"zip64", kV2.string(), (dir / "v2.kra").string()});
  ok("art.kra", {"init"});
  commit("art.kra");
  auto check = parse_json(ok("art.kra", {"check", "--scrub", "true"}));
  EXPECT_TRUE(check["ok"].GetBool());
  auto same = [&](const fs::path& a, const fs::path& b) {
    auto r = run_cmd({"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/kra_compare.py", a.string(), b.string()});
    return r.exit_code == 0;
  };
  // The ZIP64 working file is the base of the fast rewrite of a discard.
  fs::copy_file(dir / "v2.kra", dir / "art.kra", fs::copy_options::overwrite_existing);
  commit("art.kra");
  hostile({"zip64", kV1.string(), (dir / "art.kra").string()});
  EXPECT_EQ(changes("art.kra"), "M");
  ok("art.kra", {"discard"});
  EXPECT_TRUE(same(kV2, dir / "art.kra"));
  EXPECT_EQ(changes("art.kra"), "");
}

// ---- layers reaching past the canvas -------------------------------------------

TEST_F(Harden, LayersReachingFarPastTheCanvasAreRecordedWhole) {
  // Both made by Krita: a 4000x3000 image pasted into a 1000x750 canvas
  // (3072 tiles where the canvas holds 192), and a layer of a 128x96 canvas
  // moved by (-448, -256) with 160 tiles (tests/tools/krita_off_canvas.py).
  for (const char* name : {"krita-pasted-larger-than-canvas.kra", "krita-layer-moved-off-canvas.kra"}) {
    SCOPED_TRACE(name);
    TempDir d;
    const fs::path original = fixture_path(std::string("krita/") + name);
    fs::copy_file(original, d / "art.kra");
    ASSERT_EQ(run_lom({"init", "--repo", "art.kra"}, d.path()).exit_code, 0);
    auto c = run_lom({"commit", "--repo", "art.kra", "--message", "m", "--author", "p"}, d.path());
    ASSERT_EQ(c.exit_code, 0) << c.err;
    std::string id = parse_json(c.out)["id"].GetString();
    auto e = run_lom({"export", "--repo", "art.kra", "--commit", id, "--out", "v.kra"}, d.path());
    ASSERT_EQ(e.exit_code, 0) << e.err;
    auto same = run_cmd({"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/kra_compare.py", original.string(),
                         (d / "v.kra").string()});
    EXPECT_EQ(same.exit_code, 0) << same.out << same.err;
    fs::remove(d / "art.kra");
    ASSERT_EQ(run_lom({"discard", "--repo", "art.kra"}, d.path()).exit_code, 0);
    EXPECT_EQ(run_cmd({"python3", std::string(LOM_SOURCE_DIR) + "/tests/tools/kra_compare.py", original.string(),
                       (d / "art.kra").string()})
                  .exit_code,
              0);
  }
}

}  // namespace
