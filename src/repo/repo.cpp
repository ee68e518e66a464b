/*
 * Finds the store that belongs to a document, under a per-user store root or a ".lom" folder
 * beside it, and opens it as a Repo. It reads the commits log, branches, index, settings and
 * stashes, and writes them back in a fixed order. RepoLock gives one writer at a time through a
 * non-blocking flock. ReaderMark holds a shared flock on a separate file, which a writer can wait
 * to make exclusive before removing data readers may still need. A damaged log or a missing
 * history leaves the Repo read-only, through read_only_reason_.
 */
#include "repo/repo.hpp"
#include "base/clock.hpp"
#include "base/try.hpp"
#include "objects/store_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <shared_mutex>

#include <fmt/format.h>

namespace lom {

// ---- store location ----------------------------------------------------------

namespace {

// The per-user store root is worked out once per process. filled tells a cached "no root" apart
// from not yet computed.
struct RootCache {
  std::shared_mutex mu;
  bool filled = false;
  std::optional<fs::path> value;
};

RootCache& root_cache() {
  static RootCache c;
  return c;
}

// The per-user settings file's object; nothing when there is no such file
// or it holds no JSON object (a setting it cannot give is not set).
std::unique_ptr<rapidjson::Document> user_settings() {
  // Any missing path, unreadable file, bad JSON or non-object gives nullptr, and callers read that
  // as the setting not being set.
  auto settings = store_root_settings_path();
  if (!settings) return nullptr;
  auto text = read_file_text(*settings);
  if (!text) return nullptr;
  auto doc = json::parse(*text);
  if (!doc || !(*doc)->IsObject()) return nullptr;
  return std::move(*doc);
}

std::optional<fs::path> compute_store_root() {
  auto doc = user_settings();
  if (!doc) return std::nullopt;
  const json::Value* root = json::member_opt(*doc, "root");
  // Surrounding whitespace is trimmed, and a root that is only whitespace counts as no root.
  if (!root || !root->IsString()) return std::nullopt;
  std::string s(root->GetString(), root->GetStringLength());
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  if (b == e) return std::nullopt;
  return fs::path(s.substr(b, e - b));
}

// The last component when it is an ordinary name, else empty.
std::string ordinary_name(const fs::path& p) {
  std::string name = p.filename().native();
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::optional<fs::path> store_root_settings_path() {
  fs::path home;
  // XDG_DATA_HOME wins over HOME; with neither set there is no settings file and so no custom
  // root.
  if (const char* x = std::getenv("XDG_DATA_HOME")) {
    home = x;
  } else if (const char* h = std::getenv("HOME")) {
    home = fs::path(h) / ".local/share";
  } else {
    return std::nullopt;
  }
  return home / "lom" / "storeRoot.json";
}

std::optional<uint64_t> idle_workers_setting() {
  auto doc = user_settings();
  if (!doc) return std::nullopt;
  const json::Value* n = json::member_opt(*doc, "idleWorkers");
  // Only a non-negative integer counts; a string, a negative number or a fraction reads as unset.
  if (!n || !n->IsUint64()) return std::nullopt;
  return n->GetUint64();
}

std::optional<fs::path> custom_store_root() {
  RootCache& c = root_cache();
  {
    // Fast path under a shared lock. On a miss, two threads may both compute the value, and the
    // later one stores the same result again.
    std::shared_lock lk(c.mu);
    if (c.filled) return c.value;
  }
  auto v = compute_store_root();
  std::unique_lock lk(c.mu);
  c.value = v;
  c.filled = true;
  return v;
}

std::string store_slug(const fs::path& doc, std::string_view prefix, bool long_form) {
  // For example, "My Sketch.kra" gives the stem "My Sketch", then "my-sketch", and the short form
  // "my-sketch-" plus the first 6 hash characters. ".hidden" keeps its whole name as the stem,
  // because a dot at 0 is not an extension.
  std::string name = lossy_utf8(ordinary_name(doc));
  std::string stem = name;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  // Map characters (not bytes): every non-ASCII code point becomes one "-".
  std::string text;
  size_t chars = 0;
  for (size_t i = 0; i < stem.size() && chars < 40;) {
    unsigned char c = static_cast<unsigned char>(stem[i]);
    // The length is taken from the lead byte only, and at most 40 characters are mapped.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') text.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') text.push_back(static_cast<char>(c));
      else text.push_back('-');
    } else {
      text.push_back('-');
    }
    i += len;
    ++chars;
  }
  size_t b = text.find_first_not_of('-');
  // Leading and trailing dashes are trimmed, and a text of dashes only becomes empty.
  text = b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of('-') - b + 1);
  // The full name, extension included, is hashed with the prefix, so "a.kra" and "a.png" share a
  // text part but get different hashes. The prefix lets same-named documents in different folders
  // under one store root differ.
  std::string hash = hash_text(std::string(prefix) + name);
  // The long form keeps 32 hash characters and is the second choice locate tries when two
  // documents clash on the short name.
  if (long_form) return (text.empty() ? std::string("doc") : text) + "-" + hash.substr(0, 32);
  if (text.empty()) return "doc-" + hash.substr(0, 12);
  return text + "-" + hash.substr(0, 6);
}

fs::path working_dir_of(const fs::path& doc) { return doc.parent_path(); }

std::string store_root_prefix(const fs::path& doc) {
  std::error_code ec;
  fs::path abs = fs::absolute(doc, ec);
  // When the absolute path cannot be formed, the path as given is used, so the prefix is then
  // relative.
  if (ec) abs = doc;
  return path_text(abs.lexically_normal().parent_path());
}

namespace {

fs::path store_dir_named(const fs::path& doc, bool long_form) {
  // Under a custom root the document's folder is hashed into the name. Beside the document the
  // folder is implied, so the prefix is empty.
  if (auto root = custom_store_root()) return *root / store_slug(doc, store_root_prefix(doc), long_form);
  fs::path parent = doc.parent_path();
  fs::path folder = parent.empty() ? fs::path(".") : parent;
  return folder / ".lom" / store_slug(doc, "", long_form);
}

}  // namespace

fs::path store_dir_for(const fs::path& doc) { return store_dir_named(doc, false); }
fs::path long_store_dir_for(const fs::path& doc) { return store_dir_named(doc, true); }

bool store_belongs_to(const fs::path& store, const fs::path& doc) {
  auto text = read_file_text(store / store_files::kDocMeta);
  // An unreadable or damaged doc record does not disown the store; only a readable record naming
  // another file or folder does.
  if (!text) return true;
  auto meta = parse_doc_meta(*text);
  if (!meta) return true;
  // The document may live below the working folder ("art/sketches/img.kra"
  // for a store found from "img.kra"); the store name hashes the file name
  // alone, so only a store recording another file name is another document's.
  std::string_view rel = meta->relpath;
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) rel.remove_prefix(slash + 1);
  if (rel != ordinary_name(doc)) return false;
  // The folder is compared only while a custom root is in use, since only then does one root hold
  // stores from many folders.
  if (meta->folder && custom_store_root() && *meta->folder != store_root_prefix(doc)) return false;
  return true;
}

