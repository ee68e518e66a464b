#include "worktree/stage.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "base/cpu.hpp"
#include "base/try.hpp"
#include "kra/kra.hpp"
#include "kra/tiles.hpp"
#include "kra/xml.hpp"
#include "objects/hash.hpp"

namespace lom::stage {

LomError fail(std::string text) { return LomError(ErrorKind::PartialSaveFailed, std::move(text)); }

std::string Element::attr(std::string_view name) const {
  for (const auto& [k, v] : attrs) {
    if (k == name) return v;
  }
  return {};
}

bool Element::has_attr(std::string_view name) const {
  return std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
}

// ---- parsing "maindoc.xml" ---------------------------------------------------------

namespace {

struct ParseState : kra::xml::Handler {
  std::string_view text;
  Maindoc doc;
  size_t image_depth = 0;   // depth of the first IMAGE while inside it
  bool image_done = false;
  size_t layers_depth = 0;  // depth of the layers element while inside it
  bool layers_done = false;
  std::optional<size_t> current;  // top-level layer being read
  std::set<std::string> seen_filenames, seen_uuids, seen_names;  // of the current top-level layer
  // The open "layer" and "mask" elements of the current top-level layer:
  // depth, node index and the element as located so far.
  struct Open {
    size_t depth, node;
    Element el;
    bool located;
  };
  std::vector<Open> open_layers;

