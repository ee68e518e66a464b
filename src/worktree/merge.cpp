/*
 * Brings layers of one .kra archive into another. `merge_layers_into` picks the top-level layers
 * of the set-aside document that differ from the ancestor, by a six-attribute signature and by
 * hashes of their files. `insert_layers` then splices their XML text into the base "maindoc.xml"
 * with fresh file names, fresh uuids and free layer names, and parses the result back to check it.
 * Only then is an archive written: base entries copied, "maindoc.xml" replaced, each copied
 * layer's files copied under their new names. Edits are made on the raw text, so untouched parts
 * of the document keep their bytes.
 */
#include "worktree/merge.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/try.hpp"
#include "kra/tiles.hpp"
#include "kra/zip.hpp"
#include "objects/hash.hpp"

namespace lom::merge {

using maindoc::Attr;
using maindoc::Node;

// Every error built in this file has the StashMergeFailed kind.
LomError fail(std::string text) { return LomError(ErrorKind::StashMergeFailed, std::move(text)); }

// Each slot holds "attr=value" with the value exactly as written, so equal signatures mean the six
// attributes read the same wherever they stand in the tag.
LayerSig layer_sig(const maindoc::Element& layer) {
  LayerSig sig;
  const char* names[] = {"name", "opacity", "compositeop", "visible", "x", "y"};
  for (size_t i = 0; i < sig.size(); ++i) sig[i] = fmt::format("{}={}", names[i], layer.attr(names[i]));
  return sig;
}

// Hashes every archive file under the image's layer folder whose stem is one of `files`. A tile
// block is hashed after its tiles are sorted by (x, y) and the block is serialized again; any
// other file, or a block that does not parse, is hashed as stored. The hashes are sorted, so
// neither archive order nor tile order changes the result.
Result<std::vector<std::string>> layer_content(ByteView archive, std::string_view image_name,
                                               const std::vector<std::string>& files) {
  LOM_TRY_ASSIGN(auto zip, kra::ZipReader::open_memory(archive));
  const std::string folder = maindoc::layer_folder(image_name);
  std::set<std::string> wanted(files.begin(), files.end());
  std::vector<std::string> out;
  for (size_t i = 0; i < zip.entries().size(); ++i) {
    const auto& e = zip.entries()[i];
    if (e.is_dir()) continue;
    auto file = maindoc::layer_file(e.name, folder);
    if (!file || !wanted.contains(file->stem)) continue;
    LOM_TRY_ASSIGN(auto bytes, kra::read_capped(zip, i));
    // A tile block counts by its tiles, not by the order they are listed in.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "VERSION ", 8) == 0) {
      if (auto block = tiles::parse_view(bytes)) {
        std::stable_sort(block->tiles.begin(), block->tiles.end(), [](const auto& a, const auto& b) {
          return std::pair(a.x, a.y) < std::pair(b.x, b.y);
        });
        out.push_back(hash_bytes(tiles::serialize_views(block->header, block->tiles)));
        continue;
      }
    }
    out.push_back(hash_bytes(bytes));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Only top-level layers with a uuid attribute are recorded, keyed by uuid; a later layer with the
// same uuid replaces an earlier one. `layers_of` is called only for its error.
Result<std::map<std::string, AncestorLayer>> ancestor_top_layers(ByteView ancestor) {
  LOM_TRY_ASSIGN(auto text, maindoc::read_entry(ancestor, fail));
  LOM_TRY_ASSIGN(auto doc, maindoc::parse_for_edit(text, fail, "ancestor maindoc.xml is not UTF-8", "ancestor maindoc: "));
  LOM_TRY_ASSIGN(auto image, maindoc::image_of(doc, fail));
  LOM_TRY(maindoc::layers_of(doc, fail));
  std::map<std::string, AncestorLayer> out;
  for (size_t t : doc.top) {
    const Node& l = doc.nodes[t];
    if (!l.el.has_attr("uuid")) continue;
    LOM_TRY_ASSIGN(auto content, layer_content(ancestor, image->name, maindoc::values_in(doc, l, Attr::Filename)));
    out[l.uuid] = AncestorLayer{layer_sig(l.el), std::move(content)};
  }
  return out;
}

// Example: with "Sky" and "Sky [2]" taken, the result is "Sky [3]". The caller adds the result to
// `taken` itself.
std::string unique_name(std::string_view name, const std::set<std::string>& taken) {
  for (uint64_t k = 2;; ++k) {
    std::string n = fmt::format("{} [{}]", name, k);
    if (!taken.contains(n)) return n;
  }
}

// The same seed and counter always give the same id. The first 32 characters of the hash are laid
// out as a braced 8-4-4-4-12 uuid.
std::string fresh_uuid(std::string_view seed, uint64_t counter) {
  std::string text = "lom-merge";
  text.push_back('\0');
  text.append(seed);
  text.push_back('\0');
  text += std::to_string(counter);
  std::string h = hash_text(text);
  return fmt::format("{{{}-{}-{}-{}-{}}}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

// Escapes for a double-quoted attribute value; the apostrophe is left as it is. Newline, tab and
// carriage return become character references because an XML parser turns them into spaces in
// attribute values.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Copies `text` byte for byte, except where an attribute name ends with a key of `renames` and its
// raw value, entity references unresolved, is a key of that key's map; then only the value is
// replaced. Example: {"filename": {layer3 → layer7}} turns `filename="layer3"` into
// `filename="layer7"`. Only the first matching suffix in map order is tried. A replaced value is
// never scanned again.
std::string rename_values(std::string_view text, const std::map<std::string, ValueMap>& renames) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;  // everything before it is in `out`
  auto copy_to = [&](size_t end) {
    out.append(text.substr(i, end - i));
    i = end;
  };
  auto copy_past = [&](size_t from, std::string_view close) {
    size_t e = text.find(close, from);
    copy_to(e == std::string_view::npos ? text.size() : e + close.size());
  };
  while (i < text.size()) {
    // With no further '<' the loop ends, and the final `copy_to` copies the rest.
    size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) break;
    copy_to(lt);
    std::string_view rest = text.substr(lt);
    // Markup without attributes is copied whole (an element's content holds
    // no document type declaration).
    if (rest.starts_with("<!--")) {
      // Comments, CDATA sections, processing instructions and end tags are copied through their
      // closing marks; when a closing mark is missing, the rest of the text is copied.
      copy_past(lt + 4, "-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      copy_past(lt + 9, "]]>");
      continue;
    }
    if (rest.starts_with("<?")) {
      copy_past(lt + 2, "?>");
      continue;
    }
    if (rest.starts_with("</")) {
      copy_past(lt + 2, ">");
      continue;
    }
    // A start tag: its name, then attributes up to ">" or "/>".
    size_t p = lt + 1;
    while (p < text.size() && !xml_space(text[p]) && text[p] != '>' && text[p] != '/') ++p;
    // Each pass reads one `name = "value"` pair, with white space allowed around '='.
    for (;;) {
      while (p < text.size() && xml_space(text[p])) ++p;
      if (p >= text.size()) break;
      // The end of the tag: copying runs through its '>'.
      if (text[p] == '>' || text[p] == '/') {
        size_t gt = text.find('>', p);
        p = gt == std::string_view::npos ? text.size() : gt + 1;
        break;
      }
      size_t name_at = p;
      while (p < text.size() && !xml_space(text[p]) && text[p] != '=' && text[p] != '>') ++p;
      std::string_view name = text.substr(name_at, p - name_at);
      while (p < text.size() && xml_space(text[p])) ++p;
      if (p >= text.size() || text[p] != '=') break;  // not well-formed: the rest is copied as it is
      ++p;
      while (p < text.size() && xml_space(text[p])) ++p;
      // An unquoted or unterminated value also ends the tag scan, and what was scanned is copied
      // unchanged.
      if (p >= text.size() || (text[p] != '"' && text[p] != '\'')) break;
      char quote = text[p];
      size_t close = text.find(quote, p + 1);
      if (close == std::string_view::npos) break;
      std::string_view value = text.substr(p + 1, close - p - 1);
      // Everything through the opening quote goes to `out`. When the value is replaced, `i` moves
      // to the closing quote, so the old value is skipped and the quote is copied later.
      copy_to(p + 1);
      const std::string* to = nullptr;
      for (const auto& [suffix, map] : renames) {
        if (!name.ends_with(suffix)) continue;
        if (auto it = map.find(std::string(value)); it != map.end()) to = &it->second;
        break;
      }
      if (to) {
        out += *to;
        i = close;
      }
      p = close + 1;
    }
    // `std::min` covers a scan that stopped at the end of the text.
    copy_to(std::min(p, text.size()));
  }
  copy_to(text.size());
  return out;
}

// Only a double-quoted `name` attribute preceded by a space is replaced; without one, the tag
// comes back unchanged. `escaped_name` goes in as given.
std::string set_open_name(std::string_view start_tag, std::string_view escaped_name) {
  size_t k = start_tag.find(" name=\"");
  if (k == std::string_view::npos) return std::string(start_tag);
  // 7 is the length of ` name="`.
  size_t open = k + 7;  // just after the opening quote
  size_t close = start_tag.find('"', open);
  if (close == std::string_view::npos) return std::string(start_tag);
  return fmt::format("{}{}{}", start_tag.substr(0, open), escaped_name, start_tag.substr(close));
}

// Example: `<layer visible="1" x="0">` becomes `<layer visible="0" x="0">`, and `<layer x="0"/>`
// becomes `<layer x="0" visible="0"/>`. The appended attribute goes before "/>" or ">".
std::string set_open_attr(std::string_view start_tag, std::string_view attr, std::string_view escaped_value) {
  const std::string key = fmt::format(" {}=", attr);
  size_t k = start_tag.find(key);
  if (k != std::string_view::npos && k + key.size() < start_tag.size()) {
    const char quote = start_tag[k + key.size()];
    size_t open = k + key.size() + 1;
    size_t close = start_tag.find(quote, open);
    if ((quote == '"' || quote == '\'') && close != std::string_view::npos) {
      return fmt::format("{}{}{}", start_tag.substr(0, open), escaped_value, start_tag.substr(close));
    }
  }
  size_t end = start_tag.size();
  if (end > 0 && start_tag[end - 1] == '>') --end;
  if (end > 0 && start_tag[end - 1] == '/') --end;
  return fmt::format("{} {}=\"{}\"{}", start_tag.substr(0, end), attr, escaped_value, start_tag.substr(end));
}

namespace {

// Raw deflate at zlib's default level.
Result<Bytes> deflate_default(ByteView in) {
  // The negative window size makes zlib write no header or trailer, which is the form zip's method
  // 8 stores. One `Z_FINISH` call is enough because the buffer holds at least `deflateBound`
  // bytes.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(kra::zip_err("cannot start deflating"));
  }
  // `deflateEnd` runs on every return from here on.
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&zs, deflateEnd);
  Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 16);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return std::unexpected(kra::zip_err("deflate failed"));
  out.resize(out.size() - zs.avail_out);
  return out;
}

