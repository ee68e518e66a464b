// The document model of "maindoc.xml": the layer tree with its keys, where
// each element stands in the text, the values the text operations rename,
// the layer files of an archive, and hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kra/maindoc.hpp"
#include "kra/xml.hpp"

namespace {

using namespace lom;
using maindoc::Attr;
using maindoc::NodeKind;

TEST(Maindoc, KeysKindsNestingAndBadInput) {
  const char* xml = R"(<?xml version="1.0"?><DOC><IMAGE name="Pic" width="100" height="50" colorspacename="RGBA">
    <layers>
      <layer name="G" uuid="{g}" nodetype="grouplayer" filename="layer2" selected="true">
        <layers>
          <layer name="Ink" nodetype="paintlayer" filename="layer3" opacity="128" visible="0" x="-64" y="+8">
            <masks><mask name="M" uuid="" nodetype="transparencymask" filename="mask4"/></masks>
          </layer>
        </layers>
      </layer>
      <layer name="" nodetype="adjustmentlayer" filename="layer5"/>
    </layers><animation/></IMAGE></DOC>)";
  auto doc = maindoc::parse_maindoc(xml);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(doc->image);
  EXPECT_EQ(doc->image->name, "Pic");
  EXPECT_EQ(maindoc::layer_folder(doc->image->name), "Pic/layers/");
  ASSERT_EQ(doc->top.size(), 2u);
  const auto& g = doc->nodes[doc->top[0]];
  EXPECT_EQ(g.key, "{g}");
  EXPECT_EQ(maindoc::kind_of(g), "group");
  ASSERT_EQ(g.children.size(), 1u);
  const auto& ink = doc->nodes[g.children[0]];
  EXPECT_EQ(ink.key, "Ink");  // no uuid: the name
  EXPECT_FALSE(ink.visible);
  EXPECT_EQ(ink.opacity, 128u);
  EXPECT_EQ(ink.x, -64);
  EXPECT_EQ(ink.y, 8);
  ASSERT_EQ(ink.children.size(), 1u);
  EXPECT_EQ(doc->nodes[ink.children[0]].key, "M");  // an empty uuid counts as none
  EXPECT_EQ(maindoc::kind_of(doc->nodes[ink.children[0]]), "transparency-mask");
  EXPECT_EQ(doc->nodes[doc->top[1]].key, "");
  EXPECT_EQ(maindoc::kind_of(doc->nodes[doc->top[1]]), "filter");

  // Attribute order and the panel's selection do not count; the file name does not either.
  auto reordered = maindoc::parse_maindoc(
      R"(<DOC><IMAGE height="50" name="Pic" width="100"><layers><layer filename="layer9" nodetype="grouplayer" uuid="{g}" name="G"/></layers></IMAGE></DOC>)");
  ASSERT_TRUE(reordered);
  const auto& rg = reordered->nodes[reordered->top[0]];
  EXPECT_EQ(rg.properties, g.properties.substr(0, rg.properties.size()));

  auto split = maindoc::layer_file("Pic/layers/layer7.shapelayer/content.svg", "Pic/layers/");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->stem, "layer7");
  EXPECT_EQ(split->rest, ".shapelayer/content.svg");
  EXPECT_EQ(maindoc::layer_file("Unnamed/layers/layer3.pixelselection/x", "Unnamed/layers/")->stem, "layer3");
  EXPECT_FALSE(maindoc::layer_file("Pic/layers/.x", "Pic/layers/"));
  EXPECT_FALSE(maindoc::layer_file("Pic/layers/", "Pic/layers/"));
  EXPECT_FALSE(maindoc::layer_file("Other/layers/layer2", "Pic/layers/"));
  EXPECT_EQ(maindoc::next_layer_number({}), 1u);
  EXPECT_EQ(maindoc::next_layer_number({"layer2", "layer+10", "layerx", "mask3", "layer99999999999999999999"}), 11u);

  for (const std::string& text : std::vector<std::string>{"<DOC><IMAGE>", "", std::string(300, '<')}) {
    auto r = maindoc::parse_maindoc(text);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(r.error().empty());
  }
  auto no_image = maindoc::parse_maindoc("<DOC/>");
  ASSERT_TRUE(no_image);
  EXPECT_FALSE(no_image->image);
  std::string deep;
  for (int i = 0; i < 400; ++i) deep += "<a>";
  auto r = maindoc::parse_maindoc(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("nested too deeply"), std::string::npos);

  auto c1 = xml::canonical("<a y='1' x='2'>\n <b>t</b><date>1</date></a>", {"date"});
  auto c2 = xml::canonical("<a x=\"2\" y=\"1\"><b> t </b><date>2</date></a>", {"date"});
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(*c1, *c2);
}