  std::string start(std::string_view name, const char* const* atts, size_t depth, kra::xml::Tag tag) override;
  std::string end(std::string_view name, size_t depth, kra::xml::Tag tag) override;
};

void add_distinct(std::vector<std::string>& list, std::set<std::string>& seen, const char* v) {
  if (seen.insert(v).second) list.emplace_back(v);
}

// The element's start tag as found in the source; false when the event does
// not come from the source text (markup inside an entity's replacement text).
bool locate_start(std::string_view text, Element& el, std::string_view name, kra::xml::Tag tag) {
  const size_t b = tag.at, n = tag.size;
  if (n == 0 || text[b] != '<' || text.substr(b + 1, name.size()) != name) return false;
  el.begin = b;
  el.open_end = b + n;
  el.end = b + n;
  el.self_closing = n >= 2 && text.substr(b + n - 2, 2) == "/>";
  return true;
}

bool locate_end(std::string_view text, Element& el, kra::xml::Tag tag) {
  if (el.self_closing) return true;
  if (tag.size == 0 || text.substr(tag.at, 2) != "</") return false;
  el.end = tag.at + tag.size;
  return true;
}

Element element_of(const char* const* atts) {
  Element el;
  for (size_t i = 0; atts[i]; i += 2) el.attrs.emplace_back(atts[i], atts[i + 1]);
  return el;
}

std::string ParseState::start(std::string_view name, const char* const* atts, size_t depth, kra::xml::Tag tag) {
  auto& s = *this;
  if (!s.image_done && s.image_depth == 0 && name == "IMAGE") {
    Element el = element_of(atts);
    if (!locate_start(s.text, el, name, tag)) return "the <IMAGE> element is not part of the document text";
    s.doc.image = std::move(el);
    s.image_depth = depth;
    return {};
  }
  if (s.image_depth && !s.layers_done && s.layers_depth == 0 && depth == s.image_depth + 1 && name == "layers") {
    Element el = element_of(atts);
    if (!locate_start(s.text, el, name, tag)) return "the <layers> element is not part of the document text";
    s.doc.layers = std::move(el);
    s.layers_depth = depth;
  }
  if (s.layers_depth == 0 || depth < s.layers_depth) return {};
  // Inside the layers element (or the element itself).
  bool has_filename = false;
  for (size_t i = 0; atts[i]; i += 2) {
    if (std::strcmp(atts[i], "name") == 0) {
      s.doc.all_names.insert(atts[i + 1]);
    } else if (std::strcmp(atts[i], "filename") == 0) {
      has_filename = true;
      if (!s.doc.all_filenames.insert(atts[i + 1]).second) s.doc.repeated_filenames.emplace_back(atts[i + 1]);
    } else if (std::strcmp(atts[i], "uuid") == 0) {
      s.doc.all_uuids.insert(atts[i + 1]);
    }
  }
  if (depth == s.layers_depth + 1 && name == "layer") {
    Layer l;
    l.el = element_of(atts);
    if (!locate_start(s.text, l.el, name, tag)) return "a <layer> element is not part of the document text";
    s.doc.top.push_back(std::move(l));
    s.current = s.doc.top.size() - 1;
    s.seen_filenames.clear();
    s.seen_uuids.clear();
    s.seen_names.clear();
    s.open_layers.clear();
  }
  if (s.current && depth > s.layers_depth) {
    Layer& l = s.doc.top[*s.current];
    Node node;
    for (size_t i = 0; atts[i]; i += 2) {
      if (std::strcmp(atts[i], "filename") == 0) {
        add_distinct(l.filenames, s.seen_filenames, atts[i + 1]);
        node.filename = atts[i + 1];
      } else if (std::strcmp(atts[i], "uuid") == 0) {
        add_distinct(l.uuids, s.seen_uuids, atts[i + 1]);
        node.uuid = atts[i + 1];
      } else if (std::strcmp(atts[i], "name") == 0) {
        add_distinct(l.names, s.seen_names, atts[i + 1]);
        node.name = atts[i + 1];
      }
    }
    const bool is_layer = name == "layer", is_mask = name == "mask";
    if (has_filename || is_layer || is_mask) {
      node.layer = is_layer;
      l.nodes.push_back(std::move(node));
      if (is_layer || is_mask) {
        ParseState::Open open{depth, l.nodes.size() - 1, Element{}, false};
        open.located = locate_start(s.text, open.el, name, tag);
        s.open_layers.push_back(std::move(open));
      }
    }
  }
  return {};
}

std::string ParseState::end(std::string_view, size_t depth, kra::xml::Tag tag) {
  auto& s = *this;
  if (s.current && !s.open_layers.empty() && s.open_layers.back().depth == depth) {
    ParseState::Open& open = s.open_layers.back();
    if (open.located && locate_end(s.text, open.el, tag)) {
      s.doc.top[*s.current].nodes[open.node].range = std::pair(open.el.begin, open.el.end);
    }
    s.open_layers.pop_back();
  }
  if (s.current && depth == s.layers_depth + 1) {
    if (!locate_end(s.text, s.doc.top[*s.current].el, tag)) return "a <layer> element is not part of the document text";
    s.current.reset();
  } else if (s.layers_depth && depth == s.layers_depth) {
    if (!locate_end(s.text, *s.doc.layers, tag)) return "the <layers> element is not part of the document text";
    s.layers_depth = 0;
    s.layers_done = true;
  } else if (s.image_depth && depth == s.image_depth) {
    if (!locate_end(s.text, *s.doc.image, tag)) return "the <IMAGE> element is not part of the document text";
    s.image_depth = 0;
    s.image_done = true;
  }
  return {};
}

}  // namespace

std::expected<Maindoc, std::string> parse_maindoc(std::string_view text) {
  ParseState s;
  s.text = text;
  LOM_TRY(kra::xml::read(text, s));
  return std::move(s.doc);
}

std::string layer_key(const Element& layer) {
  std::string uuid = layer.attr("uuid");
  if (!uuid.empty()) return uuid;
  return layer.attr("name");
}

namespace {

// A top-level layer as a refusal names it: its name, and its id when it has one.
std::string shown_layer(const Element& el) {
  std::string name = el.attr("name"), uuid = el.attr("uuid");
  if (uuid.empty()) return name;
  return fmt::format("{} ({})", name, uuid);
}

constexpr size_t kLayersListed = 40;

}  // namespace

Status check_choice(const Maindoc& working, const Maindoc& saved, const std::set<std::string>& chosen,
                    const Fail& fail) {
  const Maindoc* docs[] = {&working, &saved};
  // A key picks one layer of each document only when no two layers share it.
  for (const Maindoc* d : docs) {
    std::set<std::string> seen;
    for (const auto& l : d->top) {
      std::string key = layer_key(l.el);
      if (seen.insert(key).second) continue;
      if (!l.el.attr("uuid").empty()) {
        return std::unexpected(fail(fmt::format("two layers have the id {}: commit the whole document", key)));
      }
      if (key.empty()) return std::unexpected(fail("two layers have neither an id nor a name: commit the whole document"));
      return std::unexpected(fail(fmt::format("two layers are named {} and have no id: commit the whole document", key)));
    }
  }
  auto top_key = [](const Maindoc& d, const std::string& k) {
    return std::any_of(d.top.begin(), d.top.end(), [&](const Layer& l) { return layer_key(l.el) == k; });
  };
  // "{name} is inside the group {group}: choose the group" for a layer or
  // mask below a top-level layer, named by its key or its name.
  auto inside = [&](const Maindoc& d, const std::string& k) -> std::optional<std::string> {
    for (const auto& l : d.top) {
      for (size_t i = 1; i < l.nodes.size(); ++i) {
        const Node& n = l.nodes[i];
        if (n.name != k && (n.uuid.empty() || n.uuid != k)) continue;
        const char* kind = l.el.attr("nodetype") == "grouplayer" ? "group" : "layer";
        return fmt::format("{} is inside the {} {}: choose the {}", n.name.empty() ? k : n.name, kind,
                           shown_layer(l.el), kind);
      }
    }
    return std::nullopt;
  };
  for (const auto& k : chosen) {
    if (top_key(working, k)) continue;
    // A layer moved into a group is not deleted: its group holds it now.
    if (auto m = inside(working, k)) return std::unexpected(fail(*m));
    if (top_key(saved, k)) continue;
    for (const Maindoc* d : docs) {
      for (const auto& l : d->top) {
        if (l.el.attr("name") == k) {
          return std::unexpected(
              fail(fmt::format("{} is the name of the layer {}: choose it by its id", k, l.el.attr("uuid"))));
        }
      }
    }
    if (auto m = inside(saved, k)) return std::unexpected(fail(*m));
    std::string list;
    for (size_t i = 0; i < working.top.size() && i < kLayersListed; ++i) {
      list += (i ? ", " : "") + shown_layer(working.top[i].el);
    }
    if (working.top.size() > kLayersListed) list += fmt::format(" and {} more", working.top.size() - kLayersListed);
    return std::unexpected(
        fail(fmt::format("no layer has the key {}; the document's layers are {}", k, list.empty() ? "none" : list)));
  }
  return {};
}

// ---- shared helpers -------------------------------------------------------------------

Result<std::string> read_entry_with(ByteView archive, const Fail& fail) {
  LOM_TRY_ASSIGN(auto zip, kra::ZipReader::open_memory(archive));
  return read_entry_with(zip, fail);
}

Result<std::string> read_entry_with(kra::ZipReader& zip, const Fail& fail) {
  const auto& entries = zip.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name != "maindoc.xml") continue;
    if (entries[i].usize > kMaindocCap) return std::unexpected(kra::zip_err(kra::kBombMessage));
    auto bytes = zip.read(i, kMaindocCap);
    if (!bytes) {
      if (bytes.error().text() == kra::kBombMessage) return std::unexpected(bytes.error());
      return std::unexpected(fail("missing maindoc.xml"));
    }
    return std::string(as_text(*bytes));
  }
  return std::unexpected(fail("missing maindoc.xml"));
}

