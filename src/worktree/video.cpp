/*
 * Encodes RGB24 frames into MP4 (libx264), WebM (libvpx-vp9) or GIF through FFmpeg libraries
 * opened at run time. For a GIF, a palette is built first: Palette::Maker::open, then add for
 * every frame, then finish. That palette is passed to Encoder::open, and frames then go through a
 * paletteuse filter graph. The video formats convert each frame to YUV420P with swscale. Encoder
 * calls must come in order: open, then add once per frame, then finish once. FFmpeg's error
 * messages are captured in one shared string, which is cleared on each open and quoted by
 * failed().
 */
#include "worktree/video.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/try.hpp"

namespace lom::video {

namespace {

// ---- FFmpeg's libraries, loaded when first needed ------------------------------------
//
// Linked, they would be loaded (with the hundred and more libraries they
// need) by every lom process, which costs every command a tenth of a second
// and 30 MiB: they are opened by their names only when a video is made, and
// the functions used here are looked up once.

#define LOM_FFMPEG_FUNCTIONS(X) \
  X(util, av_log_set_level) \
  X(util, av_log_set_callback) \
  X(util, av_log_format_line2) \
  X(util, av_strerror) \
  X(util, av_frame_alloc) \
  X(util, av_frame_free) \
  X(util, av_frame_clone) \
  X(util, av_frame_unref) \
  X(util, av_frame_get_buffer) \
  X(util, av_frame_make_writable) \
  X(util, av_opt_set) \
  X(util, av_dict_set) \
  X(util, av_dict_free) \
  X(util, av_freep) \
  X(util, av_strdup) \
  X(codec, avcodec_find_encoder_by_name) \
  X(codec, avcodec_alloc_context3) \
  X(codec, avcodec_free_context) \
  X(codec, avcodec_open2) \
  X(codec, avcodec_parameters_from_context) \
  X(codec, avcodec_send_frame) \
  X(codec, avcodec_receive_packet) \
  X(codec, av_packet_alloc) \
  X(codec, av_packet_free) \
  X(codec, av_packet_rescale_ts) \
  X(format, avformat_alloc_output_context2) \
  X(format, avformat_new_stream) \
  X(format, avformat_free_context) \
  X(format, avformat_write_header) \
  X(format, av_interleaved_write_frame) \
  X(format, av_write_trailer) \
  X(format, avio_open) \
  X(format, avio_closep) \
  X(filter, avfilter_get_by_name) \
  X(filter, avfilter_graph_alloc) \
  X(filter, avfilter_graph_free) \
  X(filter, avfilter_graph_create_filter) \
  X(filter, avfilter_link) \
  X(filter, avfilter_graph_config) \
  X(filter, av_buffersrc_add_frame_flags) \
  X(filter, av_buffersink_get_frame) \
  X(scale, sws_getContext) \
  X(scale, sws_freeContext) \
  X(scale, sws_scale) \
  X(scale, sws_setColorspaceDetails) \
  X(scale, sws_getCoefficients)

// Holds one pointer per listed function, typed from the function's own declaration, so calls
// through `av` keep FFmpeg's signatures. Each pointer stays null until load succeeds.
struct Ffmpeg {
#define LOM_FFMPEG_POINTER(lib, name) decltype(&::name) name = nullptr;
  LOM_FFMPEG_FUNCTIONS(LOM_FFMPEG_POINTER)
#undef LOM_FFMPEG_POINTER
};

// Filled in one assignment, and only when every lookup succeeded, so it is either complete or
// entirely null.
Ffmpeg av;

// The libraries of the FFmpeg the build saw, by their names with the major version.
#define LOM_SONAME(lib, major) "lib" lib ".so." AV_STRINGIFY(major)

// The libraries are opened at most once per process. A failure is kept in `failure`, so every
// later call returns the same error without retrying.
Status load() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    const std::pair<const char*, const char*> libs[] = {
        {"util", LOM_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR)},
        {"codec", LOM_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR)},
        {"format", LOM_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)},
        {"filter", LOM_SONAME("avfilter", LIBAVFILTER_VERSION_MAJOR)},
        {"scale", LOM_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR)},
    };
    std::map<std::string_view, void*> handles;
    for (auto [lib, soname] : libs) {
      // RTLD_NOW resolves the library's symbols at open, so a broken install fails here.
      // RTLD_LOCAL keeps the symbols out of the global namespace.
      void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
      if (!h) {
        // The first library that cannot be opened ends the load. Handles opened before it stay
        // open.
        failure = fmt::format("FFmpeg's libraries are not installed ({})", ::dlerror());
        return;
      }
      handles[lib] = h;  // kept open for the process
    }
    Ffmpeg loaded;
