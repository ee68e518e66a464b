// JSON text of the store's records: compact, keys in declared order;
// readers ignore unknown keys and reject duplicated or missing ones.
#include <fmt/format.h>

#include "repo/repo.hpp"

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace lom {

using json::JResult;

namespace {

// Every key is read into a local first, and the record is filled only once all of them have
// parsed, so the first bad key returns its error alone. "content" and "fileHash" may be absent,
// and "originalSize" defaults to 0.
JResult<CommittedFile> committed_file_from(const json::Value& v) {
  LOM_TRY(json::check_object(v, "a file record"));
  CommittedFile f;
  LOM_TRY_ASSIGN(auto path, json::get_string(v, "path"));
  LOM_TRY_ASSIGN(auto letter, json::get_string(v, "status"));
  LOM_TRY_ASSIGN(auto status, parse_status(letter));
  LOM_TRY_ASSIGN(auto content, json::get_opt_string(v, "content"));
  LOM_TRY_ASSIGN(auto is_kra, json::get_bool(v, "isKra"));
  LOM_TRY_ASSIGN(auto file_hash, json::get_opt_string(v, "fileHash"));
  LOM_TRY_ASSIGN(auto size, json::get_u64(v, "originalSize", 0));
  f.path = std::move(path);
  f.status = status;
  f.content = std::move(content);
  f.is_kra = is_kra;
  f.file_hash = std::move(file_hash);
  f.original_size = size;
  return f;
}

// One bad element fails the whole list; the error is the one its committed_file_from gave, and no
// partial list is returned.
JResult<std::vector<CommittedFile>> files_from(const json::Value& obj) {
  LOM_TRY_ASSIGN(auto arr, json::member(obj, "files"));
  if (!arr->IsArray()) return std::unexpected(json::type_error(*arr, "a sequence"));
  std::vector<CommittedFile> out;
  out.reserve(arr->Size());
  for (const auto& e : arr->GetArray()) {
    LOM_TRY_ASSIGN(auto f, committed_file_from(e));
    out.push_back(std::move(f));
  }
  return out;
}

// "branch" is optional on read even though to_json(Commit) always writes it: when it is missing,
// c.branch keeps its default. "storedBytes" may be absent or null, and both leave it unset.
JResult<Commit> commit_from(const json::Value& v) {
  LOM_TRY(json::check_object(v, "a commit record"));
  Commit c;
  LOM_TRY_ASSIGN(auto id, json::get_string(v, "id"));
  LOM_TRY_ASSIGN(auto hash, json::get_string(v, "hash"));
  LOM_TRY_ASSIGN(auto message, json::get_string(v, "message"));
  LOM_TRY_ASSIGN(auto author, json::get_string(v, "author"));
  LOM_TRY_ASSIGN(auto timestamp, json::get_string(v, "timestamp"));
  LOM_TRY_ASSIGN(auto parents_v, json::member(v, "parents"));
  if (!parents_v->IsArray()) return std::unexpected(json::type_error(*parents_v, "a sequence"));
  // Each parent must be a string; order is kept as stored, so the first parent stays first.
  for (const auto& p : parents_v->GetArray()) {
    LOM_TRY_ASSIGN(auto s, json::as_string(p));
    c.parents.push_back(std::move(s));
  }
  const json::Value* branch = json::member_opt(v, "branch");
  if (branch) {
    LOM_TRY_ASSIGN(auto b, json::as_string(*branch));
    c.branch = std::move(b);
  }
  LOM_TRY_ASSIGN(auto files, files_from(v));
  LOM_TRY_ASSIGN(auto restored, json::get_opt_string(v, "restoredFrom"));
  if (const json::Value* sb = json::member_opt(v, "storedBytes"); sb && !sb->IsNull()) {
    LOM_TRY_ASSIGN(auto n, json::as_u64(*sb));
    c.stored_bytes = n;
  }
  c.id = std::move(id);
  c.hash = std::move(hash);
  c.message = std::move(message);
  c.author = std::move(author);
  c.timestamp = std::move(timestamp);
  c.files = std::move(files);
  c.restored_from = std::move(restored);
  return c;
}

// Unlike a commit, a stash must name its branch; only "base" is optional.
JResult<Stash> stash_from(const json::Value& v) {
  LOM_TRY(json::check_object(v, "a set-aside record"));
  Stash s;
  LOM_TRY_ASSIGN(auto id, json::get_string(v, "id"));
  LOM_TRY_ASSIGN(auto label, json::get_string(v, "label"));
  LOM_TRY_ASSIGN(auto author, json::get_string(v, "author"));
  LOM_TRY_ASSIGN(auto timestamp, json::get_string(v, "timestamp"));
  LOM_TRY_ASSIGN(auto branch, json::get_string(v, "branch"));
  LOM_TRY_ASSIGN(auto files, files_from(v));
  LOM_TRY_ASSIGN(auto base, json::get_opt_string(v, "base"));
  s.id = std::move(id);
  s.label = std::move(label);
  s.author = std::move(author);
  s.timestamp = std::move(timestamp);
  s.branch = std::move(branch);
  s.files = std::move(files);
  s.base = std::move(base);
  return s;
}

// Parses text once and hands the root value to f. A JSON syntax error returns before f runs, and
// the result type is whatever f returns, so one helper serves every reader.
template <class F>
auto parse_with(std::string_view text, F&& f) -> decltype(f(std::declval<const json::Value&>())) {
  LOM_TRY_ASSIGN(auto doc, json::parse(text));
  return f(*doc);
}

}  // namespace

// ---- writers ----------------------------------------------------------------

std::string_view status_letter(FileStatus s) {
  // The letters are the on-disk form of FileStatus, and parse_status maps them back by trying each
  // enumerator through this same function, so the two cannot drift apart.
  switch (s) {
    case FileStatus::Untracked: return "U";
    case FileStatus::Added: return "A";
    case FileStatus::Modified: return "M";
    case FileStatus::Deleted: return "D";
  }
  // Reached only for a value outside the four enumerators; parse_status never accepts "?".
  return "?";
}

// For example, "M" returns FileStatus::Modified after two misses. "X" falls through to the error.
json::JResult<FileStatus> parse_status(std::string_view letter) {
  for (FileStatus s : {FileStatus::Untracked, FileStatus::Added, FileStatus::Modified, FileStatus::Deleted}) {
    if (letter == status_letter(s)) return s;
  }
  // A long text is cut: the message names the value, it does not repeat a record.
  return std::unexpected(fmt::format("unknown file status \"{}\", expected one of \"A\", \"M\", \"D\", \"U\"",
                                     lossy_utf8(letter.substr(0, 16))));
}

// "fileHash" is left out when absent rather than written as null; the reader's get_opt_string
// accepts both. Key order matches committed_file_from.
void write_committed_file(json::Writer& w, const CommittedFile& f) {
  w.begin_object();
  w.key("path").str(f.path);
  w.key("status").str(status_letter(f.status));
  w.key("content").opt_str(f.content);
  w.key("isKra").boolean(f.is_kra);
  if (f.file_hash) w.key("fileHash").str(*f.file_hash);
  w.key("originalSize").u64(f.original_size);
  w.end_object();
}

// parse_config gives defaults for cacheMaxBytes, tilePixelDeltas and lowMemoryDiff, so older files
// without them still read. Writing all six keeps the file complete.
std::string to_json(const Config& c) {
  json::Writer w;
  w.begin_object();
  w.key("version").u64(c.version);
  w.key("deltaChainMax").u64(c.delta_chain_max);
  w.key("tileSize").u64(c.tile_size);
  w.key("cacheMaxBytes").u64(c.cache_max_bytes);
  w.key("tilePixelDeltas").boolean(c.tile_pixel_deltas);
  w.key("lowMemoryDiff").boolean(c.low_memory_diff);
  w.end_object();
  return w.take();
}

// "folder" is written only when set; store_belongs_to compares it with the store-root prefix of
// the document.
std::string to_json(const DocMeta& d) {
  json::Writer w;
  w.begin_object();
  w.key("relpath").str(d.relpath);
  w.key("displayName").str(d.display_name);
  w.key("createdAt").str(d.created_at);
  if (d.folder) w.key("folder").str(*d.folder);
  w.end_object();
  return w.take();
}

// Files become a JSON object keyed by path, so each path appears once; the reader rejects
// duplicated keys. The iteration order of IndexFiles decides the written order.
std::string to_json(const IndexFiles& files, const std::optional<std::string>& tip) {
  json::Writer w;
  w.begin_object().key("files").begin_object();
  for (const auto& [path, t] : files) {
    w.key(path).begin_object();
    w.key("hash").str(t.hash);
    w.key("isKra").boolean(t.is_kra);
    w.key("size").u64(t.size);
    w.key("mtime").u64(t.mtime);
    w.key("partial").boolean(t.partial);
    w.end_object();
  }
  w.end_object();
  // The tip is omitted when absent. index_is_stale treats an index without a tip differently from
  // one whose tip is the empty string.
  if (tip) w.key("tip").str(*tip);
  w.end_object();
  return w.take();
}

std::string to_json(const Commit& c) {
  json::Writer w;
  w.begin_object();
  w.key("id").str(c.id);
  w.key("hash").str(c.hash);
  w.key("message").str(c.message);
  w.key("author").str(c.author);
  w.key("timestamp").str(c.timestamp);
  w.key("parents").begin_array();
  for (const auto& p : c.parents) w.str(p);
  w.end_array();
  // Always written, even when empty; commit_from reads it as optional.
  w.key("branch").str(c.branch);
  w.key("files").begin_array();
  for (const auto& f : c.files) write_committed_file(w, f);
  w.end_array();
  if (c.restored_from) w.key("restoredFrom").str(*c.restored_from);
  // stored_bytes is written only when set, matching the reader, which treats absent and null
  // alike.
  if (c.stored_bytes) w.key("storedBytes").u64(*c.stored_bytes);
  w.end_object();
  return w.take();
}

std::string to_json(const Branches& b) {
  json::Writer w;
  w.begin_object();
  w.key("current").str(b.current);
  w.key("branches").begin_object();
  for (const auto& [name, tip] : b.branches) w.key(name).str(tip);
  w.end_object();
  // The generation is written as is; Repo::write_branches raises it before each write.
  w.key("generation").u64(b.generation);
  w.end_object();
  return w.take();
}

std::string to_json(const std::vector<Stash>& stashes) {
  json::Writer w;
  // The list is wrapped in an object under "stashes" rather than written as a bare array, matching
  // parse_stashes.
  w.begin_object().key("stashes").begin_array();
  for (const auto& s : stashes) {
    w.begin_object();
    w.key("id").str(s.id);
    w.key("label").str(s.label);
    w.key("author").str(s.author);
    w.key("timestamp").str(s.timestamp);
    w.key("branch").str(s.branch);
    w.key("files").begin_array();
    for (const auto& f : s.files) write_committed_file(w, f);
    w.end_array();
    if (s.base) w.key("base").str(*s.base);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

// ---- readers ----------------------------------------------------------------

JResult<Config> parse_config(std::string_view text) {
  // version and tileSize are read as 32-bit and must be present. cacheMaxBytes defaults to
  // 268435456 and the two flags default to false when their keys are missing.
  return parse_with(text, [](const json::Value& v) -> JResult<Config> {
    LOM_TRY(json::check_object(v, "a settings record"));
    Config c;
    LOM_TRY_ASSIGN(auto version, json::get_u32(v, "version"));
    LOM_TRY_ASSIGN(auto dcm, json::get_u64(v, "deltaChainMax"));
    LOM_TRY_ASSIGN(auto ts, json::get_u32(v, "tileSize"));
    LOM_TRY_ASSIGN(auto cache, json::get_u64(v, "cacheMaxBytes", 268435456));
    LOM_TRY_ASSIGN(auto tpd, json::get_bool(v, "tilePixelDeltas", false));
    LOM_TRY_ASSIGN(auto lmd, json::get_bool(v, "lowMemoryDiff", false));
    c.version = version;
    c.delta_chain_max = dcm;
    c.tile_size = ts;
    c.cache_max_bytes = cache;
    c.tile_pixel_deltas = tpd;
    c.low_memory_diff = lmd;
    return c;
  });
}

JResult<DocMeta> parse_doc_meta(std::string_view text) {
  // Only "folder" may be missing; the other three fields are required.
  return parse_with(text, [](const json::Value& v) -> JResult<DocMeta> {
    LOM_TRY(json::check_object(v, "a document record"));
    LOM_TRY_ASSIGN(auto relpath, json::get_string(v, "relpath"));
    LOM_TRY_ASSIGN(auto display, json::get_string(v, "displayName"));
    LOM_TRY_ASSIGN(auto created, json::get_string(v, "createdAt"));
    LOM_TRY_ASSIGN(auto folder, json::get_opt_string(v, "folder"));
    return DocMeta{std::move(relpath), std::move(display), std::move(created), std::move(folder)};
  });
}

// Keeps the file map and drops the recorded tip.
JResult<IndexFiles> parse_index(std::string_view text) {
  LOM_TRY_ASSIGN(auto r, parse_index_record(text));
  return std::move(r.files);
}

JResult<IndexRecord> parse_index_record(std::string_view text) {
  // Each member name under "files" becomes the path key. Every tracked-file record needs "hash"
  // and "isKra", while size, mtime and partial default to 0, 0 and false.
  return parse_with(text, [](const json::Value& v) -> JResult<IndexRecord> {
    LOM_TRY(json::check_object(v, "an index record"));
    LOM_TRY_ASSIGN(auto files, json::member(v, "files"));
    LOM_TRY(json::check_object(*files, "a map"));
    IndexFiles out;
    for (auto it = files->MemberBegin(); it != files->MemberEnd(); ++it) {
      const json::Value& t = it->value;
      LOM_TRY(json::check_object(t, "a tracked-file record"));
      TrackedFile tf;
      LOM_TRY_ASSIGN(auto hash, json::get_string(t, "hash"));
      LOM_TRY_ASSIGN(auto is_kra, json::get_bool(t, "isKra"));
      LOM_TRY_ASSIGN(auto size, json::get_u64(t, "size", 0));
      LOM_TRY_ASSIGN(auto mtime, json::get_u64(t, "mtime", 0));
      LOM_TRY_ASSIGN(auto partial, json::get_bool(t, "partial", false));
      tf.hash = std::move(hash);
      tf.is_kra = is_kra;
      tf.size = size;
      tf.mtime = mtime;
      tf.partial = partial;
      // The name is copied with its length, so a path holding a NUL byte is kept whole.
      out.emplace(std::string(it->name.GetString(), it->name.GetStringLength()), std::move(tf));
    }
    LOM_TRY_ASSIGN(auto tip, json::get_opt_string(v, "tip"));
    return IndexRecord{std::move(out), std::move(tip)};
  });
}

JResult<Commit> parse_commit(std::string_view text) {
  // The commits log stores one such object per line, and parse_commit_log calls this on each line.
  return parse_with(text, [](const json::Value& v) { return commit_from(v); });
}

JResult<Branches> parse_branches(std::string_view text) {
  return parse_with(text, [](const json::Value& v) -> JResult<Branches> {
    LOM_TRY(json::check_object(v, "a branch table"));
    Branches b;
    LOM_TRY_ASSIGN(auto current, json::get_string(v, "current"));
    LOM_TRY_ASSIGN(auto map, json::member(v, "branches"));
    LOM_TRY(json::check_object(*map, "a map"));
    // Each value must be a string tip id; an object or number fails the whole table.
    for (auto it = map->MemberBegin(); it != map->MemberEnd(); ++it) {
      LOM_TRY_ASSIGN(auto tip, json::as_string(it->value));
      b.branches.emplace(std::string(it->name.GetString(), it->name.GetStringLength()), std::move(tip));
    }
    // A missing generation reads as 0, so a table written without one starts counting from there.
    LOM_TRY_ASSIGN(auto gen, json::get_u64(v, "generation", 0));
    b.current = std::move(current);
    b.generation = gen;
    return b;
  });
}

JResult<std::vector<Stash>> parse_stashes(std::string_view text) {
  // Each element goes through stash_from, and the first bad one fails the list.
  return parse_with(text, [](const json::Value& v) -> JResult<std::vector<Stash>> {
    LOM_TRY(json::check_object(v, "a set-aside list"));
    LOM_TRY_ASSIGN(auto arr, json::member(v, "stashes"));
    if (!arr->IsArray()) return std::unexpected(json::type_error(*arr, "a sequence"));
    std::vector<Stash> out;
    for (const auto& e : arr->GetArray()) {
      LOM_TRY_ASSIGN(auto s, stash_from(e));
      out.push_back(std::move(s));
    }
    return out;
  });
}

std::optional<std::string> Branches::tip() const {
  auto it = branches.find(current);
  // An entry holding an empty string counts as no tip, the same as a missing entry;
  // Repo::save_index writes "" for that case.
  if (it == branches.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Creates the entry for current when it is missing, so this also starts a branch.
void Branches::set_tip(const std::string& id) { branches[current] = id; }

// An exact spelling wins first. Otherwise the first stored name whose NFC form matches is returned
// in its stored spelling, so callers index branches with the key as it is actually stored.
std::optional<std::string> Branches::find(std::string_view name) const {
  if (branches.contains(std::string(name))) return std::string(name);
  const std::string wanted = nfc(name);
  for (const auto& [stored, tip] : branches) {
    if (nfc(stored) == wanted) return stored;
  }
  return std::nullopt;
}

}  // namespace lom