Result<const Element*> image_node_with(const Maindoc& d, const Fail& fail) {
  if (!d.image) return std::unexpected(fail("maindoc.xml has no <IMAGE>"));
  return &*d.image;
}

Result<const Element*> layers_node_with(const Maindoc& d, const Fail& fail) {
  if (!d.layers) return std::unexpected(fail("maindoc.xml has no <layers>"));
  return &*d.layers;
}

Result<size_t> layers_insert_at(std::string_view text, size_t start, const Fail& fail) {
  size_t gt = text.find('>', start);
  if (gt == std::string_view::npos) return std::unexpected(fail("<layers> tag is malformed"));
  return gt + 1;
}

std::string attr(std::string_view name, std::string_view value) { return fmt::format("{}=\"{}\"", name, value); }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) return std::string(text);
  size_t at = 0;
  while (true) {
    size_t k = text.find(from, at);
    if (k == std::string_view::npos) break;
    out.append(text.substr(at, k - at));
    out.append(to);
    at = k + from.size();
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::string> stem_under(std::string_view name, std::string_view folder) {
  if (name.size() <= folder.size() || !name.starts_with(folder)) return std::nullopt;
  std::string_view rest = name.substr(folder.size());
  size_t k = rest.find_first_of("./");
  std::string_view stem = k == std::string_view::npos ? rest : rest.substr(0, k);
  if (stem.empty()) return std::nullopt;
  return std::string(stem);
}

std::string layer_folder(std::string_view image_name) { return fmt::format("{}/layers/", image_name); }

Result<std::set<std::string>> archive_layer_files(ByteView archive, std::string_view image_name) {
  LOM_TRY_ASSIGN(auto zip, kra::ZipReader::open_memory(archive));
  return archive_layer_files(zip, image_name);
}

std::set<std::string> archive_layer_files(const kra::ZipReader& zip, std::string_view image_name) {
  std::string folder = layer_folder(image_name);
  std::set<std::string> out;
  for (const auto& e : zip.entries()) {
    if (auto s = stem_under(e.name, folder)) out.insert(std::move(*s));
  }
  return out;
}

namespace {

// "layer{N}" with N an unsigned 64-bit decimal (digits, one leading "+").
std::optional<uint64_t> layer_number(std::string_view stem) {
  if (!stem.starts_with("layer")) return std::nullopt;
  std::string_view n = stem.substr(5);
  if (n.starts_with("+")) n.remove_prefix(1);
  if (n.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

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

Status copy_entry(kra::ZipReader& from, size_t i, std::string_view name, kra::ZipWriter& to) {
  const auto& info = from.entries()[i];
  if (info.method == 0 || info.method == 8) {
    if (auto raw = from.raw_view(i)) {
      return to.add_raw(name, info.method, *raw, info.crc32, info.usize, info.dos_datetime, info.flags & 6);
    }
    // A file source is copied in steps; whoever reads the copy checks it
    // against its CRC-32.
    LOM_TRY_ASSIGN(auto offset, from.data_offset(i));
    return to.copy_raw(name, from, offset, info, std::nullopt);
  }
  LOM_TRY_ASSIGN(auto bytes, kra::read_capped(from, i));
  return to.add(name, kra::compress_entry(std::move(bytes), false), info.dos_datetime);
}

// ---- planning ----------------------------------------------------------------------------

std::vector<Piece> plan_pieces(const std::vector<Layer>& working, const std::vector<Layer>& saved,
                               const std::set<std::string>& chosen) {
  std::map<std::string, size_t> saved_by_key;
  for (size_t i = 0; i < saved.size(); ++i) saved_by_key[layer_key(saved[i].el)] = i;
  std::set<std::string> working_keys;
  for (const auto& l : working) working_keys.insert(layer_key(l.el));

  std::vector<Piece> plan;
  for (size_t i = 0; i < working.size(); ++i) {
    std::string key = layer_key(working[i].el);
    if (chosen.contains(key)) {
      plan.push_back({key, Source::Working, i});
    } else if (auto it = saved_by_key.find(key); it != saved_by_key.end()) {
      plan.push_back({key, Source::Saved, it->second});
    }
  }
  // Committed layers the working file no longer has and that were not chosen
  // (their deletion is not being saved) stay, after their nearest earlier
  // sibling that is in the plan.
  for (size_t i = 0; i < saved.size(); ++i) {
    std::string key = layer_key(saved[i].el);
    if (working_keys.contains(key) || chosen.contains(key)) continue;
    size_t at = 0;
    for (size_t j = i; j-- > 0;) {
      std::string before = layer_key(saved[j].el);
      auto it = std::find_if(plan.begin(), plan.end(), [&](const Piece& p) { return p.key == before; });
      if (it != plan.end()) {
        at = static_cast<size_t>(it - plan.begin()) + 1;
        break;
      }
    }
    plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(at), Piece{key, Source::Saved, i});
  }
  return plan;
}

Result<std::pair<Parsed, Parsed>> parse_both(ByteView first, ByteView second, const Fail& fail,
                                             std::string_view first_not_utf8, std::string_view second_not_utf8,
                                             std::string_view first_prefix, std::string_view second_prefix) {
  LOM_TRY_ASSIGN(auto a, kra::ZipReader::open_memory(first));
  LOM_TRY_ASSIGN(auto b, kra::ZipReader::open_memory(second));
  return parse_both(a, b, fail, first_not_utf8, second_not_utf8, first_prefix, second_prefix);
}

Result<std::pair<Parsed, Parsed>> parse_both(kra::ZipReader& first, kra::ZipReader& second, const Fail& fail,
                                             std::string_view first_not_utf8, std::string_view second_not_utf8,
                                             std::string_view first_prefix, std::string_view second_prefix) {
  LOM_TRY_ASSIGN(auto a, read_entry_with(first, fail));
  LOM_TRY_ASSIGN(auto b, read_entry_with(second, fail));
  if (!is_valid_utf8(a)) return std::unexpected(fail(std::string(first_not_utf8)));
  if (!is_valid_utf8(b)) return std::unexpected(fail(std::string(second_not_utf8)));
  auto da = parse_maindoc(a);
  if (!da) return std::unexpected(fail(fmt::format("{}{}", first_prefix, da.error())));
  auto db = parse_maindoc(b);
  if (!db) return std::unexpected(fail(fmt::format("{}{}", second_prefix, db.error())));
  return std::pair{Parsed{std::move(a), std::move(*da)}, Parsed{std::move(b), std::move(*db)}};
}

Status committed_subset(Repo& repo, const std::string& path, const std::string& content, kra::ZipReader& wz,
                        const std::set<std::string>& chosen, int out_fd) {
  LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), path, content));
  LOM_TRY_ASSIGN(auto only_doc, kra::reconstruct_kra_from(repo.objects(), path, *manifest,
                                                          [](std::string_view p, kra::EntryKind) { return p == "maindoc.xml"; }));
  LOM_TRY_ASSIGN(auto oz, kra::ZipReader::open_memory(only_doc));
  LOM_TRY_ASSIGN(auto both, parse_both(oz, wz, fail, "the saved version's maindoc.xml is not UTF-8",
                                       "maindoc.xml is not UTF-8", "saved version's maindoc: ", "maindoc: "));
  const Maindoc* saved = &both.first.doc;
  const Maindoc* work = &both.second.doc;
  for (const Maindoc* d : {saved, work}) {
    LOM_TRY(image_node_with(*d, fail));
    LOM_TRY(layers_node_with(*d, fail));
  }
  if (auto r = check_choice(*work, *saved, chosen, fail); !r) return r;
  std::set<std::string> keep;
  for (const auto& p : plan_pieces(work->top, saved->top, chosen)) {
    if (p.source != Source::Saved) continue;
    for (const auto& f : saved->top[p.index].filenames) keep.insert(f);
  }
  std::string folder = layer_folder(saved->image->attr("name"));
  auto kept = [&](std::string_view p) {
    if (p == "maindoc.xml") return true;
    auto stem = stem_under(p, folder);
    return stem && keep.contains(*stem);
  };
  // A kept entry that the working file holds unchanged (same name, CRC-32
  // and size as committed) is copied from it in compressed form instead of
  // being rebuilt; the commit recognises it by the same CRC-32 and size and
  // records the committed entry, so its bytes here only fill the archive.
  std::unordered_map<std::string_view, size_t> in_working;
  for (size_t i = 0; i < wz.entries().size(); ++i) in_working.emplace(wz.entries()[i].name, i);
  auto copyable = [&](const kra::KraEntry& e) -> std::optional<size_t> {
    if (e.path == "maindoc.xml" || (e.crc32 == 0 && e.size == 0)) return std::nullopt;
    auto it = in_working.find(e.path);
    if (it == in_working.end()) return std::nullopt;
    const auto& info = wz.entries()[it->second];
    if (info.crc32 != e.crc32 || info.usize != e.size || (info.method != 0 && info.method != 8)) return std::nullopt;
    return it->second;
  };
  // Krita writes every layer block anew on each save, listing the same tiles
  // in another order: such a block holds the committed tiles (the same
  // positions and content ids) and is copied as well. The commit reads it
  // again and finds every tile already stored.
  std::vector<const kra::KraEntry*> cands;
  std::vector<size_t> cand_index;
  std::vector<uint64_t> cand_offset;
  for (const auto& e : manifest->entries) {
    if (!kept(e.path) || copyable(e) || e.kind != kra::EntryKind::Tiled) continue;
    if (std::any_of(e.tiles.begin(), e.tiles.end(), [](const kra::TileRef& t) { return t.raw; })) continue;
    auto it = in_working.find(e.path);
    if (it == in_working.end()) continue;
    const auto& info = wz.entries()[it->second];
    if (info.usize != e.size || (info.method != 0 && info.method != 8)) continue;
    auto offset = wz.data_offset(it->second);
    if (!offset) continue;
    cands.push_back(&e);
    cand_index.push_back(it->second);
    cand_offset.push_back(*offset);
  }
  // One candidate at a time per worker is read and decoded.
  LOM_TRY_ASSIGN(auto same_tiles, cpu::par_map_n<char>(cands.size(), [&](size_t k) -> Result<char> {
    const kra::KraEntry& e = *cands[k];
    const auto& info = wz.entries()[cand_index[k]];
    auto raw = wz.read_raw_at(cand_offset[k], info.csize);
    if (!raw) return char{0};
    auto bytes = kra::decode_entry(*raw, info);
    raw = Bytes();
    if (!bytes || bytes->size() < 8 || std::memcmp(bytes->data(), "VERSION ", 8) != 0) return char{0};
    auto block = tiles::parse_view(*bytes);
    if (!block || block->header != e.header || block->tiles.size() != e.tiles.size()) return char{0};
    std::vector<kra::TileRef> have;
    have.reserve(block->tiles.size());
    for (const auto& t : block->tiles) {
      have.push_back(kra::TileRef{t.x, t.y, std::string(t.compression), hash_bytes(t.data), false});
    }
    return static_cast<char>(kra::same_tile_set(have, e.tiles) ? 1 : 0);
  }));
  std::unordered_map<std::string_view, size_t> reordered;
  for (size_t k = 0; k < cands.size(); ++k) {
    if (same_tiles[k]) reordered.emplace(cands[k]->path, cand_index[k]);
  }
  auto from_working = [&](const kra::KraEntry& e) -> std::optional<size_t> {
    if (auto k = copyable(e)) return k;
    if (auto it = reordered.find(e.path); it != reordered.end()) return it->second;
    return std::nullopt;
  };
  // Kept entries in the committed order: copied from the working file, or
  // rebuilt from the store in runs (each run's entries are made in parallel).
  LOM_TRY_ASSIGN(auto out, kra::ZipWriter::to_fd(out_fd));
  std::vector<const kra::KraEntry*> run;
  auto flush = [&]() -> Status {
    if (run.empty()) return {};
    auto st = kra::write_kra_entries(repo.objects(), path, run, out);
    run.clear();
    return st;
  };
  for (const auto& e : manifest->entries) {
    if (!kept(e.path)) continue;
    auto k = from_working(e);
    if (!k) {
      run.push_back(&e);
      continue;
    }
    if (auto st = flush(); !st) return st;
    if (auto st = copy_entry(wz, *k, e.path, out); !st) return st;
  }
  if (auto st = flush(); !st) return st;
  return out.finish();
}

