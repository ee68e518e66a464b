/*
 * Makes a video timelapse of one branch's versions from each version's flattened image
 * "mergedimage.png". `make` picks the span of versions, sizes the frame from the last version
 * whose image can be read, and then runs `walk`. `walk` draws the versions oldest first into a
 * `Canvas` and hands every frame to an output callback. `Canvas` keeps a `shrink::Shrinker` of
 * scaled-down sums plus each stored block's share of them, keyed by block hash. A later version
 * with the same geometry then takes out only the blocks that changed and puts in the new ones,
 * revealing them over several frames. A GIF walks the versions twice, first to gather its palette
 * and then to encode; other formats walk once, into a new file that is published only after the
 * encoder finishes.
 */
#include "worktree/timelapse.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/try.hpp"
#include "kra/kra.hpp"
#include "kra/png.hpp"
#include "kra/raster.hpp"
#include "kra/shrink.hpp"
#include "worktree/history.hpp"
#include "worktree/outfile.hpp"
#include "worktree/tree.hpp"

namespace lom::timelapse {

namespace {

// The manifest entry looked up in every version; a version without it cannot be drawn and is
// skipped.
constexpr std::string_view kImage = "mergedimage.png";
// Blocks rebuilt at once (256 KiB each with alpha).
constexpr size_t kBlocksAtOnce = 16;

// Rounds to the nearest frame: 2.5 s at 24 fps gives 60 frames, while 0.02 s at 24 fps gives 0.
uint64_t frames_for(double seconds, uint32_t fps) {
  return static_cast<uint64_t>(std::llround(seconds * fps));
}

// ---- a version's flattened image ---------------------------------------------------

struct Source {
  // Shared so the manifest outlives `source_of`; `entry` points into its entries.
  std::shared_ptr<const kra::KraManifest> manifest;
  const kra::KraEntry* entry = nullptr;
  // Filled only for Raw entries; it stays empty for a CompositePng image.
  Bytes png;  // a whole stored PNG (an image that is not split into blocks)
  uint32_t width = 0, height = 0;
  bool composite() const { return entry && entry->kind == kra::EntryKind::CompositePng; }
};

Result<Source> source_of(Repo& repo, const std::string& id) {
  const std::string& doc = repo.doc().relpath;
  auto tree = tree::tree_at_commit(repo.commits(), id);
  if (!tree) return std::unexpected(LomError::no_such_commit(id));
  auto it = tree->find(doc);
  if (it == tree->end() || !it->second.content) {
    return std::unexpected(LomError::no_picture(fmt::format("{} is not in this version", doc)));
  }
  Source s;
  LOM_TRY_ASSIGN(s.manifest, kra::load_manifest(repo.objects(), doc, *it->second.content));
  // When several entries carry the name, the last one wins.
  for (const auto& e : s.manifest->entries) {
    if (e.path == kImage) s.entry = &e;
  }
  if (!s.entry) return std::unexpected(LomError::no_picture(fmt::format("this version holds no {}", kImage)));
  // A block-split image takes its size from the entry alone, so no block is rebuilt here.
  if (s.composite()) {
    // The size and the blocks come from the store: checked before they are used.
    LOM_TRY(raster::grid_of(*s.entry));
    s.width = s.entry->width;
    s.height = s.entry->height;
    return s;
  }
  if (s.entry->kind != kra::EntryKind::Raw) {
    return std::unexpected(LomError::corrupt_index(fmt::format("{} is stored as a layer block", kImage)));
  }
  // The whole PNG is rebuilt now, but only its header is read here; `redraw_all` decodes the rows
  // later from `s.png`.
  LOM_TRY_ASSIGN(s.png, objects::reconstruct(repo.objects(), kra::entry_key(doc, s.entry->path), s.entry->blob));
  auto rows = png::AnyRows::open(s.png);
  if (!rows) return std::unexpected(LomError::no_picture(fmt::format("its {} does not decode", kImage)));
  s.width = rows->width;
  s.height = rows->height;
  return s;
}

// ---- the frame ---------------------------------------------------------------------

// The frame as the versions are drawn into it: the shown version's image
// scaled (and, when its canvas differs from the finished painting's, fitted
// and centred), its stored blocks' sums kept so that a later version
// redraws only the blocks that changed.
class Canvas {
 public:
  // Three bytes per pixel, starting all white.
  Canvas(Repo& repo, uint32_t frame_w, uint32_t frame_h, uint32_t final_w, uint32_t final_h)
      : repo_(repo), fw_(frame_w), fh_(frame_h), final_w_(final_w), final_h_(final_h),
        frame_(size_t{frame_w} * frame_h * 3, 255) {}

