// stage: saving chosen layers only. Builds the staged document a
// layer-selected commit records: the working file's archive with a new
// "maindoc.xml" whose top-level layers come from the working file (chosen
// ones) or from the last committed version (all others), the committed
// layers' files copied in (renamed where their names clash) and the stale
// previews dropped. Also holds the "maindoc.xml" and archive helpers that
// the layer merge shares.
//
// No store files are written here; the store is only read (rebuilding the
// committed version). Errors: PartialSaveFailed (text failures, made by the
// caller's failure constructor), CorruptKra (archives, the maindoc.xml size
// cap), and the store's errors while rebuilding. Pure computation apart from
// the store reads; may run on the command's thread with RepoLock held.
//
// "maindoc.xml" is read by the one XML reader (kra/xml.hpp, whose limits
// bound size, depth, element count and entity expansion) in one streaming
// pass that keeps only what the layer operations need, so that a hostile
// document costs memory in proportion to its text only.
#pragma once

#include <expected>
#include <functional>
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
#include "repo/repo.hpp"

namespace lom::stage {

// Builds the error of one text failure (PartialSaveFailed or StashMergeFailed).
using Fail = std::function<LomError(std::string)>;
LomError fail(std::string text);

// Largest "maindoc.xml" the layer operations read: the XML reader's cap.
inline constexpr uint64_t kMaindocCap = kra::xml::kMaxBytes;

// One element of the document with what the layer operations read of it.
struct Element {
  size_t begin = 0;       // byte range of the element's whole text
  size_t end = 0;
  size_t open_end = 0;    // end of its start tag (just after ">")
  bool self_closing = false;
  std::vector<std::pair<std::string, std::string>> attrs;  // its own attributes
  std::string attr(std::string_view name) const;           // empty when absent
  bool has_attr(std::string_view name) const;
};

// A "layer" or "mask" element, or any element with a "filename".
struct Node {
  std::string name, uuid;
  std::optional<std::string> filename;
  bool layer = false;  // a "layer" element
  // A layer's or mask's whole text, when it comes from the document's own
  // text (not from an entity's replacement text): [begin, end).
  std::optional<std::pair<size_t, size_t>> range;
};

// A top-level layer: the element and the distinct values of "filename",
// "uuid" and "name" on it and its descendants, first occurrence first; and
// its nodes in document order, the layer itself first.
struct Layer {
  Element el;
  std::vector<std::string> filenames;
  std::vector<std::string> uuids;
  std::vector<std::string> names;
  std::vector<Node> nodes;
};

// The parts of a parsed "maindoc.xml" the layer operations use.
struct Maindoc {
  std::optional<Element> image;   // first IMAGE element
  std::optional<Element> layers;  // first "layers" child of the image
  std::vector<Layer> top;         // "layer" children of `layers`
  // Values of "name", "filename", "uuid" on `layers` and all its descendants.
  std::set<std::string> all_names, all_filenames, all_uuids;
  // "filename" values that more than one of those elements carries.
  std::vector<std::string> repeated_filenames;
};

// Parses the text (which must be UTF-8). The error is the parser's
// description ("{message} at line {l} column {c}").
std::expected<Maindoc, std::string> parse_maindoc(std::string_view text);

// One side's "maindoc.xml": its text and what was parsed from it.
struct Parsed {
  std::string text;
  Maindoc doc;
};
// Reads both archives' "maindoc.xml", checks both for UTF-8, then parses
// both, failing with the given texts (the prefixes get the parser's message).
Result<std::pair<Parsed, Parsed>> parse_both(ByteView first, ByteView second, const Fail& fail,
                                             std::string_view first_not_utf8, std::string_view second_not_utf8,
                                             std::string_view first_prefix, std::string_view second_prefix);
Result<std::pair<Parsed, Parsed>> parse_both(kra::ZipReader& first, kra::ZipReader& second, const Fail& fail,
                                             std::string_view first_not_utf8, std::string_view second_not_utf8,
                                             std::string_view first_prefix, std::string_view second_prefix);

// The layer key: uuid when present and not empty, else name, else "".
std::string layer_key(const Element& layer);

// Refuses a choice of layers that cannot be saved as asked: top-level layers
// of either document that share a key (layers without ids named alike), and
// chosen keys that name no top-level layer of the working document or of the
// saved version (a layer inside a group, a layer's name where it has an id,
// a key that matches nothing).
Status check_choice(const Maindoc& working, const Maindoc& saved, const std::set<std::string>& chosen,
                    const Fail& fail);

// Reads the whole "maindoc.xml" entry of an archive.
Result<std::string> read_entry_with(ByteView archive, const Fail& fail);
Result<std::string> read_entry_with(kra::ZipReader& archive, const Fail& fail);
// The image ("maindoc.xml has no <IMAGE>") and its layers element
// ("maindoc.xml has no <layers>").
Result<const Element*> image_node_with(const Maindoc& d, const Fail& fail);
Result<const Element*> layers_node_with(const Maindoc& d, const Fail& fail);
Result<size_t> layers_insert_at(std::string_view text, size_t start, const Fail& fail);
std::string attr(std::string_view name, std::string_view value);
// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// The stem of an entry name under `folder` (nothing when not under it or empty).
std::optional<std::string> stem_under(std::string_view name, std::string_view folder);
std::string layer_folder(std::string_view image_name);
// Non-empty stems of every entry under the image's layer folder.
Result<std::set<std::string>> archive_layer_files(ByteView archive, std::string_view image_name);
std::set<std::string> archive_layer_files(const kra::ZipReader& archive, std::string_view image_name);
// 1 + the largest N of a "layer{N}" stem; 1 when there is none.
uint64_t next_layer_number(const std::set<std::string>& stems);

// Where one top-level layer of the staged document comes from.
enum class Source { Working, Saved };
struct Piece {
  std::string key;
  Source source;
  size_t index;  // into the working or saved top-level layers
};
std::vector<Piece> plan_pieces(const std::vector<Layer>& working, const std::vector<Layer>& saved,
                               const std::set<std::string>& chosen);

// Writes into `out_fd` (empty, read-write) the committed version reduced to
// "maindoc.xml" and the files of the committed layers the plan keeps: copied
// from the working file where it holds them unchanged, else rebuilt from
// the store. Memory follows the rebuild's batches, not the document's size.
Status committed_subset(Repo& repo, const std::string& path, const std::string& content, kra::ZipReader& working,
                        const std::set<std::string>& chosen, int out_fd);
// Writes the staged document into `out_fd` (empty, read-write); `base` is
// the committed subset.
Status stage_kra(kra::ZipReader& working, kra::ZipReader& base, const std::set<std::string>& chosen, int out_fd);

// Copies an entry of `from` into `to` in its compressed form (entries in
// methods the writer cannot copy are decoded and deflated again).
Status copy_entry(kra::ZipReader& from, size_t i, std::string_view name, kra::ZipWriter& to);

}  // namespace lom::stage
