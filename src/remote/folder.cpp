/*
 * Serves a remote kept in a local directory: each key is a relative path under root_. Reads open
 * the file with O_NOFOLLOW and O_NONBLOCK, confirm through fstat that it is a regular file within
 * the cap, then read it whole or in 1 MiB chunks. put writes into a hidden temporary sibling,
 * syncs and closes it, then publishes it. Replace publishes by commit. CreateOnly uses a hard
 * link, or when links are unavailable, an flock on lom.lock around a look and a commit. Listings
 * walk the directories, skip names starting with '.', and return sorted results; received_ and
 * sent_ count bytes only on success.
 */
#include "remote/folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/durable.hpp"
#include "base/try.hpp"

namespace lom::remote {

namespace {

// Chunk size for get_to and write_body. One buffer is resized and reused for every chunk.
constexpr size_t kCopyStep = size_t{1} << 20;
// How long a CreateOnly waits for another writer's hold on "lom.lock".
constexpr auto kLockPatience = std::chrono::seconds(30);

// Combined with the pid, this counter gives each concurrent put in this process its own temporary
// name; the pid separates processes that share the folder.
std::atomic<uint64_t> g_temp_counter{0};

// Both listings skip names like these, which includes the ".name.pid-n.tmp" temporaries.
bool hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Links that cannot be made on this file system (FAT, some shares) rather than refused.
bool no_hard_links(int e) { return e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EXDEV || e == EMLINK; }

class FolderTransport final : public Transport {
 public:
  // With hard_links false, create_only goes straight to the lock-file path.
  FolderTransport(fs::path root, bool hard_links) : root_(std::move(root)), hard_links_(hard_links) {}

  std::string describe() const override { return path_text(root_); }

  // ENOENT, or ENOTDIR from a file standing where a folder of the key should be, means the key is
  // absent; this returns an empty optional rather than an error.
  Result<std::optional<Bytes>> get(std::string_view key, uint64_t max_bytes) override {
    const fs::path path = root_ / std::string(key);
    const Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!f.is_open()) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<Bytes>();
      return std::unexpected(open_error(path, key));
    }
    // The type and size checks run on the descriptor already opened, so they describe the same
    // file that is then read, even if the name is replaced in between.
    LOM_TRY_ASSIGN(auto size, checked_size(f.get(), path, key, max_bytes));
    Bytes out(static_cast<size_t>(size));
    if (int e = pread_exact(f.get(), 0, out.data(), out.size()); e != 0) return std::unexpected(io_at(path, e));
    // Only bytes of a completed read are counted.
    received_ += out.size();
    return std::optional<Bytes>(std::move(out));
  }