namespace {

Status repackage(kra::ZipReader& wz, kra::ZipReader& bz, std::string_view new_text, std::string_view working_image,
                 std::string_view base_image, const std::set<std::string>& taken,
                 const std::vector<std::pair<std::string, std::string>>& renames, int out_fd) {
  LOM_TRY_ASSIGN(auto out, kra::ZipWriter::to_fd(out_fd));
  const std::string wfolder = layer_folder(working_image), bfolder = layer_folder(base_image);
  const uint32_t now = kra::dos_datetime_now();
  for (size_t i = 0; i < wz.entries().size(); ++i) {
    const auto& e = wz.entries()[i];
    if (e.is_dir() || e.name == "preview.png" || e.name == "mergedimage.png") continue;
    if (e.name == "maindoc.xml") {
      Bytes text(new_text.begin(), new_text.end());
      LOM_TRY(out.add(e.name, kra::compress_entry(std::move(text), false), now));
      continue;
    }
    if (e.name.starts_with(wfolder)) {
      auto stem = stem_under(e.name, wfolder);
      if (!stem || !taken.contains(*stem)) continue;
    }
    LOM_TRY(copy_entry(wz, i, e.name, out));
  }
  std::multimap<std::string, std::string> by_old;
  for (const auto& [from, to] : renames) by_old.emplace(from, to);
  for (size_t i = 0; i < bz.entries().size(); ++i) {
    const auto& e = bz.entries()[i];
    if (e.is_dir()) continue;
    auto stem = stem_under(e.name, bfolder);
    if (!stem) continue;
    std::string rest = e.name.substr(bfolder.size() + stem->size());
    auto [lo, hi] = by_old.equal_range(*stem);
    for (auto it = lo; it != hi; ++it) {
      LOM_TRY(copy_entry(bz, i, wfolder + it->second + rest, out));
    }
  }
  return out.finish();
}

std::string shown(const std::string& v) { return v.empty() ? "?" : v; }

}  // namespace

