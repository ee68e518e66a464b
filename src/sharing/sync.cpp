/*
 * Names remotes, moves the current branch up to its remote-tracking tip (pull), and makes a new
 * document from a remote (clone). set_remote checks the name and location and refuses a folder
 * that is the store or holds it; when a remote's place changes, it resets the entry and removes
 * the knowledge folder. pull needs an unchanged document and fetches first, then only moves
 * forward: it reports up to date when the tips match or the local branch is ahead, and refuses
 * diverged histories. clone looks at the remote before writing anything, then takes or creates a
 * store, locks it and refuses one holding work of its own. From then on an Undo guard removes what
 * clone made if a later step fails.
 */
#include "sharing/sync.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/shell.hpp"
#include "base/try.hpp"
#include "remote/open.hpp"
#include "remote/transport.hpp"
#include "repo/init.hpp"
#include "repo/ops_log.hpp"
#include "sharing/layout.hpp"
#include "worktree/branch.hpp"
#include "worktree/restore.hpp"
#include "worktree/scan.hpp"

namespace lom::sharing {

namespace {

LomError bad_name(std::string_view name) {
  return LomError::remote_setting(fmt::format(
      "a remote's name is 1-40 letters, digits, '.', '_' or '-', not starting with '.' or '-': {}", lossy_utf8(name)));
}

// True when `inner` is `outer` or lies inside it (both absolute and normal).
bool within(const fs::path& inner, const fs::path& outer) {
  // Components are compared whole, not as text prefixes: /a/b/c lies within /a/b, but /a/bc does
  // not.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // A trailing separator makes an empty last element (/a/b/ ends in ""), and skipping it lets
    // /a/b/ count as /a/b.
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

fs::path absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // If absolute() fails, the path is used as given. Normalising is only lexical and follows no
  // symlinks.
  return (ec ? p : a).lexically_normal();
}

// The branch to take from a remote's tracking branches.
Result<std::string> pick_branch(const remotes::RemoteEntry& e, const std::string& remote,
                                const std::optional<std::string>& want) {
  // An explicit branch must be one of the remote's tracking branches; there is no fallback.
  if (want) {
    auto found = find_tracking(e, *want);
    if (!found) return std::unexpected(LomError::no_such_branch(remote + "/" + *want));
    return *found;
  }
  // Without a request, "main" wins, and otherwise the first entry in the table's iteration order.
  if (e.branches.contains("main")) return std::string("main");
  if (e.branches.empty()) return std::unexpected(LomError::remote_setting(fmt::format("{} holds no branch to clone", e.url)));
  return e.branches.begin()->first;
}

// Refuses a store that holds versions of its own (ones no remote-tracking
// branch reaches) or set-aside work: the document it tracks was moved or
// deleted, and taking its store over would let that work go.
Status check_nothing_of_its_own(const Repo& repo, const fs::path& doc, const std::string& url, const std::string& ep) {
  // Every version reachable from any remote-tracking tip counts as shared.
  LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo.store()));
  std::set<std::string> shared;
  for (const auto& b : remotes::remote_branches(table)) {
    for (auto& id : tree::ancestors(repo.commits(), b.tip)) shared.insert(id);
  }
  std::string own;
  for (const auto& [name, tip] : repo.branches().branches) {
    // Branches with an empty tip hold no versions, so they never count as the store's own. Only
    // the first unshared branch is named in the message.
    if (!tip.empty() && !shared.contains(tip)) {
      own = fmt::format("versions of its own ({} at {})", name, tip);
      break;
    }
  }
  // Stashes are looked at only when no unshared version was found.
  if (own.empty() && !repo.stashes().empty()) own = "set-aside work";
  if (own.empty()) return {};
  const std::string d = path_text(doc);
  auto o = table.remotes.find(kDefaultRemote);
  // The advice depends on this: if the default remote already points at this url and endpoint, a
  // pull is enough; otherwise the message also gives the remote command.
  const bool same = o != table.remotes.end() && o->second.url == url && o->second.endpoint == ep;
  std::string then = same ? fmt::format("then {} brings in the remote's versions",
                                        shell::command_line({"lom", "pull", "--repo", d}))
                          : fmt::format("to share it through this remote, {} and {}",
                                        ep.empty() ? shell::command_line({"lom", "remote", "--repo", d, "--url", url})
                                                   : shell::command_line({"lom", "remote", "--repo", d, "--url", url,
                                                                          "--endpoint", ep}),
                                        shell::command_line({"lom", "pull", "--repo", d}));
  return std::unexpected(LomError::already_tracked(fmt::format(
      "{} \u2014 its file is missing, but its store holds {}. Put the file back where it was, or write its last "
      "version with {}; {}",
      d, own, shell::command_line({"lom", "discard", "--repo", d}), then)));
}

}  // namespace