Result<Located> locate(const fs::path& doc) {
  // Two documents can share a short store name; the second one tracked then
  // has its store under the long name. A store that names another document
  // is never used for this one.
  for (const fs::path& store : {store_dir_for(doc), long_store_dir_for(doc)}) {
    // A store counts only when it has its settings file and belongs to this document; the short
    // name is tried before the long one.
    if (is_regular(store / store_files::kConfig) && store_belongs_to(store, doc)) return Located{working_dir_of(doc), store};
  }
  auto root = custom_store_root();
  if (!root) return std::unexpected(LomError::not_tracked_yet(doc));
  struct stat st {};
  // The root exists, so the document is simply untracked; a root that is missing or not a folder
  // means the history cannot be reached.
  if (::stat(root->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(LomError::not_tracked_yet(doc));
  }
  return std::unexpected(LomError::history_unreachable(*root));
}

Result<fs::path> safe_join(const fs::path& base, std::string_view rel) {
  if (rel.empty()) return std::unexpected(LomError::unsafe_path(""));
  std::string out = base.native();
  size_t i = 0;
  bool first = true;
  // The loop runs one step past the last slash, so "a/" ends on an empty component that is
  // skipped. For example, "a//b/./c" gives base/a/b/c, while "/a", "../a", "./a", "." and "/" are
  // rejected.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view comp = rel.substr(i, j - i);
    bool at_start = (i == 0);
    i = j + 1;
    if (comp.empty()) {
      if (at_start) return std::unexpected(LomError::unsafe_path(std::string(rel)));  // absolute
      continue;
    }
    if (comp == "..") return std::unexpected(LomError::unsafe_path(std::string(rel)));
    if (comp == ".") {
      // "." is refused only before any real component, so a path cannot begin by naming the base
      // itself.
      if (first) return std::unexpected(LomError::unsafe_path(std::string(rel)));
      continue;
    }
    first = false;
    // An empty base stays relative: "art.kra", never "/art.kra".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(comp);
  }
  // Only empty components, as in "//", leave first set and fail here.
  if (first) return std::unexpected(LomError::unsafe_path(std::string(rel)));
  return fs::path(out);
}

