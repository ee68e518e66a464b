// thumbnail: a small picture of a committed version, for a front end's
// history list.
//
// The picture is the version's own "preview.png" when it holds one that
// decodes (scaled down to fit the size when larger), else its flattened
// image "mergedimage.png" scaled down to fit. A version of chosen layers
// keeps no pictures: it gets the picture of the nearest version before it
// (first parents) that has one, and says whose picture that is. Only that
// entry is rebuilt
// from the store (a stored flattened image a few blocks at a time), and
// the scaling happens as the pixels are decoded, so time and memory follow
// the picture and the one image, not the document. Every rebuilt stream is
// checked against its identifier. The output is written through `outfile`
// (never replaces, never inside the store); nothing else is written.
// Errors: NoSuchCommit, AmbiguousCommit, FileNotTracked, NoPicture (no
// version up to the first holds a picture, or its pictures do not decode),
// OutputRefused, IoAt /
// PermissionDenied, and the codec's and store's errors. Needs no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "repo/repo.hpp"

namespace lom::thumbnail {

// The long side of a thumbnail, in pixels.
inline constexpr uint32_t kMinSize = 16;
inline constexpr uint32_t kMaxSize = 1024;
inline constexpr uint32_t kDefaultSize = 256;

enum class Source { Preview, Image };
// "preview" or "image".
std::string_view source_name(Source s);

struct Made {
  std::string commit;  // the full id of the version
  std::string from;    // the version whose picture it is: `commit`, or one before it
  uint32_t width = 0;
  uint32_t height = 0;
  Source source = Source::Preview;
};

// Writes a PNG of the version `name` (commit id, branch name or id prefix)
// to `out`, at most `size` pixels on its long side.
// REQUIRES: kMinSize <= size <= kMaxSize.
Result<Made> write(Repo& repo, std::string_view name, const fs::path& out, uint32_t size);

}  // namespace lom::thumbnail