Status stage_kra(kra::ZipReader& working, kra::ZipReader& base, const std::set<std::string>& chosen, int out_fd) {
  LOM_TRY_ASSIGN(auto both, parse_both(working, base, fail, "maindoc.xml is not UTF-8",
                                       "the saved version's maindoc.xml is not UTF-8", "maindoc: ", "saved version's maindoc: "));
  Parsed* w = &both.first;
  Parsed* b = &both.second;
  LOM_TRY_ASSIGN(auto wimg, image_node_with(w->doc, fail));
  LOM_TRY_ASSIGN(auto bimg, image_node_with(b->doc, fail));
  std::string wcs = wimg->attr("colorspacename"), bcs = bimg->attr("colorspacename");
  if (wcs != bcs) {
    return std::unexpected(fail(fmt::format(
        "this artwork's color space changed ({} \u2192 {}) \u2014 save the whole artwork instead", shown(bcs),
        shown(wcs))));
  }
  std::string wname = wimg->attr("name"), bname = bimg->attr("name");
  LOM_TRY_ASSIGN(auto wlayers, layers_node_with(w->doc, fail));
  LOM_TRY(layers_node_with(b->doc, fail));
  auto plan = plan_pieces(w->doc.top, b->doc.top, chosen);

  std::set<std::string> taken;
  for (const auto& p : plan) {
    if (p.source == Source::Working) taken.insert(w->doc.top[p.index].filenames.begin(), w->doc.top[p.index].filenames.end());
  }
  std::set<std::string> all = archive_layer_files(working, wname);
  all.merge(archive_layer_files(base, bname));
  uint64_t next = next_layer_number(all);
  // A new name also avoids every file name either document mentions, so a
  // rename never lands on a name some layer claims without pixel files.
  std::set<std::string> avoid = all;
  avoid.insert(taken.begin(), taken.end());
  avoid.insert(w->doc.all_filenames.begin(), w->doc.all_filenames.end());
  avoid.insert(b->doc.all_filenames.begin(), b->doc.all_filenames.end());

  std::set<std::string> used;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> texts;
  for (const auto& p : plan) {
    if (p.source == Source::Working) {
      const Element& el = w->doc.top[p.index].el;
      texts.emplace_back(std::string_view(w->text).substr(el.begin, el.end - el.begin));
      continue;
    }
    const Layer& l = b->doc.top[p.index];
    std::string text(std::string_view(b->text).substr(l.el.begin, l.el.end - l.el.begin));
    for (const auto& f : l.filenames) {
      std::string name = f;
      if (taken.contains(f) || used.contains(f)) {
        do {
          name = fmt::format("layer{}", next++);
        } while (avoid.contains(name) || used.contains(name));
        text = replace_all(text, attr("filename", f), attr("filename", name));
      }
      used.insert(name);
      renames.emplace_back(f, name);
    }
    texts.push_back(std::move(text));
  }

  const Element& wl = *wlayers;
  std::string_view wtext = w->text;
  if (wl.self_closing || wl.end - wl.begin < 9 || !wtext.substr(wl.begin, wl.end - wl.begin).ends_with("</layers>")) {
    return std::unexpected(fail("this artwork has no layers to choose from"));
  }
  LOM_TRY_ASSIGN(auto insert, layers_insert_at(wtext, wl.begin, fail));
  size_t tail = w->doc.top.empty() ? insert : w->doc.top.back().el.end;
  std::string doc(wtext.substr(0, insert));
  for (const auto& t : texts) {
    doc += "\n";
    doc += t;
  }
  doc += wtext.substr(tail);
  return repackage(working, base, doc, wname, bname, taken, renames, out_fd);
}

}  // namespace lom::stage
