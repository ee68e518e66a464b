// maindoc: the document model of a Krita document's "maindoc.xml" — its
// image, its layer list, the layers and masks in it with the key commands
// name them by — and the archive helpers built on it (the layer files of an
// image, the next free layer file name, reading the entry).
//
// The image is the first `IMAGE` element; its layer list is the image's
// first `layers` child. Krita reads the `layer` and `mask` elements that
// stand in that list and, below them, in each layer's own `layers` and
// `masks` children: they are the document's layer tree, top of the stack
// first. A layer's key is its `uuid` attribute when present and not empty,
// else its `name`, else the empty text: `layers` prints it, and every
// command that names a layer takes it.
//
// The operations that edit the text (saving chosen layers, merging, bringing
// a layer back) copy elements verbatim, so each element of the model knows
// where it stands in the text, unless an entity's replacement text put it
// there. A layer's pixel data lives in the archive under the image's layer
// folder ("{image name}/layers/"), in entries whose stem (the name after the
// folder, up to the first "." or "/") is the layer's `filename`.
//
// The text is untrusted: it is read in one streaming pass by kra/xml.hpp
// with that reader's limits, and the model holds at most kMaxNodes nodes, so
// memory follows the text's size. Parse errors are texts (the reader's
// description or the limit reached), which callers make errors of their own
// kind; the archive helpers return CorruptKra and the caller's failures.
// Pure computation; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "kra/xml.hpp"
#include "kra/zip.hpp"

namespace lom::maindoc {

// Largest "maindoc.xml" read: the XML reader's cap.
inline constexpr uint64_t kMaxBytes = xml::kMaxBytes;
// Most nodes a document may hold.
inline constexpr size_t kMaxNodes = 100000;
inline constexpr size_t kNone = std::numeric_limits<size_t>::max();

// One element: its attributes and where it stands in the text.
struct Element {
  std::vector<std::pair<std::string, std::string>> attrs;  // as written, in order
  // Its place in the text; false when (part of) it comes from an entity's
  // replacement text, and the offsets below are then not to be used.
  bool placed = false;
  size_t begin = 0;           // its "<"
  size_t open_end = 0;        // just after its start tag
  size_t close_at = 0;        // where its end tag begins (`end` for an empty-element tag)
  size_t end = 0;             // just after the element
  bool self_closing = false;  // written as an empty-element tag, "<x/>"

  std::string attr(std::string_view name) const;  // empty when absent
  bool has_attr(std::string_view name) const;
  // Its whole text in `doc`, the text it was parsed from (placed elements only).
  std::string_view text_in(std::string_view doc) const { return doc.substr(begin, end - begin); }
};

// The layer key: uuid when present and not empty, else name, else "".
std::string layer_key(const Element& el);

// What a node is: a `layer` or a `mask` element, or any other element that
// names a file (carries a `filename` attribute).
enum class NodeKind : uint8_t { Layer, Mask, File };

// A layer, a mask or a file-naming element in the layer list, with the
// nodes inside it.
struct Node {
  NodeKind kind = NodeKind::Layer;
  Element el;
  std::string key;                      // layer_key(el)
  std::string name, uuid;               // empty when absent
  std::optional<std::string> filename;  // the stem of its files in the archive
  size_t parent = kNone;                // the innermost node it stands in
  size_t end = 0;                       // nodes [its index, end) are it and the nodes inside it
  size_t first_value = 0, end_value = 0;  // its values (and those of everything inside it) in Maindoc::values

