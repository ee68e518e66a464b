// folder: a remote kept in a folder — an external disk, a network share or
// a synced folder.
//
// A key is a file under the folder ("tips/x/1" is tips/x/1). Files appear
// whole: each is written to a hidden temporary sibling (".{name}.{pid}-{n}.tmp"),
// synced, and then renamed into place (Replace), or hard-linked into place
// (CreateOnly: link() never replaces a file, so of two writers exactly one
// succeeds). Where the file system has no hard links, CreateOnly takes an
// exclusive lock on "lom.lock" in the folder, looks, and renames. Listings
// skip hidden names, so temporaries left by a kill are never seen, and
// reads never follow a symbolic link in the last component. Files are
// opened without waiting (a FIFO in a key's place would hold a plain open
// for ever) and read only when they are plain files.
// Errors: RemoteUnreachable (the folder is missing), RemoteDamaged (a file
// larger than its cap, or one that is not a plain file), IoAt /
// PermissionDenied.
#pragma once

#include <filesystem>
#include <memory>

#include "remote/transport.hpp"

namespace lom::remote {

// `hard_links` false forces the lock-file way of CreateOnly (for tests).
Result<std::unique_ptr<Transport>> open_folder(const std::filesystem::path& folder, bool for_writing,
                                               bool hard_links = true);

}  // namespace lom::remote
