/*
 * Answers the reading commands: loads the document as a snapshot at a commit or from the working
 * folder, lists its layers, and compares two versions, optionally writing a picture of the changed
 * regions. Commit names go through history::resolve, then the commit's tree is searched for the
 * document's relpath before a snapshot is built. working_is_tip lets both commands skip a full
 * comparison when the index's recorded size and time vouch that the working file still holds the
 * tip's version.
 */
#include "worktree/view.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/try.hpp"
#include "worktree/tree.hpp"
#include "worktree/history.hpp"
#include "worktree/outfile.hpp"
#include "objects/store_files.hpp"

namespace lom::view {

using snapshot::Snapshot;

namespace {

// Copies one node's identity and display fields into a LayerDiff, then recurses through its child
// indexes into doc.nodes, so a whole subtree comes out in document order with no change state of
// its own.
diff::LayerDiff listed(const maindoc::Maindoc& doc, const maindoc::Node& l) {
  diff::LayerDiff d;
  d.key = l.key;
  d.name = l.name;
  d.kind = maindoc::kind_of(l);
  d.visible = l.visible;
  d.opacity = l.opacity;
  for (size_t c : l.children) d.children.push_back(listed(doc, doc.nodes[c]));
  return d;
}

// True when the working document is known, without reading it, to hold the
// tip's version: the index (written with the tip) records its size and time,
// and was written after the document was last modified.
bool working_is_tip(const Repo& repo) {
  if (!repo.branches().tip() || repo.index_is_stale()) return false;
  auto it = repo.index().find(repo.doc().relpath);
  if (it == repo.index().end() || it->second.partial) return false;
  auto path = repo.doc_path();
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t size = static_cast<uint64_t>(st.st_size), mtime = mtime_ns_of_stat(st);
  // A zero size with a zero time is never taken as a match, and the index must be strictly newer
  // than the document: with equal times, the document is read and compared in full.
  return size == it->second.size && mtime == it->second.mtime && !(size == 0 && mtime == 0) &&
         mtime_ns(repo.store() / store_files::kIndex) > mtime;
}

// Every layer of a version, unchanged.
void all_unchanged(const Snapshot& s, std::vector<diff::LayerDiff>& out) {
  for (size_t t : s.maindoc().top) out.push_back(listed(s.maindoc(), s.maindoc().nodes[t]));
}

// The resolved full id is written to `id` before loading, so callers can name it in later errors.
Result<std::unique_ptr<Snapshot>> named(Repo& repo, const std::string& name, std::string& id) {
  LOM_TRY_ASSIGN(auto r, history::resolve(repo, name));
  id = r;
  return at_commit(repo, id);
}

}  // namespace

// An unknown commit is NoSuchCommit, but a commit whose tree lacks the document, or lists it
// without content, yields an absent snapshot rather than an error.
Result<std::unique_ptr<Snapshot>> at_commit(Repo& repo, const std::string& id) {
  auto tree = tree::tree_at_commit(repo.commits(), id);
  if (!tree) return std::unexpected(LomError::no_such_commit(id));
  auto it = tree->find(repo.doc().relpath);
  if (it == tree->end() || !it->second.content) return Snapshot::absent(repo, repo.doc().relpath);
  return Snapshot::committed(repo, repo.doc().relpath, *it->second.content);
}

Result<std::unique_ptr<Snapshot>> working(Repo& repo) {
  LOM_TRY_ASSIGN(auto path, repo.doc_path());
  auto s = Snapshot::working(repo, repo.doc().relpath, path);
  // On a branch without versions a missing document is the expected state
  // (a switch to such a branch takes it away): say that, not the system's
  // "No such file or directory".
  std::error_code ec;
  // symlink_status keeps a dangling link from counting as missing; only IoAt errors on a branch
  // with no tip are reworded, and every other error passes through unchanged.
  if (!s && !repo.branches().tip() && s.error().kind() == ErrorKind::IoAt && !fs::exists(fs::symlink_status(path, ec))) {
    return std::unexpected(LomError::no_versions_yet(
        fmt::format("and {} is not in its folder, so there is nothing to look at", repo.doc().relpath)));
  }
  return s;
}

Result<LayerList> layers(Repo& repo, const std::optional<std::string>& commit) {
  LayerList out;
  if (commit) {
    std::string id;
    LOM_TRY_ASSIGN(auto s, named(repo, *commit, id));
    // A version without the document is refused as untracked, naming the resolved id.
    if (!s->present()) {
      return std::unexpected(LomError::file_not_tracked(fmt::format("{} (not in version {})", repo.doc().relpath, id)));
    }
    out.commit = id;
    for (size_t t : s->maindoc().top) out.layers.push_back(listed(s->maindoc(), s->maindoc().nodes[t]));
    return out;
  }
  out.states = true;
  out.base = repo.branches().tip();
  // Only the working snapshot is read here; every layer is listed as unchanged without loading the
  // tip.
  if (working_is_tip(repo)) {
    LOM_TRY_ASSIGN(auto to, working(repo));
    all_unchanged(*to, out.layers);
    return out;
  }
  std::unique_ptr<Snapshot> from;
  if (out.base) {
    LOM_TRY_ASSIGN(auto s, at_commit(repo, *out.base));
    from = std::move(s);
  } else {
    // With nothing committed yet, the working document is compared against an empty version.
    from = Snapshot::absent(repo, repo.doc().relpath);
  }
  LOM_TRY_ASSIGN(auto to, working(repo));
  LOM_TRY_ASSIGN(auto d, diff::compare_versions(*from, *to));
  out.layers = std::move(d.layers);
  return out;
}

Result<DiffReport> diff(Repo& repo, const std::optional<std::string>& from, const std::optional<std::string>& to,
                        const std::optional<fs::path>& picture) {
  // The output path is checked first, so a refused path fails before any snapshot is loaded.
  if (picture) {
    LOM_TRY(outfile::check(repo, *picture));
  }
  DiffReport out;
  std::unique_ptr<Snapshot> a, b;
  if (from) {
    std::string id;
    LOM_TRY_ASSIGN(auto s, named(repo, *from, id));
    out.from = id;
    a = std::move(s);
  } else if (auto tip = repo.branches().tip()) {
    LOM_TRY_ASSIGN(auto s, at_commit(repo, *tip));
    out.from = *tip;
    a = std::move(s);
  } else {
    a = Snapshot::absent(repo, repo.doc().relpath);
  }
  if (to) {
    std::string id;
    LOM_TRY_ASSIGN(auto s, named(repo, *to, id));
    out.to = id;
    b = std::move(s);
  } else {
    LOM_TRY_ASSIGN(auto s, working(repo));
    b = std::move(s);
  }
  // The shortcut needs both defaults and a present document, since image() is read; its regions
  // stay empty, so any picture then shows no changed regions.
  if (!from && !to && working_is_tip(repo) && b->present()) {
    // Nothing to compare: the working document holds the tip's version.
    out.diff.from = out.diff.to = diff::ImageSummary{b->image().width, b->image().height, b->image().colorspace,
                                                     b->image().profile};
    all_unchanged(*b, out.diff.layers);
  } else {
    LOM_TRY_ASSIGN(auto d, diff::compare_versions(*a, *b));
    out.diff = std::move(d);
  }
  if (picture) {
    LOM_TRY_ASSIGN(auto p, picture::write(*a, *b, out.diff.regions, *picture));
    out.picture = p;
  }
  return out;
}

}  // namespace lom::view