// Base entries are written first: each one copied as stored, except "maindoc.xml", which is
// replaced by `new_text`. Then each set-aside layer file is copied into the base layer folder once
// for every new name its stem was given. The name keeps whatever follows the stem, so one source
// file can yield several copies. Set-aside files with no new name are not copied.
Status repackage(ByteView base, ByteView set_aside, std::string_view new_text, std::string_view base_image,
                 std::string_view set_aside_image, const std::vector<std::pair<std::string, std::string>>& renames,
                 int out_fd) {
  LOM_TRY_ASSIGN(auto bz, kra::ZipReader::open_memory(base));
  LOM_TRY_ASSIGN(auto sz, kra::ZipReader::open_memory(set_aside));
  LOM_TRY_ASSIGN(auto out, kra::ZipWriter::to_fd(out_fd));
  const std::string bfolder = maindoc::layer_folder(base_image), sfolder = maindoc::layer_folder(set_aside_image);
  for (size_t i = 0; i < bz.entries().size(); ++i) {
    const auto& e = bz.entries()[i];
    if (e.is_dir()) continue;
    if (e.name == "maindoc.xml") {
      LOM_TRY_ASSIGN(auto packed, deflate_default(as_bytes(new_text)));
      // Stored as method 8 (deflate), with the CRC and size of the uncompressed text and the
      // current time.
      if (auto st = out.add_raw(e.name, 8, packed, kra::crc32_of(as_bytes(new_text)), new_text.size(),
                                 kra::dos_datetime_now(), 0);
          !st) {
        return st;
      }
      continue;
    }
    LOM_TRY(out.copy_entry(bz, i, e.name));
  }
  std::multimap<std::string, std::string> by_old;
  for (const auto& [from, to] : renames) by_old.emplace(from, to);
  for (size_t i = 0; i < sz.entries().size(); ++i) {
    const auto& e = sz.entries()[i];
    if (e.is_dir()) continue;
    auto file = maindoc::layer_file(e.name, sfolder);
    if (!file) continue;
    auto [lo, hi] = by_old.equal_range(file->stem);
    for (auto it = lo; it != hi; ++it) {
      LOM_TRY(out.copy_entry(sz, i, bfolder + it->second + file->rest));
    }
  }
  return out.finish();
}

