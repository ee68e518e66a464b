/*
 * Writes and reads store files through POSIX calls. The low-level helpers retry EINTR and short
 * transfers and return a bare errno, which the Status wrappers turn into an `io_at` error naming
 * the path. A durable replacement runs `TempFile::create`, `write_all_fd`, `sync_and_close` and
 * then `commit`, which renames over the target and syncs the folder. If `commit` never succeeds,
 * the TempFile destructor unlinks the temporary. The only shared state is `g_fsync_count`.
 */
#include "base/durable.hpp"

#include "base/try.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

namespace lom {

// Relaxed ordering is enough here because the value is only a count and orders no other memory.
std::atomic<uint64_t> g_fsync_count{0};

int fsync_fd(int fd) {
  // The count goes up once per call, even when EINTR makes the loop below call fsync several
  // times.
  g_fsync_count.fetch_add(1, std::memory_order_relaxed);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int pread_exact(int fd, uint64_t off, uint8_t* dst, uint64_t n) {
  while (n > 0) {
    // Each read is capped at 1 << 30 bytes, so a 3 GiB request takes at least three reads.
    ssize_t r = ::pread(fd, dst, static_cast<size_t>(std::min<uint64_t>(n, 1u << 30)), static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A zero return means the file ended before n bytes arrived; returning EIO stops the loop from
    // spinning forever.
    if (r == 0) return EIO;
    dst += r;
    off += static_cast<uint64_t>(r);
    n -= static_cast<uint64_t>(r);
  }
  return 0;
}

int pwrite_all(int fd, const uint8_t* data, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of zero bytes makes no progress, so EIO ends the loop instead of retrying forever.
    if (w == 0) return EIO;
    data += w;
    off += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int write_all_fd(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;  // "failed to write whole buffer"
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

Status sync_write(const fs::path& path, ByteView bytes) {
  // O_TRUNC drops any old content, so a longer previous file leaves no tail bytes behind.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.is_open()) return std::unexpected(io_at(path, errno));
  int e = write_all_fd(fd.get(), bytes.data(), bytes.size());
  if (e == 0) e = fsync_fd(fd.get());
  // The descriptor is always closed, but a close error replaces `e` only when nothing failed
  // earlier, so the first failure is the one reported.
  if (const int c = fd.close(); e == 0) e = c;
  if (e != 0) return std::unexpected(io_at(path, e));
  return {};
}

fs::path write_atomic_tmp_of(const fs::path& target) {
  fs::path tmp = target;
  // For example, "index.json" gives "index.tmp" and "HEAD" gives "HEAD.tmp"; "a.json" and "a.txt"
  // share the temporary "a.tmp".
  if (target.filename().has_extension()) {
    tmp.replace_extension("tmp");
  } else {
    tmp += ".tmp";
  }
  return tmp;
}

int rename_once(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_at(dir, ec.value()));
  return {};
}

Status make_parent_dirs(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  return make_dirs(parent);
}

void sync_parent_dir(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return;
  // Syncing the folder is what makes a rename inside it durable; a failure to open or sync it is
  // not reported.
  const Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.is_open()) (void)fsync_fd(fd.get());
}

Status write_atomic(const fs::path& target, ByteView bytes) {
  return write_via_temp(target, write_atomic_tmp_of(target), bytes);
}

Status write_file_atomic(const fs::path& target, ByteView bytes) {
  return write_via_temp(target, lomtmp_of(target), bytes);
}

Status write_via_temp(const fs::path& target, const fs::path& tmp, ByteView bytes) {
  LOM_TRY_ASSIGN(auto file, TempFile::create(tmp));
  if (int e = write_all_fd(file.fd(), bytes.data(), bytes.size()); e != 0) return std::unexpected(io_at(tmp, e));
  LOM_TRY(file.sync_and_close());
  return file.commit(target);
}

fs::path lomtmp_of(const fs::path& p) {
  fs::path t = p;
  t += ".lomtmp";
  return t;
}

fs::path link_target(const fs::path& p) {
  fs::path cur = p;
  // The hop limit ends a loop of links; after 40 hops, the path reached is returned as it stands.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return cur;
    std::error_code ec;
    fs::path next = fs::read_symlink(cur, ec);
    if (ec || next.empty()) return cur;
    // A relative link target is resolved against the folder that holds the link.
    cur = next.is_absolute() ? next : cur.parent_path() / next;
  }
  return cur;
}

fs::path backup_path(const fs::path& p) {
  fs::path t = p;
  t += ".bak";
  return t;
}

int read_file_errno(const fs::path& path, Bytes& out) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return errno;
  struct stat st {};
  // The size from fstat is used only to reserve space; reading continues until end of file, and
  // bytes are appended to whatever `out` already holds.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return 0;
}

Result<Bytes> read_file(const fs::path& path) {
  Bytes out;
  if (int e = read_file_errno(path, out); e != 0) return std::unexpected(io_at(path, e));
  return out;
}

Result<std::string> read_file_text(const fs::path& path) {
  LOM_TRY_ASSIGN(auto b, read_file(path));
  return std::string(b.begin(), b.end());
}

Status append_synced(const fs::path& path, ByteView bytes) {
  // O_APPEND places each write at the current end of the file.
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd.is_open()) return std::unexpected(io_at(path, errno));
  int e = write_all_fd(fd.get(), bytes.data(), bytes.size());
  if (e == 0) e = fsync_fd(fd.get());
  if (e != 0) return std::unexpected(io_at(path, e));
  return {};
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t mtime_ns_of_stat(const struct stat& st) {
  // For example, tv_sec 2 with tv_nsec 5 gives 2000000005; a negative second count or an
  // out-of-range nanosecond count gives 0.
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

uint64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return mtime_ns_of_stat(st);
}

void copy_to_backup(const fs::path& path) {
  if (!is_regular(path)) return;
  std::error_code ec;
  fs::copy_file(path, backup_path(path), fs::copy_options::overwrite_existing, ec);
}

Status write_json_with_backup(const fs::path& path, std::string_view json_text) {
  copy_to_backup(path);
  return write_atomic(path, as_bytes(json_text));
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int r = ::close(release());
  // The descriptor is released first, so `fd_` is -1 even when close fails; EINTR counts as
  // closed.
  return r != 0 && errno != EINTR ? errno : 0;
}

Result<TempFile> TempFile::create(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the temporary's name is a symbolic link, so the bytes
  // cannot be written elsewhere.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (!fd.is_open()) return std::unexpected(io_at(path, errno));
  return TempFile(path, std::move(fd));
}

Result<TempFile> TempFile::link(int fd, const fs::path& path) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  // Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW gives the nameless file a name; this fails with
  // EEXIST when `path` exists.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected(io_at(path, errno));
  }
  // The duplicate gives TempFile its own descriptor while the caller keeps `fd`; if duplication
  // fails, the new name is removed again.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return std::unexpected(io_at(path, e));
  }
  return TempFile(path, Fd(own));
}

