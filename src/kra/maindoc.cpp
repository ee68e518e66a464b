/*
 * Reads a Krita "maindoc.xml" into the Maindoc model in one streaming pass, and offers queries
 * over that model, helpers for layer files in an archive, and checked reading for the operations
 * that edit the text. xml::read drives the Reading handler through start, text and end events.
 * Reading keeps one Frame per depth, which gives each open element its role. It appends nodes in
 * document order, records name, filename and uuid values while inside the layer list, and captures
 * the canonical text of non-layer children into the image's settings or a node's properties. The
 * edit entry points check UTF-8 before parsing, then refuse a document that has unplaced parts.
 */
#include "kra/maindoc.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace lom::maindoc {

// The first attribute with this name wins. An absent attribute and one written empty both give "",
// so use has_attr to tell them apart.
std::string Element::attr(std::string_view name) const {
  for (const auto& [k, v] : attrs) {
    if (k == name) return v;
  }
  return {};
}

bool Element::has_attr(std::string_view name) const {
  return std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
}

// uuid="" falls through to the name; with no name either, the key is "".
std::string layer_key(const Element& el) {
  std::string uuid = el.attr("uuid");
  if (!uuid.empty()) return uuid;
  return el.attr("name");
}

// ---- parsing ------------------------------------------------------------------------------

namespace {

// Trims spaces only (not tabs) and one leading '+'. The parse must consume the whole text: " +42 "
// gives 42, while "12px", "" and out-of-range values give nothing.
template <class T>
std::optional<T> number(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// atts is a null-terminated array of alternating name and value pointers.
Element element_of(const char* const* atts) {
  Element el;
  for (size_t i = 0; atts[i]; i += 2) el.attrs.emplace_back(atts[i], atts[i + 1]);
  return el;
}

// Unlike attr, an absent attribute gives `dflt`, but one that is present and empty gives "". For
// example, visible="" is not "0", so the layer stays visible.
std::string attr_or(const Element& el, std::string_view name, std::string_view dflt) {
  for (const auto& [k, v] : el.attrs) {
    if (k == name) return v;
  }
  return std::string(dflt);
}

// The element's attributes in name order.
std::vector<const std::pair<std::string, std::string>*> sorted_attrs(const Element& el) {
  std::vector<const std::pair<std::string, std::string>*> out;
  out.reserve(el.attrs.size());
  for (const auto& a : el.attrs) out.push_back(&a);
  // Pairs compare by name, then by value, so repeated names are ordered by value. The pointers
  // refer into el.attrs, which must not change while they are in use.
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return *a < *b; });
  return out;
}

// The element's start tag as found in the text; false when the event does
// not come from the text itself (markup inside an entity's replacement text).
bool place_start(std::string_view text, Element& el, std::string_view name, xml::Tag tag) {
  const size_t b = tag.at, n = tag.size;
  // tag.at and tag.size locate the event's markup in `text`. If the text there is not "<" followed
  // by the name, the event came from an entity's replacement text.
  if (n == 0 || text[b] != '<' || text.substr(b + 1, name.size()) != name) return false;
  el.begin = b;
  el.open_end = b + n;
  // Until place_end runs, the element is taken to end with its start tag. That is final for an
  // empty-element tag.
  el.close_at = b + n;
  el.end = b + n;
  el.self_closing = n >= 2 && text.substr(b + n - 2, 2) == "/>";
  return true;
}

bool place_end(std::string_view text, Element& el, xml::Tag tag) {
  // An empty-element tag has no end tag of its own, so the offsets set by place_start stand.
  if (el.self_closing) return true;
  if (tag.size == 0 || text.substr(tag.at, 2) != "</") return false;
  el.close_at = tag.at;
  el.end = tag.at + tag.size;
  return true;
}

// What an open element is to the model.
enum class Role : uint8_t {
  Other,
  Image,   // the image
  List,    // a list whose layers and masks Krita reads: the layer list, or a listed node's `layers` or `masks`
  Listed,  // a listed node
};