// "?" shows a color space the document leaves empty.
std::string shown(const std::string& v) { return v.empty() ? "?" : v; }

// A source layer being copied, the new names of its files and the name it gets.
struct Copied {
  // Points into the source document's nodes; the layer's subtree runs from this node up to, but
  // not including, its `end`.
  const Node* layer;
  ValueMap files;
  std::optional<std::string> name;  // nothing: the layer has no name
};

// The merged "maindoc.xml" before anything is written: the copied layers
// stand together where they were put (`at` nodes of the base before them)
// under the names planned for them, each of their nodes names the file its
// source named, renamed as planned (its own pixel data, copied under the new
// name), every other node of the base names the file it named before, and
// no two elements of the result name the same file.
Status verify_merged(std::string_view doc, const maindoc::Maindoc& base, const maindoc::Maindoc& source, size_t at,
                     bool top_level, const std::vector<Copied>& copied, const maindoc::Fail& fail) {
  // Example: five base nodes, `at` = 2 and one copied three-node subtree must give eight nodes:
  // base node 1 stays at index 1, base node 3 is found at index 6, and the copy fills indices 2 to
  // 4.
  auto merged = maindoc::parse_maindoc(doc);
  if (!merged) return std::unexpected(fail("the merged maindoc.xml does not read back: " + merged.error()));
  if (auto twice = maindoc::repeated_filename(*merged)) {
    return std::unexpected(fail(fmt::format("two layers would share the file name {}; nothing was changed", *twice)));
  }
  const auto& before = base.nodes;
  const auto& after = merged->nodes;
  size_t added = 0;
  // The pointer difference gives the node's index, so `end` minus it is the subtree's node count.
  for (const auto& c : copied) added += c.layer->end - static_cast<size_t>(c.layer - source.nodes.data());
  // The top level grows only when the copies were placed among top-level layers.
  const size_t want_top = base.top.size() + (top_level ? copied.size() : 0);
  if (merged->top.size() != want_top || after.size() != before.size() + added || at > before.size()) {
    return std::unexpected(fail("the merged maindoc.xml does not hold the expected layers; nothing was changed"));
  }
  for (size_t i = 0; i < before.size(); ++i) {
    const Node& got = after[i < at ? i : i + added];
    if (got.filename != before[i].filename || got.kind != before[i].kind) {
      return std::unexpected(fail("the merged maindoc.xml does not hold the document's own layers as they were; "
                                  "nothing was changed"));
    }
  }
  size_t k = at;
  for (const auto& c : copied) {
    const ValueMap& renamed = c.files;
    const size_t first = static_cast<size_t>(c.layer - source.nodes.data());
    const size_t count = c.layer->end - first;
    // The name is checked only on the copied layer's own element, and only when a name was planned
    // for it.
    bool same = !c.name || after[k].name == *c.name;
    for (size_t j = 0; same && j < count; ++j) {
      const Node& want = source.nodes[first + j];
      const Node& got = after[k + j];
      // Each copied node must keep its kind and have a file exactly when its source did. That file
      // must be the new name planned for the source's file; a file with no planned name fails too.
      if (want.filename.has_value() != got.filename.has_value() || want.kind != got.kind) {
        same = false;
      } else if (want.filename) {
        auto it = renamed.find(*want.filename);
        same = it != renamed.end() && it->second == *got.filename;
      }
    }
    if (!same) {
      return std::unexpected(fail(fmt::format(
          "the layer {} could not be given files of its own; nothing was changed", c.layer->name)));
    }
    k += count;
  }
  return {};
}

