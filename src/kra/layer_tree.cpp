/*
 * Turns Krita XML such as maindoc.xml into a small element tree, then reads the image's attributes
 * and nested layer list from it, or writes the tree out in a canonical text form for comparison.
 * Builder receives the XML reader's callbacks and grows Elem nodes, and parse_tree returns the
 * first document element. Reader walks each `layers` or `masks` element recursively into Layer
 * records and stops the whole walk once kMaxLayers is passed. canonical_into gives the same string
 * for elements whose attributes differ only in order or whose character data differs only in
 * leading or trailing blanks.
 */
#include "kra/layer_tree.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/try.hpp"
#include "kra/xml.hpp"

namespace lom::layer_tree {

namespace {

// A small element tree: enough for layer lists and comparisons.
struct Elem {
  std::string name;
  // Sorted by name, then value, in start(); canonical_into and the layer properties rely on this
  // order being stable.
  std::vector<std::pair<std::string, std::string>> attrs;  // in name order
  // All text callbacks are appended, including pieces between child elements, and only the two
  // ends are trimmed in end().
  std::string text;                                         // character data, trimmed at the end
  std::vector<Elem> children;
};

// Text in double quotes with quotes and backslashes escaped: unambiguous in the canonical form.
std::string in_quotes(std::string_view s) {
  // For example, a"b becomes "a\"b", so a quote inside a value can't end the quoted text early.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

struct Builder : kra::xml::Handler {
  // The stack starts at root, so a stack size above one means the reader is inside an element.
  Elem root;  // a holder for the document element
  std::vector<Elem*> stack{&root};

  std::string start(std::string_view name, const char* const* atts, size_t, kra::xml::Tag) override {
    // Taking the address of the new child is sound because its parent's vector only grows again
    // after this child has been popped.
    Elem& e = stack.back()->children.emplace_back();
    e.name = name;
    // atts holds name/value pairs and ends at a null; the loop also stops if a name has no value.
    for (size_t i = 0; atts[i] && atts[i + 1]; i += 2) e.attrs.emplace_back(atts[i], atts[i + 1]);
    std::sort(e.attrs.begin(), e.attrs.end());
    stack.push_back(&e);
    return {};
  }

  std::string end(std::string_view, size_t, kra::xml::Tag) override {
    // An end with no open element is ignored, so root is never popped.
    if (stack.size() <= 1) return {};
    trim(stack.back()->text);
    stack.pop_back();
    return {};
  }

  std::string text(std::string_view s) override {
    // Character data outside the document element is dropped.
    if (stack.size() > 1) stack.back()->text.append(s);
    return {};
  }

  static void trim(std::string& s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t a = 0, z = s.size();
    while (a < z && blank(s[a])) ++a;
    while (z > a && blank(s[z - 1])) --z;
    s = s.substr(a, z - a);
  }
};

// The document element of `xml`, or a description of the failure.
std::expected<Elem, std::string> parse_tree(std::string_view xml) {
  Builder b;
  LOM_TRY(kra::xml::read(xml, b));
  if (b.root.children.empty()) return std::unexpected(std::string("no document element"));
  // If there are several top-level elements, only the first one is kept.
  return std::move(b.root.children.front());
}

void canonical_into(std::string& out, const Elem& e, const std::set<std::string>& skip) {
  // A skipped element drops its whole subtree.
  if (skip.contains(e.name)) return;
  out += '<';
  out += e.name;
  for (const auto& [k, v] : e.attrs) {
    out += ' ';
    out += k;
    out += '=';
    out += in_quotes(v);
  }
  out += '>';
  if (!e.text.empty()) out += in_quotes(e.text);
  for (const auto& c : e.children) canonical_into(out, c, skip);
  // The closing tag carries no name. For example, <a x="1">hi<b/></a> gives <a
  // x="1">"hi"<b></></>.
  out += "</>";
}

const std::string* attr(const Elem& e, std::string_view name) {
  for (const auto& [k, v] : e.attrs) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string attr_or(const Elem& e, std::string_view name, std::string_view dflt = {}) {
  const std::string* v = attr(e, name);
  return v ? *v : std::string(dflt);
}

template <class T>
std::optional<T> number(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // from_chars takes no '+', so it is stripped here. For example, " +12 " gives 12, while "12px",
  // an empty string or an out-of-range value gives nullopt.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

bool is_node(const Elem& e) { return e.name == "layer" || e.name == "mask"; }

struct Reader {
  // Counts layers and masks over the whole tree, not per list.
  size_t layers = 0;
  std::string error;

  // The layers inside a `layers` or `masks` element.
  void read_list(const Elem& list, std::vector<Layer>& out, size_t depth) {
    for (const auto& c : list.children) {
      if (!is_node(c)) continue;
      // On overflow the error stops every enclosing loop, leaving the lists already built partial.
      if (++layers > kMaxLayers) {
        error = "too many layers";
        return;
      }
      out.push_back(read_node(c, depth + 1));
      if (!error.empty()) return;
    }
  }

  Layer read_node(const Elem& e, size_t depth) {
    Layer l;
    l.is_mask = e.name == "mask";
    l.name = attr_or(e, "name");
    std::string uuid = attr_or(e, "uuid");
    // With no uuid the name serves as the key, so two unnamed, uuid-less layers share the key "".
    l.key = !uuid.empty() ? uuid : l.name;
    l.nodetype = attr_or(e, "nodetype");
    l.filename = attr_or(e, "filename");
    l.visible = attr_or(e, "visible", "1") != "0";
    // Opacity is clamped: "300" gives 255 and "-5" gives 0. An unparsable value leaves the Layer's
    // default.
    if (auto o = number<int64_t>(attr_or(e, "opacity", "255"))) l.opacity = static_cast<uint32_t>(std::clamp<int64_t>(*o, 0, 255));
    if (auto x = number<int64_t>(attr_or(e, "x", "0"))) l.x = *x;
    if (auto y = number<int64_t>(attr_or(e, "y", "0"))) l.y = *y;
    static const std::set<std::string, std::less<>> layout = {"filename", "selected", "collapsed"};
    static const std::set<std::string, std::less<>> panel = {"name",       "locked",    "colorlabel",
                                                             "intimeline", "onionskin", "channellockflags"};
    for (const auto& [k, v] : e.attrs) {
      // Layout attributes go into neither string. Panel attributes go into properties but not into
      // look.
      if (layout.contains(k)) continue;
      // Channel flags: empty and all ones both mean every channel (Krita writes either).
      const bool all_channels = (k == "channelflags" || k == "channellockflags") &&
                                v.find_first_not_of('1') == std::string::npos;
      std::string item = k + "=" + in_quotes(all_channels ? std::string() : v) + " ";
      l.properties += item;
      if (!panel.contains(k)) l.look += item;
    }
    for (const auto& c : e.children) {
      if (c.name == "layers" || c.name == "masks") {
        read_list(c, l.children, depth);
        if (!error.empty()) return l;
      } else {
        std::string part;
        canonical_into(part, c, {});
        l.properties += part;
        l.look += part;
      }
    }
    return l;
  }
};

const Elem* find_image(const Elem& e, size_t depth = 0) {
  if (e.name == "IMAGE") return &e;
  // The depth bound stops the recursion on very deep trees.
  if (depth > kra::xml::kMaxDepth) return nullptr;
  for (const auto& c : e.children) {
    if (const Elem* f = find_image(c, depth + 1)) return f;
  }
  return nullptr;
}

LomError bad_maindoc(std::string_view what) { return LomError::corrupt_kra(fmt::format("maindoc.xml: {}", what)); }

}  // namespace

Result<Image> parse_maindoc(std::string_view xml) {
  auto doc = parse_tree(xml);
  if (!doc) return std::unexpected(bad_maindoc(doc.error()));
  const Elem* img = find_image(*doc);
  if (!img) return std::unexpected(bad_maindoc("no <IMAGE> element"));
  Image out;
  out.name = attr_or(*img, "name");
  // A missing or unparsable size becomes 0.
  out.width = number<uint64_t>(attr_or(*img, "width")).value_or(0);
  out.height = number<uint64_t>(attr_or(*img, "height")).value_or(0);
  out.colorspace = attr_or(*img, "colorspacename");
  out.profile = attr_or(*img, "profile");
  // For example, x-res "300" and y-res "300" give "300 x 300".
  out.resolution = attr_or(*img, "x-res") + " x " + attr_or(*img, "y-res");
  static const std::set<std::string> reported = {"name", "width", "height", "colorspacename", "profile", "x-res",
                                                  "y-res"};
  for (const auto& [k, v] : img->attrs) {
    if (reported.contains(k)) continue;
    out.settings += k + "=" + in_quotes(v) + " ";
  }
  Reader r;
  bool listed = false;
  for (const auto& c : img->children) {
    // Only the first `layers` element is read as the layer list; any later one is appended to
    // settings in canonical form.
    if (c.name == "layers" && !listed) {
      listed = true;
      r.read_list(c, out.layers, 0);
      if (!r.error.empty()) return std::unexpected(bad_maindoc(r.error));
    } else {
      canonical_into(out.settings, c, {});
    }
  }
  return out;
}

std::string kind_of(const Layer& l) {
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"paintlayer", "paint"},
      {"grouplayer", "group"},
      {"shapelayer", "vector"},
      {"adjustmentlayer", "filter"},
      {"generatorlayer", "fill"},
      {"clonelayer", "clone"},
      {"filelayer", "file"},
      {"transparencymask", "transparency-mask"},
      {"filtermask", "filter-mask"},
      {"selectionmask", "selection-mask"},
      {"transformmask", "transform-mask"},
      {"colorizemask", "colorize-mask"},
  };
  // A known nodetype gets its short kind, an unknown one is returned as it stands, and an empty
  // one falls back to mask or layer.
  if (auto it = kinds.find(l.nodetype); it != kinds.end()) return it->second;
  if (!l.nodetype.empty()) return l.nodetype;
  return l.is_mask ? "mask" : "layer";
}

std::string layer_folder(const Image& image) { return image.name + "/layers/"; }

std::optional<std::pair<std::string, std::string>> split_layer_file(std::string_view entry, std::string_view folder) {
  if (!entry.starts_with(folder)) return std::nullopt;
  std::string_view rest = entry.substr(folder.size());
  // With folder "img/layers/", "img/layers/layer3.defaultpixel" gives ("layer3", ".defaultpixel"),
  // "img/layers/layer3/x" gives ("layer3", "/x"), and "img/layers/.x" gives nullopt.
  size_t cut = rest.find_first_of("./");
  std::string_view stem = rest.substr(0, cut);
  if (stem.empty()) return std::nullopt;
  return std::pair{std::string(stem), std::string(cut == std::string_view::npos ? "" : rest.substr(cut))};
}

Result<std::string> canonical_xml(std::string_view xml, const std::set<std::string>& skip) {
  auto doc = parse_tree(xml);
  // The parse error is reported as it stands, without the maindoc.xml prefix.
  if (!doc) return std::unexpected(LomError::corrupt_kra(doc.error()));
  std::string out;
  canonical_into(out, *doc, skip);
  return out;
}

}  // namespace lom::layer_tree
