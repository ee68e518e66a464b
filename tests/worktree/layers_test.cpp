// Saving chosen layers, merging layers and setting work aside, black-box on
// real Krita documents, plus the plan of a partial save and the merge's text helpers.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <fmt/format.h>

#include "support/black_box.hpp"
#include "worktree/merge.hpp"
#include "worktree/stage.hpp"

using namespace lomtest;

namespace {

// Folder of the Python helper scripts in the source tree; LOM_SOURCE_DIR comes from the build.
const std::string kTools = std::string(LOM_SOURCE_DIR) + "/tests/tools/";
// Key of the layer named Color in the multilayer fixtures, as the pixel checks by name below
// confirm.
const std::string kColor = "{8b554a61-f1fb-4bf8-95a2-a700635d788d}";
// The group-heavy template: the group Page0 (clone, Ink, Color, Sketch, a
// vector layer) above Background.
const std::string kTemplate = "krita/template-krita4-bd-euro-groups-shapes.kra";
// Keys of the template's group, of the Ink layer inside it and of Background; kTemplateLayers is
// the archive prefix of the template's layer files.
const std::string kPage0 = "{8a70aadf-3629-4808-85a8-310d4663d1e0}";
const std::string kInk = "{2c3c1028-5d81-44e1-ad69-ef1dbc5f721f}";
const std::string kBackground = "{f9bd1356-7806-432f-8e3b-9d3a5dee22b3}";
const std::string kTemplateLayers = "BD Euro Template/layers/";

// Black-box tests of partial saves, stash and restore-layer that read documents back through
// kra_layers.py and alter them with kra_tamper.py.
class Layers : public BlackBox {
 protected:
  fs::path v1 = fixture_path("krita/krita-multilayer-v1.kra");
  fs::path edited = fixture_path("krita/krita-multilayer-v1-edited-in-krita.kra");  // Color repainted

  // A copy of `src` changed by kra_tamper.py operations.
  fs::path tamper(const fs::path& src, const std::string& name, std::vector<std::string> ops) {
    // Runs kra_tamper.py from src to a new file in the scratch folder; a failing script is
    // recorded as a test failure, and the path is still returned so the caller carries on.
    fs::path out = dir / name;
    std::vector<std::string> argv = {"python3", kTools + "kra_tamper.py", src.string(), out.string()};
    argv.insert(argv.end(), ops.begin(), ops.end());
    auto r = run_cmd(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return out;
  }
  // Parses kra_layers.py's JSON description of a document; the tests read its "layers" (name,
  // uuid, filename, pixels, visible, inside) and "entries".
  rapidjson::Document layers(const fs::path& p) {
    auto r = run_cmd({"python3", kTools + "kra_layers.py", p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return parse_json(r.out);
  }
  // Everything a refused command must leave as it was.
  std::string snapshot() {
    // The document text followed by the four store files, each under its own heading, with a
    // missing file read as empty, plus a marker for a leftover art.kra.lomtmp; one string
    // comparison then shows that a refused command changed none of them.
    std::string s = fs::exists(doc) ? read_text(doc) : "<no document>";
    for (const char* f : {"index.json", "branches.json", "stashes.json", "commits.log"}) {
      s += "\n--" + std::string(f) + "\n" + (fs::exists(store() / f) ? read_text(store() / f) : "");
    }
    s += fs::exists(dir / "art.kra.lomtmp") ? "\nlomtmp" : "";
    return s;
  }
  // Pixel digests of the top-level layers by name, and their order.
  static std::vector<std::pair<std::string, std::string>> pixels(const rapidjson::Document& d) {
    // Top-level layers only, in document order; a layer whose pixels value is not a string gets an
    // empty digest.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : d["layers"].GetArray()) {
      out.emplace_back(l["name"].GetString(), l["pixels"].IsString() ? l["pixels"].GetString() : "");
    }
    return out;
  }
  // Reads the whole document on every call and returns the digest of the first top-level layer
  // with that name; "<missing>" makes an absent layer fail any comparison with a real digest.
  std::string pixels_of(const fs::path& p, const std::string& name) {
    for (auto& [n, px] : pixels(layers(p))) {
      if (n == name) return px;
    }
    return "<missing>";
  }
};

// Commits only Color out of a working file that changed both Color and Sketch, then rebuilds the
// version from the store and checks that Color is new and every other layer is as committed; a new
// layer comes in only when chosen.
TEST_F(Layers, PartialSaveTakesChosenLayerAndKeepsTheOthersAsCommitted) {
  ok({"init"});
  put(v1);
  ok({"commit", "--message", "v1", "--author", "p"});
  // Two layers changed: Color (repainted in Krita) and Sketch (now Background's pixels).
  fs::path two = tamper(edited, "two.kra", {"--copy-entry", "Unnamed/layers/layer4", "Unnamed/layers/layer5"});
  put(two);
  // --layers takes a JSON array of layer keys.
  ok({"commit", "--message", "color only", "--author", "p", "--layers", "[\"" + kColor + "\"]"});
  EXPECT_EQ(changes(), "M");  // the working file still holds the unsaved Sketch change
  std::string index = read_text(store() / "index.json");
  // index.json marks the staged state as partial.
  EXPECT_NE(index.find("\"partial\":true"), std::string::npos) << index;
  // Saving the same choice again finds nothing new, because Color is already committed as it is in
  // the working file.
  EXPECT_EQ(error_of(lom({"commit", "--message", "again", "--author", "p", "--layers", "[\"" + kColor + "\"]"})),
            "nothing to commit");
  // The staged document and the committed layers it took were written to
  // nameless files: nothing is left in the store.
  for (const auto& e : fs::recursive_directory_iterator(store())) {
    EXPECT_EQ(e.path().filename().string().find("lomtmp"), std::string::npos) << e.path();
  }

  // Deleting the document and discarding rebuilds it from the last commit, so what is read back is
  // the partial version itself.
  fs::remove(doc);
  ok({"discard"});
  auto got = layers(doc);
  std::vector<std::string> order;
  for (auto& [n, px] : pixels(got)) order.push_back(n);
  // Taking one layer leaves the stack order unchanged.
  EXPECT_EQ(order, (std::vector<std::string>{"Notes", "Color", "Sketch", "Background"}));
  EXPECT_EQ(pixels_of(doc, "Color"), pixels_of(edited, "Color"));
  EXPECT_NE(pixels_of(doc, "Color"), pixels_of(v1, "Color"));
  EXPECT_EQ(pixels_of(doc, "Sketch"), pixels_of(v1, "Sketch"));
  EXPECT_EQ(pixels_of(doc, "Notes"), pixels_of(v1, "Notes"));
  EXPECT_EQ(pixels_of(doc, "Background"), pixels_of(v1, "Background"));
  std::string entries;
  for (const auto& e : got["entries"].GetArray()) entries += std::string(e.GetString()) + " ";
  // The partial version carries neither preview.png nor mergedimage.png, but keeps layer4's .icc
  // entry.
  EXPECT_EQ(entries.find("preview.png"), std::string::npos) << entries;
  EXPECT_EQ(entries.find("mergedimage.png"), std::string::npos) << entries;
  EXPECT_NE(entries.find("Unnamed/layers/layer4.icc"), std::string::npos) << entries;

  // A new layer that was not chosen stays out; a chosen one comes in at its place.
  fs::path added = tamper(v1, "added.kra", {"--replace", "<layers>",
                                            "<layers>\\n<layer name=\"Extra\" uuid=\"{x-1}\" filename=\"layer9\"/>"});
  // The tamper step inserts a layer with key {x-1} as the first child of <layers>, so it is at the
  // top of the stack, and only that key is chosen.
  put(added);
  ok({"commit", "--message", "extra", "--author", "p", "--layers", R"(["{x-1}"])"});
  fs::remove(doc);
  ok({"discard"});
  order.clear();
  for (auto& [n, px] : pixels(layers(doc))) order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"Extra", "Notes", "Color", "Sketch", "Background"}));
  // A scrub of the store after the partial saves still finds every version whole.
  auto check = parse_json(ok({"check", "--scrub", "true"}));
  EXPECT_TRUE(check["ok"].GetBool());
}

