// version_export: writing a committed version out as a separate document.
//
// The version is rebuilt into a new file beside nothing else of lom: the
// working document, the index and the store stay untouched. Entries the
// working file still holds unchanged are copied from it; everything else
// is rebuilt from the store, and every rebuilt stream is checked against
// its identifier. The output is written through `outfile` (never replaces,
// never inside the store). Errors: NoSuchCommit, AmbiguousCommit,
// FileNotTracked (the version has no document), OutputRefused, IoAt /
// PermissionDenied, and the codec's and store's errors. Needs no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "repo/repo.hpp"

namespace lom::version_export {

struct Exported {
  std::string commit;  // the full id of the exported version
  uint64_t bytes = 0;  // size of the written file
};

// Writes the version `name` (commit id, branch name or id prefix) to `out`.
Result<Exported> export_version(Repo& repo, std::string_view name, const fs::path& out);

}  // namespace lom::version_export
