// store_files: the name of every file and folder a store holds, made here
// and nowhere else (check and gc list folders through these same names).
//
// A store is one folder. The object store owns "objects/" (loose objects in
// two-letter shard folders, packs in "objects/pack/"), "chains/" and the
// "tip.cache"; the repository owns the records, the two logs, the lock files
// and "recovered/"; scan owns the "worktree.json" cache; sharing keeps its
// copies of remote state under "remotes/".
// Names only: nothing here touches a file. Any thread.
#pragma once

#include <filesystem>

namespace lom::store_files {

// Records (JSON, each with a one-deep ".bak" copy where noted in repo.hpp).
inline constexpr const char* kConfig = "config.json";
inline constexpr const char* kDocMeta = "doc.json";
inline constexpr const char* kIndex = "index.json";
inline constexpr const char* kBranches = "branches.json";
inline constexpr const char* kStashes = "stashes.json";
inline constexpr const char* kRemotes = "remotes.json";
// Logs, appended to.
inline constexpr const char* kCommitsLog = "commits.log";
inline constexpr const char* kOpsLog = "ops.log";
// Locks.
inline constexpr const char* kLock = "lom.lock";
inline constexpr const char* kLockInfo = "lom.lock.info";
inline constexpr const char* kReaders = "lom.readers";
// Caches: checked on every read, never needed.
inline constexpr const char* kTipCache = "tip.cache";
inline constexpr const char* kWorktreeCache = "worktree.json";
// Folders.
inline constexpr const char* kObjects = "objects";
inline constexpr const char* kPacks = "pack";  // inside kObjects
inline constexpr const char* kChains = "chains";
inline constexpr const char* kRecovered = "recovered";
inline constexpr const char* kRemoteState = "remotes";

// The pack folder of an objects folder.
inline std::filesystem::path pack_dir(const std::filesystem::path& objects_dir) { return objects_dir / kPacks; }

}  // namespace lom::store_files