  ByteView frame() const { return frame_; }
  // Stays true until some draw succeeds, because `redraw_all` sets `picture_` only at its end.
  bool empty() const { return !picture_; }

  // Draws `s` as the next version: `step` is called after each of up to
  // `steps` reveal steps with the frame so far (a whole redraw or a
  // version without changed blocks takes one step). On failure the canvas
  // is unchanged.
  Status draw(const Source& s, uint32_t steps, const std::function<Status(uint32_t)>& step) {
    // Redraws only changed blocks when the image is block-split, something is already drawn, and
    // the last full draw was block-split with the same size and colour model. Anything else is
    // redrawn whole in one step.
    if (s.composite() && picture_ && same_geometry(s)) return redraw_changed(s, steps, step);
    LOM_TRY(redraw_all(s));
    return step(1);
  }

 private:
  // One grid place's block: its hash decides whether a later version changed it, and
  // `cells`/`part` are what it added to the picture.
  struct Block {
    std::string hash;
    shrink::Shrinker::Cells cells;
    std::vector<uint32_t> part;  // the block's sums (Shrinker::merge)
  };

  // Where an image of `w` x `h` goes in the frame.
  void place(uint32_t w, uint32_t h, uint32_t& vw, uint32_t& vh) const {
    // An image of the finished painting's size fills the frame, clamped but never enlarged.
    if (w == final_w_ && h == final_h_) {
      vw = std::min(fw_, w);
      vh = std::min(fh_, h);
      return;
    }
    // The aspect ratios are compared by cross-multiplying, with no division. For a 256x128 frame
    // and a 1000x1000 image, 128000 < 256000, so vh = 128, vw = (128000+500)/1000 = 128, and
    // `redraw_all` centres it with ox = 64.
    const unsigned __int128 wide = static_cast<unsigned __int128>(w) * fh_, tall = static_cast<unsigned __int128>(h) * fw_;
    if (wide >= tall) {
      vw = std::min(fw_, w);
      vh = static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{h} * vw + w / 2) / w, 1, std::min(fh_, h)));
    } else {
      vh = std::min(fh_, h);
      vw = static_cast<uint32_t>(std::clamp<uint64_t>((uint64_t{w} * vh + h / 2) / h, 1, std::min(fw_, w)));
    }
  }

  bool same_geometry(const Source& s) const {
    // `cached_` is false after a raw-PNG draw, so the next block-split version always redraws
    // whole.
    return cached_ && s.width == w_ && s.height == h_ && s.entry->color == color_;
  }

  // The sums of one stored block.
  Block block_sums(const kra::KraEntry& e, const kra::TileRef& t, ByteView bytes) {
    // Block rows lie `bw * bpp` bytes apart in `bytes`: 4 bytes per pixel for "rgba", else 3.
    const bool alpha = e.color == "rgba";
    const size_t bpp = alpha ? 4 : 3;
    const auto [bw, bh] = raster::block_size(e, t);
    Block b;
    b.hash = t.hash;
    // The frame pixels this block touches, in the Shrinker that `picture_next_` names; callers set
    // it before rebuilding blocks.
    b.cells = picture_next_->cells(static_cast<uint64_t>(t.x), static_cast<uint64_t>(t.y), bw, bh);
    // `scratch_` is reused from block to block so each block's sums need no fresh allocation.
    std::vector<uint64_t>& sums = scratch_;
    sums.assign(b.cells.size() * 4, 0);
    for (uint32_t r = 0; r < bh; ++r) {
      picture_next_->add_to(sums, b.cells, static_cast<uint64_t>(t.y) + r, static_cast<uint64_t>(t.x),
                            bytes.data() + size_t{r} * bw * bpp, bw, alpha);
    }
    b.part.assign(sums.begin(), sums.end());
    return b;
  }

  // `t.x`/`t.y` are pixel offsets of the block; `cols_` comes from the last full block-split
  // redraw.
  size_t grid_index(const kra::TileRef& t) const {
    return static_cast<size_t>(t.y / raster::kBlock) * cols_ + static_cast<size_t>(t.x / raster::kBlock);
  }

  // Builds the new picture and blocks in locals and moves them into the members only after every
  // block has succeeded, so a failure leaves the canvas as it was.
  Status redraw_all(const Source& s) {
    uint32_t vw = 0, vh = 0;
    place(s.width, s.height, vw, vh);
    auto picture = std::make_unique<shrink::Shrinker>(s.width, s.height, vw, vh);
    std::vector<std::optional<Block>> blocks;
    if (s.composite()) {
      const kra::KraEntry& e = *s.entry;
      LOM_TRY_ASSIGN(auto grid, raster::grid_of(e));
      // Rounds up, so a width of one pixel more than `raster::kBlock` needs two columns.
      const size_t cols = (e.width + raster::kBlock - 1) / raster::kBlock;
      const size_t rows = (e.height + raster::kBlock - 1) / raster::kBlock;
      blocks.resize(cols * rows);
      picture_next_ = picture.get();
      LOM_TRY(raster::draw_blocks(repo_.objects(), repo_.doc().relpath, e, grid.blocks, kBlocksAtOnce,
                                  [&](const kra::TileRef& t, ByteView bytes) -> Status {
                                    Block b = block_sums(e, t, bytes);
                                    // As `redraw_changed` uses it, `false` puts a block's sums
                                    // into the picture and `true` takes them out.
                                    picture->merge(b.part, b.cells, false);
                                    blocks[static_cast<size_t>(t.y / raster::kBlock) * cols +
                                           static_cast<size_t>(t.x / raster::kBlock)] = std::move(b);
                                    return {};
                                  }));
      cols_ = cols;
      color_ = e.color;
      cached_ = true;
    } else {
      auto rows = png::AnyRows::open(s.png);
      if (!rows || !shrink::draw_png(*rows, *picture)) {
        return std::unexpected(LomError::no_picture(fmt::format("its {} does not decode", kImage)));
      }
      // A raw image keeps no blocks, so the next version cannot be drawn incrementally.
      cached_ = false;
    }
    picture_ = std::move(picture);
    blocks_ = std::move(blocks);
    w_ = s.width;
    h_ = s.height;
    vw_ = vw;
    vh_ = vh;
    // The offsets centre the image; the frame is refilled white because a different placement
    // would leave old pixels in the margins.
    ox_ = (fw_ - vw) / 2;
    oy_ = (fh_ - vh) / 2;
    std::fill(frame_.begin(), frame_.end(), uint8_t{255});
    render(shrink::Shrinker::Cells{0, 0, vw_, vh_});
    return {};
  }

  Status redraw_changed(const Source& s, uint32_t steps, const std::function<Status(uint32_t)>& step) {
    const kra::KraEntry& e = *s.entry;
    LOM_TRY_ASSIGN(auto grid, raster::grid_of(e));
    // The places whose block differs, in reading order, and the new blocks among them.
    std::vector<const kra::TileRef*> now(blocks_.size(), nullptr);
    // Grid places that this version stores no block for stay null.
    for (const kra::TileRef* t : grid.blocks) now[grid_index(*t)] = t;
    std::vector<size_t> changed;
    std::vector<const kra::TileRef*> rebuilt;
    for (size_t i = 0; i < now.size(); ++i) {
      const bool had = blocks_[i].has_value();
      // Absent in both versions or the same hash on both sides: nothing to redraw there.
      if (!now[i] && !had) continue;
      if (now[i] && had && blocks_[i]->hash == now[i]->hash) continue;
      changed.push_back(i);
      if (now[i]) rebuilt.push_back(now[i]);
    }
    // Every changed block is rebuilt before anything is drawn: a version
    // that fails leaves the canvas as it was.
    std::vector<std::optional<Block>> fresh(blocks_.size());
    // New sums are made for the picture already on screen, since they are merged into it.
    picture_next_ = picture_.get();
    LOM_TRY(raster::draw_blocks(repo_.objects(), repo_.doc().relpath, e, rebuilt, kBlocksAtOnce,
                                [&](const kra::TileRef& t, ByteView bytes) -> Status {
                                  fresh[grid_index(t)] = block_sums(e, t, bytes);
                                  return {};
                                }));
    // Nothing changed: one step, and `walk` repeats that frame for the remaining steps.
    if (changed.empty()) return step(1);
    const size_t m = changed.size();
    size_t applied = 0;
    for (uint32_t k = 1; k <= steps; ++k) {
      // Rounds up, so the last step applies them all. With 5 changed blocks and 3 steps, the steps
      // reach 2, 4 and 5 blocks.
      const size_t upto = (m * k + steps - 1) / steps;
      for (; applied < upto; ++applied) {
        const size_t i = changed[applied];
        shrink::Shrinker::Cells dirty;
        if (blocks_[i]) {
          // The old block's sums are taken out before the new ones go in. A removed block is only
          // taken out, and a new block is only put in.
          picture_->merge(blocks_[i]->part, blocks_[i]->cells, true);
          dirty = blocks_[i]->cells;
        }
        if (fresh[i]) {
          picture_->merge(fresh[i]->part, fresh[i]->cells, false);
          dirty = fresh[i]->cells;
        }
        // After this `blocks_` matches the new version at place `i`, ready for the next
        // comparison.
        blocks_[i] = std::move(fresh[i]);
        // Only the touched pixels are recomposed; the rest of the frame keeps its bytes.
        render(dirty);
      }
      LOM_TRY(step(k));
    }
    return {};
  }

  // The picture's pixels `c` into the frame, over white.
  void render(const shrink::Shrinker::Cells& c) {
    for (uint32_t y = c.y0; y < c.y1; ++y) {
      uint8_t* to = frame_.data() + (size_t{oy_ + y} * fw_ + ox_ + c.x0) * 3;
      for (uint32_t x = c.x0; x < c.x1; ++x, to += 3) {
        const uint64_t* sums = picture_->sums(x, y);
        // `whole` is 255 per source pixel in the cell. Alpha short of it shows the white paper;
        // for 4 fully transparent pixels, (0 + 260100 + 510) / 1020 = 255.
        const uint64_t whole = picture_->count(x, y) * 255;
        const uint64_t paper = 255 * (whole - std::min(sums[3], whole));
        for (int k = 0; k < 3; ++k) to[k] = static_cast<uint8_t>(std::min<uint64_t>((sums[k] + paper + whole / 2) / whole, 255));
      }
    }
  }

  Repo& repo_;
  const uint32_t fw_, fh_, final_w_, final_h_;
  Bytes frame_;
  std::unique_ptr<shrink::Shrinker> picture_;
  shrink::Shrinker* picture_next_ = nullptr;  // the picture new block sums are made for
  std::vector<uint64_t> scratch_;
  // Indexed as `grid_index` computes it, and sized by the last full block-split redraw.
  std::vector<std::optional<Block>> blocks_;  // by grid place, row by row
  size_t cols_ = 0;
  // True only after a full redraw of a block-split image.
  bool cached_ = false;
  std::string color_;
  uint32_t w_ = 0, h_ = 0, vw_ = 0, vh_ = 0, ox_ = 0, oy_ = 0;
};