Result<RemoteSet> set_remote(Repo& repo, const std::string& name, const std::string& url,
                             const std::optional<std::string>& endpoint, const fs::path& cwd) {
  if (!remotes::valid_remote_name(name)) return std::unexpected(bad_name(name));
  // cwd is made absolute first, so a relative folder URL resolves against it and not the process
  // directory.
  LOM_TRY_ASSIGN(auto where, remote::parse_location(url, endpoint, absolute_normal(cwd)));
  if (where.kind == remote::Location::Kind::Folder) {
    const fs::path store = absolute_normal(repo.store());
    // Both directions are refused: the remote inside the store, or the store inside the remote
    // folder.
    if (within(where.folder, store) || within(store, where.folder)) {
      return std::unexpected(LomError::output_refused(
          fmt::format("{} is the document's store or holds it; share into a folder of its own", where.url)));
    }
  }
  LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo.store()));
  // An endpoint counts only for S3. If an endpoint is passed with a folder URL, it is dropped, so
  // it can't make an unchanged folder remote look moved.
  const std::string ep = where.kind == remote::Location::Kind::S3 ? where.endpoint : std::string();
  // operator[] creates a new entry with an empty url, so a new name always goes through the reset
  // below.
  remotes::RemoteEntry& e = table.remotes[name];
  if (e.url != where.url || e.endpoint != ep) {
    // Another place: nothing seen at the old one holds there, and what was
    // once seen at this one may have been cleaned up here since.
    e = remotes::RemoteEntry{};
    e.url = where.url;
    e.endpoint = ep;
    std::error_code ec;
    // The folder is derived from the updated entry, so this clears what was recorded for the new
    // place. A failure to remove it is ignored.
    fs::remove_all(knowledge_dir(repo.store(), e), ec);
  }
  LOM_TRY(remotes::write_remotes(repo.store(), table));
  return RemoteSet{name, where.url, ep};
}

Result<PullReport> pull(Repo& repo, const std::string& remote_name) {
  LOM_TRY(repo.ensure_writable());
  LOM_TRY_ASSIGN(auto changes, scan::scan(repo));
  // Refused before fetching, so a pull over unsaved work changes nothing.
  if (!changes.empty()) return std::unexpected(LomError::uncommitted_work(repo.doc().relpath));
  PullReport report;
  // Fetching first means the table re-read below holds the tips just brought in.
  LOM_TRY_ASSIGN(report.fetched, fetch(repo, remote_name));
  report.branch = repo.branches().current;
  LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo.store()));
  // at() throws if the remote has no entry.
  const auto& entry = table.remotes.at(remote_name);
  const std::string theirs = remote_name + "/" + nfc(report.branch);
  auto tracked = find_tracking(entry, report.branch);
  if (!tracked) return std::unexpected(LomError::no_such_branch(theirs));
  const std::string target = entry.branches.at(*tracked).commit;
  // from is empty when the branch has no versions yet. Any remote tip then counts as forward, and
  // the code goes straight to rewriting the document.
  report.from = repo.branches().tip();
  report.to = target;
  if (report.from == target) {
    report.up_to_date = true;
    return report;
  }
  // The pull moves forward only when the local tip is an ancestor of the remote's.
  if (report.from && !tree::ancestors(repo.commits(), target).contains(*report.from)) {
    if (tree::ancestors(repo.commits(), *report.from).contains(target)) {
      // This branch is ahead of the remote's: nothing to bring in.
      report.to = *report.from;
      report.up_to_date = true;
      return report;
    }
    return std::unexpected(LomError::histories_diverged(fmt::format(
        "{} is at {} here and {} at {}, and neither holds the other. To keep both, make a branch at the remote's "
        "version ({}); the layer merge of set-aside work (stash, then stash-pop on the other branch) or "
        "restore-layer then brings layers from one to the other",
        report.branch, *report.from, theirs, target,
        shell::command_line({"lom", "create-branch", "--repo", path_text(repo.doc_path().value_or(fs::path(repo.doc().relpath))),
                             "--name", "NAME", "--base", theirs}))));
  }
  const tree::Tree from = tree::current_tree(repo);
  // If the target's tree can't be found, the empty tree is used.
  const tree::Tree to = tree::tree_at_commit(repo.commits(), target).value_or(tree::Tree{});
  // The document is rewritten before the tip moves, so a failed write leaves the branch at its old
  // version.
  LOM_TRY(restore::materialize_tree(repo, from, to));
  repo.set_branch_tip(report.branch, target);
  LOM_TRY(repo.save());
  (void)ops_log::append(repo, "pull", report.from, target, theirs);
  return report;
}