TEST(Maindoc, ElementsKnowTheirPlaceAndTheValuesInThem) {
  const std::string xml =
      "<DOC><IMAGE name='P'><layers a='x>y'>\n"
      "<layer name='G' uuid='{g}' filename='layer1'><layers>"
      "<layer name='In' filename='layer2'><masks><mask name='M' filename='layer3'/></masks></layer>"
      "<clip filename='layer1' name='G'/></layers></layer >\n"
      "<mask name='Top' filename='layer4'></mask>"
      "</layers ></IMAGE></DOC>";
  auto doc = maindoc::parse_maindoc(xml);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE(doc->unplaced);
  // Every element's offsets name its own text: start tag, end tag, whole.
  const auto& list = *doc->layers;
  EXPECT_EQ(xml.substr(list.begin, list.open_end - list.begin), "<layers a='x>y'>");
  EXPECT_EQ(xml.substr(list.close_at, list.end - list.close_at), "</layers >");
  ASSERT_EQ(doc->nodes.size(), 5u);
  const auto& g = doc->nodes[0];
  EXPECT_TRUE(g.el.placed);
  EXPECT_TRUE(g.el.text_in(xml).starts_with("<layer name='G'"));
  EXPECT_EQ(xml.substr(g.el.close_at, g.el.end - g.el.close_at), "</layer >");
  EXPECT_EQ(g.end, 4u);  // In, M and the clip stand in it
  const auto& m = doc->nodes[2];
  EXPECT_TRUE(m.el.self_closing);
  EXPECT_EQ(m.el.close_at, m.el.end);
  EXPECT_EQ(m.el.text_in(xml), "<mask name='M' filename='layer3'/>");
  const auto& top = doc->nodes[4];
  EXPECT_EQ(xml.substr(top.el.close_at, top.el.end - top.el.close_at), "</mask>");

  // What each node is, where it stands, and which of them Krita lists.
  struct Want {
    NodeKind kind;
    size_t parent;
    bool listed;
  };
  const std::vector<Want> want = {{NodeKind::Layer, maindoc::kNone, true},
                                  {NodeKind::Layer, 0, true},
                                  {NodeKind::Mask, 1, true},
                                  {NodeKind::File, 0, false},
                                  {NodeKind::Mask, maindoc::kNone, true}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(doc->nodes[i].kind, want[i].kind) << i;
    EXPECT_EQ(doc->nodes[i].parent, want[i].parent) << i;
    EXPECT_EQ(doc->nodes[i].listed, want[i].listed) << i;
  }
  EXPECT_EQ(doc->top, (std::vector<size_t>{0, 4}));
  EXPECT_EQ(g.children, std::vector<size_t>{1});
  EXPECT_EQ(maindoc::layer_holding(*doc, 2), &doc->nodes[1]);
  EXPECT_EQ(maindoc::layer_holding(*doc, 3), &g);
  EXPECT_EQ(maindoc::layer_holding(*doc, 4), nullptr);

  // The values a copy of G renames: every element in it, each value once.
  EXPECT_EQ(maindoc::values_in(*doc, g, Attr::Filename), (std::vector<std::string>{"layer1", "layer2", "layer3"}));
  EXPECT_EQ(maindoc::values_in(*doc, g, Attr::Name), (std::vector<std::string>{"G", "In", "M"}));
  EXPECT_EQ(maindoc::values_in(*doc, g, Attr::Uuid), std::vector<std::string>{"{g}"});
  EXPECT_EQ(maindoc::all_values(*doc, Attr::Filename), (std::set<std::string>{"layer1", "layer2", "layer3", "layer4"}));
  EXPECT_EQ(maindoc::repeated_filename(*doc), "layer1");

  // Markup an entity's replacement text put there has no place in the text:
  // it reads, but the text operations refuse it.
  const std::string entity = "<!DOCTYPE d [<!ENTITY l \"<layer name='x'/>\">]><d><IMAGE><layers>&l;</layers></IMAGE></d>";
  auto e = maindoc::parse_maindoc(entity);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->unplaced, "a <layer> element is not part of the document text");
  ASSERT_EQ(e->top.size(), 1u);
  EXPECT_FALSE(e->nodes[0].el.placed);
  auto fail = [](std::string t) { return LomError(ErrorKind::PartialSaveFailed, std::move(t)); };
  auto refused = maindoc::parse_for_edit(entity, fail, "not UTF-8", "maindoc: ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "maindoc: a <layer> element is not part of the document text");
  EXPECT_EQ(maindoc::parse_for_edit("\xff", fail, "not UTF-8", "maindoc: ").error().text(), "not UTF-8");
}