// ---- the walk ----------------------------------------------------------------------

struct Plan {
  std::vector<const Commit*> versions;  // oldest first
  uint32_t frame_w = 0, frame_h = 0;
  uint32_t final_w = 0, final_h = 0;
  size_t final_index = 0;  // the version the geometry comes from
};

// Emits every frame of the timelapse in order; `skipped` gets the versions left out.
Status walk(Repo& repo, const Plan& plan, const Options& o, std::vector<Skipped>& skipped, uint64_t& shown,
            const std::function<Status(ByteView)>& emit, progress::Step& progress) {
  // Both outputs are reset because `make` walks twice for a GIF.
  skipped.clear();
  shown = 0;
  const uint64_t first = frames_for(o.first, o.fps);
  // The last version's own frame counts as the first held frame, so the loop at the end adds `hold
  // - 1` more.
  const uint64_t hold = std::max<uint64_t>(1, frames_for(o.hold_last, o.fps));
  if (first > 0) {
    // The finished painting first: the last version that draws.
    Canvas finished(repo, plan.frame_w, plan.frame_h, plan.final_w, plan.final_h);
    // Searches from the newest version back; versions that fail here are passed over without a
    // trace and without progress.
    for (size_t i = plan.versions.size(); i-- > 0 && finished.empty();) {
      auto s = source_of(repo, plan.versions[i]->id);
      if (s) (void)finished.draw(*s, 1, [](uint32_t) -> Status { return {}; });
    }
    if (!finished.empty()) {
      for (uint64_t k = 0; k < first; ++k) {
        LOM_TRY(emit(finished.frame()));
        progress.add(1);
      }
    }
  }
  Canvas canvas(repo, plan.frame_w, plan.frame_h, plan.final_w, plan.final_h);
  for (const Commit* c : plan.versions) {
    // The first version that draws appears in one step; later ones use `o.reveal` steps.
    const uint32_t steps = canvas.empty() ? 1 : o.reveal;
    auto s = source_of(repo, c->id);
    Status drawn = s ? Status{} : Status(std::unexpected(s.error()));
    uint32_t emitted = 0;
    if (s) {
      drawn = canvas.draw(*s, steps, [&](uint32_t) -> Status {
        ++emitted;
        progress.add(1);
        return emit(canvas.frame());
      });
    }
    if (!drawn) {
      // A failure of the output ends the walk; a version that cannot be read is left out.
      if (emitted > 0) return drawn;
      // A skipped version still advances progress by its steps, keeping the count in step with the
      // expected total.
      skipped.push_back(Skipped{c->id, drawn.error().message()});
      progress.add(steps);
      continue;
    }
    // Fewer steps than asked (nothing changed, or drawn whole): the frame stays.
    for (; emitted < steps; ++emitted) {
      progress.add(1);
      LOM_TRY(emit(canvas.frame()));
    }
    ++shown;
  }
  // Nothing could be drawn: no held frames, and `make` turns `shown == 0` into NoPicture.
  if (canvas.empty()) return {};
  for (uint64_t k = 1; k < hold; ++k) {
    progress.add(1);
    LOM_TRY(emit(canvas.frame()));
  }
  return {};
}