// ---- repository lock ---------------------------------------------------------

std::string lock_age_text(uint64_t s) {
  // Truncates toward zero: 59 gives "59s", 125 gives "2m" and 7300 gives "2h".
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  return fmt::format("{}h", s / 3600);
}

Result<RepoLock> RepoLock::acquire(const fs::path& doc, const fs::path& store, std::string_view operation) {
  fs::path lock_path = store / store_files::kLock;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_at(lock_path, errno));
  // Non-blocking, so a second writer fails at once with busy instead of waiting. The lock lasts as
  // long as fd stays open in the returned RepoLock.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    fs::path info = store / store_files::kLockInfo;
    int ifd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Writing the operation name is best effort, and a failure here does not give up the lock. The
    // file's mtime later shows how long the lock has been held.
    if (ifd >= 0) {
      (void)write_all_fd(ifd, reinterpret_cast<const uint8_t*>(operation.data()), operation.size());
      ::close(ifd);
    }
    return RepoLock(fd);
  }
  int e = errno;
  ::close(fd);
  // Only contention becomes busy; any other flock error is reported as an I/O error at the lock
  // path.
  if (e != EWOULDBLOCK) return std::unexpected(io_at(lock_path, e));

  std::string name = ordinary_name(doc);
  name = name.empty() ? path_text(doc) : lossy_utf8(name);
  fs::path info = store / store_files::kLockInfo;
  std::string what;
  if (auto t = read_file_text(info)) what = lossy_utf8(*t);
  if (what.empty()) what = "writing";
  std::string msg = name + " \u2014 " + what;
  struct stat st {};
  // The age is left out when the mtime is invalid or later than now. For example, with now at 10.2
  // s and the mtime at 5.7 s, secs is 5 and then drops to 4, because 0.2 < 0.7.
  if (::stat(info.c_str(), &st) == 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1000000000) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    bool later = st.st_mtim.tv_sec > now.tv_sec ||
                 (st.st_mtim.tv_sec == now.tv_sec && st.st_mtim.tv_nsec > now.tv_nsec);
    if (!later) {
      uint64_t secs = static_cast<uint64_t>(now.tv_sec - st.st_mtim.tv_sec);
      if (now.tv_nsec < st.st_mtim.tv_nsec && secs > 0) --secs;
      msg += " for " + lock_age_text(secs);
    }
  }
  return std::unexpected(LomError::busy(msg));
}

RepoLock::~RepoLock() {
  if (fd_ >= 0) ::close(fd_);
}

ReaderMark ReaderMark::shared(const fs::path& store) {
  const fs::path path = store / store_files::kReaders;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // A store the user may only read still gets a shared mark through a read-only open.
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // When no mark can be taken, an empty one is returned and the caller goes on without it; opening
  // never fails on this.
  if (fd < 0) return ReaderMark();
  // Blocks until no writer holds the file exclusively, retrying only when a signal interrupts the
  // wait.
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return ReaderMark();
    }
  }
  return ReaderMark(fd);
}

