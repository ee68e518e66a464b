#include "worktree/version_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "base/try.hpp"
#include "kra/kra.hpp"
#include "worktree/tree.hpp"
#include "worktree/history.hpp"
#include "worktree/outfile.hpp"

namespace lom::version_export {

namespace {

// Rebuilds over the working file: entries it holds unchanged since the tip
// are copied from it. False when that is not possible or failed.
bool write_reusing_working(Repo& repo, const std::string& target, int out_fd) {
  tree::Tree tip = tree::current_tree(repo);
  auto it = tip.find(repo.doc().relpath);
  if (it == tip.end() || !it->second.content) return false;
  auto path = repo.doc_path();
  if (!path) return false;
  int base = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (base < 0) return false;
  // The working file is only read; materialize closes it.
  return kra::materialize_kra_into(repo.objects(), repo.doc().relpath, target, *it->second.content, base, out_fd).has_value();
}

}  // namespace

Result<Exported> export_version(Repo& repo, std::string_view name, const fs::path& out) {
  LOM_TRY_ASSIGN(auto id, history::resolve(repo, name));
  auto tree = tree::tree_at_commit(repo.commits(), id);
  if (!tree) return std::unexpected(LomError::no_such_commit(id));
  auto it = tree->find(repo.doc().relpath);
  if (it == tree->end()) {
    return std::unexpected(LomError::file_not_tracked(fmt::format("{} (not in version {})", repo.doc().relpath, id)));
  }
  if (!it->second.content) return std::unexpected(LomError::file_not_tracked(repo.doc().relpath + " (no content)"));
  const std::string& content = *it->second.content;
  repo.objects().set_verify_reads(true);
  std::optional<outfile::NewFile> file;
  auto start = [&]() -> Status {
    file.reset();
    LOM_TRY_ASSIGN(auto f, outfile::NewFile::create(repo, out));
    file.emplace(std::move(f));
    return {};
  };
  LOM_TRY(start());
  if (!write_reusing_working(repo, content, file->fd())) {
    // Start over in a fresh temporary: a failed attempt may have written part of one.
    LOM_TRY(start());
    LOM_TRY_ASSIGN(auto manifest, kra::load_manifest(repo.objects(), repo.doc().relpath, content));
    LOM_TRY(kra::write_kra_from(repo.objects(), repo.doc().relpath, manifest->entries, file->fd()));
  }
  LOM_TRY(file->publish());
  Exported e{id, 0};
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0) e.bytes = static_cast<uint64_t>(st.st_size);
  return e;
}

}  // namespace lom::version_export