  // In the layer tree (a layer or mask Krita reads), with the listed
  // layers and masks of its `layers` and `masks` children.
  bool listed = false;
  std::vector<size_t> children;
  // Layers and masks: how they show.
  std::string nodetype;  // the `nodetype` attribute, verbatim ("" when absent)
  bool visible = true;
  uint32_t opacity = 255;  // 0-255
  int64_t x = 0;           // offset of the layer's pixels in the image
  int64_t y = 0;
  // Listed nodes: what the painting depends on, canonically: every
  // attribute except those that only record the file layout or the state of
  // the layer panel ("filename", "selected", "collapsed"), in name order,
  // followed by the canonical text of child elements that hold no layers.
  std::string properties;
  // The part of `properties` that decides how the layer looks: without its
  // name and the panel's lock, label, timeline and onion-skin switches.
  std::string look;
};

struct Image {
  Element el;
  std::string name;  // the `name` attribute: the archive folder of the layer files
  uint64_t width = 0;
  uint64_t height = 0;
  std::string colorspace;  // `colorspacename`
  std::string profile;
  std::string resolution;  // `x-res` and `y-res`, as written
  // Everything else of the image, canonically: the other attributes and the
  // child elements other than the layer list.
  std::string settings;
};

// An attribute the text operations rename or keep apart.
enum class Attr : uint8_t { Name, Filename, Uuid };
struct Value {
  Attr attr;
  std::string value;
};

struct Maindoc {
  std::optional<Image> image;     // the first IMAGE element
  std::optional<Element> layers;  // the image's first `layers` child: the layer list
  std::vector<Node> nodes;        // every node in the layer list, in document order
  std::vector<size_t> top;        // the layers and masks of the list itself, top of the stack first
  // The name, filename and uuid attributes of the layer list and of every
  // element in it, in document order.
  std::vector<Value> values;
  // Set when the image, the layer list or a top-level layer or mask has no
  // place in the text ("the <IMAGE> element is not part of the document
  // text"): the text operations refuse such a document.
  std::optional<std::string> unplaced;
};

// Parses the text (which must be UTF-8). The error is the reader's
// description ("{message} at line {l} column {c}") or "too many layers".
std::expected<Maindoc, std::string> parse_maindoc(std::string_view text);

// The distinct values of `attr` on a node and everything inside it (or on
// the layer list and everything in it), first occurrence first.
std::vector<std::string> values_in(const Maindoc& doc, const Node& node, Attr attr);
std::set<std::string> all_values(const Maindoc& doc, Attr attr);
// The first file name more than one element of the layer list carries.
std::optional<std::string> repeated_filename(const Maindoc& doc);
// The innermost `layer` node that holds node `i`.
const Node* layer_holding(const Maindoc& doc, size_t i);

// The kind shown to a person: "paint", "group", "vector", "filter", "fill",
// "clone", "file", "transparency-mask", "filter-mask", "selection-mask",
// "transform-mask", "colorize-mask"; any other node type verbatim, or
// "layer"/"mask" when it has none.
std::string kind_of(const Node& node);

// ---- the layer files of an archive --------------------------------------------------

// The folder of an image's layer files: "{image name}/layers/".
std::string layer_folder(std::string_view image_name);
// A layer file: an archive entry under a layer folder, as its stem and the
// rest of its name ("layer3" and ".pixelselection/x").
struct LayerFile {
  std::string stem, rest;
};
// Nothing when the entry is not under `folder` or its stem is empty.
std::optional<LayerFile> layer_file(std::string_view entry, std::string_view folder);
// Stems of every entry under the image's layer folder.
std::set<std::string> archive_layer_files(const kra::ZipReader& archive, std::string_view image_name);
Result<std::set<std::string>> archive_layer_files(ByteView archive, std::string_view image_name);
// 1 + the largest N of a "layer{N}" stem (N an unsigned 64-bit decimal:
// digits, one leading "+"); 1 when there is none.
uint64_t next_layer_number(const std::set<std::string>& stems);

// ---- reading a document for the operations that edit its text ------------------------

// Builds the error of one text failure (the command's own kind).
using Fail = std::function<LomError(std::string)>;

// The whole "maindoc.xml" entry of an archive ("missing maindoc.xml"; more
// than kMaxBytes is CorruptKra's decompression-bomb message).
Result<std::string> read_entry(kra::ZipReader& archive, const Fail& fail);
Result<std::string> read_entry(ByteView archive, const Fail& fail);
// The image ("maindoc.xml has no <IMAGE>") and its layer list ("maindoc.xml has no <layers>").
Result<const Image*> image_of(const Maindoc& doc, const Fail& fail);
Result<const Element*> layers_of(const Maindoc& doc, const Fail& fail);

// One side's "maindoc.xml": its text and what was parsed from it.
struct Parsed {
  std::string text;
  Maindoc doc;
};
// Checks the text for UTF-8 (else `not_utf8`), parses it (else `prefix` and
// the parser's message) and refuses a document whose parts have no place in
// the text (`prefix` and the reason).
Result<Maindoc> parse_for_edit(std::string_view text, const Fail& fail, std::string_view not_utf8,
                               std::string_view prefix);
// Reads both archives' "maindoc.xml", checks both for UTF-8, then parses both.
Result<std::pair<Parsed, Parsed>> parse_both(kra::ZipReader& first, kra::ZipReader& second, const Fail& fail,
                                             std::string_view first_not_utf8, std::string_view second_not_utf8,
                                             std::string_view first_prefix, std::string_view second_prefix);
Result<std::pair<Parsed, Parsed>> parse_both(ByteView first, ByteView second, const Fail& fail,
                                             std::string_view first_not_utf8, std::string_view second_not_utf8,
                                             std::string_view first_prefix, std::string_view second_prefix);

}  // namespace lom::maindoc