// Frames are reused by depth and reset at each start and end, so no role survives into the next
// element at the same depth.
struct Frame {
  Role role = Role::Other;
  size_t owner = kNone;  // List: the listed node whose list it is (kNone: the layer list); Listed: the node
  size_t node = kNone;   // the node it is, when it is one
  bool started = false;  // its start tag was placed
};

struct Reading : xml::Handler {
  std::string_view source;
  Maindoc doc;
  std::vector<Frame> frames;  // by depth
  // Only the first IMAGE and that image's first `layers` child count; later ones are treated as
  // ordinary elements.
  bool image_seen = false, layers_seen = false;
  bool in_list = false;           // inside the layer list (or at it)
  // Indices of the open nodes of any kind, innermost last; a new node's parent is the back.
  std::vector<size_t> open_nodes;
  // The canonical text being built of an element that holds no layers, for
  // a listed node (its properties) or for the image (its settings).
  xml::Canonical canonical;
  // Depth of the element whose canonical text is being captured, or 0 when nothing is. Capture
  // only starts below a parent frame (depth above 1), so 0 never collides.
  size_t capture_depth = 0;
  size_t capture_for = kNone;  // the node; kNone: the image

  // Only the first reason is kept.
  void note_unplaced(std::string why) {
    if (!doc.unplaced) doc.unplaced = std::move(why);
  }

  std::string start(std::string_view name, const char* const* atts, size_t depth, xml::Tag tag) override;
  std::string end(std::string_view name, size_t depth, xml::Tag tag) override;
  std::string text(std::string_view s) override {
    if (capture_depth) canonical.data(s);
    return {};
  }

  void start_image(const char* const* atts, Frame& f, xml::Tag tag);
  std::string start_node(std::string_view name, const char* const* atts, const Frame* parent, Frame& f,
                         xml::Tag tag);
};

// The reported attributes get their own fields. Every other attribute goes into settings as
// name=quoted value plus a space, in name order. Captured child elements are appended later by
// `end`.
void Reading::start_image(const char* const* atts, Frame& f, xml::Tag tag) {
  image_seen = true;
  f.role = Role::Image;
  Image img;
  img.el = element_of(atts);
  f.started = place_start(source, img.el, "IMAGE", tag);
  if (!f.started) note_unplaced("the <IMAGE> element is not part of the document text");
  img.name = attr_or(img.el, "name", "");
  // A missing or unparsable width or height becomes 0.
  img.width = number<uint64_t>(attr_or(img.el, "width", "")).value_or(0);
  img.height = number<uint64_t>(attr_or(img.el, "height", "")).value_or(0);
  img.colorspace = attr_or(img.el, "colorspacename", "");
  img.profile = attr_or(img.el, "profile", "");
  // x-res="300" y-res="300" gives "300 x 300"; with both absent the result is " x ".
  img.resolution = attr_or(img.el, "x-res", "") + " x " + attr_or(img.el, "y-res", "");
  static const std::set<std::string, std::less<>> reported = {"name", "width", "height", "colorspacename",
                                                              "profile", "x-res", "y-res"};
  for (const auto* a : sorted_attrs(img.el)) {
    const auto& [k, v] = *a;
    if (reported.contains(k)) continue;
    img.settings += k + "=" + xml::quoted(v) + " ";
  }
  doc.image = std::move(img);
}

