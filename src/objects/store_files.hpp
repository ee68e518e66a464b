// store_files: the name of every file and folder a store holds, made here
// and nowhere else, and the one reading of those names back: check, gc, the
// pack index and the chain store sort the files of a folder through
// `file_kind`, never by splitting names themselves.
//
// A store is one folder. The object store owns "objects/" (loose objects in
// two-letter shard folders, packs in "objects/pack/"), "chains/" and the
// "tip.cache"; the repository owns the records, the two logs, the lock files
// and "recovered/"; scan owns the "worktree.json" cache; sharing keeps its
// copies of remote state under "remotes/".
// Names only: nothing here touches a file. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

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
std::filesystem::path pack_dir(const std::filesystem::path& objects_dir);
// A pack: "{id}.pack", the id being the BLAKE3 digest of its index.
std::string pack_file(std::string_view id);
// The temporary a pack is written to before it is renamed into place: "{id}.tmp".
std::string pack_temp(std::string_view id);
// A loose object: "objects/{first two characters}/{object name}".
std::filesystem::path loose_path(const std::filesystem::path& objects_dir, std::string_view object_name);
// The temporary a loose object (or the tip cache) is written to: "{name}.tmp".
std::string temp_of(std::string_view name);
// The temporary of a cache that readers rewrite without the repository
// lock, one per process: "{name}.{pid}.tmp".
std::string process_temp_of(std::string_view name, int64_t pid);
// The chain shard of a shard key: "chains/{first 16 hex digits of its digest}.bin".
std::filesystem::path shard_file(const std::filesystem::path& chains_dir, std::string_view shard);
// A shard that could not be decoded, kept aside under "{name}.corrupt-{time}"
// (the time stamp file-safe) rather than overwritten.
std::string set_aside_shard(std::string_view name, std::string_view time);
// The commit log as it was before a rewrite that dropped damaged lines:
// "commits.log.{time}.bak".
std::string set_aside_log(std::string_view time);
// A working file no version holds, kept in "recovered/" instead of being
// deleted: "{time}-{file name}", or "{n}-{time}-{file name}" (n = 2, 3, ...)
// when that is taken.
std::string recovered_file(std::string_view time, std::string_view file_name, unsigned n = 1);

// What a file of the store is, by its name and the folder it lies in.
enum class FileKind : uint8_t {
  Other,          // none of the below: left alone
  Object,         // a loose object in its two-letter folder
  ObjectTemp,     // "{object name}.tmp": left by an interrupted write
  Pack,           // "{stem}.pack"
  PackTemp,       // "{id}.tmp" in the pack folder: left by an interrupted write
  Shard,          // "{stem}.bin" in the chains folder
  SetAsideShard,  // a shard kept aside
};
enum class Folder : uint8_t { Loose, Packs, Chains };
// `loose_folder`: the two-letter folder a loose file lies in.
FileKind file_kind(Folder folder, std::string_view name, std::string_view loose_folder = {});

}  // namespace lom::store_files
