// outfile: writing a new file the user asked for (an exported version, a
// picture) without ever replacing anything.
//
// The output must not exist yet, must not lie inside the document's store
// folder and must not be the tracked document itself. It is written to a
// temporary sibling "{out}.{pid}.lomtmp", synced, and renamed into place
// without replacing (a file that appeared meanwhile wins); the folder is
// synced. A kill leaves no output or a complete one (and at most the
// temporary). Errors: OutputRefused, IoAt / PermissionDenied naming the
// output. Single-threaded; needs no lock.
#pragma once

#include <optional>

#include "base/durable.hpp"
#include "repo/repo.hpp"

namespace lom::outfile {

// Refuses an output that exists, lies inside the store or is the document.
Status check(const Repo& repo, const fs::path& out);

class NewFile {
 public:
  // Checks `out` and creates its temporary sibling.
  static Result<NewFile> create(const Repo& repo, const fs::path& out);
  int fd() const { return tmp_.fd(); }
  // The temporary sibling, for a writer that opens the file by its name.
  const fs::path& temp_path() const { return tmp_.path(); }
  // Syncs the temporary and renames it to the output without replacing.
  Status publish();

 private:
  NewFile(fs::path out, TempFile tmp) : out_(std::move(out)), tmp_(std::move(tmp)) {}
  fs::path out_;
  TempFile tmp_;
};

// A whole new file from bytes.
Status write_new(const Repo& repo, const fs::path& out, ByteView bytes);

}  // namespace lom::outfile