std::string Reading::start_node(std::string_view name, const char* const* atts, const Frame* parent, Frame& f,
                                xml::Tag tag) {
  // Any element in the list that carries `filename` becomes a File node, even when it is not a
  // layer or mask, so its archive files are tracked.
  const bool is_layer = name == "layer", is_mask = name == "mask";
  bool names_file = false;
  for (size_t i = 0; atts[i]; i += 2) {
    if (std::strcmp(atts[i], "filename") == 0) names_file = true;
  }
  if (!is_layer && !is_mask && !names_file) return {};
  // The check runs before the append, so nodes never exceed kMaxNodes. The non-empty return is the
  // error that parse_maindoc reports.
  if (doc.nodes.size() >= kMaxNodes) return "too many layers";
  const size_t index = doc.nodes.size();
  // `n` refers into doc.nodes and stays valid only until the next append, which happens in a later
  // call.
  Node& n = doc.nodes.emplace_back();
  n.kind = is_layer ? NodeKind::Layer : is_mask ? NodeKind::Mask : NodeKind::File;
  n.el = element_of(atts);
  n.key = layer_key(n.el);
  n.name = n.el.attr("name");
  n.uuid = n.el.attr("uuid");
  if (n.el.has_attr("filename")) n.filename = n.el.attr("filename");
  n.parent = open_nodes.empty() ? kNone : open_nodes.back();
  n.nodetype = n.el.attr("nodetype");
  // Only "0" hides a layer.
  n.visible = attr_or(n.el, "visible", "1") != "0";
  // The value is clamped: "300" becomes 255 and "-5" becomes 0. Unparsable text keeps 255.
  if (auto o = number<int64_t>(attr_or(n.el, "opacity", "255"))) {
    n.opacity = static_cast<uint32_t>(std::clamp<int64_t>(*o, 0, 255));
  }
  if (auto x = number<int64_t>(attr_or(n.el, "x", "0"))) n.x = *x;
  if (auto y = number<int64_t>(attr_or(n.el, "y", "0"))) n.y = *y;
  f.node = index;
  f.started = place_start(source, n.el, name, tag);
  open_nodes.push_back(index);

  // Only a layer or mask standing directly in a list frame joins the tree. Nodes elsewhere stay in
  // `nodes` but are not listed.
  if ((is_layer || is_mask) && parent && parent->role == Role::List) {
    n.listed = true;
    f.role = Role::Listed;
    // A listed node owns any `layers` or `masks` child list, so layers inside that list become its
    // children.
    f.owner = index;
    if (parent->owner == kNone) {
      doc.top.push_back(index);
      // A top-level node is also checked at its end tag; nested nodes are not checked.
      if (!f.started) note_unplaced(fmt::format("a <{}> element is not part of the document text", name));
    } else {
      doc.nodes[parent->owner].children.push_back(index);
    }
    static const std::set<std::string, std::less<>> layout = {"filename", "selected", "collapsed"};
    static const std::set<std::string, std::less<>> panel = {"name",       "locked",    "colorlabel",
                                                             "intimeline", "onionskin", "channellockflags"};
    for (const auto* a : sorted_attrs(n.el)) {
      const auto& [k, v] = *a;
      if (layout.contains(k)) continue;
      // Channel flags: empty and all ones both mean every channel (Krita writes either).
      const bool all_channels =
          (k == "channelflags" || k == "channellockflags") && v.find_first_not_of('1') == std::string::npos;
      // Both "" and "111" become an empty value, so the two spellings compare equal. `look` takes
      // the same item unless the attribute is a panel switch.
      std::string item = k + "=" + xml::quoted(all_channels ? std::string() : v) + " ";
      n.properties += item;
      if (!panel.contains(k)) n.look += item;
    }
  }
  return {};
}