#define LOM_FFMPEG_LOOKUP(lib, name)                                                       \
    loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(handles[#lib], #name));      \
    if (!loaded.name && failure.empty()) failure = "FFmpeg's libraries lack " #name;
    // Each name is looked up in its own library's handle, and only the first name not found is
    // reported.
    LOM_FFMPEG_FUNCTIONS(LOM_FFMPEG_LOOKUP)
#undef LOM_FFMPEG_LOOKUP
    if (failure.empty()) av = loaded;
  });
  if (!failure.empty()) return std::unexpected(LomError::io_text("can't encode the video: " + failure));
  return {};
}

// ---- FFmpeg's messages -------------------------------------------------------------

std::mutex g_log_mu;
std::string g_last_message;  // guarded by g_log_mu

// Messages less severe than an error are ignored. av_log_format_line2 formats the line into the
// 512-byte buffer, truncating longer lines, and the trailing newline is stripped. An empty line
// does not replace an earlier message. The lock lets calls from any thread share the one stored
// message.
void keep_last_error(void* avcl, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  int prefix = 0;
  av.av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return;
  std::lock_guard lock(g_log_mu);
  g_last_message = std::move(text);
}

// FFmpeg prints nothing: lom's output is its one document.
void quiet() {
  // The level and callback are set once per process. The stored message is cleared on every call,
  // so a later error quotes only messages logged since this palette or encoder began.
  static std::once_flag once;
  std::call_once(once, [] {
    av.av_log_set_level(AV_LOG_ERROR);
    av.av_log_set_callback(keep_last_error);
  });
  std::lock_guard lock(g_log_mu);
  g_last_message.clear();
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(err, buf, sizeof buf);
  return buf;
}

// A failure of FFmpeg while doing `what`: a system error on the file is
// the file's; anything else names FFmpeg's last message.
LomError failed(std::string_view what, int err, const fs::path& shown) {
  // AVERROR negates errno values. Small negated codes below 4096 are taken as system errors and
  // reported on the file, for example AVERROR(EACCES) becomes io_at(shown, EACCES). EINVAL, ENOMEM
  // and ENOSYS say nothing about the file, so they fall through with FFmpeg's own tagged codes
  // such as AVERROR_EOF.
  if (err < 0 && -err < 4096 && err != AVERROR(EINVAL) && err != AVERROR(ENOMEM) && err != AVERROR(ENOSYS)) {
    return io_at(shown, -err);
  }
  std::string detail;
  {
    std::lock_guard lock(g_log_mu);
    detail = g_last_message;
  }
  // When no error was logged, the error code's own text is used.
  if (detail.empty()) detail = av_text(err);
  return LomError::io_text(fmt::format("can't encode the video: {}: {}", what, detail));
}

LomError missing(std::string_view what) {
  return LomError::io_text(fmt::format("can't encode the video: {} is not available in this FFmpeg", what));
}

