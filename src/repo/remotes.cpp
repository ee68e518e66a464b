/*
 * Keeps the store's table of remotes and their remote-tracking branches, turning it to and from
 * JSON, reading it as an empty table when the file is missing and writing it with a backup.
 * Remote-tracking names join remote and branch with a slash: split_tracking_name and find_tracking
 * resolve such a name back to a tip, and remote_branches lists them all for display and for the
 * tips garbage collection keeps.
 */
#include "repo/remotes.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "objects/store_files.hpp"

namespace lom::remotes {

namespace {

json::JResult<RemoteTip> tip_from(const json::Value& v) {
  LOM_TRY(json::check_object(v, "a remote branch"));
  RemoteTip t;
  // All three fields are required; a missing "number" fails the whole remote.
  LOM_TRY_ASSIGN(t.commit, json::get_string(v, "commit"));
  LOM_TRY_ASSIGN(t.number, json::get_u64(v, "number"));
  LOM_TRY_ASSIGN(t.record, json::get_string(v, "record"));
  return t;
}

json::JResult<RemoteEntry> entry_from(const json::Value& v) {
  LOM_TRY(json::check_object(v, "a remote"));
  RemoteEntry e;
  LOM_TRY_ASSIGN(e.url, json::get_string(v, "url"));
  LOM_TRY_ASSIGN(auto endpoint, json::get_opt_string(v, "endpoint"));
  // A null or missing endpoint is held as the empty string, and to_json writes an empty endpoint
  // back as null.
  e.endpoint = endpoint.value_or("");
  // Absent and null both leave conditional_writes unset, meaning not yet checked; any other
  // non-boolean is a type error.
  if (const json::Value* cw = json::member_opt(v, "conditionalWrites"); cw && !cw->IsNull()) {
    if (!cw->IsBool()) return std::unexpected(json::type_error(*cw, "a boolean"));
    e.conditional_writes = cw->GetBool();
  }
  LOM_TRY_ASSIGN(auto branches, json::member(v, "branches"));
  LOM_TRY(json::check_object(*branches, "a map of remote branches"));
  for (auto m = branches->MemberBegin(); m != branches->MemberEnd(); ++m) {
    LOM_TRY_ASSIGN(auto tip, tip_from(m->value));
    e.branches.emplace(std::string(m->name.GetString(), m->name.GetStringLength()), std::move(tip));
  }
  return e;
}

}  // namespace

bool valid_remote_name(std::string_view name) {
  // Checks the length in bytes, but since only ASCII is allowed further on, bytes and characters
  // agree.
  if (name.empty() || name.size() > 40 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<std::string> find_tracking(const RemoteEntry& e, std::string_view branch) {
  // Exact spelling first. Otherwise the first name with the same NFC form is returned in its
  // stored spelling, so it can index e.branches directly.
  if (e.branches.contains(std::string(branch))) return std::string(branch);
  const std::string wanted = nfc(branch);
  for (const auto& [name, tip] : e.branches) {
    if (nfc(name) == wanted) return name;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_tracking_name(std::string_view name) {
  const size_t slash = name.find('/');
  // Splits at the first slash, so "origin/feature/x" gives "origin" and "feature/x". "/x",
  // "origin/" and "main" give nothing.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size()) return std::nullopt;
  return std::pair{std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

std::optional<std::string> tracking_tip(const RemoteTable& t, std::string_view name) {
  auto parts = split_tracking_name(name);
  if (!parts) return std::nullopt;
  auto r = t.remotes.find(parts->first);
  if (r == t.remotes.end()) return std::nullopt;
  auto b = find_tracking(r->second, parts->second);
  if (!b) return std::nullopt;
  // at() cannot throw here: find_tracking only returns a key that exists in this same map.
  return r->second.branches.at(*b).commit;
}

std::string to_json(const RemoteTable& t) {
  json::Writer w;
  w.begin_object().key("remotes").begin_object();
  for (const auto& [name, e] : t.remotes) {
    w.key(name).begin_object();
    w.key("url").str(e.url);
    w.key("endpoint");
    // The empty endpoint and the unset flag go out as explicit nulls, which entry_from reads back
    // as the same values.
    if (e.endpoint.empty()) w.null(); else w.str(e.endpoint);
    w.key("conditionalWrites");
    if (e.conditional_writes) w.boolean(*e.conditional_writes); else w.null();
    w.key("branches").begin_object();
    for (const auto& [branch, tip] : e.branches) {
      w.key(branch).begin_object();
      w.key("commit").str(tip.commit);
      w.key("number").u64(tip.number);
      w.key("record").str(tip.record);
      w.end_object();
    }
    w.end_object().end_object();
  }
  w.end_object().end_object();
  return w.take();
}

json::JResult<RemoteTable> parse_remotes(std::string_view text) {
  LOM_TRY_ASSIGN(auto doc, json::parse(text));
  const json::Value& v = *doc;
  LOM_TRY(json::check_object(v, "a remotes record"));
  LOM_TRY_ASSIGN(auto remotes, json::member(v, "remotes"));
  LOM_TRY(json::check_object(*remotes, "a map of remotes"));
  RemoteTable t;
  for (auto m = remotes->MemberBegin(); m != remotes->MemberEnd(); ++m) {
    std::string name(m->name.GetString(), m->name.GetStringLength());
    // Names are checked on read as on creation, so a hand-edited file with a name such as "a/b"
    // cannot make a tracking name that splits the wrong way.
    if (!valid_remote_name(name)) return std::unexpected("a remote's name is not a remote name: " + name);
    LOM_TRY_ASSIGN(auto e, entry_from(m->value));
    t.remotes.emplace(std::move(name), std::move(e));
  }
  return t;
}

fs::path remotes_path(const fs::path& store) { return store / store_files::kRemotes; }

Result<RemoteTable> read_remotes(const fs::path& store) {
  const fs::path p = remotes_path(store);
  // A missing or non-regular file is no error; it means no remotes.
  if (!is_regular(p)) return RemoteTable{};
  return read_json_with_backup<RemoteTable>(p, parse_remotes);
}

Status write_remotes(const fs::path& store, const RemoteTable& t) {
  return write_json_with_backup(remotes_path(store), to_json(t));
}

std::vector<RemoteBranch> remote_branches(const RemoteTable& t) {
  std::vector<RemoteBranch> out;
  for (const auto& [name, e] : t.remotes) {
    // std::map orders by remote and then branch, but the joined names still need a sort: "a/x"
    // sorts before "a-b/x" even though "a" comes before "a-b" in the map.
    for (const auto& [branch, tip] : e.branches) out.push_back({name + "/" + branch, tip.commit});
  }
  std::sort(out.begin(), out.end(), [](const RemoteBranch& a, const RemoteBranch& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<std::string>> remote_tracking_tips(const fs::path& store) {
  LOM_TRY_ASSIGN(auto t, read_remotes(store));
  std::vector<std::string> out;
  for (const auto& b : remote_branches(t)) out.push_back(b.tip);
  return out;
}

}  // namespace lom::remotes