std::string Reading::start(std::string_view name, const char* const* atts, size_t depth, xml::Tag tag) {
  // frames grows to the deepest level seen. An element at depth 1 has no parent frame.
  if (frames.size() <= depth) frames.resize(depth + 1);
  Frame& f = frames[depth];
  f = Frame{};
  const Frame* parent = depth > 1 ? &frames[depth - 1] : nullptr;
  // Inside an open capture, every descendant goes into the canonical text before any role is
  // decided.
  if (capture_depth) canonical.open(name, atts);

  // The first IMAGE counts wherever it stands, not only at the root.
  if (!image_seen && name == "IMAGE") {
    start_image(atts, f, tag);
    return {};
  }
  // Of the image's direct children, the first `layers` becomes the layer list, and any other child
  // is captured into the image's settings.
  if (parent && parent->role == Role::Image) {
    if (!layers_seen && name == "layers") {
      layers_seen = true;
      in_list = true;
      f.role = Role::List;
      Element el = element_of(atts);
      f.started = place_start(source, el, name, tag);
      if (!f.started) note_unplaced("the <layers> element is not part of the document text");
      doc.layers = std::move(el);
    } else if (!capture_depth) {
      capture_depth = depth;
      capture_for = kNone;
      canonical.open(name, atts);
    }
  }
  // Everything below applies only inside the layer list, including the list element itself, since
  // in_list was set just above.
  if (!in_list) return {};
  // Values are recorded for every element in the list, node or not, so a node's value range also
  // covers plain elements inside it.
  const size_t first_value = doc.values.size();
  for (size_t i = 0; atts[i]; i += 2) {
    if (std::strcmp(atts[i], "name") == 0) {
      doc.values.push_back({Attr::Name, atts[i + 1]});
    } else if (std::strcmp(atts[i], "filename") == 0) {
      doc.values.push_back({Attr::Filename, atts[i + 1]});
    } else if (std::strcmp(atts[i], "uuid") == 0) {
      doc.values.push_back({Attr::Uuid, atts[i + 1]});
    }
  }
  // The list element's values are recorded, but it is not a node.
  if (f.role == Role::List) return {};  // the layer list itself
  if (auto stop = start_node(name, atts, parent, f, tag); !stop.empty()) return stop;
  // Set after start_node, so the node's range begins with its own attributes.
  if (f.node != kNone) doc.nodes[f.node].first_value = first_value;
  if (f.role == Role::Listed || !parent || parent->role != Role::Listed) return {};
  // A child of a listed node: a list of layers or masks, or part of its properties.
  if (name == "layers" || name == "masks") {
    f.role = Role::List;
    f.owner = parent->owner;
  } else if (!capture_depth) {
    capture_depth = depth;
    capture_for = parent->owner;
    canonical.open(name, atts);
  }
  return {};
}

std::string Reading::end(std::string_view, size_t depth, xml::Tag tag) {
  Frame& f = frames[depth];
  // Captured parts go into the image's settings, or into both the properties and the look of the
  // owning node. The capture ends when its own element closes.
  if (capture_depth && depth >= capture_depth) {
    if (auto part = canonical.close()) {
      if (capture_for == kNone) {
        doc.image->settings += *part;
      } else {
        doc.nodes[capture_for].properties += *part;
        doc.nodes[capture_for].look += *part;
      }
    }
    if (depth == capture_depth) capture_depth = 0;
  }
  if (f.node != kNone) {
    Node& n = doc.nodes[f.node];
    // A node is placed only when both its start and end tags are in the text.
    n.el.placed = f.started && place_end(source, n.el, tag);
    // Every node appended since this one opened lies inside it. For example, node 3 holding two
    // nested nodes gets end 6.
    n.end = doc.nodes.size();
    n.end_value = doc.values.size();
    open_nodes.pop_back();
    if (n.listed && n.parent == kNone && !n.el.placed) {
      note_unplaced(fmt::format("a <{}> element is not part of the document text",
                                n.kind == NodeKind::Mask ? "mask" : "layer"));
    }
  } else if (f.role == Role::List && f.owner == kNone) {
    // Closing the layer list stops value recording, so elements after it are ignored.
    doc.layers->placed = f.started && place_end(source, *doc.layers, tag);
    if (!doc.layers->placed) note_unplaced("the <layers> element is not part of the document text");
    in_list = false;
  } else if (f.role == Role::Image) {
    doc.image->el.placed = f.started && place_end(source, doc.image->el, tag);
    if (!doc.image->el.placed) note_unplaced("the <IMAGE> element is not part of the document text");
  }
  f = Frame{};
  return {};
}

}  // namespace

// Offsets in the result refer to `text`, and text_in must later be given that same text.
std::expected<Maindoc, std::string> parse_maindoc(std::string_view text) {
  Reading r;
  r.source = text;
  LOM_TRY(xml::read(text, r));
  return std::move(r.doc);
}

std::vector<std::string> values_in(const Maindoc& doc, const Node& node, Attr attr) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  // The range spans the node and everything inside it. Duplicates are dropped, keeping the first
  // occurrence. `seen` views strings owned by doc.values, which outlives the loop.
  for (size_t i = node.first_value; i < node.end_value && i < doc.values.size(); ++i) {
    const Value& v = doc.values[i];
    if (v.attr == attr && seen.insert(v.value).second) out.push_back(v.value);
  }
  return out;
}