struct FormatFree {
  void operator()(AVFormatContext* c) const {
    // Formats flagged AVFMT_NOFILE have no I/O context of their own to close. After finish, `pb`
    // is already null, so only the context is freed.
    if (c->pb && !(c->oformat->flags & AVFMT_NOFILE)) av.avio_closep(&c->pb);
    av.avformat_free_context(c);
  }
};
struct CodecFree {
  // FFmpeg's free functions take a pointer to the pointer, so these deleters pass the address of a
  // local copy.
  void operator()(AVCodecContext* c) const { av.avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av.av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { av.sws_freeContext(s); }
};
struct GraphFree {
  void operator()(AVFilterGraph* g) const { av.avfilter_graph_free(&g); }
};

using FramePtr = std::unique_ptr<AVFrame, Palette::FrameFree>;

// May hold null when allocation fails, and every caller checks.
FramePtr new_frame() { return FramePtr(av.av_frame_alloc()); }

// A frame of `rgb` bytes (RGB rows), referencing them without a copy.
Result<FramePtr> rgb_frame(ByteView rgb, uint32_t width, uint32_t height, int64_t pts) {
  // The bytes must be exactly width × height × 3. For example, 4 × 2 needs 24. The size_t widening
  // keeps the product from wrapping in 32 bits.
  if (rgb.size() != size_t{width} * height * 3) {
    return std::unexpected(LomError::io_text("can't encode the video: a frame of the wrong size"));
  }
  FramePtr f = new_frame();
  if (!f) return std::unexpected(LomError::io_text("can't encode the video: out of memory"));
  f->format = AV_PIX_FMT_RGB24;
  f->width = static_cast<int>(width);
  f->height = static_cast<int>(height);
  // The frame has no buffer reference of its own, so it borrows `rgb`. With
  // AV_BUFFERSRC_FLAG_KEEP_REF the buffer source takes its own reference, which for such a frame
  // means a copy. sws_scale reads it within the call.
  f->data[0] = const_cast<uint8_t*>(rgb.data());
  // Rows are packed with no padding.
  f->linesize[0] = static_cast<int>(width * 3);
  f->pts = pts;
  return f;
}

// A filter graph fed RGB frames at `fps` through source "in".
struct Graph {
  std::unique_ptr<AVFilterGraph, GraphFree> graph;
  // `in` takes the RGB frames. `palette_in` is used only by the GIF encoder, for the palette
  // frame. `out` is the sink the results are pulled from.
  AVFilterContext* in = nullptr;
  AVFilterContext* palette_in = nullptr;
  AVFilterContext* out = nullptr;
};

Result<AVFilterContext*> add_filter(AVFilterGraph* g, const char* filter, const char* name, const std::string& args,
                                    const fs::path& shown) {
  const AVFilter* f = av.avfilter_get_by_name(filter);
  if (!f) return std::unexpected(missing(fmt::format("the filter {}", filter)));
  AVFilterContext* ctx = nullptr;
  // Empty arguments are passed as null, so the filter keeps its defaults.
  int r = av.avfilter_graph_create_filter(&ctx, f, name, args.empty() ? nullptr : args.c_str(), nullptr, g);
  if (r < 0) return std::unexpected(failed(fmt::format("setting up {}", filter), r, shown));
  return ctx;
}

std::string source_args(uint32_t width, uint32_t height, int pix_fmt, uint32_t fps) {
  // A time base of 1/fps makes each pts a frame number. At 10 fps, pts 3 starts at 0.3 s. The
  // pixel format is written as its enum value.
  return fmt::format("video_size={}x{}:pix_fmt={}:time_base=1/{}:pixel_aspect=1/1", width, height, pix_fmt, fps);
}

}  // namespace

std::optional<Format> format_of(const fs::path& out) {
  std::string ext = out.extension().string();
  // Extensions compare in lower case, so "clip.MP4" is Mp4. A path with no extension gives
  // nullopt.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".mp4") return Format::Mp4;
  if (ext == ".webm") return Format::Webm;
  if (ext == ".gif") return Format::Gif;
  return std::nullopt;
}

std::string_view format_name(Format f) {
  switch (f) {
    case Format::Mp4: return "mp4";
    case Format::Webm: return "webm";
    case Format::Gif: return "gif";
  }
  return "";
}

std::string_view known_extensions() { return ".mp4, .webm or .gif"; }

// ---- the palette -------------------------------------------------------------------

void Palette::FrameFree::operator()(AVFrame* f) const { av.av_frame_free(&f); }

Palette::Palette() = default;
Palette::Palette(Palette&&) noexcept = default;
Palette::~Palette() = default;