  // Copies into the caller's fd in chunks of kCopyStep. The watch gets the running total after
  // each chunk; for a 2.5 MiB file it sees 1 MiB, 2 MiB, then 2.5 MiB. An error from the watch
  // stops the copy and leaves fd holding the part written so far.
  Result<std::optional<uint64_t>> get_to(std::string_view key, int fd, uint64_t max_bytes,
                                         const Watch* watch) override {
    const fs::path path = root_ / std::string(key);
    const Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!f.is_open()) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<uint64_t>();
      return std::unexpected(open_error(path, key));
    }
    LOM_TRY_ASSIGN(auto size, checked_size(f.get(), path, key, max_bytes));
    // fd is emptied and rewound first, so nothing from earlier contents remains after a shorter
    // copy.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(LomError::io(errno));
    Bytes buf;
    for (uint64_t done = 0; done < size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, kCopyStep));
      buf.resize(n);
      if (int e = pread_exact(f.get(), done, buf.data(), n); e != 0) return std::unexpected(io_at(path, e));
      if (int e = write_all_fd(fd, buf.data(), n); e != 0) return std::unexpected(LomError::io(e));
      done += n;
      if (watch) LOM_TRY((*watch)(done));
    }
    received_ += size;
    return std::optional<uint64_t>(size);
  }

  // lstat does not follow a link, so a symbolic link in a key's place is reported as not a plain
  // file rather than sized through.
  Result<std::optional<uint64_t>> size_of(std::string_view key) override {
    const fs::path path = root_ / std::string(key);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<uint64_t>();
      return std::unexpected(io_at(path, errno));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(key));
    return std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
  }

  Result<PutResult> put(std::string_view key, const Body& body, PutMode mode) override {
    const fs::path target = root_ / std::string(key);
    const fs::path dir = target.parent_path();
    // Creates any missing parent folders of the key before the temporary file is made beside the
    // target.
    LOM_TRY(make_dirs(dir));
    // A hidden name of its own, which listings pass over; it is gone when
    // `tmp` goes, unless it became the target.
    LOM_TRY_ASSIGN(auto tmp, TempFile::create(dir / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(),
                                                                 g_temp_counter.fetch_add(1))));
    // The body is written and synced before the target name is touched, so the target only ever
    // names complete, synced bytes.
    LOM_TRY(write_body(tmp, body));
    LOM_TRY(tmp.sync_and_close());
    PutResult result = PutResult::Stored;
    if (mode == PutMode::Replace) {
      // commit renames the temporary file over the target, replacing any file already there.
      LOM_TRY(tmp.commit(target));
    } else {
      LOM_TRY_ASSIGN(auto r, create_only(tmp, target));
      result = r;
    }
    // An Exists result sent nothing new, so only Stored adds to sent_.
    if (result == PutResult::Stored) sent_ += body.length();
    return result;
  }

  Result<std::vector<std::string>> list(std::string_view prefix, std::string_view start_after,
                                        size_t max_keys) override {
    // The walk starts at the folder part of the prefix. For "tips/x/1" it begins at root_/tips/x
    // with rel "tips/x"; a prefix without '/' starts at root_ with rel "".
    const size_t slash = prefix.rfind('/');
    const std::string dir_part = slash == std::string_view::npos ? std::string() : std::string(prefix.substr(0, slash));
    const fs::path dir = dir_part.empty() ? root_ : root_ / dir_part;
    std::vector<std::string> keys;
    // The lambda takes itself as a parameter so it can recurse. rel is the key path of `folder`
    // relative to root_.
    auto walk = [&](auto&& self, const fs::path& folder, const std::string& rel) -> Status {
      std::error_code ec;
      fs::directory_iterator it(folder, ec), end;
      if (ec) {
        // A missing start folder simply lists nothing.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
        return std::unexpected(io_at(folder, ec.value()));
      }
      for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(io_at(folder, ec.value()));
        const std::string name = it->path().filename().string();
        if (hidden(name)) continue;
        const std::string key = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // An entry that vanished between iteration and lstat is skipped.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          // Only folders that can hold keys under the prefix are entered.
          const std::string as_prefix = key + "/";
          // With prefix "tips/x/": folder "tips" gives "tips/", a start of the prefix, so it is
          // entered; "tips/x/a" gives "tips/x/a/", which starts with the prefix, so it is entered;
          // "other" is not entered.
          if (as_prefix.starts_with(prefix) || prefix.starts_with(as_prefix)) {
            if (auto r = self(self, it->path(), key); !r) return r;
          }
        } else if (S_ISREG(st.st_mode) && key.starts_with(prefix) && key > start_after) {
          // start_after is compared as a plain string. Going past max_keys matching files is an
          // error, not a shortened result.
          if (keys.size() >= max_keys) {
            return std::unexpected(LomError::remote_damaged(
                fmt::format("{} holds more than {} entries under {}", describe(), max_keys, prefix)));
          }
          keys.push_back(key);
        }
      }
      return {};
    };
    LOM_TRY(walk(walk, dir, dir_part));
    // Directory order is unspecified, so keys are sorted before returning.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // Looks one level deep and returns bare folder names, not paths, sorted. Going past max_names is
  // an error.
  Result<std::vector<std::string>> list_folders(std::string_view prefix, size_t max_names) override {
    const fs::path dir = root_ / std::string(prefix);
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return names;
      return std::unexpected(io_at(dir, ec.value()));
    }
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(io_at(dir, ec.value()));
      const std::string name = it->path().filename().string();
      struct stat st {};
      if (hidden(name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (names.size() >= max_names) {
        return std::unexpected(
            LomError::remote_damaged(fmt::format("{} holds more than {} folders under {}", describe(), max_names, prefix)));
      }
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  LomError not_a_file(std::string_view key) const {
    return LomError::remote_damaged(fmt::format("{} in {} is not a plain file", key, describe()));
  }

  // Reads errno, so it must be called straight after the failed open. ELOOP, which O_NOFOLLOW
  // gives for a link, is reported as not a plain file.
  LomError open_error(const fs::path& path, std::string_view key) const {
    if (errno == ELOOP) return not_a_file(key);
    return io_at(path, errno);
  }

  Result<uint64_t> checked_size(int fd, const fs::path& path, std::string_view key, uint64_t max_bytes) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_at(path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file(key));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file above the caller's cap is treated as damage to the remote, and none of it is read.
    if (size > max_bytes) {
      return std::unexpected(LomError::remote_damaged(
          fmt::format("{} in {} holds {} bytes, more than the {} allowed", key, describe(), size, max_bytes)));
    }
    return size;
  }

  // In-memory bytes are written in one call, with one watch call for the whole body. An fd body is
  // copied by pread from offset 0 up to body.size, so its file position plays no part.
  static Status write_body(const TempFile& tmp, const Body& body) {
    if (body.fd < 0) {
      if (int e = write_all_fd(tmp.fd(), body.bytes.data(), body.bytes.size()); e != 0) {
        return std::unexpected(io_at(tmp.path(), e));
      }
      if (body.watch) LOM_TRY((*body.watch)(body.bytes.size()));
      return {};
    }
    Bytes buf;
    for (uint64_t done = 0; done < body.size;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(body.size - done, kCopyStep));
      buf.resize(n);
      if (int e = pread_exact(body.fd, done, buf.data(), n); e != 0) return std::unexpected(LomError::io(e));
      if (int e = write_all_fd(tmp.fd(), buf.data(), n); e != 0) return std::unexpected(io_at(tmp.path(), e));
      done += n;
      if (body.watch) LOM_TRY((*body.watch)(done));
    }
    return {};
  }

  Result<PutResult> create_only(TempFile& tmp, const fs::path& target) {
    if (hard_links_) {
      // link_to never replaces an existing file: EEXIST means another writer got there first. The
      // errors in no_hard_links fall through to the lock; any other error is returned.
      const int e = tmp.link_to(target);
      if (e == 0) return PutResult::Stored;
      if (e == EEXIST) return PutResult::Exists;
      if (!no_hard_links(e)) return std::unexpected(io_at(target, e));
    }
    // No hard links here: look and rename while holding the folder's lock.
    const fs::path lock_path = root_ / "lom.lock";
    // The lock file lives at the folder's root and is created on first use. It is never removed,
    // so every writer locks the same inode.
    const Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!lock.is_open()) return std::unexpected(io_at(lock_path, errno));
    const auto until = std::chrono::steady_clock::now() + kLockPatience;
    // A non-blocking flock is polled every 20 ms until kLockPatience runs out. EINTR and
    // EWOULDBLOCK are retried; any other error is returned.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(io_at(lock_path, errno));
      if (std::chrono::steady_clock::now() >= until) {
        return std::unexpected(LomError::busy(fmt::format("{} \u2014 another push holds its lock", describe())));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    struct stat st {};
    // Any entry at the target, including a folder or a dangling link, counts as Exists.
    if (::lstat(target.c_str(), &st) == 0) return PutResult::Exists;
    if (errno != ENOENT) return std::unexpected(io_at(target, errno));
    // The lock is released when `lock` closes as this returns, after the rename.
    LOM_TRY(tmp.commit(target));
    return PutResult::Stored;
  }

  fs::path root_;
  bool hard_links_;
};

}  // namespace

Result<std::unique_ptr<Transport>> open_folder(const fs::path& folder, bool for_writing, bool hard_links) {
  struct stat st {};
  // stat follows links, so the root itself may be a symbolic link to a folder.
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(io_at(folder, errno));
    struct stat parent {};
    const fs::path up = folder.parent_path();
    const bool parent_there = ::stat(up.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
    // A missing folder is created only when writing and its parent is a directory. A read, or a
    // parent that is also gone, reports the folder unreachable.
    if (!for_writing || !parent_there) {
      return std::unexpected(LomError::remote_unreachable(
          fmt::format("{} isn't there (is its disk or share mounted?)", path_text(folder))));
    }
    // EEXIST is accepted, since another process may have created the folder between the stat and
    // the mkdir.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(io_at(folder, errno));
    // Syncs the parent so the new folder's directory entry is persisted.
    sync_parent_dir(folder);
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(LomError::remote_setting(fmt::format("{} is not a folder", path_text(folder))));
  }
  return std::unique_ptr<Transport>(new FolderTransport(folder, hard_links));
}

}  // namespace lom::remote
