#include "cli/commands.hpp"

namespace lom::commands {

namespace {

void branch_list(json::Writer& w, const Repo& repo) {
  w.begin_array();
  for (const auto& [name, tip] : repo.branches.branches) {
    w.begin_object();
    w.key("current").boolean(name == repo.branches.current);
    w.key("name").str(name);
    w.key("tip");
    if (tip.empty()) w.null(); else w.str(tip);
    w.end_object();
  }
  w.end_array();
}

void path_status(json::Writer& w, const std::string& path, const std::string& status) {
  w.begin_object().key("path").str(path).key("status").str(status).end_object();
}

}  // namespace

std::string status_doc(const Repo& repo, const std::vector<ScanChange>& changes) {
  json::Writer w;
  w.begin_object();
  w.key("branch").str(repo.branches.current);
  w.key("branches");
  branch_list(w, repo);
  w.key("changes").begin_array();
  for (const auto& c : changes) path_status(w, c.path, c.status);
  w.end_array();
  w.key("document").str(repo.doc.relpath);
  w.key("stashes").u64(repo.stashes.size());
  // A store path that is not UTF-8 is shown with U+FFFD for its bad bytes.
  w.key("store").str(path_text(repo.store()));
  w.end_object();
  return w.take();
}

std::string branches_doc(const Repo& repo) {
  json::Writer w;
  w.begin_object().key("branches");
  branch_list(w, repo);
  w.key("current").str(repo.branches.current).end_object();
  return w.take();
}

std::string stash_list_doc(const Repo& repo) {
  json::Writer w;
  w.begin_object().key("stashes").begin_array();
  for (auto it = repo.stashes.rbegin(); it != repo.stashes.rend(); ++it) {
    w.begin_object();
    w.key("author").str(it->author);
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
  w.begin_object().key("files").u64(s.files.size()).key("id").str(s.id).key("label").str(s.label).end_object();
  return w.take();
}

std::string stash_pop_doc(const Stash& s) {
  json::Writer w;
  w.begin_object().key("id").str(s.id).key("ok").boolean(true).end_object();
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
  w.begin_object().key("current").str(repo.branches.current).key("ok").boolean(true).end_object();
  return w.take();
}

std::string ok_doc() { return R"({"ok":true})"; }

std::string discard_doc(const std::vector<fs::path>& recovered) {
  if (recovered.empty()) return ok_doc();
  json::Writer w;
  w.begin_object().key("ok").boolean(true).key("recovered").begin_array();
  for (const auto& p : recovered) w.str(path_text(p));
  w.end_array().end_object();
  return w.take();
}

std::string check_doc(const CheckReport& r) {
  json::Writer w;
  w.begin_object();
  w.key("commitsChecked").u64(r.commits_checked);
  w.key("objectsChecked").u64(r.objects_checked);
  w.key("ok").boolean(r.problems.empty());
  w.key("problems").begin_array();
  for (const auto& p : r.problems) w.begin_object().key("detail").str(p.detail).key("kind").str(kind_name(p.kind)).end_object();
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

std::string error_doc(const std::string& message) {
  json::Writer w;
  w.begin_object().key("error").str(message).end_object();
  return w.take();
}

}  // namespace lom::commands
