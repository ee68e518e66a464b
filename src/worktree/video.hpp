// video: encoding frames into a video file through FFmpeg's libraries
// (libavcodec, libavformat, libswscale, libavfilter).
//
// The format follows the file's extension: ".mp4" (H.264 in MP4, the index
// at the front so it plays while it downloads), ".webm" (VP9 in WebM) or
// ".gif" (a palette made from all the frames in a first pass, then each
// frame mapped onto it with error diffusion, only the changed rectangle of
// a frame redrawn). Frames are 8-bit RGB rows; the video formats want even
// sizes. FFmpeg's own messages are silenced; the last one it gave names
// what went wrong in an error. Errors: IoAt / PermissionDenied (writing the
// file), Io ("can't encode the video: ..."). FFmpeg's encoders run threads
// of their own; everything else runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

struct AVFrame;

namespace lom::video {

namespace fs = std::filesystem;

enum class Format { Mp4, Webm, Gif };

// The format of a file named `out` (its extension in any case), if any.
std::optional<Format> format_of(const fs::path& out);
// "mp4", "webm" or "gif".
std::string_view format_name(Format f);
// The extensions known, for a refusal: ".mp4, .webm or .gif".
std::string_view known_extensions();
// Video formats need an even width and height.
inline bool even_sizes(Format f) { return f != Format::Gif; }

// A GIF's palette, made from the frames it will show.
class Palette {
 public:
  class Maker;
  struct FrameFree {
    void operator()(AVFrame* f) const;
  };
  Palette(Palette&&) noexcept;
  ~Palette();

 private:
  friend class Encoder;
  Palette();
  std::unique_ptr<AVFrame, FrameFree> frame_;
};

// Gathers the colours of every frame, then makes the palette.
class Palette::Maker {
 public:
  static Result<std::unique_ptr<Maker>> open(uint32_t width, uint32_t height, uint32_t fps);
  ~Maker();
  Status add(ByteView rgb);
  Result<Palette> finish();

 private:
  struct Impl;
  explicit Maker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Encoder {
 public:
  // Starts a file of `format` at `file` (created or truncated), named
  // `shown` in errors. REQUIRES: width and height at least 1 (even for
  // video formats), fps 1 to 60, `palette` given for a GIF.
  static Result<std::unique_ptr<Encoder>> open(Format format, const fs::path& file, const fs::path& shown,
                                               uint32_t width, uint32_t height, uint32_t fps,
                                               const Palette* palette = nullptr);
  ~Encoder();
  // The next frame: width x height x 3 bytes of RGB rows.
  Status add(ByteView rgb);
  // Flushes the encoder and writes the end of the file; the file is closed.
  Status finish();

 private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lom::video