// The palette graph, buffer → palettegen → buffersink, plus the next pts to stamp.
struct Palette::Maker::Impl {
  Graph g;
  uint32_t width = 0, height = 0;
  int64_t next = 0;
};

Palette::Maker::Maker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Palette::Maker::~Maker() = default;

Result<std::unique_ptr<Palette::Maker>> Palette::Maker::open(uint32_t width, uint32_t height, uint32_t fps) {
  LOM_TRY(load());
  quiet();
  // There is no file here, so "palette" only names the source in error messages.
  const fs::path none("palette");
  auto impl = std::make_unique<Impl>();
  impl->width = width;
  impl->height = height;
  impl->g.graph.reset(av.avfilter_graph_alloc());
  if (!impl->g.graph) return std::unexpected(LomError::io_text("can't encode the video: out of memory"));
  AVFilterGraph* g = impl->g.graph.get();
  // One thread, so the filters run inside the calls that feed and pull them.
  g->nb_threads = 1;
  LOM_TRY_ASSIGN(impl->g.in, add_filter(g, "buffer", "in", source_args(width, height, AV_PIX_FMT_RGB24, fps), none));
  // Every colour of every frame counts; one entry is kept for transparency,
  // which the GIF encoder uses for pixels a frame leaves unchanged.
  LOM_TRY_ASSIGN(auto gen, add_filter(g, "palettegen", "gen", "max_colors=256:stats_mode=full", none));
  LOM_TRY_ASSIGN(impl->g.out, add_filter(g, "buffersink", "out", "", none));
  if (int r = av.avfilter_link(impl->g.in, 0, gen, 0); r < 0) return std::unexpected(failed("linking filters", r, none));
  if (int r = av.avfilter_link(gen, 0, impl->g.out, 0); r < 0) return std::unexpected(failed("linking filters", r, none));
  if (int r = av.avfilter_graph_config(g, nullptr); r < 0) return std::unexpected(failed("setting up filters", r, none));
  return std::unique_ptr<Maker>(new Maker(std::move(impl)));
}

// Each frame gets the next pts. The copy taken by KEEP_REF lets the caller reuse `rgb` after
// return. Nothing is pulled here, because palettegen yields its palette only at end of stream.
Status Palette::Maker::add(ByteView rgb) {
  LOM_TRY_ASSIGN(auto f, rgb_frame(rgb, impl_->width, impl_->height, impl_->next++));
  if (int r = av.av_buffersrc_add_frame_flags(impl_->g.in, f.get(), AV_BUFFERSRC_FLAG_KEEP_REF); r < 0) {
    return std::unexpected(failed("gathering colours", r, "palette"));
  }
  return {};
}

Result<Palette> Palette::Maker::finish() {
  // A null frame closes the input, and palettegen then emits its single palette from all the
  // frames it saw. Call finish once, after the last add.
  if (int r = av.av_buffersrc_add_frame_flags(impl_->g.in, nullptr, 0); r < 0) {
    return std::unexpected(failed("gathering colours", r, "palette"));
  }
  Palette p;
  p.frame_.reset(av.av_frame_alloc());
  if (!p.frame_) return std::unexpected(LomError::io_text("can't encode the video: out of memory"));
  if (int r = av.av_buffersink_get_frame(impl_->g.out, p.frame_.get()); r < 0) {
    return std::unexpected(failed("making the palette", r, "palette"));
  }
  return p;
}

// ---- the encoder -------------------------------------------------------------------

struct Encoder::Impl {
  Format format = Format::Mp4;
  fs::path shown;
  uint32_t width = 0, height = 0;
  // The next frame's pts, counting from 0.
  int64_t next = 0;
  std::unique_ptr<AVFormatContext, FormatFree> out;
  AVStream* stream = nullptr;
  // Errors name `shown` rather than `file`, which may be a temporary.
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<AVPacket, PacketFree> packet;
  // Video formats: RGB to YUV.
  std::unique_ptr<SwsContext, SwsFree> sws;
  FramePtr yuv;
  // GIF: the frames mapped onto the palette.
  Graph g;
  FramePtr mapped;
  bool header = false;