TEST(Maindoc, HostileInputIsBoundedAndRefusedClearly) {
  using maindoc::parse_maindoc;
  // Entity bomb: refused by the amplification limit long before it grows.
  std::string bomb = "<!DOCTYPE d [<!ENTITY a \"" + std::string(1000, 'a') + "\">";
  std::string prev = "a";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += fmt::format("<!ENTITY {} \"", c);
    for (int i = 0; i < 10; ++i) bomb += "&" + prev + ";";
    bomb += "\">";
    prev = std::string(1, c);
  }
  bomb += "]><d><IMAGE name=\"&k;\"><layers/></IMAGE></d>";
  auto r = parse_maindoc(bomb);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("amplification"), std::string::npos) << r.error();
  // The canonical text of XML entries uses the same reader.
  auto canonical = xml::canonical(bomb);
  ASSERT_FALSE(canonical);
  EXPECT_NE(canonical.error().find("amplification"), std::string::npos) << canonical.error();

  // Nesting is read up to the reader's depth limit (d, IMAGE, layers and the
  // layer, then groups below it) and refused beyond it, whether by one level
  // or by 200,000, before it costs stack or memory.
  auto nested = [](size_t levels) {
    std::string t = "<d><IMAGE><layers><layer name=\"L\" filename=\"layer1\">";
    for (size_t i = 0; i < levels; ++i) t += "<g>";
    for (size_t i = 0; i < levels; ++i) t += "</g>";
    return t + "</layer></layers></IMAGE></d>";
  };
  const std::string deep = nested(xml::kMaxDepth - 4);
  auto d = parse_maindoc(deep);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->top.size(), 1u);
  EXPECT_EQ(d->nodes[d->top[0]].el.end, deep.size() - std::string("</layers></IMAGE></d>").size());
  for (size_t levels : {xml::kMaxDepth - 3, size_t{200000}}) {
    auto too_deep = parse_maindoc(nested(levels));
    ASSERT_FALSE(too_deep) << levels;
    EXPECT_EQ(too_deep.error(), "elements nested too deeply");
  }

  // A huge attribute value is read once; a text over the cap is refused.
  std::string huge = "<d><IMAGE name=\"" + std::string(40 << 20, 'x') + "\"><layers/></IMAGE></d>";
  auto h = parse_maindoc(huge);
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(h->layers->self_closing);
  std::string over(maindoc::kMaxBytes + 1, ' ');
  EXPECT_FALSE(parse_maindoc(over));
}

}  // namespace