ReaderMark& ReaderMark::operator=(ReaderMark&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ReaderMark::~ReaderMark() {
  if (fd_ >= 0) ::close(fd_);
}

// Turns this process's shared mark, or a fresh handle, into an exclusive one, waiting for other
// readers' shared marks to go. It polls every 20 ms until patience runs out, then reports busy.
Status ReaderMark::make_exclusive(const fs::path& store, const fs::path& doc, std::chrono::milliseconds patience) {
  const fs::path path = store / store_files::kReaders;
  if (fd_ < 0) {
    // A mark that failed to open earlier is opened now; failing here is an error, since the
    // exclusive hold is required.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return std::unexpected(io_at(path, errno));
  }
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(io_at(path, errno));
    if (std::chrono::steady_clock::now() >= until) break;
    ::usleep(20000);
  }
  std::string name = doc.has_filename() ? path_text(doc.filename()) : path_text(doc);
  return std::unexpected(LomError::busy(name + " \u2014 another command is reading it"));
}

void ReaderMark::make_shared() {
  if (fd_ >= 0) {
    // Converts the held lock back to shared so other readers can enter again; an empty mark does
    // nothing.
    while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
}

// ---- commit log --------------------------------------------------------------

namespace {

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

}  // namespace

ParsedLog parse_commit_log(std::string_view bytes) {
  ParsedLog out;
  size_t line_no = 0;
  size_t last_nonblank = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t nl = bytes.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? bytes.substr(pos) : bytes.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    ++line_no;
    if (is_blank(line)) continue;
    last_nonblank = line_no;
    auto c = parse_commit(line);
    if (c) {
      out.commits.push_back(std::move(*c));
    } else {
      out.bad_lines.push_back(line_no);
    }
  }
  // Only a bad final record counts as torn, as from an append cut short; damage earlier in the log
  // stays in bad_lines.
  if (!out.bad_lines.empty() && out.bad_lines.back() == last_nonblank) {
    out.bad_lines.pop_back();
    out.torn_tail = true;
    out.torn_line = last_nonblank;
  }
  return out;
}

std::string log_damage_reason(const std::vector<size_t>& bad) {
  if (bad.empty()) return {};
  if (bad.size() == 1) return fmt::format("{} line {} is unreadable", store_files::kCommitsLog, bad[0]);
  std::string nums;
  for (size_t i = 0; i < bad.size(); ++i) {
    if (i) nums += ", ";
    nums += std::to_string(bad[i]);
  }
  return fmt::format("{} lines {} are unreadable", store_files::kCommitsLog, nums);
}

std::string commit_lines(const std::vector<Commit>& commits, size_t from) {
  std::string out;
  for (size_t i = from; i < commits.size(); ++i) {
    out += to_json(commits[i]);
    out.push_back('\n');
  }
  return out;
}

Status Repo::flush_commits() {
  fs::path log = store() / store_files::kCommitsLog;
  if (rewrite_log_) {
    // Before the whole log is rewritten, the old one is copied to a timestamped set-aside file. An
    // existing copy with the same name is left alone and not overwritten.
    fs::path bak = store() / store_files::set_aside_log(clock::now_iso_filesafe());
    std::error_code ec;
    if (is_regular(log) && !fs::exists(bak, ec)) {
      fs::copy_file(log, bak, ec);
      if (ec) return std::unexpected(io_at(bak, ec.value()));
    }
    if (auto r = write_atomic(log, as_bytes(commit_lines(commits_))); !r) return r;
    rewrite_log_ = false;
    // After a rewrite every commit is on disk, so later flushes append only commits added after
    // this point.
    flushed_commits_ = commits_.size();
    return {};
  }
  // Nothing new since the last flush, so the file is not opened.
  if (flushed_commits_ >= commits_.size()) return {};
  std::string lines = commit_lines(commits_, flushed_commits_);
  int fd = ::open(log.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_at(log, errno));
  // A last record without its line feed must not get the next one glued on.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') lines.insert(lines.begin(), '\n');
  }
  int e = write_all_fd(fd, reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
  // The sync runs only when the write succeeded. The first error wins, and flushed_commits_ stays
  // put so the next flush retries the same lines.
  if (e == 0) e = fsync_fd(fd);
  ::close(fd);
  if (e != 0) return std::unexpected(io_at(log, e));
  flushed_commits_ = commits_.size();
  return {};
}

