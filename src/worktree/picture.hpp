// picture: a PNG that shows where a painting changed — the flattened image
// of the newer version, dimmed, with the changed regions at full brightness,
// lightly tinted and outlined in a strong colour, scaled down to at most
// 2048 pixels on the long side.
//
// Pixels come from the version's own flattened image ("mergedimage.png":
// the stored composite blocks, or the working file's entry), scaled down
// as it is decoded; a version without a readable one is drawn on a
// neutral canvas of its image size.
// Writes only the new picture file (through `outfile`). Errors:
// OutputRefused, IoAt / PermissionDenied, MalformedTileBlock (encoding) and
// the store's errors. Single-threaded apart from the composite rebuild.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kra/shrink.hpp"
#include "worktree/diff.hpp"
#include "worktree/snapshot.hpp"

namespace lom::picture {

inline constexpr uint32_t kMaxSide = 2048;

// An image to draw on: 8-bit RGBA rows, top to bottom.
struct Rgba {
  Bytes pixels;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Drawn {
  Bytes rgb;  // 8-bit RGB rows
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1;  // picture pixels per image pixel
};

// A flattened image scaled down to fit kMaxSide, and its own size.
struct Scaled {
  shrink::Shrinker picture;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The picture of `regions` (image pixels) over `image`, or over a neutral
// canvas of `width` x `height` when there is no image.
Drawn render_scaled(const Scaled* image, uint64_t width, uint64_t height, const std::vector<diff::Rect>& regions);
// The same over a whole decoded image.
Drawn render(const Rgba* image, uint64_t width, uint64_t height, const std::vector<diff::Rect>& regions);

// Any PNG decoded whole to RGBA (nothing when it does not decode or breaks
// png's limits).
std::optional<Rgba> decode_rgba(ByteView png);

// The flattened image of a version, when it has a readable one.
Result<std::optional<Scaled>> flattened(const snapshot::Snapshot& s);

struct Written {
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1;
  bool flattened = false;  // drawn over the version's flattened image
};

// Draws the changes over `to` (over `from` when `to` has no document) into the new file `out`.
Result<Written> write(const snapshot::Snapshot& from, const snapshot::Snapshot& to,
                      const std::vector<diff::Rect>& regions, const fs::path& out);

}  // namespace lom::picture
