#include "worktree/stash.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/progress.hpp"
#include "base/try.hpp"
#include "kra/kra.hpp"
#include "worktree/commit.hpp"
#include "worktree/restore.hpp"
#include "worktree/merge.hpp"
#include "worktree/scan.hpp"
#include "kra/maindoc.hpp"

namespace lom::stash {

Result<Stash> create(Repo& repo, const std::string& label, const std::string& author,
                     const std::optional<std::vector<std::string>>& paths) {
  LOM_TRY(repo.ensure_writable());
  auto tip = repo.branches().tip();
  if (!tip) return std::unexpected(LomError::no_versions_yet("commit the artwork once before setting work aside"));
  LOM_TRY_ASSIGN(auto scanned, scan::scan_detailed(repo, true));
  std::vector<scan::ScanChange> changes;
  for (auto& c : scanned) {
    if (!paths || std::find(paths->begin(), paths->end(), c.path) != paths->end()) changes.push_back(std::move(c));
  }
  if (changes.empty()) return std::unexpected(LomError::nothing_to_commit());
  std::vector<std::string> noted;
  for (const auto& c : changes) noted.push_back(c.path);
  tree::Tree tree = tree::current_tree(repo);

  Stash s;
  for (auto& c : changes) {
    LOM_TRY_ASSIGN(auto stored, commit::store_change(repo, std::move(c), tree));
    s.files.push_back(std::move(stored.first));
  }
  s.timestamp = clock::now_iso();
  s.id = commit::record_id(fmt::format("{}\n{}\n{}\n", s.timestamp, label, repo.stashes().size()), s.files);
  s.label = label;
  s.author = author;
  s.branch = repo.branches().current;
  s.base = *tip;
  repo.add_stash(s);
  LOM_TRY(repo.save());
  // From here on the work is safe in the list; the restore rewrites the
  // document from the tip and records a "discard" line.
  LOM_TRY(restore::discard_working_changes(repo, *tip, noted));
  return s;
}

namespace {

enum class Kind { Write, Delete, Merge };

struct Action {
  Kind kind;
  fs::path path;
  CommittedFile file;
  std::optional<std::string> base_content;  // Write: the version the unchanged working file holds
  Bytes set_aside;                          // Merge
  std::optional<Bytes> ancestor;            // Merge
};

// The committed version reduced to "maindoc.xml" and the files of the
// committed top-level layers that the set-aside document also has (by uuid).
Result<Bytes> reduced_ancestor(Repo& repo, const std::string& path, const std::string& content,
                               ByteView set_aside) {
  LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), path, content));
  LOM_TRY_ASSIGN(auto only_doc, kra::reconstruct_kra_from(repo.objects(), path, *manifest,
                                                          [](std::string_view p, kra::EntryKind) { return p == "maindoc.xml"; }));
  LOM_TRY_ASSIGN(auto both,
                 maindoc::parse_both(only_doc, set_aside, merge::fail, "ancestor maindoc.xml is not UTF-8",
                                     "set-aside maindoc.xml is not UTF-8", "ancestor maindoc: ", "set-aside maindoc: "));
  const maindoc::Maindoc& anc = both.first.doc;
  const maindoc::Maindoc& set = both.second.doc;
  for (const maindoc::Maindoc* d : {&anc, &set}) {
    LOM_TRY(maindoc::image_of(*d, merge::fail));
    LOM_TRY(maindoc::layers_of(*d, merge::fail));
  }
  std::set<std::string> set_uuids;
  for (size_t t : set.top) {
    if (set.nodes[t].el.has_attr("uuid")) set_uuids.insert(set.nodes[t].uuid);
  }
  std::set<std::string> keep;
  for (size_t t : anc.top) {
    const maindoc::Node& l = anc.nodes[t];
    if (!l.el.has_attr("uuid") || !set_uuids.contains(l.uuid)) continue;
    for (auto& f : maindoc::values_in(anc, l, maindoc::Attr::Filename)) keep.insert(std::move(f));
  }
  const std::string folder = maindoc::layer_folder(anc.image->name);
  return kra::reconstruct_kra_from(repo.objects(), path, *manifest, [&](std::string_view p, kra::EntryKind) {
    if (p == "maindoc.xml") return true;
    auto file = maindoc::layer_file(p, folder);
    return file && keep.contains(file->stem);
  });
}

// What the set-aside work of one file is a change of (the committed
// version it was set aside from), and whether the branch's version of the
// file has moved on since: writing the work back would then undo what was
// recorded meanwhile. Records without a base count from the tip.
struct Origin {
  std::optional<std::string> from;
  bool moved = false;
};

Origin origin_of(const Stash& stash, const std::optional<tree::Tree>& base_tree, const std::string& path,
                 const std::optional<std::string>& tip_content, const std::optional<std::string>& tip) {
  if (!stash.base) return Origin{tip_content, false};
  if (!base_tree) return Origin{std::nullopt, stash.base != tip};  // a base the log does not hold
  auto b = base_tree->find(path);
  std::optional<std::string> from = b == base_tree->end() ? std::nullopt : b->second.content;
  const bool moved = from != tip_content;
  return Origin{std::move(from), moved};
}