// Partial saves of kragen-generated documents whose layer file names collide; the test is skipped
// when kragen.py is not next to the source tree.
TEST_F(Layers, PartialSaveOfAGeneratedDocumentWithClashingFileNames) {
  std::string kragen = std::string(LOM_SOURCE_DIR) + "/../shared/tools/kragen.py";
  if (!fs::exists(kragen)) GTEST_SKIP() << "kragen.py not found";
  fs::path g1 = dir / "g1.kra", g2 = dir / "g2.kra", g3 = dir / "g3.kra";
  // g1 has three layers; g2 repaints layer 1, and g3, made from g2, also repaints layer 3 and is
  // saved Krita-style, so g3 differs from g1 in two layers.
  ASSERT_EQ(run_cmd({"python3", kragen, "gen", "--out", g1.string(), "--width", "300", "--height", "200", "--layers",
                     "3", "--seed", "3", "--quiet"}).exit_code, 0);
  ASSERT_EQ(run_cmd({"python3", kragen, "edit", "--in", g1.string(), "--out", g2.string(), "--layer", "1", "--tiles",
                     "4", "--seed", "4", "--quiet"}).exit_code, 0);
  ASSERT_EQ(run_cmd({"python3", kragen, "edit", "--in", g2.string(), "--out", g3.string(), "--layer", "3", "--tiles",
                     "4", "--seed", "5", "--krita-save", "--quiet"}).exit_code, 0);
  ok({"init"});
  put(g1);
  ok({"commit", "--message", "v1", "--author", "p"});
  put(g3);
  // Layers are listed top to bottom, so index 2 is the bottom one; the checks below show it is
  // "Layer 1".
  std::string bottom = layers(g1)["layers"][2]["uuid"].GetString();
  ok({"commit", "--message", "bottom", "--author", "p", "--layers", "[\"" + bottom + "\"]"});
  fs::remove(doc);
  ok({"discard"});
  // Layer 1 was chosen and comes from g3; Layer 3 was not chosen and stays as committed from g1.
  EXPECT_EQ(pixels_of(doc, "Layer 1"), pixels_of(g3, "Layer 1"));
  EXPECT_NE(pixels_of(doc, "Layer 1"), pixels_of(g1, "Layer 1"));
  EXPECT_EQ(pixels_of(doc, "Layer 3"), pixels_of(g1, "Layer 3"));
  EXPECT_NE(pixels_of(doc, "Layer 3"), pixels_of(g3, "Layer 3"));

  // The working file reuses a committed layer's file name for another layer:
  // the committed layer's files move to a fresh name above every number.
  fs::path swapped = tamper(g3, "swapped.kra",
                            {"--replace", "filename=\"layer2\"", "filename=\"layerX\"", "--replace",
                             "filename=\"layer4\"", "filename=\"layer2\"", "--replace", "filename=\"layerX\"",
                             "filename=\"layer4\"", "--copy-entry", "tmp", "Painting/layers/layer2", "--copy-entry",
                             "Painting/layers/layer2", "Painting/layers/layer4", "--copy-entry",
                             "Painting/layers/layer4", "tmp"});
  put(swapped);
  ok({"commit", "--message", "swap", "--author", "p", "--layers", "[\"" + bottom + "\"]"});
  fs::remove(doc);
  ok({"discard"});
  auto got = layers(doc);
  // The chosen layer keeps the file name it has in the working file, while the top layer, kept as
  // committed, now uses layer5.
  EXPECT_STREQ(got["layers"][2]["filename"].GetString(), "layer2");
  EXPECT_STREQ(got["layers"][0]["filename"].GetString(), "layer5");
  EXPECT_EQ(pixels_of(doc, "Layer 3"), pixels_of(g1, "Layer 3"));
  EXPECT_EQ(pixels_of(doc, "Layer 1"), pixels_of(g3, "Layer 1"));
}

