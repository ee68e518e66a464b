/*
 * Works out what check and gc must keep: `mark` walks the ancestors of every non-empty local
 * branch tip and every remote-tracking tip into `reachable`, then hands the files of each
 * reachable commit and of each stash to `need_files`. For every file with content, `need_files`
 * records the manifest key and the streams that manifest references into `needed`. The `loaded`
 * set, shared across all those calls, means each (path, manifest id) pair is loaded only once.
 * Damaged manifests and an unreadable remotes file go into `load_failures`, and the marking goes
 * on.
 */
#include "worktree/reach.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "kra/kra.hpp"
#include "repo/remotes.hpp"
#include "worktree/tree.hpp"

namespace lom::reach {

namespace {

void need_files(Repo& repo, const std::vector<CommittedFile>& files, objects::ReconstructMemo& memo, Marks& m,
                std::set<std::pair<std::string, std::string>>& loaded) {
  for (const auto& f : files) {
    // A file recorded without content has no manifest, so there is nothing to keep for it.
    if (!f.content) continue;
    m.needed.emplace(fmt::format("kra:{}:manifest", f.path), *f.content);
    // Each manifest is listed once, however many commits record it.
    if (!loaded.emplace(f.path, *f.content).second) continue;
    auto manifest = kra::load_manifest_memo(repo.objects(), f.path, *f.content, memo);
    if (!manifest) {
      m.load_failures.emplace_back(f.path, manifest.error().message());
      continue;
    }
    for (auto& ref : kra::referenced_streams(f.path, *manifest)) m.needed.insert(std::move(ref));
  }
}

}  // namespace

Marks mark(Repo& repo, objects::ReconstructMemo& memo) {
  Marks m;
  for (const auto& [name, tip] : repo.branches().branches) {
    // A branch with an empty tip has no commits to walk.
    if (tip.empty()) continue;
    for (auto& id : tree::ancestors(repo.commits(), tip)) m.reachable.insert(std::move(id));
  }
  // Remote-tracking branches keep what they reach too: their versions are
  // the base of the next push and pull.
  if (auto remote = remotes::remote_tracking_tips(repo.store())) {
    for (const auto& tip : *remote) {
      for (auto& id : tree::ancestors(repo.commits(), tip)) m.reachable.insert(std::move(id));
    }
  } else {
    m.load_failures.emplace_back("remotes.json", remote.error().message());
  }
  // The map holds views into `repo.commits()`, so the commit list must not change while the map is
  // in use.
  std::unordered_map<std::string_view, const Commit*> by_id;
  for (const auto& c : repo.commits()) by_id[c.id] = &c;
  std::set<std::pair<std::string, std::string>> loaded;
  for (const auto& id : m.reachable) {
    auto it = by_id.find(id);
    // An ancestor id that is not in the commit list contributes no files.
    if (it != by_id.end()) need_files(repo, it->second->files, memo, m, loaded);
  }
  // Stashes are kept whether or not any tip reaches them.
  for (const auto& s : repo.stashes()) need_files(repo, s.files, memo, m, loaded);
  return m;
}

}  // namespace lom::reach
