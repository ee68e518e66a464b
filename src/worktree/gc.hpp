// gc: store upkeep.
//
// `collect` ("lom gc") puts every object that is still needed into one pack
// and removes the rest: loose objects, older packs, objects nothing reaches
// (left by failed commits or popped set-aside work) with the chain versions
// that name them, and temporaries left by interrupted writes. The caller
// holds RepoLock. It refuses (HistoryDamaged) while check finds any problem,
// since what looks unreachable in a damaged store may not be. Order, safe
// against a kill at any point: (1) the new pack is written, synced and read
// back; (2) readers are kept out (ReaderMark); (3) the chain shards drop the
// removed versions, through synced renames; (4) loose files, older packs
// and temporaries are unlinked and their folders synced. Up to (3) every
// object is still where it was; from (3) on, a removed object is named by
// no chain, and every needed one is in the new pack.
// Errors: HistoryDamaged, RepositoryBusy (readers stayed past the patience),
// MissingObject, CorruptIndex (pack limits), IoAt / PermissionDenied.
// Runs on the command's thread.
#pragma once

#include <chrono>
#include <cstdint>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "objects/object_store.hpp"
#include "repo/repo.hpp"

namespace lom::gc {

struct GcOptions {
  bool dry_run = false;                        // report what would be done, change nothing
  std::chrono::milliseconds patience{30000};   // how long to wait for readers to finish
};

struct GcReport {
  bool dry_run = false;
  uint64_t objects_packed = 0;    // loose objects moved into the pack
  uint64_t objects_removed = 0;   // objects nothing reaches, loose or packed
  uint64_t objects_kept = 0;      // objects in the pack afterwards
  uint64_t versions_dropped = 0;  // chain entries of removed objects
  uint64_t packs_removed = 0;     // packs folded into the new one
  uint64_t files_before = 0;      // files under "objects"
  uint64_t files_after = 0;
  uint64_t bytes_before = 0;      // disk space of those files (allocated blocks)
  uint64_t bytes_after = 0;
};

Result<GcReport> collect(Repo& repo, const GcOptions& options);

}  // namespace lom::gc