std::set<std::string> all_values(const Maindoc& doc, Attr attr) {
  std::set<std::string> out;
  for (const Value& v : doc.values) {
    if (v.attr == attr) out.insert(v.value);
  }
  return out;
}

// Returns the value whose second occurrence comes first in document order: filenames a, b, b, a
// give "b".
std::optional<std::string> repeated_filename(const Maindoc& doc) {
  std::set<std::string_view> seen;
  for (const Value& v : doc.values) {
    if (v.attr == Attr::Filename && !seen.insert(v.value).second) return v.value;
  }
  return std::nullopt;
}

// Walks up the parent chain, skipping masks and File nodes. Returns null for a node with no
// enclosing layer; `i` must be a valid index.
const Node* layer_holding(const Maindoc& doc, size_t i) {
  for (size_t p = doc.nodes[i].parent; p != kNone; p = doc.nodes[p].parent) {
    if (doc.nodes[p].kind == NodeKind::Layer) return &doc.nodes[p];
  }
  return nullptr;
}

std::string kind_of(const Node& n) {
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
  // Known node types map to display names, and an unknown type is shown verbatim. A File node
  // without a type reports "layer".
  if (auto it = kinds.find(n.nodetype); it != kinds.end()) return it->second;
  if (!n.nodetype.empty()) return n.nodetype;
  return n.kind == NodeKind::Mask ? "mask" : "layer";
}

// ---- the layer files of an archive --------------------------------------------------

std::string layer_folder(std::string_view image_name) { return fmt::format("{}/layers/", image_name); }

// With folder "img/layers/", the entry "img/layers/layer3.pixelselection/x" gives ("layer3",
// ".pixelselection/x"). "img/layers/layer3" gives rest "". The folder itself gives an empty stem
// and so nothing.
std::optional<LayerFile> layer_file(std::string_view entry, std::string_view folder) {
  if (!entry.starts_with(folder)) return std::nullopt;
  std::string_view rest = entry.substr(folder.size());
  const size_t cut = rest.find_first_of("./");
  std::string_view stem = rest.substr(0, cut);
  if (stem.empty()) return std::nullopt;
  return LayerFile{std::string(stem), std::string(cut == std::string_view::npos ? "" : rest.substr(cut))};
}

// Stems are collected in a set, so an image's several entries for one layer count once.
std::set<std::string> archive_layer_files(const kra::ZipReader& zip, std::string_view image_name) {
  const std::string folder = layer_folder(image_name);
  std::set<std::string> out;
  for (const auto& e : zip.entries()) {
    if (auto f = layer_file(e.name, folder)) out.insert(std::move(f->stem));
  }
  return out;
}

Result<std::set<std::string>> archive_layer_files(ByteView archive, std::string_view image_name) {
  LOM_TRY_ASSIGN(auto zip, kra::ZipReader::open_memory(archive));
  return archive_layer_files(zip, image_name);
}

namespace {

// "layer{N}" with N an unsigned 64-bit decimal (digits, one leading "+").
std::optional<uint64_t> layer_number(std::string_view stem) {
  // "layer+07" gives 7. "layer", "layer+" and "layerx" give nothing.
  if (!stem.starts_with("layer")) return std::nullopt;
  std::string_view n = stem.substr(5);
  if (n.starts_with("+")) n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This guarantees that v * 10 + d stays within UINT64_MAX; any larger number is rejected
    // rather than wrapped.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Stems that are not "layer{N}" are ignored: {"layer2", "layer10", "mask1"} gives 11.
uint64_t next_layer_number(const std::set<std::string>& stems) {
  uint64_t best = 0;
  bool any = false;
  for (const auto& s : stems) {
    if (auto n = layer_number(s)) {
      best = std::max(best, *n);
      any = true;
    }
  }
  return any ? best + 1 : 1;  // wraps to 0 only for a hostile "layer18446744073709551615"
}

// ---- reading a document for the operations that edit its text ------------------------

Result<std::string> read_entry(kra::ZipReader& zip, const Fail& fail) {
  // Only the first entry named exactly "maindoc.xml" is read. Its declared size is checked before
  // reading, and the read itself is capped. The bomb message passes through, while any other read
  // failure becomes the caller's "missing maindoc.xml". The text is not checked for UTF-8 here.
  const auto& entries = zip.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name != "maindoc.xml") continue;
    if (entries[i].usize > kMaxBytes) return std::unexpected(kra::zip_err(kra::kBombMessage));
    auto bytes = zip.read(i, kMaxBytes);
    if (!bytes) {
      if (bytes.error().text() == kra::kBombMessage) return std::unexpected(bytes.error());
      return std::unexpected(fail("missing maindoc.xml"));
    }
    return std::string(as_text(*bytes));
  }
  return std::unexpected(fail("missing maindoc.xml"));
}

