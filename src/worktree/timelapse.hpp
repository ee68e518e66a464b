// timelapse: a video of the painting growing, made from its versions.
//
// The frames are the flattened images ("mergedimage.png") of a branch's
// versions, oldest first, each scaled into the frame as it is rebuilt:
// a stored image a block at a time, and between two versions only the
// blocks that changed (their sums kept per block), so time follows the
// changes and memory the frame, whatever the canvas. Between two versions
// the changed blocks (256 x 256 pixels of the image) appear in `reveal`
// steps in reading order; every version after the first takes `reveal`
// frames, the first one frame, and the last stays on screen for
// `hold_last` seconds; `first` seconds of the finished painting may open
// the video. Transparent parts are shown on white. A version whose image
// cannot be read or rebuilt is left out and named, never fatal.
// Writes only the new file `out` (through `outfile`: a temporary sibling,
// synced and renamed); the format follows its extension (`video`).
// Errors: OutputRefused (an unknown extension, before anything is
// written; or where outfile refuses), NoSuchBranch, NoSuchCommit,
// AmbiguousCommit, NoVersionsYet, NoPicture (no version in the span has a
// readable image), IoAt / PermissionDenied, Io (the encoder). Needs no
// lock; blocks are rebuilt on the worker pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repo/repo.hpp"
#include "worktree/video.hpp"

namespace lom::timelapse {

inline constexpr uint32_t kDefaultFps = 10;
inline constexpr uint32_t kMaxFps = 60;
inline constexpr uint32_t kDefaultSize = 1080;
inline constexpr uint32_t kMinSize = 16;
inline constexpr uint32_t kMaxSize = 2048;
inline constexpr double kDefaultHold = 3;
inline constexpr double kMaxSeconds = 3600;
inline constexpr uint32_t kMaxReveal = 100;

struct Options {
  std::optional<std::string> branch;  // default: the current one
  std::optional<std::string> from;    // the span's first version (default: the branch's first)
  std::optional<std::string> to;      // and its last (default: the tip)
  uint32_t fps = kDefaultFps;         // 1 to kMaxFps
  uint32_t size = kDefaultSize;       // the frame's long side, kMinSize to kMaxSize
  double hold_last = kDefaultHold;    // seconds, 0 to kMaxSeconds
  double first = 0;                   // seconds, 0 to kMaxSeconds
  uint32_t reveal = 1;                // 1 to kMaxReveal
};

struct Skipped {
  std::string commit;  // full id
  std::string reason;  // the error that kept it out
};

struct Made {
  std::string branch;
  video::Format format = video::Format::Mp4;
  std::string from, to;   // the span's first and last versions (full ids)
  uint64_t versions = 0;  // versions shown
  uint64_t frames = 0;
  uint32_t fps = 0;
  uint32_t width = 0, height = 0;
  uint64_t bytes = 0;  // size of the written file
  std::vector<Skipped> skipped;
  double duration() const { return fps ? static_cast<double>(frames) / fps : 0; }
};

// The frames of a timelapse that shows `versions` versions (at least one).
uint64_t frame_count(uint64_t versions, const Options& o);

// Writes the timelapse of the versions `o` chooses into the new file `out`.
Result<Made> make(Repo& repo, const fs::path& out, const Options& o);

}  // namespace lom::timelapse
