// merge: bringing the layers of set-aside work into a document that changed
// meanwhile. The set-aside document's top-level layers that differ from the
// ancestor (the committed version) are copied verbatim on top of the working
// document's layer stack, with fresh file names, fresh identifiers and
// unique names; a copy of a layer the working document still holds comes in
// hidden, so that the picture looks as it did before. The working
// document's other entries are copied in their compressed form.
//
// Writes only the output descriptor it is given; never touches the store.
// Errors: StashMergeFailed (text failures), CorruptKra (archives), Io on the
// output. Pure computation over buffers; runs on the command's thread.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "kra/maindoc.hpp"

namespace lom::merge {

LomError fail(std::string text);

// name, opacity, compositeop, visible, x, y as "{attribute}={value}".
using LayerSig = std::array<std::string, 6>;
LayerSig layer_sig(const maindoc::Element& layer);
// The layer's pixel files (every entry under the image's layer folder whose
// stem is one of `files`), each tile block in position order, as a sorted
// list of content digests.
Result<std::vector<std::string>> layer_content(ByteView archive, std::string_view image_name,
                                               const std::vector<std::string>& files);

struct AncestorLayer {
  LayerSig sig;
  std::vector<std::string> content;
};
// uuid -> signature and content of every top-level ancestor layer with a uuid.
Result<std::map<std::string, AncestorLayer>> ancestor_top_layers(ByteView ancestor);

// "{name} [k]" for the first k = 2, 3, ... not in `taken`.
std::string unique_name(std::string_view name, const std::set<std::string>& taken);
// A layer identifier in braces derived from (seed, counter).
std::string fresh_uuid(std::string_view seed, uint64_t counter);
// The text as an attribute value: "&", "<", ">" and the double quote as
// entities, and line breaks and tabs as character references, so that they
// survive the reader's attribute-value normalisation.
std::string xml_escape(std::string_view text);
// Every attribute value of the text's start tags whose attribute name ends
// in a key of `renames` and that the key's map holds, replaced by the mapped
// value in one pass (a value put in is never looked up again). Values are
// compared as written, quoted either way.
using ValueMap = std::map<std::string, std::string>;
std::string rename_values(std::string_view text, const std::map<std::string, ValueMap>& renames);
// The start tag with the value of its name attribute replaced.
std::string set_open_name(std::string_view start_tag, std::string_view escaped_name);
// The start tag with the attribute `attr` set to `escaped_value`: replaced
// where the tag has it, else added before the tag's end.
std::string set_open_attr(std::string_view start_tag, std::string_view attr, std::string_view escaped_value);

// A layer (with its subtree) of the source document to copy into the base,
// the name it should get (made unique among the base's names; nothing: its
// own name, likewise made unique) and whether it comes in hidden.
struct Incoming {
  size_t node;  // the layer's index in the source's nodes
  std::optional<std::string> name;
  bool hidden = false;
};
// What a copied layer became: its name, its fresh identifier (empty when it
// has none), its name in the source and whether it came in hidden.
struct Inserted {
  std::string name, uuid, from;
  bool hidden = false;
};
// Writes into `out_fd` the base archive with the source's `layers` copied
// in, in their order, with fresh file names (their pixel files copied under
// them) and fresh identifiers for their whole subtrees: just above the base
// layer `before` (an index into the base's nodes, which must be a layer),
// inside its group when it has one, or on top of the stack. Everything else of the base is copied in
// its compressed form. The merged "maindoc.xml" is read back and checked
// before anything is written: an error means the descriptor holds nothing
// to use.
Result<std::vector<Inserted>> insert_layers(ByteView base, const maindoc::Parsed& b, ByteView source,
                                            const maindoc::Parsed& s, const std::vector<Incoming>& layers,
                                            std::optional<size_t> before, const maindoc::Fail& fail, int out_fd);

// The set-aside document's top-level layers that differ from the ancestor
// (all of them without one) copied on top of the base's stack, hidden where
// the base still holds the layer they copy; writes the merged archive into
// `out_fd` (from its current position) and returns the layers it added.
Result<std::vector<Inserted>> merge_layers_into(ByteView base, ByteView set_aside, std::optional<ByteView> ancestor,
                                                int out_fd);

}  // namespace lom::merge