// ---- the handle --------------------------------------------------------------

Repo::Repo(fs::path root, fs::path store) : objects_(std::move(store)), root_(std::move(root)) {}

Result<std::unique_ptr<Repo>> Repo::open(const fs::path& doc) {
  LOM_TRY_ASSIGN(auto loc, locate(doc));
  // The shared mark is taken before any file is read and moved into the Repo, so it is held while
  // the Repo lives.
  ReaderMark mark = ReaderMark::shared(loc.store);
  LOM_TRY_ASSIGN(auto log, read_file_text(loc.store / store_files::kCommitsLog));
  ParsedLog parsed = parse_commit_log(log);
  std::optional<std::string> reason;
  // Unreadable lines before the end make the Repo read-only, with the reason naming them.
  if (!parsed.bad_lines.empty()) reason = log_damage_reason(parsed.bad_lines);
  LOM_TRY_ASSIGN(auto branches, read_json_with_backup<Branches>(loc.store / store_files::kBranches, parse_branches));
  // A torn tail alone leaves the Repo writable but with rewrite set, so the next flush_commits
  // rewrites the log without the torn line instead of appending after it.
  auto repo = assemble(loc, std::move(parsed.commits), std::move(branches), std::move(reason), parsed.torn_tail);
  if (repo) (*repo)->reader_mark_ = std::move(mark);
  return repo;
}

Result<std::unique_ptr<Repo>> Repo::open_without_log(const fs::path& doc) {
  LOM_TRY_ASSIGN(auto loc, locate(doc));
  ReaderMark mark = ReaderMark::shared(loc.store);
  LOM_TRY_ASSIGN(auto branches, read_json_with_backup<Branches>(loc.store / store_files::kBranches, parse_branches));
  // With no commits loaded, the reason makes every save fail in ensure_writable.
  auto repo = assemble(loc, {}, std::move(branches), "opened without its history, for reading only", false);
  if (repo) (*repo)->reader_mark_ = std::move(mark);
  return repo;
}

Result<std::unique_ptr<Repo>> Repo::assemble(const Located& loc, std::vector<Commit> commits, Branches branches,
                                             std::optional<std::string> reason, bool rewrite) {
  // The doc record and settings have no backup and must read; the index, and stashes when present,
  // fall back to their backups.
  LOM_TRY_ASSIGN(auto doc, read_json<DocMeta>(loc.store / store_files::kDocMeta, parse_doc_meta));
  LOM_TRY_ASSIGN(auto config, read_json<Config>(loc.store / store_files::kConfig, parse_config));
  LOM_TRY_ASSIGN(auto index, read_json_with_backup<IndexRecord>(loc.store / store_files::kIndex, parse_index_record));
  std::vector<Stash> stashes;
  if (is_regular(loc.store / store_files::kStashes)) {
    LOM_TRY_ASSIGN(auto s, read_json_with_backup<std::vector<Stash>>(loc.store / store_files::kStashes, parse_stashes));
    stashes = std::move(s);
  }
  std::unique_ptr<Repo> repo(new Repo(loc.root, loc.store));
  repo->doc_ = std::move(doc);
  // Kept as a Result, so a bad relpath fails only when path_of is asked for the document.
  repo->doc_path_ = safe_join(repo->root_, repo->doc_.relpath);
  repo->config_ = config;
  repo->objects_.set_delta_chain_max(config.delta_chain_max);
  repo->objects_.set_tile_pixel_deltas(config.tile_pixel_deltas);
  repo->index_ = std::move(index.files);
  repo->index_tip_ = std::move(index.tip);
  // Every commit just loaded is already on disk, so only ones appended later are flushed.
  repo->flushed_commits_ = commits.size();
  repo->commits_ = std::move(commits);
  repo->branches_ = std::move(branches);
  repo->stashes_ = std::move(stashes);
  repo->read_only_reason_ = std::move(reason);
  repo->rewrite_log_ = rewrite;
  return repo;
}

