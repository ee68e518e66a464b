// commands: the JSON documents the command line prints.
//
// Every object is written compactly with its keys in ascending byte order.
// Builders only format values taken from the repository handle and the
// operations' results; they do no I/O and cannot fail.
#pragma once

#include <string>
#include <vector>

#include "base/progress.hpp"
#include "repo/remotes.hpp"
#include "repo/repo.hpp"
#include "sharing/exchange.hpp"
#include "sharing/sync.hpp"
#include "worktree/check.hpp"
#include "worktree/gc.hpp"
#include "worktree/restore_layer.hpp"
#include "worktree/restore_version.hpp"
#include "worktree/stash.hpp"
#include "worktree/scan.hpp"
#include "worktree/history.hpp"
#include "worktree/thumbnail.hpp"
#include "worktree/timelapse.hpp"
#include "worktree/version_export.hpp"
#include "worktree/view.hpp"

namespace lom::commands {

// With `remote` (a store that names a remote) they list its remote-tracking
// branches as "remoteBranches" too.
std::string status_doc(const Repo& repo, const std::vector<scan::ScanChange>& changes,
                       const std::vector<remotes::RemoteBranch>* remote = nullptr);
std::string branches_doc(const Repo& repo, const std::vector<remotes::RemoteBranch>* remote = nullptr);
std::string stash_list_doc(const Repo& repo);
std::string commit_doc(const Commit& c);
// "stash": {"files","id","label"}; "stash-pop": {"id","ok"}.
std::string stash_doc(const Stash& s);
std::string stash_pop_doc(const stash::Popped& p);
std::string stash_drop_doc(const Stash& s);
std::string restore_doc(const restore_version::Restored& r);
std::string restore_layer_doc(const restore_layer::Restored& r);
std::string current_ok_doc(const Repo& repo);
// "switch": {"current","ok"}, and "document" saying so when the branch has
// no versions and the document left the folder.
std::string switch_doc(const Repo& repo, bool document_removed);
std::string ok_doc();
// {"ok":true}, with "recovered" listing where discarded untracked documents were kept.
std::string discard_doc(const std::vector<fs::path>& recovered);
std::string check_doc(const check::CheckReport& r);
std::string gc_doc(const gc::GcReport& r);
std::string init_doc(const std::string& branch, const std::string& document, const std::string& store);
// The error document: the message and the kind it leaves the process under.
std::string error_doc(const LomError& error);
// {"version": "1.0.0"}: what `lom --version` prints.
std::string version_doc(std::string_view version);

// A progress event as one line of JSON (without the line feed):
// {"progress":{"done":N,"step":"...","total":M}}.
std::string progress_doc(const progress::Event& e);
// The same as a one-line bar for a terminal (no line feed; the caller
// returns to the line's start before drawing the next one).
std::string progress_bar(const progress::Event& e);

// Sharing.
std::string remote_set_doc(const sharing::RemoteSet& r);
std::string remotes_doc(const remotes::RemoteTable& t);
std::string push_doc(const sharing::PushReport& r);
std::string fetch_doc(const sharing::FetchReport& r);
std::string pull_doc(const sharing::PullReport& r);
std::string clone_doc(const sharing::CloneReport& r);

// Reading commands that look at the history.
std::string log_doc(const history::LogResult& r, const history::LogDamage& damage);
std::string layers_doc(const Repo& repo, const view::LayerList& list);
std::string export_doc(const version_export::Exported& e, const std::string& out);
std::string thumbnail_doc(const thumbnail::Made& t, const std::string& out);
// {"branch","bytes","duration","format","fps","frames","from","height","out",
//  "skipped":[{"id","reason"}],"to","versions","width"}.
std::string timelapse_doc(const timelapse::Made& t, const std::string& out);
std::string diff_doc(const view::DiffReport& r, const std::optional<std::string>& picture);

}  // namespace lom::commands
