/*
 * Builds the archive for a partial save, where the chosen top-level layers come from the working
 * file and every other layer comes from the saved version. check_choice refuses keys that don't
 * name exactly one top-level layer. plan_pieces turns the two top-level key lists and the choice
 * into the ordered layers of the result. committed_subset uses that plan to write the saved
 * version's archive cut down to the layers it keeps, and it copies entries the working file holds
 * unchanged. stage_kra uses the same plan to splice layer XML from both maindocs into the working
 * one, renaming clashing layer files, and repackage then writes entries from both archives.
 * Refusals are PartialSaveFailed errors made by fail.
 */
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
#include "objects/hash.hpp"

namespace lom::stage {

using maindoc::Attr;
using maindoc::Maindoc;
using maindoc::Node;

// Also handed to the maindoc helpers as their error builder, so their refusals share this kind.
LomError fail(std::string text) { return LomError(ErrorKind::PartialSaveFailed, std::move(text)); }

namespace {

// A top-level layer as a refusal names it: its name, and its id when it has one.
std::string shown_layer(const Node& n) {
  // With a name "Sky" and uuid "u1" this gives "Sky (u1)"; without a uuid it gives just "Sky".
  if (n.uuid.empty()) return n.name;
  return fmt::format("{} ({})", n.name, n.uuid);
}

// Refusals list at most this many layers and summarise the rest as " and N more".
constexpr size_t kLayersListed = 40;

// Keys in top-level order. A Piece's index is a position in these lists, and so in d.top.
std::vector<std::string> top_keys(const Maindoc& d) {
  std::vector<std::string> out;
  for (size_t t : d.top) out.push_back(d.nodes[t].key);
  return out;
}

std::string attr(std::string_view name, std::string_view value) { return fmt::format("{}=\"{}\"", name, value); }

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // Without this check, an empty `from` would match at the same position forever, because `at`
  // would never advance. Example: replace_all("a=1 a=1", "a=1", "b") gives "b b".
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

}  // namespace

Status check_choice(const Maindoc& working, const Maindoc& saved, const std::set<std::string>& chosen) {
  const Maindoc* docs[] = {&working, &saved};
  // A key picks one layer of each document only when no two layers share it.
  for (const Maindoc* d : docs) {
    std::set<std::string> seen;
    for (size_t t : d->top) {
      const Node& l = d->nodes[t];
      if (seen.insert(l.key).second) continue;
      if (!l.uuid.empty()) {
        return std::unexpected(fail(fmt::format("two layers have the id {}: commit the whole document", l.key)));
      }
      if (l.key.empty()) return std::unexpected(fail("two layers have neither an id nor a name: commit the whole document"));
      return std::unexpected(fail(fmt::format("two layers are named {} and have no id: commit the whole document", l.key)));
    }
  }
  auto top_key = [](const Maindoc& d, const std::string& k) {
    return std::any_of(d.top.begin(), d.top.end(), [&](size_t t) { return d.nodes[t].key == k; });
  };
  // "{name} is inside the group {group}: choose the group" for a layer or
  // mask below a top-level layer, named by its key or its name.
  auto inside = [&](const Maindoc& d, const std::string& k) -> std::optional<std::string> {
    // The nodes after a top-level node t and before its `end` are searched, matching either a name
    // or a non-empty uuid. The first match under any top-level layer produces the message, for
    // example "Eye is inside the group Head: choose the group".
    for (size_t t : d.top) {
      const Node& l = d.nodes[t];
      for (size_t i = t + 1; i < l.end; ++i) {
        const Node& n = d.nodes[i];
        if (n.name != k && (n.uuid.empty() || n.uuid != k)) continue;
        const char* kind = l.nodetype == "grouplayer" ? "group" : "layer";
        return fmt::format("{} is inside the {} {}: choose the {}", n.name.empty() ? k : n.name, kind,
                           shown_layer(l), kind);
      }
    }
    return std::nullopt;
  };
  // Checks run in order for each key, and the first failure returns. A top-level key of the
  // working file passes. A key nested in the working file is refused. A top-level key of the saved
  // version passes (the layer's deletion is saved). A key that matches only a top-level layer's
  // name asks for its id. A key nested in the saved version is refused. Anything else is refused
  // with the working file's layers listed.
  for (const auto& k : chosen) {
    if (top_key(working, k)) continue;
    // A layer moved into a group is not deleted: its group holds it now.
    if (auto m = inside(working, k)) return std::unexpected(fail(*m));
    if (top_key(saved, k)) continue;
    for (const Maindoc* d : docs) {
      for (size_t t : d->top) {
        if (d->nodes[t].name == k) {
          return std::unexpected(
              fail(fmt::format("{} is the name of the layer {}: choose it by its id", k, d->nodes[t].uuid)));
        }
      }
    }
    if (auto m = inside(saved, k)) return std::unexpected(fail(*m));
    std::string list;
    for (size_t i = 0; i < working.top.size() && i < kLayersListed; ++i) {
      list += (i ? ", " : "") + shown_layer(working.nodes[working.top[i]]);
    }
    if (working.top.size() > kLayersListed) list += fmt::format(" and {} more", working.top.size() - kLayersListed);
    return std::unexpected(
        fail(fmt::format("no layer has the key {}; the document's layers are {}", k, list.empty() ? "none" : list)));
  }
  return {};
}

// Working layers keep working order: a chosen one comes from the working file, an unchosen one
// comes from the saved version if it has that key, and otherwise it is dropped. A chosen key
// absent from the working file appears nowhere, so its deletion is saved. Example: working
// [A,B,C], saved [A,D,C], chosen {B} gives [A(saved 0), B(working 1), C(saved 2)]. D is then
// inserted after A, giving [A,D,B,C].
std::vector<Piece> plan_pieces(const std::vector<std::string>& working, const std::vector<std::string>& saved,
                               const std::set<std::string>& chosen) {
  std::map<std::string, size_t> saved_by_key;
  for (size_t i = 0; i < saved.size(); ++i) saved_by_key[saved[i]] = i;
  const std::set<std::string> working_keys(working.begin(), working.end());

  std::vector<Piece> plan;
  for (size_t i = 0; i < working.size(); ++i) {
    const std::string& key = working[i];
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
    const std::string& key = saved[i];
    if (working_keys.contains(key) || chosen.contains(key)) continue;
    size_t at = 0;
    // Walks j from i-1 down to 0 without unsigned underflow. When no earlier saved sibling is in
    // the plan, `at` stays 0 and the layer goes first.
    for (size_t j = i; j-- > 0;) {
      const std::string& before = saved[j];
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

Status committed_subset(Repo& repo, const std::string& path, const std::string& content, kra::ZipReader& wz,
                        const std::set<std::string>& chosen, int out_fd) {
  LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), path, content));
  // Only "maindoc.xml" is rebuilt, into an in-memory archive, so that the saved maindoc can be
  // parsed through the same ZIP reader as the working one.
  LOM_TRY_ASSIGN(auto only_doc, kra::reconstruct_kra_from(repo.objects(), path, *manifest,
                                                          [](std::string_view p, kra::EntryKind) { return p == "maindoc.xml"; }));
  LOM_TRY_ASSIGN(auto oz, kra::ZipReader::open_memory(only_doc));
  LOM_TRY_ASSIGN(auto both, maindoc::parse_both(oz, wz, fail, "the saved version's maindoc.xml is not UTF-8",
                                                "maindoc.xml is not UTF-8", "saved version's maindoc: ", "maindoc: "));
  const Maindoc* saved = &both.first.doc;
  const Maindoc* work = &both.second.doc;
  // Run only for their failures; the results are discarded.
  for (const Maindoc* d : {saved, work}) {
    LOM_TRY(maindoc::image_of(*d, fail));
    LOM_TRY(maindoc::layers_of(*d, fail));
  }
  LOM_TRY(check_choice(*work, *saved, chosen));
  std::set<std::string> keep;
  // keep gathers the Filename values of every piece the plan takes from the saved version,
  // including values that values_in returns for the nodes under it.
  for (const auto& p : plan_pieces(top_keys(*work), top_keys(*saved), chosen)) {
    if (p.source != Source::Saved) continue;
    for (auto& f : maindoc::values_in(*saved, saved->nodes[saved->top[p.index]], Attr::Filename)) keep.insert(std::move(f));
  }
  const std::string folder = maindoc::layer_folder(saved->image->name);
  // Besides "maindoc.xml", only entries whose layer-folder stem is in keep are written; every
  // other committed entry is left out.
  auto kept = [&](std::string_view p) {
    if (p == "maindoc.xml") return true;
    auto file = maindoc::layer_file(p, folder);
    return file && keep.contains(file->stem);
  };
  // A kept entry that the working file holds unchanged (same name, CRC-32
  // and size as committed) is copied from it in compressed form instead of
  // being rebuilt; the commit recognises it by the same CRC-32 and size and
  // records the committed entry, so its bytes here only fill the archive.
  std::unordered_map<std::string_view, size_t> in_working;
  for (size_t i = 0; i < wz.entries().size(); ++i) in_working.emplace(wz.entries()[i].name, i);
  auto copyable = [&](const kra::KraEntry& e) -> std::optional<size_t> {
    // maindoc.xml is never copied, and neither is an entry recorded with CRC-32 0 and size 0. A
    // copy also needs a stored (0) or deflated (8) working entry.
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
    // Candidates are kept tiled entries that are not already copyable, have no raw tile, and exist
    // in the working file with the committed uncompressed size, method 0 or 8, and a readable data
    // offset.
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
    // Drops the compressed bytes before hashing, so each worker holds at most one copy of a
    // candidate's data.
    raw = Bytes();
    if (!bytes || bytes->size() < 8 || std::memcmp(bytes->data(), "VERSION ", 8) != 0) return char{0};
    auto block = tiles::parse_view(*bytes);
    // The header and tile count must match. Each tile's position, compression and data hash are
    // then compared with the manifest's tiles by same_tile_set.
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
  // Writes the pending rebuilt entries in one call and empties the run, even on failure.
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
    // The run is flushed before each copy so that the archive keeps the committed entry order.
    if (auto st = flush(); !st) return st;
    if (auto st = out.copy_entry(wz, *k, e.path); !st) return st;
  }
  // The last run is flushed before the archive is finished.
  if (auto st = flush(); !st) return st;
  return out.finish();
}

namespace {

// Entries from the working archive are written first. Directories and the two preview images are
// dropped, maindoc.xml is replaced by new_text stamped now, and an entry under the working layer
// folder is kept only if its stem is taken. The base archive's layer-folder entries follow, copied
// once for each rename of their stem. For example, a stem renamed from "layer3" to "layer9" is
// copied as wfolder + "layer9" + rest.
Status repackage(kra::ZipReader& wz, kra::ZipReader& bz, std::string_view new_text, std::string_view working_image,
                 std::string_view base_image, const std::set<std::string>& taken,
                 const std::vector<std::pair<std::string, std::string>>& renames, int out_fd) {
  LOM_TRY_ASSIGN(auto out, kra::ZipWriter::to_fd(out_fd));
  const std::string wfolder = maindoc::layer_folder(working_image), bfolder = maindoc::layer_folder(base_image);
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
      auto file = maindoc::layer_file(e.name, wfolder);
      if (!file || !taken.contains(file->stem)) continue;
    }
    LOM_TRY(out.copy_entry(wz, i, e.name));
  }
  std::multimap<std::string, std::string> by_old;
  for (const auto& [from, to] : renames) by_old.emplace(from, to);
  for (size_t i = 0; i < bz.entries().size(); ++i) {
    const auto& e = bz.entries()[i];
    if (e.is_dir()) continue;
    auto file = maindoc::layer_file(e.name, bfolder);
    if (!file) continue;
    auto [lo, hi] = by_old.equal_range(file->stem);
    for (auto it = lo; it != hi; ++it) {
      LOM_TRY(out.copy_entry(bz, i, wfolder + it->second + file->rest));
    }
  }
  return out.finish();
}