// The spaces and tabs that begin the line of `offset`, when only they come before it.
std::string_view indent_before(std::string_view text, size_t offset) {
  // Example: in "  <layer", the offset of '<' gives "  ". Any other character before it on the
  // line, or offset 0, gives an empty view.
  if (offset == 0 || offset > text.size()) return {};
  size_t line = text.rfind('\n', offset - 1);
  line = line == std::string_view::npos ? 0 : line + 1;
  std::string_view lead = text.substr(line, offset - line);
  return lead.find_first_not_of(" \t") == std::string_view::npos ? lead : std::string_view();
}

}  // namespace

// Runs in order: check the target, plan file names, uuids and names for each incoming layer,
// splice their text into the base document, verify it, and only then write the archive. It returns
// one `Inserted` per incoming layer, in the given order.
Result<std::vector<Inserted>> insert_layers(ByteView base, const maindoc::Parsed& b, ByteView source,
                                            const maindoc::Parsed& s, const std::vector<Incoming>& layers,
                                            std::optional<size_t> before, const maindoc::Fail& fail, int out_fd) {
  LOM_TRY_ASSIGN(auto bimg, maindoc::image_of(b.doc, fail));
  LOM_TRY_ASSIGN(auto simg, maindoc::image_of(s.doc, fail));
  const std::string& bname = bimg->name;
  const std::string& sname = simg->name;
  LOM_TRY_ASSIGN(auto blayers, maindoc::layers_of(b.doc, fail));
  LOM_TRY(maindoc::layers_of(s.doc, fail));
  if (layers.empty()) return std::unexpected(fail("there is no layer to bring in"));

  // Where the layers go: before the element of a base layer, else on top of the stack.
  size_t at = 0;
  // Copies placed before a nested layer become its siblings inside its group, and then do not add
  // to the top level.
  bool top_level = true;
  std::optional<size_t> offset;
  if (before) {
    if (*before >= b.doc.nodes.size() || b.doc.nodes[*before].kind != maindoc::NodeKind::Layer ||
        !b.doc.nodes[*before].el.placed) {
      return std::unexpected(fail("the layer to put the copy above has no place in the document's text"));
    }
    at = *before;
    offset = b.doc.nodes[at].el.begin;
    top_level = std::find(b.doc.top.begin(), b.doc.top.end(), at) != b.doc.top.end();
  }

  std::set<std::string> taken_names = maindoc::all_values(b.doc, Attr::Name);
  // Files present in the base archive but named by no layer are added too, so a new file name
  // never lands on a stray entry.
  std::set<std::string> used_files = maindoc::all_values(b.doc, Attr::Filename);
  LOM_TRY_ASSIGN(auto bfiles, maindoc::archive_layer_files(base, bname));
  used_files.insert(bfiles.begin(), bfiles.end());
  std::set<std::string> taken_ids = maindoc::all_values(b.doc, Attr::Uuid);
  uint64_t next = maindoc::next_layer_number(used_files);
  // Names handed out during this call, so two incoming layers never get the same file.
  std::set<std::string> assigned;
  uint64_t counter = 0;

  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> kept;
  std::vector<Copied> copied;  // the source layers behind `kept`
  std::vector<Inserted> inserted;
  for (const auto& in : layers) {
    if (in.node >= s.doc.nodes.size() || !s.doc.nodes[in.node].el.placed) {
      return std::unexpected(fail("the layer to bring in has no place in its document's text"));
    }
    const Node& l = s.doc.nodes[in.node];
    // Fresh file names and identifiers for the whole subtree, put in with
    // one pass over its text: a fresh name may be one that a later file of
    // the same subtree had, and must not be renamed again.
    ValueMap files, ids;
    // Example: with `next` at 5 and "layer5" already used, the loop gives "layer6" and leaves
    // `next` at 7. Because `next` only grows, names stay distinct across all incoming layers.
    for (const auto& f : maindoc::values_in(s.doc, l, Attr::Filename)) {
      std::string name;
      do {
        name = fmt::format("layer{}", next++);
      } while (used_files.contains(name) || assigned.contains(name));
      assigned.insert(name);
      files[f] = name;
      renames.emplace_back(f, name);
    }
    // `counter` is shared across the call, so the same source uuid brought in twice gets two
    // different ids; a clash with an existing id draws again.
    for (const auto& u : maindoc::values_in(s.doc, l, Attr::Uuid)) {
      std::string id = fresh_uuid(u, counter++);
      while (taken_ids.contains(id)) id = fresh_uuid(u, counter++);
      taken_ids.insert(id);
      ids[u] = id;
    }
    Inserted placed;
    // A uuid is reported only when the layer's own element carries one.
    if (auto it = ids.find(l.uuid); it != ids.end() && l.el.has_attr("uuid")) placed.uuid = it->second;
    placed.from = l.name;
    placed.hidden = in.hidden;
    // Keys are attribute-name suffixes, so every attribute whose name ends in "filename" or "uuid"
    // in the subtree is renamed as well.
    std::string text = rename_values(l.el.text_in(s.text), {{"filename", files}, {"uuid", std::move(ids)}});
    // Only the start tag of the subtree's top element gets visible="0"; that tag ends at the first
    // '>' of the renamed text.
    if (in.hidden) {
      size_t gt = text.find('>');
      size_t tag_end = gt == std::string::npos ? text.size() : gt + 1;
      text = set_open_attr(std::string_view(text).substr(0, tag_end), "visible", "0") + text.substr(tag_end);
    }
    std::optional<std::string> given;
    // A layer without a name attribute keeps that form. Otherwise the requested name, or the
    // source's own, is made free with `unique_name`. The tag is rewritten only when the name
    // differs from the source's, and the name is reserved so later copies in the same call differ.
    if (l.el.has_attr("name")) {
      std::string name = in.name.value_or(l.name);
      if (taken_names.contains(name)) name = unique_name(name, taken_names);
      if (name != l.name) {
        size_t gt = text.find('>');
        size_t tag_end = gt == std::string::npos ? text.size() : gt + 1;
        text = set_open_name(std::string_view(text).substr(0, tag_end), xml_escape(name)) + text.substr(tag_end);
      }
      taken_names.insert(name);
      given = name;
      placed.name = name;
    }
    copied.push_back(Copied{&l, std::move(files), std::move(given)});
    inserted.push_back(std::move(placed));
    kept.push_back(std::move(text));
  }

  const maindoc::Element& bl = *blayers;
  std::string_view btext = b.text;
  std::string doc;
  if (offset) {
    // Just before the element of the layer the copies go above, each on a
    // line of its own at that layer's indentation.
    std::string_view indent = indent_before(btext, *offset);
    // Each copy is followed by a newline and the indentation, so the layer after the copies still
    // starts at its old indentation.
    doc.append(btext.substr(0, *offset));
    for (const auto& t : kept) {
      doc += t;
      doc += "\n";
      doc += indent;
    }
    doc.append(btext.substr(*offset));
  } else if (bl.self_closing) {
    // "<layers/>": the layers go inside an element that now gets a body.
    const size_t slash = bl.end - 2;
    // `bl.end` is just past "/>": example "<layers/>" becomes "<layers>\n<copy>\n</layers>".
    doc.append(btext.substr(0, slash));
    doc += ">";
    for (const auto& t : kept) doc += "\n" + t;
    doc += "\n</layers>";
    doc.append(btext.substr(bl.end));
  } else {
    // Inserted right after the opening tag, as the first children, which is the top of the stack.
    doc.append(btext.substr(0, bl.open_end));
    for (const auto& t : kept) doc += "\n" + t;
    doc.append(btext.substr(bl.open_end));
  }
  // The archive is built only after the text checks out, so a failed check writes nothing to
  // `out_fd`.
  LOM_TRY(verify_merged(doc, b.doc, s.doc, at, top_level, copied, fail));
  LOM_TRY(repackage(base, source, doc, bname, sname, renames, out_fd));
  return inserted;
}

