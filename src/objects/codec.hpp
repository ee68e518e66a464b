// codec: the pure byte codecs of the object store — one-frame zstd
// compression (full copies, pack indexes, chain shards) and BSDIFF40 patches
// (bzip2 blocks over a suffix-array or a sampled-hash match search).
//
// No store types: packs, chains and the object operations all use these.
// Errors: Io for every codec failure or malformed input, never a crash.
// Re-entrant; each thread keeps its own zstd contexts; `bsdiff_make` fans
// its match search out on the worker pool when called from a pool thread.
#pragma once

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace lom::codec {

Result<Bytes> zstd_compress(ByteView data, int level);
// Decodes one zstd frame; output growth follows the real size (capped at 2^31 + 1 bytes).
Result<Bytes> zstd_decompress(ByteView frame);
// How `bsdiff_make` finds matches: the suffix array finds the longest match
// at every position; the hash index samples the old data every few bytes and
// finds matches of 32 bytes and more in linear time. Auto picks by old size.
// Records is for text made of records that end in '}' and move about whole
// (manifests): it looks matches up once per record end instead of at every
// byte.
enum class DiffMatcher { Auto, SuffixArray, Hash, Records };
// BSDIFF40 patch from old to new (old must be shorter than 2^31 bytes). Every
// matcher writes the same format; only the patch size differs.
Result<Bytes> bsdiff_make(ByteView old_data, ByteView new_data, DiffMatcher matcher = DiffMatcher::Auto);
// Applies a BSDIFF40 patch; any malformation is an Io error, never a crash.
Result<Bytes> bspatch_apply(ByteView old_data, ByteView patch);

}  // namespace lom::codec