TempFile::~TempFile() {
  // The file is closed before the unlink; `done_` is true after a successful `commit` or after the
  // object has been moved from.
  fd_.reset();
  if (!done_) ::unlink(path_.c_str());
}

Result<ScratchFile> ScratchFile::create(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (fd.is_open()) return ScratchFile(std::move(fd));
  // These three errors mean the folder cannot make nameless files; any other error is returned as
  // a failure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(io_at(folder, errno));
  for (int attempt = 0;; ++attempt) {
    // O_EXCL turns a name clash into EEXIST, which moves on to the next attempt number; attempts 0
    // through 100 give at most 101 tries.
    fs::path p = folder / fmt::format("scratch.{}.{}.lomtmp", ::getpid(), attempt);
    fd.reset(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.is_open()) {
      ::unlink(p.c_str());
      return ScratchFile(std::move(fd));
    }
    if (errno != EEXIST || attempt >= 100) return std::unexpected(io_at(p, errno));
  }
}

Status TempFile::sync_and_close() {
  int e = fsync_fd(fd_.get());
  if (const int c = fd_.close(); e == 0) e = c;
  if (e != 0) return std::unexpected(io_at(path_, e));
  return {};
}

Status TempFile::commit(const fs::path& target) {
  // `done_` is set only after the rename succeeds, so after a failed commit the destructor still
  // removes the temporary.
  if (int e = rename_once(path_, target); e != 0) return std::unexpected(io_at(target, e));
  done_ = true;
  sync_parent_dir(target);
  return {};
}

int TempFile::link_to(const fs::path& target) {
  // Unlike rename, link never replaces an existing target; the temporary name stays and is
  // unlinked by the destructor.
  if (::link(path_.c_str(), target.c_str()) != 0) return errno;
  sync_parent_dir(target);
  return 0;
}

}  // namespace lom