Result<std::vector<Inserted>> merge_layers_into(ByteView base, ByteView set_aside, std::optional<ByteView> ancestor,
                                                int out_fd) {
  // Both documents are parsed together, each with its own error texts.
  LOM_TRY_ASSIGN(auto both, maindoc::parse_both(base, set_aside, fail, "base maindoc.xml is not UTF-8",
                                                "set-aside maindoc.xml is not UTF-8", "base maindoc: ",
                                                "set-aside maindoc: "));
  const maindoc::Parsed& b = both.first;
  const maindoc::Parsed& s = both.second;
  LOM_TRY_ASSIGN(auto bimg, maindoc::image_of(b.doc, fail));
  LOM_TRY_ASSIGN(auto simg, maindoc::image_of(s.doc, fail));
  // Layers of another color space are refused rather than converted.
  if (bimg->colorspace != simg->colorspace) {
    return std::unexpected(fail(fmt::format(
        "different color space ({} vs {}) \u2014 bring the set-aside work back onto a clean file",
        shown(bimg->colorspace), shown(simg->colorspace))));
  }
  LOM_TRY(maindoc::layers_of(b.doc, fail));
  LOM_TRY(maindoc::layers_of(s.doc, fail));

  std::map<std::string, AncestorLayer> anc;
  // Without an ancestor, every top-level set-aside layer counts as changed.
  if (ancestor) {
    LOM_TRY_ASSIGN(auto m, ancestor_top_layers(*ancestor));
    anc = std::move(m);
  }
  // The set-aside layers that changed while set aside, in their order.
  std::vector<Incoming> changed;
  // Taken from the whole base document, nested layers included.
  const std::set<std::string> base_ids = maindoc::all_values(b.doc, Attr::Uuid);
  for (size_t t : s.doc.top) {
    const Node& l = s.doc.nodes[t];
    if (l.el.has_attr("uuid")) {
      // A layer is skipped only when the ancestor holds its uuid with the same signature and the
      // same sorted file hashes; a layer without a uuid attribute always comes back.
      if (auto it = anc.find(l.uuid); it != anc.end() && it->second.sig == layer_sig(l.el)) {
        LOM_TRY_ASSIGN(auto content,
                       layer_content(set_aside, simg->name, maindoc::values_in(s.doc, l, Attr::Filename)));
        if (content == it->second.content) continue;  // untouched while set aside
      }
    }
    // A copy of a layer the working document still holds would be drawn
    // over it and change how the picture looks: it comes back hidden.
    const bool duplicate = l.el.has_attr("uuid") && base_ids.contains(l.uuid);
    // Each layer keeps its own name unless taken and is put on top of the stack, since
    // `insert_layers` gets no target layer.
    changed.push_back(Incoming{t, std::nullopt, duplicate});
  }
  if (changed.empty()) return std::unexpected(fail("set-aside file has no changed layers to bring back"));
  return insert_layers(base, b, set_aside, s, changed, std::nullopt, fail, out_fd);
}

}  // namespace lom::merge