// The versions of the span, oldest first.
Result<std::vector<const Commit*>> span_of(const Repo& repo, const Options& o, std::string& branch) {
  LOM_TRY_ASSIGN(auto log, history::log(repo, o.branch, std::nullopt));
  branch = log.branch;
  if (log.commits.empty()) return std::unexpected(LomError::no_versions_yet("there is nothing to make a timelapse of"));
  // Reversed so index 0 is the oldest version and index order is time order.
  std::vector<const Commit*> all(log.commits.rbegin(), log.commits.rend());
  auto index_of = [&](const std::optional<std::string>& name, size_t fallback) -> Result<size_t> {
    if (!name) return fallback;
    LOM_TRY_ASSIGN(auto id, history::resolve(repo, *name));
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i]->id == id) return i;
    }
    return std::unexpected(LomError::no_such_commit(fmt::format("{} (not a version of branch {})", *name, branch)));
  };
  LOM_TRY_ASSIGN(size_t from, index_of(o.from, 0));
  LOM_TRY_ASSIGN(size_t to, index_of(o.to, all.size() - 1));
  // This can only happen when both `from` and `to` were given, since the defaults are the first
  // and the last index.
  if (from > to) {
    return std::unexpected(LomError::no_such_commit(fmt::format("{} (it comes after {} on branch {})", *o.from, *o.to, branch)));
  }
  return std::vector<const Commit*>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                    all.begin() + static_cast<std::ptrdiff_t>(to) + 1);
}

}  // namespace