Result<CloneReport> clone(const fs::path& doc, const std::string& url, const std::optional<std::string>& endpoint,
                          const std::optional<std::string>& branch, const fs::path& cwd) {
  struct stat st {};
  // lstat counts even a dangling symlink at doc as existing.
  if (::lstat(doc.c_str(), &st) == 0) {
    return std::unexpected(LomError::output_refused(fmt::format("{} exists; clone makes a new document", path_text(doc))));
  }
  LOM_TRY_ASSIGN(auto where, remote::parse_location(url, endpoint, absolute_normal(cwd)));
  {
    // Look first: a remote that is not there, holds nothing or lacks the
    // branch asked for leaves nothing behind here.
    LOM_TRY_ASSIGN(auto t, remote::open(where, false));
    LOM_TRY_ASSIGN(auto mark, t->get(kMarkerKey, kMarkerMax));
    if (!mark) return std::unexpected(LomError::remote_setting(fmt::format("{} holds no lom history to clone", where.url)));
    LOM_TRY(check_marker(*mark, t->describe()));
    // Only the first 10000 folders under tips/ are listed. Folders whose names don't decode to a
    // branch are skipped.
    LOM_TRY_ASSIGN(auto folders, t->list_folders("tips/", 10000));
    remotes::RemoteEntry there;
    for (const auto& hex : folders) {
      // Tips are left empty because only the branch names matter to pick_branch here.
      if (auto name = branch_of_folder(hex)) there.branches.emplace(nfc(*name), remotes::RemoteTip{});
    }
    there.url = where.url;
    // Only the error matters. The branch is picked again after the fetch, and the transport is
    // released when this block ends.
    LOM_TRY(pick_branch(there, kDefaultRemote, branch));
  }
  const std::string ep = where.kind == remote::Location::Kind::S3 ? where.endpoint : std::string();

  // A store is taken (a clone cut short, or an init of a document never
  // saved) only when it holds nothing of its own; a tracked document whose
  // file is missing keeps its store.
  const fs::path lom_dir = store_dir_for(doc).parent_path();
  // Recorded so that Undo removes the lom folder only if this clone created it.
  const bool lom_dir_was_there = fs::exists(lom_dir);
  auto located = locate(doc);
  if (!located) {
    // Only NotTrackedYet leads to making a store; any other locate error is returned.
    if (located.error().kind() != ErrorKind::NotTrackedYet) return std::unexpected(located.error());
    LOM_TRY(init::init_store(doc));
  }
  LOM_TRY_ASSIGN(auto loc, locate(doc));
  // The lock lives until clone returns. Undo is declared after it, so Undo runs first and cleans
  // up while the lock is still held.
  LOM_TRY_ASSIGN(auto lock, RepoLock::acquire(doc, loc.store, "cloning"));
  LOM_TRY_ASSIGN(auto repo, Repo::open(doc));
  LOM_TRY(check_nothing_of_its_own(*repo, doc, where.url, ep));

  // From here on a failure removes what the clone made: the store (which
  // holds nothing of its own) and the document, if it was written.
  struct Undo {
    fs::path store, lom_dir, doc;
    bool lom_dir_was_there = true;
    bool doc_written = false;
    bool done = false;
    ~Undo() {
      if (done) return;
      std::error_code ec;
      if (doc_written) fs::remove(doc, ec);
      fs::remove_all(store, ec);
      // fs::remove deletes only an empty folder, so anything else placed there survives.
      if (!lom_dir_was_there) fs::remove(lom_dir, ec);  // only when empty
    }
  } undo{loc.store, lom_dir, doc, lom_dir_was_there};

  // The raw endpoint is passed on; set_remote itself drops it for folders.
  LOM_TRY(set_remote(*repo, kDefaultRemote, where.url, endpoint, cwd));
  LOM_TRY(fetch(*repo, kDefaultRemote));
  LOM_TRY_ASSIGN(auto table, remotes::read_remotes(repo->store()));
  const remotes::RemoteEntry& entry = table.remotes.at(kDefaultRemote);
  LOM_TRY_ASSIGN(auto chosen, pick_branch(entry, kDefaultRemote, branch));
  const std::string tip = entry.branches.at(chosen).commit;
  auto to = tree::tree_at_commit(repo->commits(), tip);
  if (!to) return std::unexpected(LomError::no_such_commit(tip));
  // The document does not exist, so everything of the tip is written.
  undo.doc_written = true;
  LOM_TRY(restore::materialize_tree(*repo, tree::Tree{}, *to));
  auto main_branch = repo->branches().branches.find("main");
  // An empty "main", such as one left by init, is dropped when another branch is cloned, so the
  // store holds no branch without versions.
  if (chosen != "main" && main_branch != repo->branches().branches.end() && main_branch->second.empty()) {
    repo->drop_branch("main");
  }
  // find returns an existing local spelling of the name, if there is one, so no second branch is
  // made.
  const std::string local = repo->branches().find(chosen).value_or(chosen);
  repo->set_branch_tip(local, tip);
  repo->make_current(local);
  LOM_TRY(repo->save());
  // Set only after the save succeeds. A failure in the log append below does not undo the clone.
  undo.done = true;
  (void)ops_log::append(*repo, "clone", std::nullopt, tip, where.url);
  return CloneReport{local, repo->doc().relpath, path_text(repo->store()), kDefaultRemote, tip};
}

}  // namespace lom::sharing