  // Writes every packet the encoder has ready. EAGAIN means it wants more input, and EOF means it
  // has been flushed. Timestamps move from the codec's 1/fps time base to the stream's, which the
  // muxer may have changed while writing the header.
  Status drain() {
    for (;;) {
      int r = av.avcodec_receive_packet(codec.get(), packet.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected(failed("encoding a frame", r, shown));
      av.av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av.av_interleaved_write_frame(out.get(), packet.get());
      if (r < 0) return std::unexpected(failed("writing the file", r, shown));
    }
  }

  Status send(AVFrame* f) {
    // A null frame starts the flush, which finish relies on.
    int r = av.avcodec_send_frame(codec.get(), f);
    if (r < 0) return std::unexpected(failed("encoding a frame", r, shown));
    return drain();
  }

  // Frames the palette filter has mapped, to the encoder.
  Status pull_mapped() {
    for (;;) {
      // av_buffersink_get_frame needs an empty frame, so the reused `mapped` is unreferenced
      // before each pull.
      av.av_frame_unref(mapped.get());
      int r = av.av_buffersink_get_frame(g.out, mapped.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return std::unexpected(failed("mapping colours", r, shown));
      LOM_TRY(send(mapped.get()));
    }
  }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoder::~Encoder() = default;

// Sets up in a fixed order: load and quiet before any FFmpeg call, then the muxer, encoder and
// stream parameters, then the per-format conversion, and last the file and header. Any early
// return frees what was made through the deleters.
Result<std::unique_ptr<Encoder>> Encoder::open(Format format, const fs::path& file, const fs::path& shown,
                                               uint32_t width, uint32_t height, uint32_t fps, const Palette* palette) {
  LOM_TRY(load());
  quiet();
  auto e = std::make_unique<Impl>();
  e->format = format;
  e->shown = shown;
  e->width = width;
  e->height = height;
  const char* muxer = format == Format::Mp4 ? "mp4" : format == Format::Webm ? "webm" : "gif";
  const char* encoder = format == Format::Mp4 ? "libx264" : format == Format::Webm ? "libvpx-vp9" : "gif";
  AVFormatContext* oc = nullptr;
  // Any failure here is reported as the format being absent from this FFmpeg.
  if (int r = av.avformat_alloc_output_context2(&oc, nullptr, muxer, nullptr); r < 0 || !oc) {
    return std::unexpected(missing(fmt::format("the {} format", muxer)));
  }
  e->out.reset(oc);
  const AVCodec* codec = av.avcodec_find_encoder_by_name(encoder);
  if (!codec) return std::unexpected(missing(fmt::format("the {} encoder", encoder)));
  e->stream = av.avformat_new_stream(oc, nullptr);
  e->codec.reset(av.avcodec_alloc_context3(codec));
  e->packet.reset(av.av_packet_alloc());
  if (!e->stream || !e->codec || !e->packet) return std::unexpected(LomError::io_text("can't encode the video: out of memory"));
  AVCodecContext* c = e->codec.get();
  c->width = static_cast<int>(width);
  c->height = static_cast<int>(height);
  // With time base 1/fps, a frame's pts is its index.
  c->time_base = AVRational{1, static_cast<int>(fps)};
  c->framerate = AVRational{static_cast<int>(fps), 1};
  c->sample_aspect_ratio = AVRational{1, 1};
  if (format == Format::Gif) {
    c->pix_fmt = AV_PIX_FMT_PAL8;
  } else {
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // sRGB pixels as BT.709 video, the tags players expect of HD.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->thread_count = 0;  // the encoder's own choice
    if (format == Format::Mp4) {
      av.av_opt_set(c->priv_data, "preset", "medium", 0);
      av.av_opt_set(c->priv_data, "crf", "20", 0);
      // Half the preset's look-ahead: a third less memory at 1080 pixels,
      // the same size for pictures that change a little at a time.
      av.av_opt_set(c->priv_data, "x264-params", "rc-lookahead=20", 0);
    } else {
      c->bit_rate = 0;  // constant quality
      av.av_opt_set(c->priv_data, "crf", "32", 0);
      av.av_opt_set(c->priv_data, "deadline", "good", 0);
      av.av_opt_set(c->priv_data, "cpu-used", "4", 0);
      av.av_opt_set(c->priv_data, "row-mt", "1", 0);
    }
  }
  // Containers that want codec setup data in their header get it from the encoder through this
  // flag. The flag must be set before avcodec_open2.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int r = av.avcodec_open2(c, codec, nullptr); r < 0) return std::unexpected(failed("opening the encoder", r, shown));
  // The parameters are copied after opening, so they include what the encoder produced when it
  // opened.
  if (int r = av.avcodec_parameters_from_context(e->stream->codecpar, c); r < 0) {
    return std::unexpected(failed("opening the encoder", r, shown));
  }
  e->stream->time_base = c->time_base;
  e->stream->avg_frame_rate = c->framerate;

  if (format == Format::Gif) {
    // A GIF cannot be encoded without a palette from Palette::Maker::finish.
    if (!palette || !palette->frame_) return std::unexpected(LomError::io_text("can't encode the video: no palette"));
    e->g.graph.reset(av.avfilter_graph_alloc());
    e->mapped = new_frame();
    if (!e->g.graph || !e->mapped) return std::unexpected(LomError::io_text("can't encode the video: out of memory"));
    AVFilterGraph* g = e->g.graph.get();
    g->nb_threads = 1;
    const AVFrame* pf = palette->frame_.get();
    LOM_TRY_ASSIGN(e->g.in, add_filter(g, "buffer", "in", source_args(width, height, AV_PIX_FMT_RGB24, fps), shown));
    // The palette source is described by the palette frame's own size and format, not the video's.
    LOM_TRY_ASSIGN(e->g.palette_in, add_filter(g, "buffer", "palette",
                                               source_args(static_cast<uint32_t>(pf->width), static_cast<uint32_t>(pf->height),
                                                           pf->format, fps), shown));
    // Error diffusion keeps colours the palette holds exactly as they are;
    // only the rectangle that changed since the last frame is mapped again,
    // so still parts do not shimmer.
    LOM_TRY_ASSIGN(auto use, add_filter(g, "paletteuse", "use", "dither=sierra2_4a:diff_mode=rectangle", shown));
    LOM_TRY_ASSIGN(e->g.out, add_filter(g, "buffersink", "out", "", shown));
    // Frames feed paletteuse's first input pad and the palette feeds its second.
    for (auto [from, pad, to] : {std::tuple{e->g.in, 0u, use}, std::tuple{e->g.palette_in, 1u, use}}) {
      if (int r = av.avfilter_link(from, 0, to, pad); r < 0) return std::unexpected(failed("linking filters", r, shown));
    }
    if (int r = av.avfilter_link(use, 0, e->g.out, 0); r < 0) return std::unexpected(failed("linking filters", r, shown));
    if (int r = av.avfilter_graph_config(g, nullptr); r < 0) return std::unexpected(failed("setting up filters", r, shown));
    // The clone leaves the caller's palette untouched and reusable.
    FramePtr copy(av.av_frame_clone(pf));
    if (!copy) return std::unexpected(LomError::io_text("can't encode the video: out of memory"));
    copy->pts = 0;
    if (int r = av.av_buffersrc_add_frame_flags(e->g.palette_in, copy.get(), 0); r < 0) {
      return std::unexpected(failed("mapping colours", r, shown));
    }
    // After its single frame, the palette input is closed.
    if (int r = av.av_buffersrc_add_frame_flags(e->g.palette_in, nullptr, 0); r < 0) {
      return std::unexpected(failed("mapping colours", r, shown));
    }
  } else {
    // Same size on both sides, so only the pixel format changes. The flags ask for accurate
    // rounding and full-resolution chroma input.
    e->sws.reset(av.sws_getContext(c->width, c->height, AV_PIX_FMT_RGB24, c->width, c->height, AV_PIX_FMT_YUV420P,
                                SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr));
    e->yuv = new_frame();
    if (!e->sws || !e->yuv) return std::unexpected(LomError::io_text("can't encode the video: out of memory"));
    const int* bt709 = av.sws_getCoefficients(SWS_CS_ITU709);
    // The source is full range (1) and the output limited range (0), which matches the
    // AVCOL_RANGE_MPEG tag. Brightness 0 and contrast and saturation of 1 << 16, which is 1.0 in
    // swscale's 16.16 fixed point, leave the picture unchanged.
    av.sws_setColorspaceDetails(e->sws.get(), bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    e->yuv->format = c->pix_fmt;
    e->yuv->width = c->width;
    e->yuv->height = c->height;
    // Alignment 0 lets FFmpeg choose the plane alignment.
    if (int r = av.av_frame_get_buffer(e->yuv.get(), 0); r < 0) return std::unexpected(failed("allocating a frame", r, shown));
  }

  // The file is written by FFmpeg's own file protocol: MP4's index is moved
  // to the front at the end, which reads the file back by its name.
  const std::string url = "file:" + file.string();
  // The muxer's own url is freed and set to null before it is replaced with the file: URL.
  av.av_freep(&oc->url);
  oc->url = av.av_strdup(url.c_str());
  if (!oc->url) return std::unexpected(LomError::io_text("can't encode the video: out of memory"));
  // The file is opened before the header, which avformat_write_header writes into it.
  if (int r = av.avio_open(&oc->pb, url.c_str(), AVIO_FLAG_WRITE); r < 0) {
    return std::unexpected(failed("opening the file", r, shown));
  }
  AVDictionary* opts = nullptr;
  if (format == Format::Mp4) av.av_dict_set(&opts, "movflags", "+faststart", 0);
  int r = av.avformat_write_header(oc, &opts);
  av.av_dict_free(&opts);
  if (r < 0) return std::unexpected(failed("writing the file", r, shown));
  // Set only once the header is in the file.
  e->header = true;
  return std::unique_ptr<Encoder>(new Encoder(std::move(e)));
}

Status Encoder::add(ByteView rgb) {
  Impl& e = *impl_;
  // Each call adds exactly one frame, with the next pts.
  const int64_t pts = e.next++;
  LOM_TRY_ASSIGN(auto in, rgb_frame(rgb, e.width, e.height, pts));
  if (e.format == Format::Gif) {
    if (int r = av.av_buffersrc_add_frame_flags(e.g.in, in.get(), AV_BUFFERSRC_FLAG_KEEP_REF); r < 0) {
      return std::unexpected(failed("mapping colours", r, e.shown));
    }
    // In the GIF path, every frame paletteuse has ready goes to the encoder right away.
    return e.pull_mapped();
  }
  // The encoder may still hold a reference to the previous YUV frame. This gives `yuv` fresh
  // buffers in that case instead of overwriting frames still in use.
  if (int r = av.av_frame_make_writable(e.yuv.get()); r < 0) return std::unexpected(failed("allocating a frame", r, e.shown));
  // Converts the whole picture, all `height` rows, in one call.
  av.sws_scale(e.sws.get(), in->data, in->linesize, 0, static_cast<int>(e.height), e.yuv->data, e.yuv->linesize);
  e.yuv->pts = pts;
  return e.send(e.yuv.get());
}

Status Encoder::finish() {
  Impl& e = *impl_;
  // Order matters: closing the GIF graph's input releases its last mapped frames, then the null
  // send flushes the encoder, and only then can the trailer be written.
  if (e.format == Format::Gif) {
    if (int r = av.av_buffersrc_add_frame_flags(e.g.in, nullptr, 0); r < 0) {
      return std::unexpected(failed("mapping colours", r, e.shown));
    }
    LOM_TRY(e.pull_mapped());
  }
  LOM_TRY(e.send(nullptr));
  // For MP4 with faststart, this is where the index is moved to the front, reading the file back
  // by its URL.
  if (int r = av.av_write_trailer(e.out.get()); r < 0) return std::unexpected(failed("writing the file", r, e.shown));
  // avio_closep nulls `pb`, so FormatFree does not close the file a second time.
  if (int r = av.avio_closep(&e.out->pb); r < 0) return std::unexpected(failed("writing the file", r, e.shown));
  return {};
}

}  // namespace lom::video
