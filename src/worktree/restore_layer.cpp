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
#include "worktree/stage.hpp"

namespace lom::restore_layer {

namespace {

LomError fail(std::string text) { return LomError(ErrorKind::LayerRestoreFailed, std::move(text)); }

constexpr size_t kLayersListed = 40;

// The key `layers` lists a layer under: its uuid, else its name.
std::string key_of(const stage::Node& n) { return n.uuid.empty() ? n.name : n.uuid; }

std::string shown(const stage::Node& n) { return n.uuid.empty() ? n.name : fmt::format("{} ({})", n.name, n.uuid); }

std::vector<const stage::Node*> flat(const stage::Maindoc& d) {
  std::vector<const stage::Node*> out;
  for (const auto& l : d.top) {
    for (const auto& n : l.nodes) out.push_back(&n);
  }
  return out;
}

// The innermost layer of `nodes` whose text holds the layer `inner` (a
// group holding it), when there is one.
const stage::Node* group_of(const std::vector<const stage::Node*>& nodes, const stage::Node& inner) {
  const stage::Node* best = nullptr;
  for (const stage::Node* n : nodes) {
    if (n == &inner || !n->layer || !n->range || !inner.range) continue;
    if (n->range->first <= inner.range->first && inner.range->second <= n->range->second &&
        (!best || best->range->first <= n->range->first)) {
      best = n;
    }
  }
  return best;
}

// The one layer of the version that `key` names, with the refusals of
// choosing layers by key: a key that names nothing lists the version's
// layers, a layer's name where it has an id points at the id, and a key two
// layers share is refused.
Result<const stage::Node*> find_layer(const stage::Maindoc& version, const std::string& key, std::string_view id) {
  const auto nodes = flat(version);
  std::vector<const stage::Node*> hits;
  for (const stage::Node* n : nodes) {
    if (key_of(*n) == key) hits.push_back(n);
  }
  if (hits.size() > 1) {
    if (!hits.front()->uuid.empty()) {
      return std::unexpected(fail(fmt::format("two layers of version {} have the id {}", id, key)));
    }
    return std::unexpected(
        fail(fmt::format("two layers of version {} are named {} and have no id: the key names neither", id, key)));
  }
  if (hits.size() == 1) {
    const stage::Node& n = *hits.front();
    if (!n.layer) {
      const stage::Node* owner = group_of(nodes, n);
      return std::unexpected(fail(fmt::format("{} is a mask of the layer {}: bring back the layer", key,
                                              owner ? shown(*owner) : std::string("?"))));
    }
    return &n;
  }
  for (const stage::Node* n : nodes) {
    if (n->layer && !n->uuid.empty() && n->name == key) {
      return std::unexpected(fail(fmt::format("{} is the name of the layer {}: choose it by its id", key, n->uuid)));
    }
  }
  std::string list;
  size_t listed = 0, layers = 0;
  for (const stage::Node* n : nodes) {
    if (!n->layer) continue;
    ++layers;
    if (listed < kLayersListed) list += (listed++ ? ", " : "") + shown(*n);
  }
  if (layers > listed) list += fmt::format(" and {} more", layers - listed);
  return std::unexpected(fail(fmt::format("no layer of version {} has the key {}; its layers are {}", id, key,
                                          list.empty() ? "none" : list)));
}

Result<stage::Maindoc> parse(std::string_view text, std::string_view which) {
  if (!is_valid_utf8(text)) return std::unexpected(fail(fmt::format("{} maindoc.xml is not UTF-8", which)));
  auto doc = stage::parse_maindoc(text);
  if (!doc) return std::unexpected(fail(fmt::format("{} maindoc: {}", which, doc.error())));
  LOM_TRY(stage::image_node_with(*doc, fail));
  LOM_TRY(stage::layers_node_with(*doc, fail));
  return std::move(*doc);
}

}  // namespace

std::string restored_name(std::string_view name, std::string_view commit) {
  return fmt::format("{} ({})", name, commit.substr(0, 7));
}

Result<Restored> restore(Repo& repo, std::string_view commit, const std::string& key) {
  LOM_TRY_ASSIGN(std::string id, history::resolve(repo, commit));
  auto tree = tree_at_commit(repo.commits(), id);
  if (!tree) return std::unexpected(LomError::no_such_commit(id));
  auto in_tree = tree->find(repo.doc().relpath);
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
  LOM_TRY_ASSIGN(std::string vtext, stage::read_entry_with(only_doc, fail));
  LOM_TRY_ASSIGN(stage::Maindoc vdoc, parse(vtext, "the version's"));
  LOM_TRY_ASSIGN(const stage::Node* chosen, find_layer(vdoc, key, id));
  if (!chosen->range) {
    return std::unexpected(fail(fmt::format("the layer {} is not part of the version's own text", key)));
  }

  // The version reduced to that layer: its layers element holds the layer
  // alone, which then reads as a top-level layer with all it holds.
  stage::Parsed source;
  {
    const stage::Element& vl = *vdoc.layers;
    size_t close = vtext.rfind("</", vl.end == 0 ? 0 : vl.end - 1);
    if (vl.self_closing || close == std::string::npos || close < chosen->range->second) {
      return std::unexpected(fail("the version's maindoc.xml has no closing </layers>"));
    }
    source.text = vtext.substr(0, vl.open_end);
    source.text += "\n";
    source.text += std::string_view(vtext).substr(chosen->range->first, chosen->range->second - chosen->range->first);
    source.text += "\n";
    source.text += std::string_view(vtext).substr(close);
    LOM_TRY_ASSIGN(source.doc, parse(source.text, "the version's"));
    if (source.doc.top.size() != 1 || source.doc.top[0].nodes.empty() ||
        key_of(source.doc.top[0].nodes[0]) != key) {
      return std::unexpected(fail(fmt::format("the layer {} does not read apart from its version", key)));
    }
  }
  const stage::Layer& layer = source.doc.top[0];

  auto working = read_file(path);
  if (!working) {
    return std::unexpected(fail(fmt::format("cannot read the working document {} ({}): bring it back first",
                                            repo.doc().relpath, working.error().message())));
  }
  stage::Parsed base;
  LOM_TRY_ASSIGN(base.text, stage::read_entry_with(*working, fail));
  LOM_TRY_ASSIGN(base.doc, parse(base.text, "the working document's"));
  const std::string bcs = base.doc.image->attr("colorspacename"), vcs = vdoc.image->attr("colorspacename");
  if (bcs != vcs) {
    return std::unexpected(fail(fmt::format("the version is in another color space ({} vs {})",
                                            vcs.empty() ? "?" : vcs, bcs.empty() ? "?" : bcs)));
  }

  // Only the layer's own files are rebuilt from the store.
  std::set<std::string> files(layer.filenames.begin(), layer.filenames.end());
  const std::string folder = stage::layer_folder(vdoc.image->attr("name"));
  auto keep = [&](std::string_view p) {
    if (p == "maindoc.xml") return true;
    auto stem = stage::stem_under(p, folder);
    return stem && files.contains(*stem);
  };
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
  r.from = chosen->name;
  r.document = repo.doc().relpath;
  r.layers = static_cast<size_t>(std::count_if(layer.nodes.begin(), layer.nodes.end(),
                                                [](const stage::Node& n) { return n.layer; }));
  // Just above the working document's layer of the same key (the first,
  // top of the stack first, when names repeat), else on top of the stack.
  const auto wnodes = flat(base.doc);
  std::optional<size_t> before;
  for (size_t i = 0; i < wnodes.size(); ++i) {
    if (wnodes[i]->layer && wnodes[i]->range && key_of(*wnodes[i]) == key) {
      before = i;
      r.above = key;
      if (const stage::Node* g = group_of(wnodes, *wnodes[i])) r.parent = key_of(*g);
      break;
    }
  }
  const std::vector<merge::Incoming> incoming{{&layer, restored_name(chosen->name, id)}};
  std::vector<merge::Inserted> inserted;
  LOM_TRY(rewrite_document(path, [&](int fd) -> Status {
    LOM_TRY_ASSIGN(auto got, merge::insert_layers(*working, base, version, source, incoming, before, fail, fd));
    inserted = std::move(got);
    step.finish();
    return {};
  }));
  if (inserted.size() == 1) {
    r.name = inserted.front().name;
    r.uuid = inserted.front().uuid;
  }
  const std::optional<std::string> tip = repo.branches().tip();
  (void)ops_log::append(repo, "restore-layer", tip, tip, fmt::format("{} of {} as {}", key, id, r.name));
  return r;
}

}  // namespace lom::restore_layer
