// delta: the handle's object operations — preparing stream versions as
// zstd full copies or verified BSDIFF40 deltas, storing them loose or in
// packs, reading objects back and rebuilding stream versions.
//
// Store files owned here: "objects/xx/{name}" loose objects (and their
// ".tmp" siblings), "objects/pack/*.pack" (see pack.hpp).
// Errors: MissingObject, CorruptObject, FileNotTracked, CorruptIndex (pack
// limits), Io (codec failures), IoAt / PermissionDenied.
// Everything here may run on pool threads at once; a ReconstructMemo
// belongs to one thread. Callers hold RepoLock when they store.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repo.hpp"

namespace lom::delta {

using SharedBytes = std::shared_ptr<const Bytes>;

// Result of preparing one stream version.
struct Prepared {
  bool already_stored = false;  // the content's id is already in the chain
  std::string id;               // object identifier of the content
  Version version;              // to append (when !already_stored)
  std::string object_name;      // "{id}.full" or "{id}.{base}.patch"
  Bytes bytes;                  // zstd frame or BSDIFF40 patch
};

inline constexpr size_t kMinDeltaSize = 65536;

// True when content starts with a PNG, ZIP local-header or zstd frame magic.
bool has_compressed_magic(ByteView content);
// zstd level for a stream: 1 for compressed content or tile keys, else 3.
int level_for(std::string_view key, ByteView content);

Result<Prepared> prepare_stream_opts(Repo& repo, std::string_view key, ByteView content,
                                     size_t min_delta, int level);
Result<std::vector<std::string>> commit_prepared_batch(Repo& repo,
                                                       std::vector<std::pair<std::string, Prepared>> items);
Result<std::string> commit_prepared(Repo& repo, std::string_view key, Prepared p);
Result<std::string> store_stream(Repo& repo, std::string_view key, ByteView content);

// Loose objects and object reads.
Status write_loose(const fs::path& objects_dir, std::string_view name, ByteView bytes);
bool object_exists(Repo& repo, std::string_view name);
Result<Bytes> read_object_bytes(Repo& repo, std::string_view name);

// Rebuilding stream versions.
struct ReconstructMemo {
  std::deque<std::pair<std::string, SharedBytes>> entries;  // oldest first, at most 4
};
void put(ReconstructMemo& memo, std::string id, SharedBytes bytes);
Result<Bytes> reconstruct(Repo& repo, std::string_view key, std::string_view id);
Result<SharedBytes> reconstruct_cached(Repo& repo, std::string_view key, std::string_view id,
                                       ReconstructMemo& memo);

// Codecs.
Result<Bytes> zstd_compress(ByteView data, int level);
// Decodes one zstd frame; output growth follows the real size (capped at 2^31 + 1 bytes).
Result<Bytes> zstd_decompress(ByteView frame);
// BSDIFF40 patch from old to new (old must be shorter than 2^31 bytes).
Result<Bytes> bsdiff_make(ByteView old_data, ByteView new_data);
// Applies a BSDIFF40 patch; any malformation is an Io error, never a crash.
Result<Bytes> bspatch_apply(ByteView old_data, ByteView patch);

}  // namespace lom::delta