Status apply(Repo& repo, Action& a, Popped& out) {
  if (auto r = make_parent_dirs(a.path); !r) return r;
  switch (a.kind) {
    case Kind::Write: {
      // Any failure of the fast path falls back to a full rewrite.
      if (a.base_content && a.file.content &&
          restore::fast_rewrite(repo, a.file.path, *a.file.content, *a.base_content, a.path)) {
        return {};
      }
      LOM_TRY(restore::write_committed(repo, a.file, a.path));
      return {};
    }
    case Kind::Delete: {
      // A symbolic link stays, as when a switch removes the document.
      fs::path file = link_target(a.path);
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(io_at(file, errno));
      return {};
    }
    case Kind::Merge: {
      LOM_TRY_ASSIGN(auto working, read_file(a.path));
      // Counted in the bytes of both documents, done when the merged file is
      // written; checking it is a step of its own.
      progress::Step merging("merging the layers", working.size() + a.set_aside.size());
      std::optional<ByteView> anc;
      if (a.ancestor) anc = ByteView(*a.ancestor);
      std::vector<merge::Inserted> layers;
      LOM_TRY(restore::rewrite_document(a.path, [&](int fd) -> Status {
        LOM_TRY_ASSIGN(auto got, merge::merge_layers_into(working, a.set_aside, anc, fd));
        layers = std::move(got);
        merging.finish();
        return {};
      }));
      out.merged = true;
      out.layers.insert(out.layers.end(), layers.begin(), layers.end());
      return {};
    }
  }
  return {};
}

}  // namespace

Result<Popped> pop(Repo& repo, const std::string& id) {
  auto it = std::find_if(repo.stashes().begin(), repo.stashes().end(), [&](const Stash& s) { return s.id == id; });
  if (it == repo.stashes().end()) return std::unexpected(LomError(ErrorKind::NoSuchStash, id));
  // The list is written at the end: a handle that cannot save must not
  // bring work back that would then stay in the list as well.
  LOM_TRY(repo.ensure_writable());
  const Stash stash = *it;
  LOM_TRY_ASSIGN(auto changes, scan::scan_detailed(repo, false));
  std::map<std::string, FileStatus> changed;
  for (const auto& c : changes) changed[c.path] = c.status;

  std::vector<std::string> conflicts;
  for (const auto& f : stash.files) {
    if (changed.contains(f.path) && (!f.is_kra || f.status == FileStatus::Deleted)) conflicts.push_back(f.path);
  }
  if (!conflicts.empty()) {
    std::sort(conflicts.begin(), conflicts.end());
    std::string list;
    for (size_t i = 0; i < conflicts.size(); ++i) list += (i ? ", " : "") + conflicts[i];
    return std::unexpected(LomError(ErrorKind::StashConflict, list));
  }

  tree::Tree tree = tree::current_tree(repo);
  // The version the work was set aside from (records without it: the tip).
  std::optional<tree::Tree> base_tree;
  if (stash.base) base_tree = tree::tree_at_commit(repo.commits(), *stash.base);
  repo.objects().set_verify_reads(true);
  std::vector<Action> plan;
  for (const auto& f : stash.files) {
    LOM_TRY_ASSIGN(auto path, repo.path_of(f.path));
    Action a{Kind::Write, path, f, std::nullopt, {}, std::nullopt};
    auto in_tree = tree.find(f.path);
    std::optional<std::string> tip_content;
    if (in_tree != tree.end()) tip_content = in_tree->second.content;
    const Origin origin = origin_of(stash, base_tree, f.path, tip_content, repo.branches().tip());
    const bool moved = origin.moved;
    const std::optional<std::string>& from = origin.from;
    auto ch = changed.find(f.path);
    if (f.status == FileStatus::Deleted) {
      a.kind = Kind::Delete;
    } else if (ch != changed.end() && ch->second == FileStatus::Deleted) {
      // Nothing on disk to merge into: the set-aside version comes back whole.
    } else if (ch == changed.end() && (!moved || !tip_content)) {
      // The working file holds the version the tree records (or there is none).
      a.base_content = tip_content;
    } else {
      a.kind = Kind::Merge;
      LOM_TRY_ASSIGN(auto bytes, restore::bytes_of(repo, f, "rebuilding the set-aside work"));
      a.set_aside = std::move(bytes);
      if (from) {
        LOM_TRY_ASSIGN(auto anc, reduced_ancestor(repo, f.path, *from, a.set_aside));
        a.ancestor = std::move(anc);
      }
    }
    plan.push_back(std::move(a));
  }
  Popped out{stash, false, {}};
  for (auto& a : plan) {
    LOM_TRY(apply(repo, a, out));
  }
  repo.drop_stash(id);
  LOM_TRY(repo.save_stashes());
  return out;
}

Result<Stash> drop(Repo& repo, const std::string& id) {
  auto it = std::find_if(repo.stashes().begin(), repo.stashes().end(), [&](const Stash& s) { return s.id == id; });
  if (it == repo.stashes().end()) return std::unexpected(LomError(ErrorKind::NoSuchStash, id));
  LOM_TRY(repo.ensure_writable());
  Stash dropped = *it;
  repo.drop_stash(id);
  LOM_TRY(repo.save_stashes());
  return dropped;
}

}  // namespace lom::stash