// Each way a partial save can be refused (first version, unreadable or malformed maindoc.xml, a
// changed color space, entity expansion, no layers) leaves the document and store as they were.
TEST_F(Layers, PartialSaveRefusalsChangeNothing) {
  ok({"init"});
  put(v1);
  const std::string prefix = "couldn't save just those layers: ";
  auto layers_arg = "[\"" + kColor + "\"]";
  // A partial save needs a committed version to take the other layers from.
  EXPECT_EQ(error_of(lom({"commit", "--message", "m", "--author", "p", "--layers", layers_arg})),
            prefix + "this is the first version of the artwork \u2014 save all of it once, then you can choose layers");
  ok({"commit", "--message", "v1", "--author", "p"});
  struct Case {
    std::vector<std::string> ops;
    std::string error;
  };
  // The last case nests entities 16 at a time over five levels, about a million copies of the
  // innermost text, and expects the XML parser's amplification limit to stop it.
  const std::vector<Case> cases = {
      {{"--replace", "<layers>", "<layers>\\xff"}, "maindoc.xml is not UTF-8"},
      {{"--replace", "</layers>", "</layer>"}, "maindoc: mismatched tag at line"},
      {{"--replace", "<IMAGE ", "<IMAGO "}, "maindoc: mismatched tag"},
      {{"--replace", "IMAGE", "IMAGO"}, "maindoc.xml has no <IMAGE>"},
      {{"--replace", "<layers>", "<layerz>", "--replace", "</layers>", "</layerz>"}, "maindoc.xml has no <layers>"},
      {{"--drop-entry", "maindoc.xml"}, "missing maindoc.xml"},
      {{"--replace", "name=\"Unnamed\" colorspacename=\"RGBA\"", "name=\"Unnamed\" colorspacename=\"GRAYA\""},
       "this artwork's color space changed (RGBA \u2192 GRAYA) \u2014 save the whole artwork instead"},
      {{"--replace", "<!DOCTYPE DOC PUBLIC '-//KDE//DTD krita 2.0//EN' 'http://www.calligra.org/DTD/krita-2.0.dtd'>",
        "<!DOCTYPE DOC [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"
        "&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;"
        "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>",
        "--replace", "<DOC ", "<DOC note=\"&f;\" "},
       "maindoc: limit on input amplification factor (from DTD and entities) breached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The working file is v1 with Color repainted, then damaged as the case says.
    fs::path bad = tamper(edited, "bad.kra", c.ops);
    put(bad);
    std::string before = snapshot();
    std::string err = error_of(lom({"commit", "--message", "m", "--author", "p", "--layers", layers_arg}));
    // Only the start of the message is compared, because some messages go on with details such as
    // a line number.
    EXPECT_EQ(err.substr(0, prefix.size() + c.error.size()), prefix + c.error) << err;
    EXPECT_EQ(snapshot(), before);
  }
  // A self-closing layers element has nothing to choose from.
  put(tamper(v1, "empty.kra", {"--replace", "<layers>", "<layers/><x>", "--replace", "</layers>", "</x>"}));
  // The tamper turns <layers> into a self-closing element and moves its content into <x>, so no
  // layer is left to choose.
  EXPECT_EQ(error_of(lom({"commit", "--message", "m", "--author", "p", "--layers", layers_arg})),
            prefix + "this artwork has no layers to choose from");
}

// Keys that name a layer inside a group, name a layer by name when it has an id, or match nothing
// are refused without changes; choosing the group itself records the painting inside it, and
// duplicate names without ids allow only a whole save.
TEST_F(Layers, PartialSaveRefusesKeysThatPickNoSingleTopLevelLayer) {
  const std::string prefix = "couldn't save just those layers: ";
  fs::path tpl = fixture_path(kTemplate);
  ok({"init"});
  put(tpl);
  ok({"commit", "--message", "v1", "--author", "p"});
  fs::path inked = tamper(tpl, "inked.kra", {"--copy-entry", kTemplateLayers + "layer4", kTemplateLayers + "layer5"});
  put(inked);  // Ink, inside the group, painted
  // How a refusal shows a layer: its name followed by its key in parentheses.
  const std::string page0 = "Page0 (" + kPage0 + ")";
  struct Case {
    std::string layers;
    std::string error;
  };
  // Background is the only layer with that name, yet naming it is refused because it has an id;
  // the unknown-key message lists every top-level layer with its key.
  const std::vector<Case> cases = {
      // Ink's key exactly as `layers` lists it, and its name.
      {"[\"" + kInk + "\"]", "Ink is inside the group " + page0 + ": choose the group"},
      {R"(["Ink"])", "Ink is inside the group " + page0 + ": choose the group"},
      {R"(["Background"])", "Background is the name of the layer " + kBackground + ": choose it by its id"},
      {"[\"" + kPage0 + "\",\"Pag0\"]",
       "no layer has the key Pag0; the document's layers are " + page0 + ", Background (" + kBackground + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layers);
    std::string before = snapshot();
    EXPECT_EQ(error_of(lom({"commit", "--message", "m", "--author", "p", "--layers", c.layers})), prefix + c.error);
    EXPECT_EQ(snapshot(), before);
  }
  // Choosing the group records the painting inside it.
  ok({"commit", "--message", "ink", "--author", "p", "--layers", "[\"" + kPage0 + "\"]"});
  fs::remove(doc);
  ok({"discard"});
  auto got = layers(doc);
  // Inside the group, index 1 is Ink, after the clone mask at index 0.
  EXPECT_STREQ(got["layers"][0]["inside"][1]["name"].GetString(), "Ink");
  EXPECT_STREQ(got["layers"][0]["inside"][1]["pixels"].GetString(),
               layers(inked)["layers"][0]["inside"][1]["pixels"].GetString());

  // An older document without layer ids, two of its layers named Paint: a
  // name cannot tell them apart, so only the whole document can be saved.
  std::vector<std::string> older = {"--strip-attr", "uuid", "--replace", "name=\"Color\"", "name=\"Paint\"",
                                    "--replace", "name=\"Sketch\"", "name=\"Paint\""};
  // Stripping every uuid and renaming Color and Sketch both to Paint leaves two layers that only
  // their names could tell apart.
  put(tamper(v1, "old-v1.kra", older));
  ok({"commit", "--message", "old v1", "--author", "p"});
  put(tamper(edited, "old-edited.kra", older));  // the upper Paint repainted
  // Even Notes, whose name is unique, is refused: any partial save of this document is refused.
  for (const char* chosen : {R"(["Notes"])", R"(["Paint"])"}) {
    std::string before = snapshot();
    EXPECT_EQ(error_of(lom({"commit", "--message", "m", "--author", "p", "--layers", chosen})),
              prefix + "two layers are named Paint and have no id: commit the whole document");
    EXPECT_EQ(snapshot(), before);
  }
  // A whole save still works and leaves no change behind.
  ok({"commit", "--message", "whole", "--author", "p"});
  EXPECT_EQ(changes(), "");
}

// Pops set-aside group work onto a document from which the group was deleted and whose remaining
// layer took over the group's file names; every layer of the merged group must get a file of its
// own and keep its pixels.
TEST_F(Layers, MergedGroupKeepsEveryLayersOwnFiles) {
  fs::path tpl = fixture_path(kTemplate);
  ok({"init"});
  put(tpl);
  ok({"commit", "--message", "v1", "--author", "p"});
  fs::path inked = tamper(tpl, "inked.kra", {"--copy-entry", kTemplateLayers + "layer4", kTemplateLayers + "layer5"});
  put(inked);
  std::string id = parse_json(ok({"stash", "--author", "p"}))["id"].GetString();
  // Meanwhile the group is deleted and saved: Krita numbers Background's
  // files anew, so the fresh names overlap the group's own.
  fs::path no_group = tamper(tpl, "no-group.kra", {"--drop-layer", kPage0, "--rename-files", "layer8", "layer2"});
  put(no_group);
  ok({"stash-pop", "--id", id});
  // A successful pop removes the work from the list.
  EXPECT_EQ(parse_json(ok({"stash-list"}))["stashes"].Size(), 0u);
  auto got = layers(doc);
  auto want = layers(inked);
  ASSERT_EQ(got["layers"].Size(), 2u);
  // The remaining layer keeps layer2, so the group's layers that used that name must move.
  EXPECT_STREQ(got["layers"][1]["filename"].GetString(), "layer2");
  const auto& group = got["layers"][0];
  EXPECT_STREQ(group["name"].GetString(), "Page0");
  // Starts from the group's file and layer2; each inner layer's file name must be new to the set,
  // so no two layers share a file.
  std::set<std::string> files = {group["filename"].GetString(), "layer2"};
  std::string entries;
  for (const auto& e : got["entries"].GetArray()) entries += std::string(e.GetString()) + " ";
  // Inner layers match the set-aside group by position, name and pixels, a null digest matching
  // only a null one.
  ASSERT_EQ(group["inside"].Size(), want["layers"][0]["inside"].Size());
  for (rapidjson::SizeType k = 0; k < group["inside"].Size(); ++k) {
    const auto& l = group["inside"][k];
    const auto& w = want["layers"][0]["inside"][k];
    SCOPED_TRACE(l["name"].GetString());
    EXPECT_STREQ(l["name"].GetString(), w["name"].GetString());
    EXPECT_TRUE(files.insert(l["filename"].GetString()).second) << l["filename"].GetString();
    EXPECT_EQ(l["pixels"].IsNull(), w["pixels"].IsNull());
    if (w["pixels"].IsString()) EXPECT_STREQ(l["pixels"].GetString(), w["pixels"].GetString());
  }
  // The vector layer's content moved with its new name.
  std::string shape = group["inside"][group["inside"].Size() - 1]["filename"].GetString();
  EXPECT_NE(entries.find(kTemplateLayers + shape + ".shapelayer/content.svg"), std::string::npos) << entries;

  // A file name written so that it is not renamed (a character reference)
  // would leave two layers on one file: refused before anything is written,
  // and the work stays listed.
  ok({"discard"});
  // The filename written as a character reference is not caught by the renaming, yet it still
  // reads as layer4 (as the error below shows), so the merge would put two layers on one file.
  put(tamper(inked, "escaped.kra", {"--replace", "filename=\"layer4\"", "filename=\"layer&#52;\""}));
  id = parse_json(ok({"stash", "--author", "p"}))["id"].GetString();
  put(no_group);
  std::string before = snapshot();
  EXPECT_EQ(error_of(lom({"stash-pop", "--id", id})),
            "couldn't merge set-aside work: two layers would share the file name layer4; nothing was changed");
  EXPECT_EQ(snapshot(), before);
  // The refused pop leaves the work in the list.
  EXPECT_EQ(parse_json(ok({"stash-list"}))["stashes"].Size(), 1u);
}

// Stashes the same Color repaint three times from v1, commits a Sketch change, and pops the work
// onto the clean new version and onto a version painted on meanwhile; only the set-aside change
// comes back, as a hidden copy on top.
TEST_F(Layers, PopAfterALaterCommitBringsBackOnlyTheSetAsideChanges) {
  ok({"init"});
  put(v1);
  std::string v1_id = parse_json(ok({"commit", "--message", "v1", "--author", "p"}))["id"].GetString();
  // Color repainted and set aside three times, all from v1.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    put(edited);
    ids.push_back(parse_json(ok({"stash", "--author", "p"}))["id"].GetString());
  }
  // Each stash records the commit it was made from as its base.
  EXPECT_NE(read_text(store() / "stashes.json").find("\"base\":\"" + v1_id + "\""), std::string::npos);
  // Then Sketch is painted and committed.
  fs::path sketch = tamper(v1, "sketch.kra", {"--copy-entry", "Unnamed/layers/layer4", "Unnamed/layers/layer5"});
  put(sketch);
  ok({"commit", "--message", "v2", "--author", "p"});
  // The notes file also copies layer5's entry over layer2, so Notes differs from v1 as well.
  fs::path notes = tamper(sketch, "notes.kra", {"--copy-entry", "Unnamed/layers/layer2", "Unnamed/layers/layer5"});

  // what labels the case, working is the file in place when popping, order is the expected
  // top-level order, and notes_from names where Notes' pixels must come from.
  struct Case {
    std::string what;
    std::optional<fs::path> working;  // painted meanwhile; else the clean v2
    std::vector<std::string> order;
    std::string notes_from;
  };
  const std::vector<Case> cases = {
      {"onto the clean document", std::nullopt, {"Color [2]", "Notes", "Color", "Sketch", "Background"}, "v1"},
      {"onto a document painted on meanwhile", notes, {"Color [2]", "Notes", "Color", "Sketch", "Background"},
       "notes"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Without a working file, the document is the clean v2 left by the commit or by the previous
    // case's discard.
    if (c.working) put(*c.working);
    // Case i pops stash ids[i].
    auto popped = parse_json(ok({"stash-pop", "--id", ids[i]}));
    std::vector<std::string> order;
    for (auto& [n, px] : pixels(layers(doc))) order.push_back(n);
    EXPECT_EQ(order, c.order);
    // The copy of Color, which the document still has, comes back hidden,
    // and the answer names it.
    EXPECT_TRUE(popped["merged"].GetBool());
    ASSERT_EQ(popped["layers"].Size(), 1u);
    EXPECT_STREQ(popped["layers"][0]["name"].GetString(), "Color [2]");
    EXPECT_STREQ(popped["layers"][0]["from"].GetString(), "Color");
    EXPECT_TRUE(popped["layers"][0]["hidden"].GetBool());
    auto now = layers(doc);
    // The copy at index 0 is hidden; the original Color at index 2 stays visible.
    EXPECT_FALSE(now["layers"][0]["visible"].GetBool());
    EXPECT_STREQ(now["layers"][2]["name"].GetString(), "Color");
    EXPECT_TRUE(now["layers"][2]["visible"].GetBool()) << "the original stays as it was";
    // The set-aside Color on top; the layers committed since, and the
    // painting done meanwhile, stay as they are.
    EXPECT_EQ(pixels(layers(doc))[0].second, pixels_of(edited, "Color"));
    EXPECT_EQ(pixels_of(doc, "Color"), pixels_of(v1, "Color"));
    EXPECT_EQ(pixels_of(doc, "Sketch"), pixels_of(sketch, "Sketch"));
    // Painting done since the commit is kept: Notes matches the notes file in the second case and
    // v1 in the first.
    EXPECT_EQ(pixels_of(doc, "Notes"), pixels_of(c.notes_from == "v1" ? v1 : notes, "Notes"));
    EXPECT_EQ(changes(), "M");
    // Resets the document to v2 before the next case.
    ok({"discard"});
  }
  // A set-aside record written without its base is brought back as before:
  // onto an unchanged document it is written back whole.
  std::string list = read_text(store() / "stashes.json");
  // Removes every ,"base":"…" member: the key, the 12-character commit id and its closing quote,
  // that is key.size() + 12 + 1 characters each time.
  std::string without = list;
  const std::string key = ",\"base\":\"";
  for (size_t at; (at = without.find(key)) != std::string::npos;) without.erase(at, key.size() + 12 + 1);
  ASSERT_EQ(without.find("base"), std::string::npos) << without;
  write_text(store() / "stashes.json", without);
  // Without a base, the third stash is written back whole onto the clean v2, so the document
  // becomes exactly the set-aside file, with no merge and no added layers.
  auto whole = parse_json(ok({"stash-pop", "--id", ids[2]}));
  EXPECT_TRUE(holds(edited));
  EXPECT_FALSE(whole["merged"].GetBool());
  EXPECT_EQ(whole["layers"].Size(), 0u);
}

// When the document no longer has the layer that was set aside, the popped layer keeps its own
// name and comes back visible on top; afterwards stash-drop removes work from the list without
// touching the document.
TEST_F(Layers, APoppedLayerTheDocumentNoLongerHasComesBackShown) {
  ok({"init"});
  put(v1);
  ok({"commit", "--message", "v1", "--author", "p"});
  put(edited);
  std::string id = parse_json(ok({"stash", "--author", "p"}))["id"].GetString();
  // Meanwhile Color is deleted: the set-aside Color duplicates nothing.
  put(tamper(v1, "no-color.kra", {"--drop-layer", kColor}));
  auto popped = parse_json(ok({"stash-pop", "--id", id}));
  ASSERT_EQ(popped["layers"].Size(), 1u);
  EXPECT_STREQ(popped["layers"][0]["name"].GetString(), "Color");
  EXPECT_FALSE(popped["layers"][0]["hidden"].GetBool());
  auto got = layers(doc);
  EXPECT_STREQ(got["layers"][0]["name"].GetString(), "Color");
  EXPECT_TRUE(got["layers"][0]["visible"].GetBool());
  EXPECT_EQ(got["layers"][0]["pixels"].GetString(), pixels_of(edited, "Color"));
  // Work taken out of the list is gone from it, and the document stays.
  put(edited);
  id = parse_json(ok({"stash", "--author", "p"}))["id"].GetString();
  // The document text before the drop, to show that dropping does not write to it.
  std::string before = read_text(doc);
  auto dropped = parse_json(ok({"stash-drop", "--id", id}));
  EXPECT_STREQ(dropped["id"].GetString(), id.c_str());
  EXPECT_EQ(parse_json(ok({"stash-list"}))["stashes"].Size(), 0u);
  EXPECT_EQ(read_text(doc), before);
  // Dropping the same id again is refused with the kind NoSuchStash.
  EXPECT_EQ(kind_of(lom({"stash-drop", "--id", id})), "NoSuchStash");
}

// A pop, whether written back whole or merged, goes through a symbolic link to the real file,
// keeps the link as it was and leaves no temporary beside either path.
TEST_F(Layers, PopWritesThroughASymbolicLink) {
  fs::path real = dir / "paintings" / "real.kra";
  fs::create_directories(real.parent_path());
  fs::copy_file(v1, real);
  fs::create_symlink("paintings/real.kra", doc);
  // Writes the real file, so the link itself is never replaced by the test.
  auto put_real = [&](const fs::path& version) { fs::copy_file(version, real, fs::copy_options::overwrite_existing); };
  ok({"init"});
  ok({"commit", "--message", "v1", "--author", "p"});
  // Brought back onto the unchanged document, then merged into a changed one.
  fs::path sketch = tamper(v1, "sketch.kra", {"--copy-entry", "Unnamed/layers/layer4", "Unnamed/layers/layer5"});
  // false pops onto the unchanged document (written back whole); true pops after Sketch changed
  // (merged).
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "merge" : "write back");
    put_real(edited);
    std::string id = parse_json(ok({"stash", "--author", "p"}))["id"].GetString();
    EXPECT_TRUE(fs::is_symlink(doc));
    if (changed) put_real(sketch);
    ok({"stash-pop", "--id", id});
    EXPECT_TRUE(fs::is_symlink(doc));
    // The link's target text is unchanged.
    EXPECT_EQ(fs::read_symlink(doc), "paintings/real.kra");
    EXPECT_FALSE(fs::exists(dir / "art.kra.lomtmp"));
    EXPECT_FALSE(fs::exists(dir / "paintings/real.kra.lomtmp"));
    if (changed) {
      // In the merged case the copy of Color is on top of the real file's stack.
      EXPECT_EQ(pixels(layers(real))[0].first, "Color [2]");
    } else {
      EXPECT_TRUE(holds(edited));
    }
    EXPECT_EQ(changes(), "M");
    ok({"discard"});
  }
}

