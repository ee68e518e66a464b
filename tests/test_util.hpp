// Shared helpers for the tests: temporary folders, deterministic data and
// small file utilities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "repo_hash.hpp"

namespace lom::test {

// A fresh folder under the system temp dir, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Deterministic pseudo-random bytes.
Bytes random_bytes(size_t n, uint64_t seed);
// Deterministic data that compresses and diffs like documents do: words,
// binary runs and repeated bytes.
Bytes document_like(size_t n, uint64_t seed);
// A copy of `data` with a replacement, insertion or deletion about every `every` bytes.
Bytes scatter_edits(ByteView data, size_t every, uint64_t seed);

void write_bytes(const std::filesystem::path& p, ByteView bytes);
void write_text(const std::filesystem::path& p, std::string_view text);
Bytes read_bytes(const std::filesystem::path& p);

}  // namespace lom::test
