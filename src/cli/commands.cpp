/*
 * Turns each command's result into the JSON text it prints. Each function fills a json::Writer and
 * returns its text with take(). Small writers in the anonymous namespaces (branch lists, lost
 * branches, fetch fields, layer trees) are shared, so the same shapes appear in several results.
 * Every object here, nested ones included, writes its keys in sorted order, so a new key must go
 * where it sorts. progress_bar is the one plain-text output; all other results are JSON.
 */
#include "cli/commands.hpp"
#include <fmt/format.h>

namespace lom::commands {

namespace {

// Writes each branch as {current,name,tip}. current is true only for the entry whose name equals
// the checked-out branch.
void branch_list(json::Writer& w, const Repo& repo) {
  w.begin_array();
  for (const auto& [name, tip] : repo.branches().branches) {
    w.begin_object();
    w.key("current").boolean(name == repo.branches().current);
    w.key("name").str(name);
    w.key("tip");
    // An empty tip is written as null rather than as an empty string.
    if (tip.empty()) w.null(); else w.str(tip);
    w.end_object();
  }
  w.end_array();
}

// Each remote branch becomes {name,tip}. Unlike branch_list, the tip is written exactly as given
// and is never turned into null.
void remote_branch_list(json::Writer& w, const std::vector<remotes::RemoteBranch>& list) {
  w.begin_array();
  for (const auto& b : list) w.begin_object().key("name").str(b.name).key("tip").str(b.tip).end_object();
  w.end_array();
}

// with_missing adds the missing count. push_doc passes true and fetch_fields passes false, so only
// push results carry it. now and seen become null when absent.
void lost_branch(json::Writer& w, const sharing::LostBranch& l, bool with_missing) {
  w.begin_object();
  w.key("branch").str(l.branch);
  if (with_missing) w.key("missing").u64(l.missing);
  w.key("now").opt_str(l.now);
  w.key("seen").opt_str(l.seen);
  w.end_object();
}

// Writes only the fetch keys that sort before "ok", with no surrounding object. fetch_doc appends
// ok, remote, streams and updated after them. pull_doc nests them under "fetched" and adds only
// streams.
void fetch_fields(json::Writer& w, const sharing::FetchReport& r) {
  w.key("branches");
  remote_branch_list(w, r.branches);
  w.key("bytesReceived").u64(r.bytes_received);
  w.key("commits").u64(r.commits);
  w.key("lost").begin_array();
  for (const auto& l : r.lost) lost_branch(w, l, false);
  w.end_array();
  w.key("objects").u64(r.objects);
}

void path_status(json::Writer& w, const std::string& path, FileStatus status) {
  w.begin_object().key("path").str(path).key("status").str(status_letter(status)).end_object();
}

}  // namespace

// remote is optional: a null pointer leaves the remoteBranches key out entirely instead of writing
// null. stashes is only a count; stash_list_doc gives the details.
std::string status_doc(const Repo& repo, const std::vector<scan::ScanChange>& changes,
                       const std::vector<remotes::RemoteBranch>* remote) {
  json::Writer w;
  w.begin_object();
  w.key("branch").str(repo.branches().current);
  w.key("branches");
  branch_list(w, repo);
  w.key("changes").begin_array();
  for (const auto& c : changes) path_status(w, c.path, c.status);
  w.end_array();
  w.key("document").str(repo.doc().relpath);
  if (remote) {
    w.key("remoteBranches");
    remote_branch_list(w, *remote);
  }
  w.key("stashes").u64(repo.stashes().size());
  // A store path that is not UTF-8 is shown with U+FFFD for its bad bytes.
  w.key("store").str(path_text(repo.store()));
  w.end_object();
  return w.take();
}

// Follows the same remote rule as status_doc: with no pointer there is no remoteBranches key.
std::string branches_doc(const Repo& repo, const std::vector<remotes::RemoteBranch>* remote) {
  json::Writer w;
  w.begin_object().key("branches");
  branch_list(w, repo);
  w.key("current").str(repo.branches().current);
  if (remote) {
    w.key("remoteBranches");
    remote_branch_list(w, *remote);
  }
  w.end_object();
  return w.take();
}

std::string stash_list_doc(const Repo& repo) {
  json::Writer w;
  w.begin_object().key("stashes").begin_array();
  // Walks repo.stashes() backwards, so the last stored stash is listed first.
  for (auto it = repo.stashes().rbegin(); it != repo.stashes().rend(); ++it) {
    w.begin_object();
    w.key("author").str(it->author);
    w.key("base").opt_str(it->base);
    w.key("branch").str(it->branch);
    w.key("changes").begin_array();
    for (const auto& f : it->files) path_status(w, f.path, f.status);
    w.end_array();
    w.key("id").str(it->id);
    w.key("label").str(it->label);
    w.key("timestamp").str(it->timestamp);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::string stash_doc(const Stash& s) {
  json::Writer w;
  // files is the number of the stash's files, not their list.
  w.begin_object().key("files").u64(s.files.size()).key("id").str(s.id).key("label").str(s.label).end_object();
  return w.take();
}

std::string stash_pop_doc(const stash::Popped& p) {
  json::Writer w;
  w.begin_object().key("id").str(p.stash.id).key("layers").begin_array();
  // One entry per restored layer, giving the branch or source it came from, whether it is hidden,
  // its name and its uuid.
  for (const auto& l : p.layers) {
    w.begin_object().key("from").str(l.from).key("hidden").boolean(l.hidden).key("name").str(l.name);
    w.key("uuid").str(l.uuid).end_object();
  }
  w.end_array().key("merged").boolean(p.merged).key("ok").boolean(true).end_object();
  return w.take();
}

std::string stash_drop_doc(const Stash& s) {
  json::Writer w;
  w.begin_object().key("id").str(s.id).key("ok").boolean(true).end_object();
  return w.take();
}

std::string restore_doc(const restore_version::Restored& r) {
  json::Writer w;
  w.begin_object().key("commit").str(r.commit).key("document").str(r.document).key("ok").boolean(true);
  w.key("tip").boolean(r.tip).end_object();
  return w.take();
}

std::string restore_layer_doc(const restore_layer::Restored& r) {
  // An empty above or parent becomes JSON null. parent is written under the key "group", which
  // sorts between "from" and "key".
  auto or_null = [](const std::string& s) { return s.empty() ? std::optional<std::string>() : s; };
  json::Writer w;
  w.begin_object().key("above").opt_str(or_null(r.above)).key("commit").str(r.commit);
  w.key("document").str(r.document).key("from").str(r.from).key("group").opt_str(or_null(r.parent));
  w.key("key").str(r.key).key("layers").u64(r.layers).key("name").str(r.name).key("uuid").str(r.uuid);
  w.end_object();
  return w.take();
}

std::string commit_doc(const Commit& c) {
  json::Writer w;
  w.begin_object().key("id").str(c.id).key("message").str(c.message).key("timestamp").str(c.timestamp);
  w.end_object();
  return w.take();
}

std::string current_ok_doc(const Repo& repo) {
  json::Writer w;
  w.begin_object().key("current").str(repo.branches().current).key("ok").boolean(true).end_object();
  return w.take();
}

// Without document_removed the result is exactly current_ok_doc. With it, a fixed document message
// is inserted between current and ok.
std::string switch_doc(const Repo& repo, bool document_removed) {
  if (!document_removed) return current_ok_doc(repo);
  json::Writer w;
  w.begin_object()
      .key("current")
      .str(repo.branches().current)
      .key("document")
      .str("removed: this branch has no versions yet")
      .key("ok")
      .boolean(true)
      .end_object();
  return w.take();
}

std::string ok_doc() { return R"({"ok":true})"; }

// With nothing recovered the result is the bare ok_doc, with no empty recovered array. Paths go
// through path_text, as the store path does in status_doc.
std::string discard_doc(const std::vector<fs::path>& recovered) {
  if (recovered.empty()) return ok_doc();
  json::Writer w;
  w.begin_object().key("ok").boolean(true).key("recovered").begin_array();
  for (const auto& p : recovered) w.str(path_text(p));
  w.end_array().end_object();
  return w.take();
}

std::string check_doc(const check::CheckReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("commitsChecked").u64(r.commits_checked);
  w.key("objectsChecked").u64(r.objects_checked);
  // ok is derived: it is true exactly when the problem list is empty, whatever the counts say.
  w.key("ok").boolean(r.problems.empty());
  w.key("problems").begin_array();
  for (const auto& p : r.problems) {
    // Each problem is {detail,kind}, with the kind turned into its name by check::kind_name.
    w.begin_object().key("detail").str(p.detail).key("kind").str(check::kind_name(p.kind)).end_object();
  }
  w.end_array();
  w.key("scrubPerformed").boolean(r.scrub_performed);
  w.key("versionsScrubbed").u64(r.versions_scrubbed);
  w.end_object();
  return w.take();
}

std::string gc_doc(const gc::GcReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("bytesAfter").u64(r.bytes_after);
  w.key("bytesBefore").u64(r.bytes_before);
  // Freed bytes are a signed difference, so a run that grows the store reports a negative value:
  // before 100 and after 120 gives -20. Both sides are cast to int64_t before subtracting, so the
  // unsigned values do not wrap.
  w.key("bytesFreed").i64(static_cast<int64_t>(r.bytes_before) - static_cast<int64_t>(r.bytes_after));
  w.key("dryRun").boolean(r.dry_run);
  w.key("filesAfter").u64(r.files_after);
  w.key("filesBefore").u64(r.files_before);
  w.key("objectsKept").u64(r.objects_kept);
  w.key("objectsPacked").u64(r.objects_packed);
  w.key("objectsRemoved").u64(r.objects_removed);
  w.key("packsRemoved").u64(r.packs_removed);
  w.key("versionsDropped").u64(r.versions_dropped);
  w.end_object();
  return w.take();
}

std::string init_doc(const std::string& branch, const std::string& document, const std::string& store) {
  json::Writer w;
  w.begin_object().key("branch").str(branch).key("document").str(document).key("ok").boolean(true);
  w.key("store").str(store).end_object();
  return w.take();
}

std::string remote_set_doc(const sharing::RemoteSet& r) {
  json::Writer w;
  w.begin_object();
  w.key("endpoint");
  // An empty endpoint is written as null, not as an empty string; remotes_doc does the same.
  if (r.endpoint.empty()) w.null(); else w.str(r.endpoint);
  w.key("name").str(r.name).key("ok").boolean(true).key("url").str(r.url);
  w.end_object();
  return w.take();
}

std::string remotes_doc(const remotes::RemoteTable& t) {
  json::Writer w;
  w.begin_object().key("remotes").begin_array();
  for (const auto& [name, e] : t.remotes) {
    w.begin_object();
    w.key("branches");
    // Wraps this one remote in a one-entry RemoteTable, so remote_branches returns only its
    // branches.
    remote_branch_list(w, remotes::remote_branches(remotes::RemoteTable{{{name, e}}}));
    w.key("endpoint");
    if (e.endpoint.empty()) w.null(); else w.str(e.endpoint);
    w.key("name").str(name);
    w.key("url").str(e.url);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::string push_doc(const sharing::PushReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("branch").str(r.branch);
  w.key("bytesSent").u64(r.bytes_sent);
  w.key("commits").u64(r.commits);
  w.key("lost");
  // lost is null when the report has none. When set, it is written with its missing count.
  if (r.lost) {
    lost_branch(w, *r.lost, true);
  } else {
    w.null();
  }
  w.key("objects").u64(r.objects);
  w.key("ok").boolean(true);
  w.key("remote").str(r.remote);
  w.key("streams").u64(r.streams);
  w.key("tip").str(r.tip);
  w.key("upToDate").boolean(r.up_to_date);
  w.end_object();
  return w.take();
}

std::string fetch_doc(const sharing::FetchReport& r) {
  json::Writer w;
  w.begin_object();
  fetch_fields(w, r);
  w.key("ok").boolean(true);
  w.key("remote").str(r.remote);
  w.key("streams").u64(r.streams);
  w.key("updated").begin_array();
  for (const auto& u : r.updated) w.str(u);
  w.end_array();
  w.end_object();
  return w.take();
}

std::string pull_doc(const sharing::PullReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("branch").str(r.branch);
  w.key("fetched").begin_object();
  fetch_fields(w, r.fetched);
  // streams goes inside "fetched" here, while remote is lifted to the top level under its own key.
  w.key("streams").u64(r.fetched.streams);
  w.end_object();
  // from is null when the report has no starting point.
  w.key("from").opt_str(r.from);
  w.key("ok").boolean(true);
  w.key("remote").str(r.fetched.remote);
  w.key("to").str(r.to);
  w.key("upToDate").boolean(r.up_to_date);
  w.end_object();
  return w.take();
}

std::string clone_doc(const sharing::CloneReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("branch").str(r.branch);
  w.key("document").str(r.document);
  w.key("ok").boolean(true);
  w.key("remote").str(r.remote);
  w.key("store").str(r.store);
  w.key("tip").str(r.tip);
  w.end_object();
  return w.take();
}

std::string error_doc(const LomError& error) {
  json::Writer w;
  // Two keys: the message text, and kind_name of the error's kind.
  w.begin_object().key("error").str(error.message()).key("kind").str(kind_name(error.kind())).end_object();
  return w.take();
}

std::string version_doc(std::string_view version) {
  json::Writer w;
  w.begin_object().key("version").str(version).end_object();
  return w.take();
}

std::string progress_doc(const progress::Event& e) {
  json::Writer w;
  // The event's fields are nested under a single "progress" key.
  w.begin_object().key("progress").begin_object();
  w.key("done").u64(e.done).key("step").str(e.step).key("total").u64(e.total);
  w.end_object().end_object();
  return w.take();
}

// Draws a bar 30 characters wide, then the percentage and the step name. A total of 0 counts as
// finished: full bar and 100%. The products go through unsigned __int128, so done times 30 or 100
// cannot overflow 64 bits. For example, done 7 and total 20 give filled 7*30/20 = 10 and percent
// 7*100/20 = 35: ten '#' and twenty '.' inside brackets, then " 35%" and the step.
std::string progress_bar(const progress::Event& e) {
  constexpr uint64_t kWidth = 30;
  const uint64_t filled = e.total == 0 ? kWidth : static_cast<uint64_t>(
      static_cast<unsigned __int128>(e.done) * kWidth / e.total);
  const uint64_t percent = e.total == 0 ? 100 : static_cast<uint64_t>(
      static_cast<unsigned __int128>(e.done) * 100 / e.total);
  // {:>3} right-aligns the percent in three columns, so 5 prints as "  5%" and 100 as "100%".
  return fmt::format("[{}{}] {:>3}% {}", std::string(filled, '#'), std::string(kWidth - filled, '.'), percent,
                     e.step);
}

}  // namespace lom::commands

// ---- reading commands that look at the history ----------------------------------

namespace lom::commands {

namespace {

void string_array(json::Writer& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.str(s);
  w.end_array();
}

// Writes a layer and, recursively, all of its children. With states set, it adds the change
// reasons and the state name. layers_doc passes list.states, the same flag that decides whether
// the base key appears.
void listed_layer(json::Writer& w, const diff::LayerDiff& l, bool states) {
  w.begin_object();
  if (states) {
    w.key("changed");
    string_array(w, diff::reasons(l));
  }
  w.key("children").begin_array();
  for (const auto& c : l.children) listed_layer(w, c, states);
  w.end_array();
  w.key("key").str(l.key);
  w.key("kind").str(l.kind);
  w.key("name").str(l.name);
  w.key("opacity").u64(l.opacity);
  if (states) w.key("state").str(diff::state_name(l.state));
  w.key("visible").boolean(l.visible);
  w.end_object();
}

// Unlike listed_layer, this recurses only into children whose state is not Unchanged, so unchanged
// sub-layers drop out of a diff. It also writes bounds and tile counts instead of opacity and
// visibility.
void changed_layer(json::Writer& w, const diff::LayerDiff& l) {
  w.begin_object();
  w.key("bounds");
  // Layers without bounds get null instead of a bounds object.
  if (l.bounds) {
    w.begin_object().key("height").i64(l.bounds->height).key("width").i64(l.bounds->width);
    w.key("x").i64(l.bounds->x).key("y").i64(l.bounds->y).end_object();
  } else {
    w.null();
  }
  w.key("changed");
  string_array(w, diff::reasons(l));
  w.key("children").begin_array();
  for (const auto& c : l.children) {
    if (c.state != diff::State::Unchanged) changed_layer(w, c);
  }
  w.end_array();
  w.key("key").str(l.key);
  w.key("kind").str(l.kind);
  w.key("name").str(l.name);
  w.key("state").str(diff::state_name(l.state));
  w.key("tiles").u64(l.tiles);
  w.end_object();
}

// A missing summary writes null in place of the object, leaving the key present.
void image_summary(json::Writer& w, const std::optional<diff::ImageSummary>& s) {
  if (!s) {
    w.null();
    return;
  }
  w.begin_object().key("colorSpace").str(s->colorspace).key("height").u64(s->height);
  w.key("profile").str(s->profile).key("width").u64(s->width).end_object();
}

}  // namespace

// Lists the commits r points to, each with its files, parents and message. unreadableLines comes
// from the separate damage report, not from r.
std::string log_doc(const history::LogResult& r, const history::LogDamage& damage) {
  json::Writer w;
  w.begin_object();
  w.key("branch").str(r.branch);
  w.key("commits").begin_array();
  for (const Commit* c : r.commits) {
    w.begin_object();
    w.key("author").str(c->author);
    w.key("branch").str(c->branch);
    w.key("files").begin_array();
    for (const auto& f : c->files) path_status(w, f.path, f.status);
    w.end_array();
    w.key("id").str(c->id);
    w.key("message").str(c->message);
    w.key("parents");
    string_array(w, c->parents);
    w.key("timestamp").str(c->timestamp);
    w.end_object();
  }
  w.end_array();
  w.key("missing");
  string_array(w, r.missing);
  w.key("more").boolean(r.more);
  w.key("unreadableLines").begin_array();
  // Each unreadable line is written as a bare number.
  for (size_t n : damage.unreadable_lines) w.u64(n);
  w.end_array();
  w.end_object();
  return w.take();
}

std::string layers_doc(const Repo& repo, const view::LayerList& list) {
  json::Writer w;
  w.begin_object();
  // base is written only when the list carries states. commit is null when the list has none.
  if (list.states) w.key("base").opt_str(list.base);
  w.key("commit").opt_str(list.commit);
  w.key("document").str(repo.doc().relpath);
  w.key("layers").begin_array();
  for (const auto& l : list.layers) listed_layer(w, l, list.states);
  w.end_array();
  w.end_object();
  return w.take();
}

std::string export_doc(const version_export::Exported& e, const std::string& out) {
  json::Writer w;
  w.begin_object().key("bytes").u64(e.bytes).key("commit").str(e.commit).key("ok").boolean(true);
  w.key("out").str(out).end_object();
  return w.take();
}

std::string thumbnail_doc(const thumbnail::Made& t, const std::string& out) {
  json::Writer w;
  w.begin_object().key("commit").str(t.commit).key("from").str(t.from).key("height").u64(t.height);
  w.key("out").str(out);
  w.key("source").str(thumbnail::source_name(t.source)).key("width").u64(t.width).end_object();
  return w.take();
}

std::string timelapse_doc(const timelapse::Made& t, const std::string& out) {
  json::Writer w;
  w.begin_object();
  w.key("branch").str(t.branch);
  w.key("bytes").u64(t.bytes);
  // duration is written raw as a JSON number with at most six significant digits: 12.3456789
  // becomes 12.3457 and 2.5 stays 2.5.
  w.key("duration").raw(fmt::format("{:.6g}", t.duration()));
  w.key("format").str(video::format_name(t.format));
  w.key("fps").u64(t.fps);
  w.key("frames").u64(t.frames);
  w.key("from").str(t.from);
  w.key("height").u64(t.height);
  w.key("out").str(out);
  w.key("skipped").begin_array();
  // Each skipped version appears as {id,reason}, with the commit id under "id".
  for (const auto& s : t.skipped) w.begin_object().key("id").str(s.commit).key("reason").str(s.reason).end_object();
  w.end_array();
  w.key("to").str(t.to);
  w.key("versions").u64(t.versions);
  w.key("width").u64(t.width);
  w.end_object();
  return w.take();
}

std::string diff_doc(const view::DiffReport& r, const std::optional<std::string>& picture) {
  json::Writer w;
  w.begin_object();
  // changed is the overall verdict from r.diff.changed().
  w.key("changed").boolean(r.diff.changed());
  w.key("document").begin_object();
  w.key("changes");
  string_array(w, r.diff.document);
  w.key("entries").begin_array();
  // Each entry is written as its path and the name of its diff state.
  for (const auto& e : r.diff.entries) {
    w.begin_object().key("path").str(e.path).key("state").str(diff::state_name(e.state)).end_object();
  }
  w.end_array();
  w.key("from");
  image_summary(w, r.diff.from);
  w.key("to");
  image_summary(w, r.diff.to);
  w.end_object();
  w.key("from").opt_str(r.from);
  w.key("layers").begin_array();
  // Only top-level layers whose state is not Unchanged are written, and changed_layer filters
  // their children the same way.
  for (const auto& l : r.diff.layers) {
    if (l.state != diff::State::Unchanged) changed_layer(w, l);
  }
  w.end_array();
  // The picture section needs both an output path from the caller and a picture in the report. If
  // either is missing, the key is left out.
  if (picture && r.picture) {
    w.key("picture").begin_object();
    w.key("flattened").boolean(r.picture->flattened);
    w.key("height").u64(r.picture->height);
    w.key("path").str(*picture);
    // scale uses the same raw six-significant-digit form as duration in timelapse_doc.
    w.key("scale").raw(fmt::format("{:.6g}", r.picture->scale));
    w.key("width").u64(r.picture->width);
    w.end_object();
  }
  // A report with no target is shown with the literal "working" instead of a commit.
  w.key("to").str(r.to ? *r.to : std::string("working"));
  w.end_object();
  return w.take();
}

}  // namespace lom::commands
