/*
 * Brings one layer of a chosen version into the working document. `restore` resolves the commit
 * and rebuilds only that version's maindoc.xml to read its layer tree. `find_layer` picks the
 * layer, and a copy of the version's text, cut down to that one layer, must parse with the layer
 * at top level. Then only the layer's own files are rebuilt, and `merge::insert_layers` writes the
 * working document with the layer added, through `restore::rewrite_document`. Every refusal, from
 * lookup, parsing or a different colour space, comes before that rewrite.
 */
#include "worktree/restore_layer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/durable.hpp"
#include "base/progress.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "kra/kra.hpp"
#include "repo/ops_log.hpp"
#include "worktree/restore.hpp"
#include "worktree/history.hpp"
#include "worktree/merge.hpp"
#include "kra/maindoc.hpp"

namespace lom::restore_layer {

using maindoc::Attr;
using maindoc::Maindoc;
using maindoc::Node;
using maindoc::NodeKind;

namespace {

// Every refusal here is LayerRestoreFailed; this is also handed to the maindoc and merge helpers
// to build their errors.
LomError fail(std::string text) { return LomError(ErrorKind::LayerRestoreFailed, std::move(text)); }

// Caps the names listed when a key matches nothing: with 55 layers, 40 names are shown, followed
// by " and 15 more".
constexpr size_t kLayersListed = 40;

std::string shown(const Node& n) { return n.uuid.empty() ? n.name : fmt::format("{} ({})", n.name, n.uuid); }

// The one layer of the version that `key` names, with the refusals of
// choosing layers by key: a key that names nothing lists the version's
// layers, a layer's name where it has an id points at the id, and a key two
// layers share is refused.
Result<size_t> find_layer(const Maindoc& version, const std::string& key, std::string_view id) {
  // Masks are matched too, so a mask key can be refused with a pointer to its layer.
  std::vector<size_t> hits;
  for (size_t i = 0; i < version.nodes.size(); ++i) {
    if (version.nodes[i].key == key) hits.push_back(i);
  }
  // A shared key that belongs to a node with an id means two nodes carry the same id; one without
  // an id means two unnamed-id layers share the name.
  if (hits.size() > 1) {
    if (!version.nodes[hits.front()].uuid.empty()) {
      return std::unexpected(fail(fmt::format("two layers of version {} have the id {}", id, key)));
    }
    return std::unexpected(
        fail(fmt::format("two layers of version {} are named {} and have no id: the key names neither", id, key)));
  }
  if (hits.size() == 1) {
    const Node& n = version.nodes[hits.front()];
    if (n.kind != NodeKind::Layer) {
      // Names the layer that holds the mask, or "?" when none is found.
      const Node* owner = maindoc::layer_holding(version, hits.front());
      return std::unexpected(fail(fmt::format("{} is a mask of the layer {}: bring back the layer", key,
                                              owner ? shown(*owner) : std::string("?"))));
    }
    return hits.front();
  }
  // Layers that have an id are keyed by it, so a match on such a layer's name is refused with a
  // pointer to its id.
  for (const Node& n : version.nodes) {
    if (n.kind == NodeKind::Layer && !n.uuid.empty() && n.name == key) {
      return std::unexpected(fail(fmt::format("{} is the name of the layer {}: choose it by its id", key, n.uuid)));
    }
  }
  std::string list;
  size_t listed = 0, layers = 0;
  for (const Node& n : version.nodes) {
    if (n.kind != NodeKind::Layer) continue;
    ++layers;
    // The first name has no separator before it; later ones are joined with ", ".
    if (listed < kLayersListed) list += (listed++ ? ", " : "") + shown(n);
  }
  if (layers > listed) list += fmt::format(" and {} more", layers - listed);
  return std::unexpected(fail(fmt::format("no layer of version {} has the key {}; its layers are {}", id, key,
                                          list.empty() ? "none" : list)));
}

Result<Maindoc> parse(std::string_view text, std::string_view which) {
  LOM_TRY_ASSIGN(auto doc, maindoc::parse_for_edit(text, fail, fmt::format("{} maindoc.xml is not UTF-8", which),
                                                   fmt::format("{} maindoc: ", which)));
  // Refuses a maindoc whose image or layers element cannot be read, before `restore` reads the
  // colour space and the layers element through them.
  LOM_TRY(maindoc::image_of(doc, fail));
  LOM_TRY(maindoc::layers_of(doc, fail));
  return doc;
}

}  // namespace

std::string restored_name(std::string_view name, std::string_view commit) {
  // For example, "Sky" from commit "a1b2c3d4e9" gives "Sky (a1b2c3d)"; an id shorter than 7
  // characters is used whole.
  return fmt::format("{} ({})", name, commit.substr(0, 7));
}

Result<Restored> restore(Repo& repo, std::string_view commit, const std::string& key) {
  LOM_TRY_ASSIGN(std::string id, history::resolve(repo, commit));
  auto tree = tree::tree_at_commit(repo.commits(), id);
  if (!tree) return std::unexpected(LomError::no_such_commit(id));
  auto in_tree = tree->find(repo.doc().relpath);
  // Refuses when the document is missing from that version's tree or is recorded there without
  // content.
  if (in_tree == tree->end() || !in_tree->second.content) {
    return std::unexpected(LomError::file_not_tracked(fmt::format("{} (not in version {})", repo.doc().relpath, id)));
  }
  const std::string content = *in_tree->second.content;
  LOM_TRY_ASSIGN(fs::path path, repo.doc_path());
  repo.objects().set_verify_reads(true);

  // The version's layer tree, from its maindoc.xml alone.
  LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), repo.doc().relpath, content));
  LOM_TRY_ASSIGN(Bytes only_doc, kra::reconstruct_kra_from(repo.objects(), repo.doc().relpath, *manifest,
                                                           [](std::string_view p, kra::EntryKind) {
                                                             return p == "maindoc.xml";
                                                           }));
  LOM_TRY_ASSIGN(std::string vtext, maindoc::read_entry(only_doc, fail));
  LOM_TRY_ASSIGN(Maindoc vdoc, parse(vtext, "the version's"));
  LOM_TRY_ASSIGN(size_t chosen_at, find_layer(vdoc, key, id));
  const Node& chosen = vdoc.nodes[chosen_at];
  // The cut below copies the layer's own text span, so a node the parser did not place in the text
  // cannot be used.
  if (!chosen.el.placed) {
    return std::unexpected(fail(fmt::format("the layer {} is not part of the version's own text", key)));
  }

  // The version reduced to that layer: its layers element holds the layer
  // alone, which then reads as a top-level layer with all it holds.
  maindoc::Parsed source;
  {
    const maindoc::Element& vl = *vdoc.layers;
    // If the closing tag sits before the end of the chosen layer, splicing the text would break
    // the nesting.
    if (vl.self_closing || vl.close_at < chosen.el.end) {
      return std::unexpected(fail("the version's maindoc.xml has no closing </layers>"));
    }
    // The new text is the version's text up to the end of the opening layers tag, then the chosen
    // element, then everything from the closing tag onward.
    source.text = vtext.substr(0, vl.open_end);
    source.text += "\n";
    source.text += chosen.el.text_in(vtext);
    source.text += "\n";
    source.text += std::string_view(vtext).substr(vl.close_at);
    LOM_TRY_ASSIGN(source.doc, parse(source.text, "the version's"));
    // The cut text must read as exactly one top-level node with the same key, or the splice did
    // not isolate the layer.
    if (source.doc.top.size() != 1 || source.doc.nodes[source.doc.top[0]].key != key) {
      return std::unexpected(fail(fmt::format("the layer {} does not read apart from its version", key)));
    }
  }
  const size_t layer_at = source.doc.top[0];
  const Node& layer = source.doc.nodes[layer_at];

  // Unsaved work is kept, so the working file itself must be readable; the refusal asks for it to
  // be brought back first.
  auto working = read_file(path);
  if (!working) {
    return std::unexpected(fail(fmt::format("cannot read the working document {} ({}): bring it back first",
                                            repo.doc().relpath, working.error().message())));
  }
  maindoc::Parsed base;
  LOM_TRY_ASSIGN(base.text, maindoc::read_entry(*working, fail));
  LOM_TRY_ASSIGN(base.doc, parse(base.text, "the working document's"));
  const std::string& bcs = base.doc.image->colorspace;
  const std::string& vcs = vdoc.image->colorspace;
  // The layer's pixels cannot be copied across colour spaces; an empty name shows as "?".
  if (bcs != vcs) {
    return std::unexpected(fail(fmt::format("the version is in another color space ({} vs {})",
                                            vcs.empty() ? "?" : vcs, bcs.empty() ? "?" : bcs)));
  }

  // Only the layer's own files are rebuilt from the store.
  const auto filenames = maindoc::values_in(source.doc, layer, Attr::Filename);
  const std::set<std::string> files(filenames.begin(), filenames.end());
  const std::string folder = maindoc::layer_folder(vdoc.image->name);
  // Keeps maindoc.xml and the layer-folder files whose stem is a filename that the chosen layer or
  // anything inside it names.
  auto keep = [&](std::string_view p) {
    if (p == "maindoc.xml") return true;
    auto file = maindoc::layer_file(p, folder);
    return file && files.contains(file->stem);
  };
  // The progress total is the kept entries' sizes plus the working file's size.
  uint64_t rebuilt = 0;
  for (const auto& e : manifest->entries) {
    if (keep(e.path)) rebuilt += e.size;
  }
  // Counted in the bytes of the layer's files as they are rebuilt, then in
  // those of the working document; done when the new file is written (the
  // check of the written file is a step of its own).
  progress::Step step("bringing back the layer", rebuilt + working->size());
  LOM_TRY_ASSIGN(Bytes version, kra::reconstruct_kra_from(repo.objects(), repo.doc().relpath, *manifest,
                                    [&](std::string_view p, kra::EntryKind) { return keep(p); }, &step));

  Restored r;
  r.commit = id;
  r.key = key;
  r.from = chosen.name;
  r.document = repo.doc().relpath;
  // Counts layer nodes from the chosen layer up to its end, so masks are left out; a group holding
  // two layers gives 3.
  r.layers = static_cast<size_t>(std::count_if(source.doc.nodes.begin() + static_cast<std::ptrdiff_t>(layer_at),
                                                source.doc.nodes.begin() + static_cast<std::ptrdiff_t>(layer.end),
                                                [](const Node& n) { return n.kind == NodeKind::Layer; }));
  // Just above the working document's layer of the same key (the first,
  // top of the stack first, when names repeat), else on top of the stack.
  const auto& wnodes = base.doc.nodes;
  std::optional<size_t> before;
  // Node order puts the stack's top first, so the first placed match wins; when none matches,
  // `before` stays empty and the layer goes on top.
  for (size_t i = 0; i < wnodes.size(); ++i) {
    if (wnodes[i].kind == NodeKind::Layer && wnodes[i].el.placed && wnodes[i].key == key) {
      before = i;
      r.above = key;
      if (const Node* g = maindoc::layer_holding(base.doc, i)) r.parent = g->key;
      break;
    }
  }
  // The chosen layer is the only one brought in.
  const std::vector<merge::Incoming> incoming{{layer_at, restored_name(chosen.name, id)}};
  std::vector<merge::Inserted> inserted;
  LOM_TRY(restore::rewrite_document(path, [&](int fd) -> Status {
    LOM_TRY_ASSIGN(auto got, merge::insert_layers(*working, base, version, source, incoming, before, fail, fd));
    inserted = std::move(got);
    // The step ends once the new content is built; syncing and hashing the written file is
    // reported as a separate step.
    step.finish();
    return {};
  }));
  // The new name and id are reported only when exactly one layer was inserted.
  if (inserted.size() == 1) {
    r.name = inserted.front().name;
    r.uuid = inserted.front().uuid;
  }
  // The branch does not move, so its tip is logged as both before and after. The log line is best
  // effort: the restore has already succeeded.
  const std::optional<std::string> tip = repo.branches().tip();
  (void)ops_log::append(repo, "restore-layer", tip, tip, fmt::format("{} of {} as {}", key, id, r.name));
  return r;
}

}  // namespace lom::restore_layer
