// repo: store location, repository lock, JSON records, the commit log and
// the open repository handle `Repo`.
//
// Store files owned here: "config.json", "doc.json", "index.json",
// "branches.json", "stashes.json" (with ".bak" copies), "commits.log",
// "lom.lock", "lom.lock.info". The chain store, the pack index and the
// object counters live in the handle's object store (`objects()`) but are
// driven by their modules.
// Errors: NotTrackedYet, HistoryUnreachable, CorruptIndex, HistoryDamaged,
// RepositoryBusy, UnsafePath, IoAt / PermissionDenied.
// A handle is used by one command; its object operations may run on pool
// threads, its record writers (`save`, `write_branches`, `save_stashes`)
// only on the command's own thread while the caller holds `RepoLock`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/durable.hpp"
#include "objects/object_store.hpp"

namespace lom {

// ---- records ---------------------------------------------------------------

// "config.json", read only. Fields the format keeps that nothing interprets
// are read, checked and written back unchanged.
struct Config {
  uint32_t version = 1;
  uint64_t delta_chain_max = 0;
  uint32_t tile_size = 64;               // kept by the format; tiles are always 64x64
  uint64_t cache_max_bytes = 268435456;  // kept by the format; not interpreted
  bool tile_pixel_deltas = false;
  bool low_memory_diff = false;          // kept by the format; not interpreted
};

struct DocMeta {
  std::string relpath;
  std::string display_name;
  std::string created_at;
  // Stores under a store root: the document's folder (absolute, lexically
  // normal) the store was made for. Absent in the default layout, where the
  // store sits beside the document and moves with its folder.
  std::optional<std::string> folder;
};

struct TrackedFile {
  std::string hash;
  bool is_kra = false;
  uint64_t size = 0;
  uint64_t mtime = 0;
  // The file is not the tip's version even when it holds these bytes: a
  // version of chosen layers recorded from it, or a version gone back to.
  bool partial = false;
};

using IndexFiles = std::map<std::string, TrackedFile>;

// "index.json": the files, and the tip of the current branch the index was
// saved with. The tip lets a reader notice an index that a save cut short
// left behind the branch table; indexes written without it are trusted.
struct IndexRecord {
  IndexFiles files;
  std::optional<std::string> tip;
};

// What happened to a file: in a change list (Untracked, Modified, Deleted)
// or a commit record (Added, Modified, Deleted). Stored and shown as one
// letter; status_letter writes it and parse_status reads it back, refusing
// any other text.
enum class FileStatus : uint8_t { Untracked, Added, Modified, Deleted };

std::string_view status_letter(FileStatus s);  // "U", "A", "M" or "D"
json::JResult<FileStatus> parse_status(std::string_view letter);

struct CommittedFile {
  std::string path;
  FileStatus status = FileStatus::Modified;
  std::optional<std::string> content;
  bool is_kra = false;
  std::optional<std::string> file_hash;
  uint64_t original_size = 0;
};

struct Commit {
  std::string id;
  std::string hash;
  std::string message;
  std::string author;
  std::string timestamp;
  std::vector<std::string> parents;
  std::string branch;
  std::vector<CommittedFile> files;
  std::optional<std::string> restored_from;
  std::optional<uint64_t> stored_bytes;
};

struct Stash {
  std::string id;
  std::string label;
  std::string author;
  std::string timestamp;
  std::string branch;
  std::vector<CommittedFile> files;
  // The tip the work was set aside from ("base"; absent in older records).
  std::optional<std::string> base;
};

struct Branches {
  std::string current;
  std::map<std::string, std::string> branches;
  uint64_t generation = 0;

