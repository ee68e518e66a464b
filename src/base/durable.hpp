// durable: the only way any store file is written.
//
// Nothing is rewritten in place: a complete temporary sibling is written,
// synced, renamed over the target, and the folder is synced. JSON records
// keep a one-deep ".bak" copy that readers fall back to when the main file
// is damaged. Failures are `io_at` errors naming the path (or CorruptIndex
// for records that do not parse). No state, no locks; two writers of one
// target must not run at once (the repository lock sees to that).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/bytes.hpp"
#include "base/try.hpp"

namespace lom {

namespace fs = std::filesystem;

// Counts fsync calls made by this process (tests assert that writers sync).
extern std::atomic<uint64_t> g_fsync_count;

// Create/truncate, write everything, fsync, close.
Status sync_write(const fs::path& path, ByteView bytes);
// Every write below goes through TempFile: write, sync, rename, sync the
// folder; the temporary is removed on failure.
// Temporary = extension replaced by "tmp" (or ".tmp" appended).
Status write_atomic(const fs::path& target, ByteView bytes);
// Temporary = target + ".lomtmp"; removed on failure.
Status write_file_atomic(const fs::path& target, ByteView bytes);
// The same with a temporary of the caller's naming (loose objects use "{name}.tmp").
Status write_via_temp(const fs::path& target, const fs::path& tmp, ByteView bytes);
void sync_parent_dir(const fs::path& path);
// Creates `dir` and its missing parents; an `io_at` error names the folder.
Status make_dirs(const fs::path& dir);
// The same for the folder that holds `path` (nothing when it has none).
Status make_parent_dirs(const fs::path& path);
// One rename attempt; returns 0 or the errno (callers wrap it with io_at).
int rename_once(const fs::path& from, const fs::path& to);
fs::path lomtmp_of(const fs::path& p);
// The file a path finally names when its last component is a symbolic link
// (followed through at most 40 links, relative targets taken from the link's
// folder, a dangling link giving its target); `p` itself otherwise. Files
// are rewritten there, so that a link the user made stays a link.
fs::path link_target(const fs::path& p);
fs::path backup_path(const fs::path& p);
fs::path write_atomic_tmp_of(const fs::path& target);

// Whole-file read; failures (including a missing file) are io_at(path).
Result<Bytes> read_file(const fs::path& path);
Result<std::string> read_file_text(const fs::path& path);
// Whole-file read into `out`; returns 0 or the errno of the failure.
int read_file_errno(const fs::path& path, Bytes& out);
// Appends `bytes` to `path` (created 0666 if missing), fsyncs; io_at on failure.
Status append_synced(const fs::path& path, ByteView bytes);
// fsync of an open descriptor, retrying EINTR; returns 0 or errno.
int fsync_fd(int fd);
// Reads exactly n bytes at offset `off`, retrying short reads and EINTR;
// returns 0, the errno of a failed read, or EIO when the file ends first.
int pread_exact(int fd, uint64_t off, uint8_t* dst, uint64_t n);
// Writes all bytes to fd, retrying partial writes and EINTR; returns 0 or errno.
int write_all_fd(int fd, const uint8_t* data, size_t n);
// The same at offset `off` (the file position does not move).
int pwrite_all(int fd, const uint8_t* data, size_t n, uint64_t off);

// True when `p` names a regular file (following links); false on any error.
bool is_regular(const fs::path& p);
// Modification time in ns since the epoch; 0 when unknown or before the epoch.
uint64_t mtime_ns(const fs::path& p);
uint64_t mtime_ns_of_stat(const struct stat& st);

// Record reading: `parse` turns the text into the record or a parser message.
template <class T>
using RecordParser = std::function<json::JResult<T>(std::string_view)>;

template <class T>
Result<T> read_json(const fs::path& path, const RecordParser<T>& parse) {
  LOM_TRY_ASSIGN(auto text, read_file_text(path));
  auto r = parse(text);
  if (!r) return std::unexpected(LomError::corrupt_index(path_text(path) + ": " + r.error()));
  return std::move(*r);
}

template <class T>
Result<T> read_json_with_backup(const fs::path& path, const RecordParser<T>& parse) {
  auto r = read_json<T>(path, parse);
  if (r || r.error().kind() != ErrorKind::CorruptIndex) return r;
  fs::path bak = backup_path(path);
  if (!is_regular(bak)) return read_json<T>(path, parse);
  auto b = read_json<T>(bak, parse);
  if (b) return b;
  return read_json<T>(path, parse);
}

// Copies path to its backup (ignoring failures), then write_atomic of `json_text`.
Status write_json_with_backup(const fs::path& path, std::string_view json_text);
// Copies `path` to `backup_path(path)` when it is a regular file; failures ignored.
void copy_to_backup(const fs::path& path);

// An open file descriptor, owned: closed when the Fd goes or is reset.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held (errors ignored) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes it now: 0, or the errno of a close that failed (an interrupted
  // close counts as done: the descriptor is gone either way).
  int close();

 private:
  int fd_ = -1;
};

// A temporary sibling being written: removed on destruction unless it was
// renamed into place by `commit`.
class TempFile {
 public:
  // Creates or truncates `path` (0666 before umask), open for reading and writing.
  static Result<TempFile> create(const fs::path& path);
  // Gives the nameless file open as `fd` (a ScratchFile) the name `path`,
  // which must not exist, and holds a descriptor of its own on it.
  static Result<TempFile> link(int fd, const fs::path& path);
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(std::move(o.fd_)), done_(o.done_) { o.done_ = true; }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();
  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  // fsync and close; io_at(temp path) on failure.
  Status sync_and_close();
  // Renames over `target` (one attempt) and syncs the folder; io_at(target) on failure.
  Status commit(const fs::path& target);
  // Links the finished file at `target` where no file of that name is (one
  // attempt) and syncs the folder; the temporary name goes with the
  // TempFile. The errno of the link on failure (EEXIST: `target` is there).
  int link_to(const fs::path& target);

 private:
  TempFile(fs::path p, Fd fd) : path_(std::move(p)), fd_(std::move(fd)) {}
  fs::path path_;
  Fd fd_;
  bool done_ = false;
};

// A nameless read-write file in a folder for work too large for memory: it
// has no name from the start (or loses it at once where the file system
// cannot make nameless files), so a crash leaves nothing behind.
class ScratchFile {
 public:
  static Result<ScratchFile> create(const fs::path& folder);
  int fd() const { return fd_.get(); }

 private:
  explicit ScratchFile(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace lom