uint64_t frame_count(uint64_t versions, const Options& o) {
  if (versions == 0) return 0;
  // With first = 1 s, fps = 10, 4 versions, reveal = 3 and hold_last = 2 s: 10 + 1 + 9 + 20 - 1 =
  // 39 frames.
  return frames_for(o.first, o.fps) + 1 + (versions - 1) * o.reveal + std::max<uint64_t>(1, frames_for(o.hold_last, o.fps)) - 1;
}

Result<Made> make(Repo& repo, const fs::path& out, const Options& o) {
  // The format first: an unknown one is refused before anything is read or written.
  auto format = video::format_of(out);
  if (!format) {
    return std::unexpected(LomError::output_refused(fmt::format("{}: a timelapse is written as {}", path_text(out),
                                                                video::known_extensions())));
  }
  LOM_TRY(outfile::check(repo, out));
  Made made;
  made.format = *format;
  made.fps = o.fps;
  Plan plan;
  LOM_TRY_ASSIGN(plan.versions, span_of(repo, o, made.branch));
  made.from = plan.versions.front()->id;
  made.to = plan.versions.back()->id;
  repo.objects().set_verify_reads(true);

  // The frame's size: the finished painting's, the last version whose image has a size.
  bool found = false;
  std::string why;
  // Newest first; the first reason of failure is kept for the error when no version reads.
  for (size_t i = plan.versions.size(); i-- > 0 && !found;) {
    auto s = source_of(repo, plan.versions[i]->id);
    if (!s) {
      if (why.empty()) why = s.error().message();
      continue;
    }
    found = true;
    plan.final_index = i;
    plan.final_w = s->width;
    plan.final_h = s->height;
  }
  if (!found) {
    return std::unexpected(LomError::no_picture(fmt::format("no version from {} to {} has a flattened image that can be read ({})",
                                                            made.from.substr(0, 8), made.to.substr(0, 8), why)));
  }
  auto [w, h] = shrink::fitted(plan.final_w, plan.final_h, o.size);
  if (video::even_sizes(*format)) {
    // Rounds down to even with a minimum of 2, so 255x143 becomes 254x142.
    w = std::max<uint32_t>(2, w & ~1u);
    h = std::max<uint32_t>(2, h & ~1u);
  }
  plan.frame_w = w;
  plan.frame_h = h;
  made.width = w;
  made.height = h;

  const uint64_t expected = frame_count(plan.versions.size(), o);
  std::optional<video::Palette> palette;
  // The first pass only feeds the palette maker; the frames are drawn again for the encoder below.
  if (*format == video::Format::Gif) {
    progress::Step colours("gathering the colours", expected);
    LOM_TRY_ASSIGN(auto maker, video::Palette::Maker::open(w, h, o.fps));
    uint64_t shown = 0;
    LOM_TRY(walk(repo, plan, o, made.skipped, shown, [&](ByteView f) { return maker->add(f); }, colours));
    // Every version was skipped here, so `skipped` holds all of them and its front exists.
    if (shown == 0) return std::unexpected(LomError::no_picture(fmt::format("no version from {} to {} could be drawn ({})",
                                                                          made.from.substr(0, 8), made.to.substr(0, 8),
                                                                          made.skipped.front().reason)));
    LOM_TRY_ASSIGN(auto p, maker->finish());
    palette.emplace(std::move(p));
    colours.finish();
  }

  progress::Step writing("writing the timelapse", expected);
  LOM_TRY_ASSIGN(auto file, outfile::NewFile::create(repo, out));
  LOM_TRY_ASSIGN(auto encoder, video::Encoder::open(*format, file.temp_path(), out, w, h, o.fps,
                                                    palette ? &*palette : nullptr));
  LOM_TRY(walk(repo, plan, o, made.skipped, made.versions, [&](ByteView f) {
    ++made.frames;
    return encoder->add(f);
  }, writing));
  if (made.versions == 0) {
    return std::unexpected(LomError::no_picture(fmt::format("no version from {} to {} could be drawn ({})",
                                                            made.from.substr(0, 8), made.to.substr(0, 8),
                                                            made.skipped.front().reason)));
  }
  LOM_TRY(encoder->finish());
  encoder.reset();
  LOM_TRY(file.publish());
  writing.finish();
  struct stat st {};
  // The byte count is filled only when stat succeeds, else it keeps its default.
  if (::stat(out.c_str(), &st) == 0) made.bytes = static_cast<uint64_t>(st.st_size);
  return made;
}

}  // namespace lom::timelapse
