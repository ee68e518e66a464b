/*
 * Checks a path the user named for a new output and writes the file there through a temporary
 * sibling, never replacing anything. `check` refuses an empty path, an existing entry, a path that
 * resolves into the store or onto the tracked document, and a parent that is not a folder.
 * `NewFile::create` runs `check` before making the temporary, and `publish` syncs it and renames
 * it into place; `write_new` chains the two around one write.
 */
#include "worktree/outfile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/try.hpp"

namespace lom::outfile {

namespace {

// `p` with every existing part resolved (symbolic links, "..").
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // When this resolution fails, the absolute path is only normalised lexically: ".." still
  // collapses, but symbolic links stay unresolved.
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

// Compares whole components, so "/r/store/x" and "/r/store" itself are inside "/r/store", but
// "/r/storex" is not, as a string-prefix test would claim.
bool inside(const fs::path& p, const fs::path& folder) {
  auto a = p.begin(), b = folder.begin();
  for (; b != folder.end(); ++a, ++b) {
    if (b->empty()) continue;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

// Renames without replacing; where the file system cannot, links and unlinks.
int rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // Falls back only when the flag itself is rejected; `link` also fails when `to` exists, so
  // neither path replaces a file.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Status check(const Repo& repo, const fs::path& out) {
  if (out.empty()) return std::unexpected(LomError::output_refused("the path is empty: name the file to write"));
  struct stat st {};
  // `lstat` makes a symbolic link count as existing, even a dangling one, so writing never follows
  // it.
  if (::lstat(out.c_str(), &st) == 0) return std::unexpected(io_at(out, EEXIST));
  fs::path r = resolved(out);
  if (inside(r, resolved(repo.store()))) {
    return std::unexpected(
        LomError::output_refused(fmt::format("{} is inside the document's store folder", path_text(out))));
  }
  auto doc = repo.doc_path();
  if (doc && r == resolved(*doc)) {
    return std::unexpected(LomError::output_refused(fmt::format("{} is the tracked document itself", path_text(out))));
  }
  fs::path parent = r.parent_path();
  // The error names the parent as the user gave it, or the resolved folder when `out` is a bare
  // file name.
  if (::stat(parent.c_str(), &st) != 0) return std::unexpected(io_at(out.parent_path().empty() ? parent : out.parent_path(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_at(out.parent_path(), ENOTDIR));
  return {};
}

Result<NewFile> NewFile::create(const Repo& repo, const fs::path& out) {
  LOM_TRY(check(repo, out));
  fs::path tmp = out;
  // The process id keeps concurrent writers to the same output from sharing a temporary.
  tmp += fmt::format(".{}.lomtmp", ::getpid());
  LOM_TRY_ASSIGN(auto t, TempFile::create(tmp));
  return NewFile(out, std::move(t));
}

Status NewFile::publish() {
  if (auto st = tmp_.sync_and_close(); !st) return st;
  // If a file appeared at `out` after `check`, this fails with EEXIST and that file is kept.
  if (int err = rename_noreplace(tmp_.path(), out_); err != 0) return std::unexpected(io_at(out_, err));
  sync_parent_dir(out_);
  return {};
}

Status write_new(const Repo& repo, const fs::path& out, ByteView bytes) {
  LOM_TRY_ASSIGN(auto f, NewFile::create(repo, out));
  if (int err = write_all_fd(f.fd(), bytes.data(), bytes.size()); err != 0) {
    return std::unexpected(io_at(out, err));
  }
  return f.publish();
}

}  // namespace lom::outfile