// A layer name holding line feed, tab and carriage return references must keep those characters in
// the merged copy's name.
TEST_F(Layers, MergedLayerKeepsLineBreaksAndTabsInItsNewName) {
  // The references &#10;, &#9; and &#13; are line feed, tab and carriage return, as the expected
  // names below confirm.
  std::vector<std::string> rename = {"--replace", "name=\"Color\"", "name=\"Co&#10;lor&#9;x&#13;\""};
  fs::path v1n = tamper(v1, "v1n.kra", rename);
  fs::path editedn = tamper(edited, "editedn.kra", rename);
  ok({"init"});
  put(v1n);
  ok({"commit", "--message", "v1", "--author", "p"});
  put(editedn);
  std::string id = parse_json(ok({"stash", "--author", "p"}))["id"].GetString();
  put(tamper(v1n, "sketch.kra", {"--copy-entry", "Unnamed/layers/layer4", "Unnamed/layers/layer5"}));
  ok({"stash-pop", "--id", id});
  auto got = pixels(layers(doc));
  // The copy gets " [2]" after the decoded characters, and the original keeps its name.
  EXPECT_EQ(got[0].first, "Co\nlor\tx\r [2]");
  EXPECT_EQ(got[2].first, "Co\nlor\tx\r");
}

// Stash needs a committed version and a change; work popped onto the unchanged document comes back
// exactly; work popped after another layer changed comes back on top as a new layer with its own
// file and id, while unchanged layers are not copied.
TEST_F(Layers, StashRoundTripAndMergeOntoAChangedDocument) {
  ok({"init"});
  put(v1);
  EXPECT_EQ(error_of(lom({"stash", "--author", "p"})),
            "this branch has no versions yet \u2014 commit the artwork once before setting work aside");
  ok({"commit", "--message", "v1", "--author", "p"});
  // With the working file equal to the commit there is nothing to set aside, and the message is
  // commit's.
  EXPECT_EQ(error_of(lom({"stash", "--author", "p"})), "nothing to commit");

  // Set aside, bring back onto the unchanged document: the set-aside version exactly.
  put(edited);
  // Naming only a file that is not tracked leaves nothing to set aside.
  EXPECT_EQ(error_of(lom({"stash", "--author", "p", "--paths", R"(["other.kra"])"})), "nothing to commit");
  auto s1 = parse_json(ok({"stash", "--author", "p", "--label", "color"}));
  EXPECT_EQ(s1["files"].GetUint64(), 1u);
  EXPECT_STREQ(s1["label"].GetString(), "color");
  std::string id1 = s1["id"].GetString();
  // Stashing puts the committed version back in the document and leaves no changes.
  EXPECT_TRUE(holds(v1));
  EXPECT_EQ(changes(), "");
  auto list = parse_json(ok({"stash-list"}));
  ASSERT_EQ(list["stashes"].Size(), 1u);
  EXPECT_STREQ(list["stashes"][0]["changes"][0]["status"].GetString(), "M");
  // The whole answer is compared byte for byte, so key order and the trailing newline are checked.
  EXPECT_EQ(ok({"stash-pop", "--id", id1}), "{\"id\":\"" + id1 + "\",\"layers\":[],\"merged\":false,\"ok\":true}\n");
  EXPECT_TRUE(holds(edited));
  EXPECT_EQ(changes(), "M");
  EXPECT_EQ(parse_json(ok({"stash-list"}))["stashes"].Size(), 0u);
  // A popped stash is gone, so popping it again is refused.
  EXPECT_EQ(error_of(lom({"stash-pop", "--id", id1})), "no such stash: " + id1);

  // Set aside again, change another layer meanwhile: the set-aside Color
  // comes back on top as a new layer; the unchanged layers are not copied.
  auto s2 = parse_json(ok({"stash", "--author", "p"}));
  std::string id2 = s2["id"].GetString();
  fs::path sketch = tamper(v1, "sketch.kra", {"--copy-entry", "Unnamed/layers/layer4", "Unnamed/layers/layer5"});
  put(sketch);
  ok({"stash-pop", "--id", id2});
  EXPECT_FALSE(fs::exists(dir / "art.kra.lomtmp"));
  auto got = layers(doc);
  std::vector<std::string> order;
  for (auto& [n, px] : pixels(got)) order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"Color [2]", "Notes", "Color", "Sketch", "Background"}));
  // The copy gets file layer6 and a new 38-character key, a 36-character UUID in braces, different
  // from Color's.
  EXPECT_STREQ(got["layers"][0]["filename"].GetString(), "layer6");
  std::string uuid = got["layers"][0]["uuid"].GetString();
  EXPECT_EQ(uuid.size(), 38u);
  EXPECT_NE(uuid, kColor);
  EXPECT_EQ(pixels(got)[0].second, pixels_of(edited, "Color"));
  EXPECT_EQ(pixels_of(doc, "Color"), pixels_of(v1, "Color"));
  EXPECT_EQ(pixels_of(doc, "Sketch"), pixels_of(sketch, "Sketch"));
  std::string entries;
  for (const auto& e : got["entries"].GetArray()) entries += std::string(e.GetString()) + " ";
  // The merged document keeps mergedimage.png and gets a profile entry for the new layer6.
  EXPECT_NE(entries.find("mergedimage.png"), std::string::npos);
  EXPECT_NE(entries.find("Unnamed/layers/layer6.icc"), std::string::npos) << entries;
  EXPECT_EQ(changes(), "M");
  auto check = parse_json(ok({"check", "--scrub", "true"}));
  EXPECT_TRUE(check["ok"].GetBool());
}

