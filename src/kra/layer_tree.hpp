// layer_tree: the layer tree of a Krita document, read from its
// "maindoc.xml", and the canonical text used to compare XML entries.
//
// The image is the first `IMAGE` element. Its layers are the `layer` and
// `mask` elements inside its first `layers` child and, below them, inside
// each layer's own `layers` and `masks` children: nested as in the
// document, top of the stack first. A layer's key is its `uuid` attribute
// when present and not empty, else its `name`, else the empty text (the key
// that `commit --layers` takes).
//
// Pure computation over text; no files, no store, any thread. The text is
// untrusted: it is read by kra/xml.hpp with that reader's limits, the number
// of layers is bounded too, and failures are CorruptKra naming the entry and
// the reader's description.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "kra/xml.hpp"

namespace lom::layer_tree {

struct Layer {
  std::string key;       // uuid, else name, else ""
  std::string name;
  std::string nodetype;  // the `nodetype` attribute, verbatim ("" when absent)
  std::string filename;  // the `filename` attribute: the stem of the layer's archive entries
  bool is_mask = false;  // a `mask` element
  bool visible = true;
  uint32_t opacity = 255;  // 0-255
  int64_t x = 0;           // offset of the layer's pixels in the image
  int64_t y = 0;
  // What the painting depends on, canonically: every attribute except
  // those that only record the file layout or the state of the layer panel
  // ("filename", "selected", "collapsed"), in name order, followed by the
  // canonical text of child elements that are not layers.
  std::string properties;
  // The part of `properties` that decides how the layer looks: without its
  // name and the panel's lock, label, timeline and onion-skin switches.
  std::string look;
  std::vector<Layer> children;
};

struct Image {
  std::string name;  // the `name` attribute: the archive folder of the layer files
  uint64_t width = 0;
  uint64_t height = 0;
  std::string colorspace;  // `colorspacename`
  std::string profile;
  std::string resolution;  // `x-res` and `y-res`, as written
  // Everything else of the image, canonically: the other attributes and the
  // child elements other than the layer list.
  std::string settings;
  std::vector<Layer> layers;
};

inline constexpr size_t kMaxLayers = 100000;

// Parses "maindoc.xml". A document without an `IMAGE` element fails.
Result<Image> parse_maindoc(std::string_view xml);

// The kind shown to a person: "paint", "group", "vector", "filter", "fill",
// "clone", "file", "transparency-mask", "filter-mask", "selection-mask",
// "transform-mask", "colorize-mask"; any other node type verbatim, or
// "layer"/"mask" when it has none.
std::string kind_of(const Layer& layer);

// The folder of the image's layer files: "{name}/layers/".
std::string layer_folder(const Image& image);

// (stem, rest) of an archive entry under `folder`: the stem runs up to the
// first "." or "/" after the folder. Nothing when the entry is not under the
// folder or its stem is empty.
std::optional<std::pair<std::string, std::string>> split_layer_file(std::string_view entry, std::string_view folder);

// Canonical text of an XML document for comparisons: elements with their
// attributes in name order and their non-blank text trimmed; attribute
// order, white space between elements, comments and the document type do
// not count. Elements named in `skip` are left out with their content.
Result<std::string> canonical_xml(std::string_view xml, const std::set<std::string>& skip = {});

}  // namespace lom::layer_tree