Result<std::string> read_entry(ByteView archive, const Fail& fail) {
  LOM_TRY_ASSIGN(auto zip, kra::ZipReader::open_memory(archive));
  return read_entry(zip, fail);
}

Result<const Image*> image_of(const Maindoc& doc, const Fail& fail) {
  if (!doc.image) return std::unexpected(fail("maindoc.xml has no <IMAGE>"));
  return &*doc.image;
}

Result<const Element*> layers_of(const Maindoc& doc, const Fail& fail) {
  if (!doc.layers) return std::unexpected(fail("maindoc.xml has no <layers>"));
  return &*doc.layers;
}

namespace {

// Both parse errors and unplaced parts are reported with the caller's prefix.
Result<Maindoc> parse_checked(std::string_view text, const Fail& fail, std::string_view prefix) {
  auto doc = parse_maindoc(text);
  if (!doc) return std::unexpected(fail(fmt::format("{}{}", prefix, doc.error())));
  if (doc->unplaced) return std::unexpected(fail(fmt::format("{}{}", prefix, *doc->unplaced)));
  return std::move(*doc);
}

}  // namespace

Result<Maindoc> parse_for_edit(std::string_view text, const Fail& fail, std::string_view not_utf8,
                               std::string_view prefix) {
  // UTF-8 is checked first because parse_maindoc requires it.
  if (!is_valid_utf8(text)) return std::unexpected(fail(std::string(not_utf8)));
  return parse_checked(text, fail, prefix);
}

Result<std::pair<Parsed, Parsed>> parse_both(kra::ZipReader& first, kra::ZipReader& second, const Fail& fail,
                                             std::string_view first_not_utf8, std::string_view second_not_utf8,
                                             std::string_view first_prefix, std::string_view second_prefix) {
  // Both entries are read before either UTF-8 check, and both checks run before either parse. So a
  // missing entry in the second archive is reported before invalid UTF-8 in the first.
  LOM_TRY_ASSIGN(auto a, read_entry(first, fail));
  LOM_TRY_ASSIGN(auto b, read_entry(second, fail));
  if (!is_valid_utf8(a)) return std::unexpected(fail(std::string(first_not_utf8)));
  if (!is_valid_utf8(b)) return std::unexpected(fail(std::string(second_not_utf8)));
  LOM_TRY_ASSIGN(auto da, parse_checked(a, fail, first_prefix));
  LOM_TRY_ASSIGN(auto db, parse_checked(b, fail, second_prefix));
  return std::pair{Parsed{std::move(a), std::move(da)}, Parsed{std::move(b), std::move(db)}};
}

Result<std::pair<Parsed, Parsed>> parse_both(ByteView first, ByteView second, const Fail& fail,
                                             std::string_view first_not_utf8, std::string_view second_not_utf8,
                                             std::string_view first_prefix, std::string_view second_prefix) {
  // Both archives are opened before either entry is read.
  LOM_TRY_ASSIGN(auto a, kra::ZipReader::open_memory(first));
  LOM_TRY_ASSIGN(auto b, kra::ZipReader::open_memory(second));
  return parse_both(a, b, fail, first_not_utf8, second_not_utf8, first_prefix, second_prefix);
}

}  // namespace lom::maindoc