// Work set aside on one branch pops on another; stash-list records the branch it was set aside on.
TEST_F(Layers, WorkSetAsideOnOneBranchComesBackOnAnother) {
  ok({"init"});
  put(v1);
  ok({"commit", "--message", "v1", "--author", "p"});
  ok({"create-branch", "--name", "side"});
  put(edited);
  auto s = parse_json(ok({"stash", "--author", "p"}));
  EXPECT_STREQ(parse_json(ok({"stash-list"}))["stashes"][0]["branch"].GetString(), "side");
  ok({"switch", "--branch", "main"});
  ok({"stash-pop", "--id", s["id"].GetString()});
  EXPECT_TRUE(holds(edited));
  EXPECT_EQ(changes(), "M");
}

// A deleted document can be set aside, which puts the committed file back; popping it is refused
// while the document differs and deletes the file once the document is clean.
TEST_F(Layers, StashOfADeletion) {
  ok({"init"});
  put(v1);
  ok({"commit", "--message", "v1", "--author", "p"});
  fs::remove(doc);
  auto s = parse_json(ok({"stash", "--author", "p"}));
  std::string id = s["id"].GetString();
  EXPECT_TRUE(holds(v1));
  auto list = parse_json(ok({"stash-list"}));
  // The set-aside change is listed with status D.
  EXPECT_STREQ(list["stashes"][0]["changes"][0]["status"].GetString(), "D");
  // A deletion cannot be merged into a changed document.
  put(edited);
  std::string before = snapshot();
  EXPECT_EQ(error_of(lom({"stash-pop", "--id", id})),
            "stash conflict: art.kra changed since you set this aside \u2014 save or discard first");
  EXPECT_EQ(snapshot(), before);
  // Discarding restores the committed file, so the deletion can be brought back.
  ok({"discard"});
  ok({"stash-pop", "--id", id});
  EXPECT_FALSE(fs::exists(doc));
  EXPECT_EQ(changes(), "D");
}