void Repo::append_commit(Commit c) { commits_.push_back(std::move(c)); }

void Repo::set_branch_tip(const std::string& name, std::string tip) { branches_.branches[name] = std::move(tip); }

void Repo::make_current(const std::string& name) { branches_.current = name; }

void Repo::drop_branch(const std::string& name) { branches_.branches.erase(name); }

void Repo::set_index_entry(const std::string& path, TrackedFile file) { index_[path] = std::move(file); }

void Repo::drop_index_entry(const std::string& path) { index_.erase(path); }

void Repo::add_stash(Stash s) { stashes_.push_back(std::move(s)); }

void Repo::drop_stash(std::string_view id) {
  std::erase_if(stashes_, [&](const Stash& s) { return s.id == id; });
}

// Replaces the in-memory commits with the log as it is now and returns the numbers of the
// unreadable lines; a torn last line is not among them.
Result<std::vector<size_t>> Repo::load_log() {
  const fs::path path = store() / store_files::kCommitsLog;
  LOM_TRY_ASSIGN(auto bytes, read_file(path));
  ParsedLog parsed = parse_commit_log(as_text(bytes));
  commits_ = std::move(parsed.commits);
  return std::move(parsed.bad_lines);
}

Result<fs::path> Repo::path_of(std::string_view rel) const {
  // The document's own path comes from the value cached by assemble, including a failed result.
  if (rel == doc_.relpath) return doc_path_;
  return safe_join(root_, rel);
}

Status Repo::ensure_writable() const {
  if (read_only_reason_) return std::unexpected(LomError::history_damaged(*read_only_reason_));
  return {};
}

Status Repo::save() {
  history_saved_ = false;
  if (auto r = ensure_writable(); !r) return r;
  // Earlier failures in delta-chain writing stop the save before anything refers to their objects.
  if (auto r = objects_.chains().report_failures(); !r) return r;
  // The index goes last: it is the record that calls the working file
  // committed, so it must never get ahead of the history that holds it.
  if (auto r = objects_.chains().flush(); !r) return r;
  if (auto r = flush_commits(); !r) return r;
  if (auto r = write_branches(); !r) return r;
  // Set once commits and branches are on disk, so a later failure in stashes or the index still
  // leaves the history saved.
  history_saved_ = true;
  if (auto r = write_json_with_backup(store() / store_files::kStashes, to_json(stashes_)); !r) return r;
  return save_index();
}

Status Repo::save_index() {
  if (auto r = ensure_writable(); !r) return r;
  fs::path index_path = store() / store_files::kIndex;
  copy_to_backup(index_path);
  // With no tip, the empty string is written, so index_is_stale later compares it with an empty
  // tip.
  std::string tip = branches_.tip().value_or("");
  if (auto r = write_atomic(index_path, as_bytes(to_json(index_, tip))); !r) return r;
  // The in-memory tip changes only after the write succeeds.
  index_tip_ = std::move(tip);
  return {};
}

bool Repo::index_is_stale() const {
  // An index is stale when its recorded tip differs from the current branch's tip, "" standing for
  // none.
  if (index_tip_) return *index_tip_ != branches_.tip().value_or("");
  // An index written without its tip is trusted, except the empty one a new
  // store starts with once the branch has a version: then the first commit
  // could not write its index.
  return index_.empty() && branches_.tip().has_value();
}

Status Repo::write_branches() {
  // Raised before every write, so each saved table gets a new generation; it is raised even when
  // the write then fails.
  branches_.generation += 1;
  fs::path p = store() / store_files::kBranches;
  copy_to_backup(p);
  return write_atomic(p, as_bytes(to_json(branches_)));
}

Status Repo::save_stashes() {
  if (auto r = ensure_writable(); !r) return r;
  return write_json_with_backup(store() / store_files::kStashes, to_json(stashes_));
}

}  // namespace lom
