// hash: content identifiers, object names, the shard a stream key belongs to
// (the files these live in are named by store_files).
//
// An object identifier is the BLAKE3 digest of a stream version's content,
// written as 64 lowercase hex characters. Buffers of 1 MiB or more hashed
// on a pool thread use the multi-threaded update; everything else is hashed
// on the calling thread (both give the same digest).
// `hash_file` reads through one 16 MiB buffer and fails with `io_at`.
// All functions are re-entrant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"

namespace lom {

// Threshold from which a pool thread hashes with the multi-threaded update.
inline constexpr size_t kParallelHashMin = 1 << 20;

std::string hash_bytes(ByteView data);
inline std::string hash_text(std::string_view s) { return hash_bytes(as_bytes(s)); }
// Forces one path: multi-threaded (on the pool) or single-threaded; for tests.
std::string hash_bytes_with(ByteView data, bool multi_threaded);
// `step`, when given, counts the bytes read.
Result<std::string> hash_file(const std::filesystem::path& path, progress::Step* step = nullptr);
// The same for an open descriptor, read from its start with positioned
// reads (its offset is left alone); `path` names it in errors.
Result<std::string> hash_fd(int fd, const std::filesystem::path& path, progress::Step* step = nullptr);

// Incremental hasher (single- or multi-threaded updates).
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(ByteView data, bool multi_threaded);
  // Adds a whole subtree of `len` bytes by its two chaining values (as
  // lom_blake3_subtree_cvs gives them); false, with nothing added, where the
  // hash does not stand at such a subtree's start.
  bool add_subtree(const uint8_t* cvs, size_t len);
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::string to_hex(ByteView digest);

// Object names.
inline std::string full_name(std::string_view id) { return std::string(id) + ".full"; }
inline std::string patch_name(std::string_view id, std::string_view base) {
  return std::string(id) + "." + std::string(base) + ".patch";
}
// True when `name` is an object name: "{id}.full" or "{id}.{base}.patch"
// with 64 lowercase hex characters per identifier.
bool is_object_name(std::string_view name);

// Shard grouping of stream keys.
std::string shard_of(std::string_view key);
std::string doc_shard_of(std::string_view key);

}  // namespace lom