// An empty color space shows as "?" in the refusal.
std::string shown(const std::string& v) { return v.empty() ? "?" : v; }

}  // namespace

Status stage_kra(kra::ZipReader& working, kra::ZipReader& base, const std::set<std::string>& chosen, int out_fd) {
  LOM_TRY_ASSIGN(auto both, maindoc::parse_both(working, base, fail, "maindoc.xml is not UTF-8",
                                                "the saved version's maindoc.xml is not UTF-8", "maindoc: ",
                                                "saved version's maindoc: "));
  const maindoc::Parsed& w = both.first;
  const maindoc::Parsed& b = both.second;
  LOM_TRY_ASSIGN(auto wimg, maindoc::image_of(w.doc, fail));
  LOM_TRY_ASSIGN(auto bimg, maindoc::image_of(b.doc, fail));
  // The refusal shows the saved color space first and the working one second.
  if (wimg->colorspace != bimg->colorspace) {
    return std::unexpected(fail(fmt::format(
        "this artwork's color space changed ({} \u2192 {}) \u2014 save the whole artwork instead",
        shown(bimg->colorspace), shown(wimg->colorspace))));
  }
  const std::string& wname = wimg->name;
  const std::string& bname = bimg->name;
  LOM_TRY_ASSIGN(auto wlayers, maindoc::layers_of(w.doc, fail));
  // The saved layers are only validated; only the working layers element is used below.
  LOM_TRY(maindoc::layers_of(b.doc, fail));
  auto plan = plan_pieces(top_keys(w.doc), top_keys(b.doc), chosen);
  auto piece = [](const maindoc::Parsed& p, size_t index) -> const Node& { return p.doc.nodes[p.doc.top[index]]; };

  std::set<std::string> taken;
  for (const auto& p : plan) {
    if (p.source != Source::Working) continue;
    for (auto& f : maindoc::values_in(w.doc, piece(w, p.index), Attr::Filename)) taken.insert(std::move(f));
  }
  // next starts from the layer numbers found in both archives' layer folders. New names are
  // "layer{n}" from there on.
  std::set<std::string> all = maindoc::archive_layer_files(working, wname);
  all.merge(maindoc::archive_layer_files(base, bname));
  uint64_t next = maindoc::next_layer_number(all);
  // A new name also avoids every file name either document mentions, so a
  // rename never lands on a name some layer claims without pixel files.
  std::set<std::string> avoid = all;
  avoid.insert(taken.begin(), taken.end());
  avoid.merge(maindoc::all_values(w.doc, Attr::Filename));
  avoid.merge(maindoc::all_values(b.doc, Attr::Filename));

  std::set<std::string> used;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> texts;
  for (const auto& p : plan) {
    if (p.source == Source::Working) {
      texts.emplace_back(piece(w, p.index).el.text_in(w.text));
      continue;
    }
    const Node& l = piece(b, p.index);
    std::string text(l.el.text_in(b.text));
    // A saved file name is renamed when a working piece takes it or an earlier saved piece already
    // used it. Example: with "layer2" taken and next 7, the name becomes "layer7" unless avoided,
    // and every filename="layer2" in this piece's text becomes filename="layer7". Unrenamed names
    // are recorded too, mapping to themselves, so repackage copies every saved piece's files.
    for (const auto& f : maindoc::values_in(b.doc, l, Attr::Filename)) {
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

  const maindoc::Element& wl = *wlayers;
  std::string_view wtext = w.text;
  // The layers element must be a non-self-closing element of at least 9 characters (the length of
  // "</layers>") and must end with "</layers>".
  if (wl.self_closing || wl.end - wl.begin < 9 || !wl.text_in(wtext).ends_with("</layers>")) {
    return std::unexpected(fail("this artwork has no layers to choose from"));
  }
  // The new document is the working text up to the end of the <layers> opening tag, then each
  // piece's text on its own line, then the working text from the end of the last top-level layer.
  // Any text between top-level layers in the working file is not kept. With no top-level layers,
  // tail equals insert and nothing is cut.
  const size_t insert = wl.open_end;
  const size_t tail = w.doc.top.empty() ? insert : w.doc.nodes[w.doc.top.back()].el.end;
  std::string doc(wtext.substr(0, insert));
  for (const auto& t : texts) {
    doc += "\n";
    doc += t;
  }
  doc += wtext.substr(tail);
  return repackage(working, base, doc, wname, bname, taken, renames, out_fd);
}

}  // namespace lom::stage