// Each way popping into a changed document can fail (no layer changes, damaged working or
// set-aside maindoc.xml, another color space) leaves everything as it was and keeps the work
// listed.
TEST_F(Layers, PopRefusalsChangeNothing) {
  ok({"init"});
  put(v1);
  ok({"commit", "--message", "v1", "--author", "p"});
  EXPECT_EQ(error_of(lom({"stash-pop", "--id", "nope"})), "no such stash: nope");
  const std::string prefix = "couldn't merge set-aside work: ";
  struct Case {
    fs::path set_aside;  // what is set aside
    fs::path working;    // the document when it is brought back
    std::string error;
  };
  fs::path sketch = tamper(v1, "sketch.kra", {"--copy-entry", "Unnamed/layers/layer4", "Unnamed/layers/layer5"});
  // Changes only documentinfo.xml, so the set-aside file differs from the commit without any layer
  // change.
  fs::path info_only = tamper(v1, "info.kra", {"--set-entry", "documentinfo.xml", "<x/>"});
  // The first case sets aside the info-only change; the next five damage the working file (the
  // merge's base), and the last three damage the set-aside file.
  const std::vector<Case> cases = {
      {info_only, sketch, "set-aside file has no changed layers to bring back"},
      {edited, tamper(sketch, "w1.kra", {"--replace", "<layers>", "<layers>\\xff"}), "base maindoc.xml is not UTF-8"},
      {edited, tamper(sketch, "w2.kra", {"--replace", "</layers>", "</layer>"}), "base maindoc: mismatched tag"},
      {edited, tamper(sketch, "w3.kra", {"--replace", "IMAGE", "IMAGO"}), "maindoc.xml has no <IMAGE>"},
      {edited, tamper(sketch, "w4.kra", {"--replace", "<layers>", "<layerz>", "--replace", "</layers>", "</layerz>"}),
       "maindoc.xml has no <layers>"},
      {edited, tamper(sketch, "w5.kra", {"--replace", "x-res=\"72\" colorspacename=\"RGBA\"", "x-res=\"72\" colorspacename=\"GRAYA\""}),
       "different color space (GRAYA vs RGBA) \u2014 bring the set-aside work back onto a clean file"},
      {tamper(edited, "s1.kra", {"--replace", "<layers>", "<layers>\\xff"}), sketch, "set-aside maindoc.xml is not UTF-8"},
      {tamper(edited, "s2.kra", {"--replace", "</layers>", "</layer>"}), sketch, "set-aside maindoc: mismatched tag"},
      {tamper(edited, "s3.kra", {"--replace", "IMAGE", "IMAGO"}), sketch, "maindoc.xml has no <IMAGE>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    put(c.set_aside);
    auto s = lom({"stash", "--author", "p"});
    // Stash itself accepts every file here, damaged ones included; only the pop is refused.
    ASSERT_EQ(s.exit_code, 0) << s.err;
    std::string id = parse_json(s.out)["id"].GetString();
    put(c.working);
    std::string before = snapshot();
    std::string err = error_of(lom({"stash-pop", "--id", id}));
    // Only the start of the message is compared, since some go on with details.
    EXPECT_EQ(err.substr(0, prefix.size() + c.error.size()), prefix + c.error) << err;
    EXPECT_EQ(snapshot(), before);
    // Restores v1 before the next case so that every stash has a change against the commit.
    ok({"discard"});
  }
  // Every refused pop left its work in the list.
  EXPECT_EQ(parse_json(ok({"stash-list"}))["stashes"].Size(), cases.size());
}

// Every layer and mask of a document in document order, groups' content
// included: name, uuid, file and pixels.
std::vector<std::string> every_layer(const rapidjson::Document& d) {
  // Top-level layers are followed by the layers directly inside them, one level deep; a missing
  // uuid or pixels value is written as empty.
  std::vector<std::string> out;
  auto add = [&](const rapidjson::Value& l) {
    out.push_back(fmt::format("{}|{}|{}|{}", l["name"].GetString(), l["uuid"].IsString() ? l["uuid"].GetString() : "",
                              l["filename"].GetString(), l["pixels"].IsString() ? l["pixels"].GetString() : ""));
  };
  for (const auto& l : d["layers"].GetArray()) {
    add(l);
    for (const auto& i : l["inside"].GetArray()) add(i);
  }
  return out;
}

// The archive entry names of a kra_layers.py answer, as a sorted set.
std::set<std::string> entries_of(const rapidjson::Document& d) {
  std::set<std::string> out;
  for (const auto& e : d["entries"].GetArray()) out.insert(e.GetString());
  return out;
}

// Lets a JSON null be compared as the string "<null>".
std::string str_or_null(const rapidjson::Value& v) { return v.IsString() ? v.GetString() : "<null>"; }

// A layer of a version comes back above the working layer of its key (or
// on top when that is gone) under a new name, id and file, and everything
// else of the working document, unsaved painting included, stays.
TEST_F(Layers, RestoredLayerComesBackAboveItsKeyOrOnTop) {
  // Runs restore-layer for v1's Color against three working files, then a second time, and checks
  // the placement, the new name and key, the copied pixels and that nothing else changed.
  ok({"init"});
  put(v1);
  const std::string v1_id = parse_json(ok({"commit", "--message", "v1", "--author", "p"}))["id"].GetString();
  put(edited);
  ok({"commit", "--message", "v2", "--author", "p"});
  // The restored layer's name is the source name followed by the first seven characters of the
  // commit id in parentheses.
  const std::string restored = "Color (" + v1_id.substr(0, 7) + ")";
  struct Case {
    std::string what;
    fs::path working;
    std::vector<std::string> order;
    bool above;  // put above Color, else on top
  };
  const std::vector<Case> cases = {
      {"still there: above it", edited, {"Notes", restored, "Color", "Sketch", "Background"}, true},
      {"deleted since: on top", tamper(edited, "no-color.kra", {"--drop-layer", kColor}),
       {restored, "Notes", "Sketch", "Background"}, false},
      {"unsaved painting is kept",
       tamper(edited, "sketch.kra", {"--copy-entry", "Unnamed/layers/layer4", "Unnamed/layers/layer5"}),
       {"Notes", restored, "Color", "Sketch", "Background"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.working);
    // The stack before the restore, to show that every other layer is untouched afterwards.
    const auto before = layers(doc);
    // An 8-character prefix names the commit; the answer must give the full id.
    auto r = parse_json(ok({"restore-layer", "--commit", v1_id.substr(0, 8), "--layer", kColor}));
    EXPECT_STREQ(r["name"].GetString(), restored.c_str());
    EXPECT_STREQ(r["commit"].GetString(), v1_id.c_str());
    EXPECT_STREQ(r["document"].GetString(), "art.kra");
    EXPECT_STREQ(r["key"].GetString(), kColor.c_str());
    EXPECT_STREQ(r["from"].GetString(), "Color");
    EXPECT_EQ(r["layers"].GetUint64(), 1u);
    // above holds Color's key when Color is still in the working document and is null when the
    // copy went on top.
    EXPECT_EQ(str_or_null(r["above"]), c.above ? kColor : "<null>");
    // Color is a top-level layer, so the copy goes into no group.
    EXPECT_TRUE(r["group"].IsNull());
    const std::string uuid = r["uuid"].GetString();
    EXPECT_EQ(uuid.size(), 38u) << uuid;
    EXPECT_NE(uuid, kColor);

    const auto after = layers(doc);
    std::vector<std::string> order;
    for (auto& [n, px] : pixels(after)) order.push_back(n);
    EXPECT_EQ(order, c.order);
    // The restored layer holds the version's pixels under a file of its own;
    // every other layer is as it was.
    std::vector<std::string> others;
    std::set<std::string> files;
    // Every top-level layer must have its own file, and the restored one must hold v1's Color
    // pixels under its new key.
    for (const auto& l : after["layers"].GetArray()) {
      EXPECT_TRUE(files.insert(l["filename"].GetString()).second) << l["filename"].GetString();
      if (l["name"].GetString() != restored) continue;
      EXPECT_STREQ(l["uuid"].GetString(), uuid.c_str());
      EXPECT_STREQ(l["pixels"].GetString(), pixels_of(v1, "Color").c_str());
    }
    for (const auto& l : every_layer(after)) {
      if (!l.starts_with(restored + "|")) others.push_back(l);
    }
    // With the restored layer left out, every layer, group content included, is identical and in
    // the same order as before.
    EXPECT_EQ(others, every_layer(before));
    auto had = entries_of(before), has = entries_of(after);
    // std::includes on the sorted sets checks that every earlier entry is still there; new entries
    // may be added.
    EXPECT_TRUE(std::includes(has.begin(), has.end(), had.begin(), had.end()));
    EXPECT_EQ(changes(), "M");
    // The cases run without a discard between them: each starts by putting its working file in
    // place.
    EXPECT_FALSE(fs::exists(dir / "art.kra.lomtmp"));
  }
  // Brought back again: another name and id.
  auto again = parse_json(ok({"restore-layer", "--commit", v1_id, "--layer", kColor}));
  // A second copy from the same version gets " [2]" after the first copy's name.
  EXPECT_EQ(std::string(again["name"].GetString()), restored + " [2]");
  EXPECT_EQ(pixels(layers(doc))[2].first, restored + " [2]");  // above Color, below the first one
  // The restore is recorded in ops.log.
  EXPECT_NE(read_text(store() / "ops.log").find("\"op\":\"restore-layer\""), std::string::npos);
}

// A group comes back with everything it holds; a layer inside a group comes
// back beside itself in its group, or alone on top once it is gone.
TEST_F(Layers, RestoredGroupBringsItsLayersAndAGroupsLayerStaysInItsGroup) {
  // restore-layer of the template's group (deleted since) and of Ink inside it (present or
  // deleted): a group comes back with everything in it, and a layer comes back inside its group
  // above itself, or alone on top once it is gone.
  fs::path tpl = fixture_path(kTemplate);
  ok({"init"});
  put(tpl);
  const std::string t1 = parse_json(ok({"commit", "--message", "v1", "--author", "p"}))["id"].GetString();
  // Suffix of every restored top-level name: " (" plus seven characters of the commit id plus ")".
  const std::string tail = " (" + t1.substr(0, 7) + ")";
  const auto original = layers(tpl);
  struct Case {
    std::string what;
    fs::path working;
    std::string key;
    std::vector<std::string> top;
    std::vector<std::string> inside;  // of the first group on the stack
    std::string above, group;
  };
  // With the group deleted, Background's files are numbered anew into the
  // group's old names.
  fs::path no_group = tamper(tpl, "no-group.kra", {"--drop-layer", kPage0, "--rename-files", "layer8", "layer2"});
  const std::vector<std::string> page0 = {"Mask clone-outline", "Ink", "Color", "Sketch", "Mask"};
  // Ink's copy is expected at index 1 of the group, just above Ink.
  std::vector<std::string> with_ink = page0;
  with_ink.insert(with_ink.begin() + 1, "Ink" + tail);
  const std::vector<Case> cases = {
      {"a group deleted since", no_group, kPage0, {"Page0" + tail, "Background"}, page0, "<null>", "<null>"},
      {"a group's layer beside itself", tpl, kInk, {"Page0", "Background"}, with_ink, kInk, kPage0},
      {"a group's layer deleted since", tamper(tpl, "no-ink.kra", {"--drop-layer", kInk}), kInk,
       {"Ink" + tail, "Page0", "Background"}, {"Mask clone-outline", "Color", "Sketch", "Mask"}, "<null>", "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.working);
    const auto before = layers(doc);
    auto r = parse_json(ok({"restore-layer", "--commit", t1, "--layer", c.key}));
    EXPECT_EQ(str_or_null(r["above"]), c.above);
    EXPECT_EQ(str_or_null(r["group"]), c.group);
    const auto got = layers(doc);
    std::vector<std::string> top, inside;
    std::set<std::string> files;
    for (const auto& l : got["layers"].GetArray()) {
      top.push_back(l["name"].GetString());
      EXPECT_TRUE(files.insert(l["filename"].GetString()).second) << l["filename"].GetString();
      for (const auto& i : l["inside"].GetArray()) {
        EXPECT_TRUE(files.insert(i["filename"].GetString()).second) << i["filename"].GetString();
      }
    }
    EXPECT_EQ(top, c.top);
    // The group is first on the stack unless the case put Ink's copy on top, which pushes it to
    // index 1.
    const auto& group = got["layers"][c.top.front() == "Page0" || c.top.front() == "Page0" + tail ? 0 : 1];
    for (const auto& i : group["inside"].GetArray()) inside.push_back(i["name"].GetString());
    EXPECT_EQ(inside, c.inside);
    // Every copied layer has the pixels the version gave it.
    const auto& from = original["layers"][0];
    auto pixels_named = [](const rapidjson::Value& list, const std::string& name) -> std::string {
      for (const auto& i : list.GetArray()) {
        if (i["name"].GetString() == name) return str_or_null(i["pixels"]);
      }
      return "<missing>";
    };
    if (c.key == kPage0) {
      // The group's layers keep their own names, so their pixels are compared by name with the
      // version's group.
      EXPECT_EQ(r["layers"].GetUint64(), 6u);  // the group and its clone, paint and vector layers
      for (const auto& n : page0) EXPECT_EQ(pixels_named(group["inside"], n), pixels_named(from["inside"], n)) << n;
    } else {
      EXPECT_EQ(r["layers"].GetUint64(), 1u);
      // Ink's copy is looked up at top level when it went into no group, else inside the group.
      const auto& where = c.group.empty() || c.group == "<null>" ? got["layers"] : group["inside"];
      EXPECT_EQ(pixels_named(where, "Ink" + tail), pixels_named(from["inside"], "Ink"));
    }
    std::vector<std::string> others;
    for (const auto& l : every_layer(got)) {
      // Restored layers are recognised by the commit suffix followed by the field separator.
      if (l.find(tail + "|") == std::string::npos) others.push_back(l);
    }
    // In the group case the restored group's layers carry no suffix, so they would count as
    // others; the comparison is made only for single layers.
    if (c.key != kPage0) EXPECT_EQ(others, every_layer(before));
    EXPECT_EQ(changes(), "M");
    // Resets the document before the next case.
    ok({"discard"});
  }
}

// Refusals of restore-layer (unknown key, a name where an id exists, duplicate names without ids,
// a mask, an unknown commit, a damaged working file, another color space, no working document)
// change neither the document, the store nor ops.log; a layer without an id can still be named by
// its name.
TEST_F(Layers, RestoreLayerRefusalsChangeNothing) {
  ok({"init"});
  put(v1);
  const std::string v1_id = parse_json(ok({"commit", "--message", "v1", "--author", "p"}))["id"].GetString();
  // A version whose layers have no ids, two of them named Notes.
  put(tamper(v1, "no-ids.kra", {"--strip-attr", "uuid", "--replace", "name=\"Sketch\"", "name=\"Notes\""}));
  const std::string v2_id = parse_json(ok({"commit", "--message", "v2", "--author", "p"}))["id"].GetString();
  // A version with a transparency mask.
  put(fixture_path("krita/template-krita4-waffle-grid-mask.kra"));
  const std::string v3_id = parse_json(ok({"commit", "--message", "v3", "--author", "p"}))["id"].GetString();
  const std::string mask = "{c291cc1a-0761-4122-bfa7-689b1f99cd51}";
  put(edited);
  const std::string prefix = "couldn't bring back the layer: ";
  struct Case {
    std::string commit, key;
    fs::path working;
    std::string error;
  };
  // Expected messages are prefixes: some stop partway through a listed key.
  const std::vector<Case> cases = {
      {v1_id, "{nope}", edited,
       prefix + "no layer of version " + v1_id + " has the key {nope}; its layers are Notes ({88c9b5cc-"},
      {v1_id, "Color", edited, prefix + "Color is the name of the layer " + kColor + ": choose it by its id"},
      {v2_id, "Notes", edited, prefix + "two layers of version " + v2_id + " are named Notes and have no id"},
      {v3_id, mask, edited, prefix + mask + " is a mask of the layer Layer 8 ({f49ee6f0-"},
      {"0000000", kColor, edited, "no such commit: 0000000"},
      {v1_id, kColor, tamper(edited, "bad.kra", {"--replace", "<layers>", "<layers>\\xff"}),
       prefix + "the working document's maindoc.xml is not UTF-8"},
      {v1_id, kColor,
       tamper(edited, "gray.kra", {"--replace-first", "colorspacename=\"RGBA\"", "colorspacename=\"GRAYA\""}),
       prefix + "the version is in another color space (RGBA vs GRAYA)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    put(c.working);
    const std::string before = snapshot();
    const std::string log = fs::exists(store() / "ops.log") ? read_text(store() / "ops.log") : "";
    std::string err = error_of(lom({"restore-layer", "--commit", c.commit, "--layer", c.key}));
    EXPECT_EQ(err.substr(0, c.error.size()), c.error) << err;
    EXPECT_EQ(snapshot(), before);
    // A refused restore adds nothing to ops.log.
    EXPECT_EQ(fs::exists(store() / "ops.log") ? read_text(store() / "ops.log") : "", log);
  }
  // With the working document gone there is nothing to add the layer to.
  fs::remove(doc);
  const std::string before = snapshot();
  std::string err = error_of(lom({"restore-layer", "--commit", v1_id, "--layer", kColor}));
  EXPECT_EQ(err.substr(0, (prefix + "cannot read the working document art.kra").size()),
            prefix + "cannot read the working document art.kra") << err;
  EXPECT_EQ(snapshot(), before);
  // A layer without an id is named by its name, and lands above its namesake.
  put(tamper(v1, "no-ids-working.kra", {"--strip-attr", "uuid"}));
  // In the second version Color is unique by name and has no id, so it is chosen by name; the
  // answer gives an empty key and names the layer it went above by its name.
  auto r = parse_json(ok({"restore-layer", "--commit", v2_id, "--layer", "Color"}));
  EXPECT_STREQ(r["uuid"].GetString(), "");
  EXPECT_STREQ(r["above"].GetString(), "Color");
  std::vector<std::string> order;
  for (auto& [n, px] : pixels(layers(doc))) order.push_back(n);
  EXPECT_EQ(order, (std::vector<std::string>{"Notes", "Color (" + v2_id.substr(0, 7) + ")", "Color", "Sketch",
                                             "Background"}));
}

// restore-layer writes through a symbolic link to the real file and leaves the link and both
// folders without temporaries.
TEST_F(Layers, RestoreLayerWritesThroughASymbolicLink) {
  fs::path real = dir / "paintings" / "real.kra";
  fs::create_directories(real.parent_path());
  fs::copy_file(v1, real);
  fs::create_symlink("paintings/real.kra", doc);
  ok({"init"});
  const std::string v1_id = parse_json(ok({"commit", "--message", "v1", "--author", "p"}))["id"].GetString();
  fs::copy_file(edited, real, fs::copy_options::overwrite_existing);
  ok({"restore-layer", "--commit", v1_id, "--layer", kColor});
  EXPECT_TRUE(fs::is_symlink(doc));
  EXPECT_EQ(fs::read_symlink(doc), "paintings/real.kra");
  EXPECT_FALSE(fs::exists(dir / "art.kra.lomtmp"));
  EXPECT_FALSE(fs::exists(dir / "paintings/real.kra.lomtmp"));
  auto got = pixels(layers(real));
  // The restored copy sits at index 1, above the working Color at index 2, which keeps the edited
  // pixels.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[1].first, "Color (" + v1_id.substr(0, 7) + ")");
  EXPECT_EQ(got[1].second, pixels_of(v1, "Color"));
  EXPECT_EQ(got[2].second, pixels_of(edited, "Color"));
  EXPECT_EQ(changes(), "M");
}

TEST(MergeHelpers, NamesIdentifiersAndEscaping) {
  using namespace lom;
  // The first free " [n]" suffix from 2 up is used: with Sketch taken the result is Sketch [2],
  // and with Sketch [2] also taken it is Sketch [3].
  EXPECT_EQ(merge::unique_name("Sketch", {"Sketch"}), "Sketch [2]");
  EXPECT_EQ(merge::unique_name("Sketch", {"Sketch", "Sketch [2]"}), "Sketch [3]");
  EXPECT_EQ(merge::xml_escape("a&b<c>\"d\""), "a&amp;b&lt;c&gt;&quot;d&quot;");
  // Line feed, tab and carriage return become numeric references, so they survive inside an
  // attribute value.
  EXPECT_EQ(merge::xml_escape("a\nb\tc\r"), "a&#10;b&#9;c&#13;");
  // One pass: a value put in is not renamed again, whatever the order.
  EXPECT_EQ(merge::rename_values("<layer filename=\"layer2\" uuid='{a}'><layers><layer filename=\"layer3\" "
                                 "clonefromuuid=\"{a}\"/><!-- filename=\"layer2\" --></layers></layer>",
                                 {{"filename", {{"layer2", "layer3"}, {"layer3", "layer4"}}}, {"uuid", {{"{a}", "{b}"}}}}),
            "<layer filename=\"layer3\" uuid='{b}'><layers><layer filename=\"layer4\" "
            "clonefromuuid=\"{b}\"/><!-- filename=\"layer2\" --></layers></layer>");
  // The new name is put in as given: "&amp;" is not escaped again.
  EXPECT_EQ(merge::set_open_name("<layer x=\"1\" name=\"old\" y=\"2\">", "new &amp; more"),
            "<layer x=\"1\" name=\"new &amp; more\" y=\"2\">");
  // An opening tag without a name attribute is returned unchanged.
  EXPECT_EQ(merge::set_open_name("<layer filename=\"a\">", "n"), "<layer filename=\"a\">");
  std::string u = merge::fresh_uuid("{seed}", 0);
  // The same seed and counter always give the same key, and another counter gives another.
  EXPECT_EQ(u, merge::fresh_uuid("{seed}", 0));
  EXPECT_NE(u, merge::fresh_uuid("{seed}", 1));
  // Braced 8-4-4-4-12 layout: braces at 0 and 37, dashes at 9, 14, 19 and 24.
  ASSERT_EQ(u.size(), 38u);
  EXPECT_EQ(u.front(), '{');
  EXPECT_EQ(u[9], '-');
  EXPECT_EQ(u[14], '-');
  EXPECT_EQ(u[19], '-');
  EXPECT_EQ(u[24], '-');
  EXPECT_EQ(u.back(), '}');
}

TEST(StagePlan, CommittedLayersTheWorkingFileLostStayInPlace) {
  using namespace lom::stage;
  std::vector<std::string> saved = {"a", "b", "c", "d"};
  std::vector<std::string> working = {"new", "a", "c"};
  // Writes each planned piece as its key followed by w (from the working file) or s (from the
  // saved version).
  auto keys = [](const std::vector<Piece>& p) {
    std::string s;
    for (const auto& x : p) s += x.key + (x.source == Source::Working ? "w " : "s ");
    return s;
  };
  // b and d were deleted in the working file but not chosen: kept after their earlier siblings.
  EXPECT_EQ(keys(plan_pieces(working, saved, {"c"})), "as bs cw ds ");
  // A chosen deletion is saved; a chosen new layer comes in.
  EXPECT_EQ(keys(plan_pieces(working, saved, {"b", "new"})), "neww as cs ds ");
  // With nothing chosen, every saved layer stays, including a, which the working file lost.
  EXPECT_EQ(keys(plan_pieces({"b"}, {"a", "b"}, {})), "as bs ");
}

}  // namespace