  // Tip of the current branch; nothing when missing or empty.
  std::optional<std::string> tip() const;
  void set_tip(const std::string& id);
  // The stored name of the branch `name` names: spelt the same, or the same
  // after Unicode normalisation (NFC); nothing when no branch matches.
  std::optional<std::string> find(std::string_view name) const;
};

// Record text (compact JSON, keys in declared order) and parsers.
std::string to_json(const Config& c);
std::string to_json(const DocMeta& d);
std::string to_json(const IndexFiles& files, const std::optional<std::string>& tip = std::nullopt);
std::string to_json(const Commit& c);
std::string to_json(const Branches& b);
std::string to_json(const std::vector<Stash>& stashes);  // {"stashes":[...]}
void write_committed_file(json::Writer& w, const CommittedFile& f);

json::JResult<Config> parse_config(std::string_view text);
json::JResult<DocMeta> parse_doc_meta(std::string_view text);
json::JResult<IndexRecord> parse_index_record(std::string_view text);
json::JResult<IndexFiles> parse_index(std::string_view text);
json::JResult<Commit> parse_commit(std::string_view text);
json::JResult<Branches> parse_branches(std::string_view text);
json::JResult<std::vector<Stash>> parse_stashes(std::string_view text);

// ---- store location ----------------------------------------------------------

// The configured store root ("storeRoot.json" in the per-user data folder), cached per process.
std::optional<fs::path> custom_store_root();
// The per-user settings file path, or nothing when neither XDG_DATA_HOME nor HOME is set.
std::optional<fs::path> store_root_settings_path();
// The most idle workers the per-user settings file allows: its key
// "idleWorkers", a whole number (0: none). Nothing when the file or the key
// is missing or unusable, as for the store root.
std::optional<uint64_t> idle_workers_setting();
// The store folder name: slug text, a dash and 6 hex digits of the hash (12
// when the text is empty); `long_form` gives 32 hex digits, the name a
// document gets when another document already holds its short name.
std::string store_slug(const fs::path& doc, std::string_view prefix, bool long_form = false);
// The folder text hashed into store names under a store root: the
// document's folder made absolute and lexically normal ("." and ".."
// folded, symbolic links not resolved), so that every spelling of one path
// names one store and equally named documents of different folders differ.
std::string store_root_prefix(const fs::path& doc);
fs::path store_dir_for(const fs::path& doc);
fs::path long_store_dir_for(const fs::path& doc);
// False when the store's "doc.json" names another document than `doc`;
// true when it names `doc` or cannot be read (the open then reports it).
bool store_belongs_to(const fs::path& store, const fs::path& doc);
// The document's working folder: its path without the last component ("" when none).
fs::path working_dir_of(const fs::path& doc);
struct Located {
  fs::path root;   // working folder
  fs::path store;  // store folder
};
Result<Located> locate(const fs::path& doc);
Result<fs::path> safe_join(const fs::path& base, std::string_view rel);

// ---- repository lock ---------------------------------------------------------

class RepoLock {
 public:
  // Locks the store of `doc` found by `locate` (or, for a store being
  // created, the given one); `doc` only names the document in messages.
  static Result<RepoLock> acquire(const fs::path& doc, const fs::path& store, std::string_view operation);
  RepoLock(RepoLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RepoLock& operator=(RepoLock&&) = delete;
  RepoLock(const RepoLock&) = delete;
  ~RepoLock();

 private:
  explicit RepoLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Formats a lock holder's age: "{}s", "{}m" or "{}h".
std::string lock_age_text(uint64_t secs);

// "lom.readers": every open handle holds a shared lock on it for its
// lifetime, taken before anything of the store is read. gc takes it
// exclusively before it rewrites chains or removes any object, so a command
// that reads the store without RepoLock (status, check) either finished
// before gc removed anything or starts reading after gc is done. Waiting
// while gc removes files is the only effect on readers. A handle that cannot
// open the file (a read-only store) goes unmarked.
class ReaderMark {
 public:
  ReaderMark() = default;
  // Opens (creating) the store's "lom.readers" and waits for a shared lock.
  static ReaderMark shared(const fs::path& store);
  ReaderMark(ReaderMark&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReaderMark& operator=(ReaderMark&& o) noexcept;
  ReaderMark(const ReaderMark&) = delete;
  ~ReaderMark();

  // Makes this mark exclusive, waiting up to `patience` for every other
  // reader to finish; RepositoryBusy naming `doc` when they do not.
  Status make_exclusive(const fs::path& store, const fs::path& doc, std::chrono::milliseconds patience);
  // Back to a shared mark (readers may start again).
  void make_shared();

 private:
  explicit ReaderMark(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- commit log --------------------------------------------------------------

struct ParsedLog {
  std::vector<Commit> commits;
  std::vector<size_t> bad_lines;  // 1-based, excluding a torn tail
  bool torn_tail = false;         // last non-blank line unreadable: rewrite on save
  size_t torn_line = 0;           // 1-based number of that line (0 when none)
};
// The one reader of "commits.log": lines holding only white space are
// skipped, every other line must be one commit record.
ParsedLog parse_commit_log(std::string_view bytes);
std::string log_damage_reason(const std::vector<size_t>& bad_lines);
std::string commit_lines(const std::vector<Commit>& commits, size_t from = 0);

// ---- the handle --------------------------------------------------------------

class Repo {
 public:
  static Result<std::unique_ptr<Repo>> open(const fs::path& doc);
  static Result<std::unique_ptr<Repo>> open_without_log(const fs::path& doc);

  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // Writes index, chains, commit log, branch table, stash list (index last of
  // the records that claim versions: see repo.cpp).
  Status save();
  Status write_branches();
  Status save_stashes();
  // Writes the index alone, with the tip it describes (the history must
  // already hold every version it names).
  Status save_index();
  // Fails with HistoryDamaged when the handle is read-only.
  Status ensure_writable() const;

  const fs::path& root() const { return root_; }
  const fs::path& store() const { return objects_.store_dir(); }

  // The objects, chains and packs of the store, set up with its config.
  ObjectStore& objects() { return objects_; }
  const ObjectStore& objects() const { return objects_; }

  const Config& config() const { return config_; }
  const DocMeta& doc() const { return doc_; }
  // The document's path in the working folder, joined once when the handle
  // opens (UnsafePath when the record's path would leave the folder).
  const Result<fs::path>& doc_path() const { return doc_path_; }
  // The path of the tracked file `rel` in the working folder: the document's
  // path when `rel` is the document's, else `rel` joined as safe_join does.
  Result<fs::path> path_of(std::string_view rel) const;
  const IndexFiles& index() const { return index_; }
  // The tip recorded with the index (absent in indexes written without one).
  const std::optional<std::string>& index_tip() const { return index_tip_; }
  // True when the index may describe another version than the current tip.
  bool index_is_stale() const;
  const std::vector<Commit>& commits() const { return commits_; }
  const Branches& branches() const { return branches_; }
  const std::vector<Stash>& stashes() const { return stashes_; }

  // The records change through these, in memory; `save` (or
  // `write_branches`, `save_stashes`, `save_index`) writes them.
  // Appends a version to the history (after the versions it builds on).
  void append_commit(Commit c);
  // Sets the tip of branch `name` ("" for none), adding the branch when it is new.
  void set_branch_tip(const std::string& name, std::string tip);
  // Makes branch `name` the current one.
  void make_current(const std::string& name);
  // Removes branch `name`.
  void drop_branch(const std::string& name);
  void set_index_entry(const std::string& path, TrackedFile file);
  void drop_index_entry(const std::string& path);
  void add_stash(Stash s);
  // Removes the set-aside work with this id (nothing when there is none).
  void drop_stash(std::string_view id);
  // Reads "commits.log" into a handle opened without it; the numbers of the
  // lines it could not read (a torn last line is not among them).
  Result<std::vector<size_t>> load_log();
  // Why the handle is read-only (nothing when it may write).
  const std::optional<std::string>& read_only_reason() const { return read_only_reason_; }
  // Held from opening until the handle goes (see ReaderMark).
  ReaderMark& reader_mark() { return reader_mark_; }
  // Set by `save` once the commit log and the branch table are on disk: the
  // history then holds what was saved even if a later record fails.
  bool history_saved() const { return history_saved_; }

 private:
  Repo(fs::path root, fs::path store);
  static Result<std::unique_ptr<Repo>> assemble(const Located& loc, std::vector<Commit> commits,
                                                Branches branches, std::optional<std::string> reason,
                                                bool rewrite);
  Status flush_commits();

  ObjectStore objects_;
  Config config_;
  DocMeta doc_;
  Result<fs::path> doc_path_;
  IndexFiles index_;
  std::optional<std::string> index_tip_;
  std::vector<Commit> commits_;
  Branches branches_;
  std::vector<Stash> stashes_;
  std::optional<std::string> read_only_reason_;
  ReaderMark reader_mark_;
  bool history_saved_ = false;

  // Commit-log bookkeeping: lines already on disk, and whether the log must
  // be rewritten whole (a torn tail was dropped).
  size_t flushed_commits_ = 0;
  bool rewrite_log_ = false;

  fs::path root_;
};

}  // namespace lom
