#include "worktree/diff.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "base/cpu.hpp"
#include "base/try.hpp"
#include "kra/maindoc.hpp"
#include "kra/tiles.hpp"
#include "kra/xml.hpp"
#include "objects/object_store.hpp"

namespace lom::diff {

using snapshot::Entry;
using snapshot::Snapshot;
using snapshot::Source;

Rect unite(const Rect& a, const Rect& b) {
  if (a.width <= 0 || a.height <= 0) return b;
  if (b.width <= 0 || b.height <= 0) return a;
  int64_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int64_t x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::string_view state_name(State s) {
  switch (s) {
    case State::Unchanged: return "unchanged";
    case State::Changed: return "changed";
    case State::Added: return "added";
    case State::Deleted: return "deleted";
  }
  return "unchanged";
}

std::vector<std::string> reasons(const LayerDiff& l) {
  std::vector<std::string> out;
  if (l.pixels) out.emplace_back("pixels");
  if (l.properties) out.emplace_back("properties");
  if (l.position) out.emplace_back("position");
  if (l.inside) out.emplace_back("inside");
  return out;
}

bool VersionDiff::changed() const {
  if (!document.empty() || !entries.empty()) return true;
  return std::any_of(layers.begin(), layers.end(), [](const LayerDiff& l) { return l.state != State::Unchanged; });
}

namespace {

// ---- comparing one file of two versions ----------------------------------------

constexpr int64_t kDefaultTile = 64;

struct Pos {
  int64_t x = 0;
  int64_t y = 0;
  auto operator<=>(const Pos&) const = default;
};

// A layer block's geometry: tile size and the layer's offset in the image.
struct Geometry {
  int64_t tile_w = kDefaultTile;
  int64_t tile_h = kDefaultTile;
  int64_t ox = 0;
  int64_t oy = 0;
  // Positions come from the document: sums saturate instead of overflowing.
  Rect at(Pos p) const { return Rect{bounded(p.x, ox), bounded(p.y, oy), tile_w, tile_h}; }
  static int64_t bounded(int64_t a, int64_t b) {
    constexpr int64_t kFar = int64_t{1} << 40;  // far beyond any canvas
    int64_t s = 0;
    if (__builtin_add_overflow(a, b, &s)) return a > 0 ? kFar : -kFar;
    return std::clamp(s, -kFar, kFar);
  }
};

int64_t tile_side(std::string_view header, std::string_view key) {
  int64_t v = tiles::tile_dims(header, key);
  return v > 0 && v <= (1 << 20) ? v : kDefaultTile;
}

// Bytes of a tile's decompressed pixels: w x h x pixel size, when sane.
std::optional<size_t> expected_tile_size(std::string_view header) {
  int64_t w = tiles::tile_dims(header, "TILEWIDTH ");
  int64_t h = tiles::tile_dims(header, "TILEHEIGHT ");
  int64_t p = tiles::tile_dims(header, "PIXELSIZE ");
  if (w <= 0 || h <= 0 || p <= 0 || w > 4096 || h > 4096 || p > 64) return std::nullopt;
  return static_cast<size_t>(w * h * p);
}

// The pixels of Krita tile data (flag 1: LZF, flag 0: uncompressed).
std::optional<Bytes> tile_pixels(ByteView data, std::optional<size_t> expected) {
  if (!expected || data.empty()) return std::nullopt;
  ByteView rest = data.subspan(1);
  if (data[0] == 1) {
    auto px = tiles::lzf_decompress(rest, *expected);
    if (px && px->size() == *expected) return px;
    return std::nullopt;
  }
  if (data[0] == 0 && rest.size() == *expected) return Bytes(rest.begin(), rest.end());
  return std::nullopt;
}

// One side of a compared file, once loaded.
struct Loaded {
  const Snapshot* snap = nullptr;
  const Entry* entry = nullptr;
  Geometry geo;
  bool tiled = false;
  std::string_view header;
  // Committed layer blocks: the manifest's tiles; working ones: the parsed block.
  const std::vector<kra::TileRef>* refs = nullptr;
  Bytes bytes;
  std::vector<tiles::TileView> views;

  std::vector<Pos> positions() const {
    std::vector<Pos> out;
    if (refs) {
      for (const auto& t : *refs) out.push_back({t.x, t.y});
    } else {
      for (const auto& t : views) out.push_back({t.x, t.y});
    }
    return out;
  }
};

bool is_block(ByteView b) { return b.size() >= 8 && std::memcmp(b.data(), "VERSION ", 8) == 0; }

// Loads what a comparison needs: a committed entry's manifest record, or a
// working entry's bytes (parsed when it is a layer block).
Status load(Loaded& l, bool read_working) {
  const Entry& e = *l.entry;
  if (l.snap->source() == Source::Committed) {
    if (e.manifest->kind == kra::EntryKind::Tiled) {
      l.tiled = true;
      l.header = e.manifest->header;
      l.refs = &e.manifest->tiles;
    }
  } else if (read_working) {
    LOM_TRY_ASSIGN(auto b, l.snap->bytes(e));
    l.bytes = std::move(b);
    if (is_block(l.bytes)) {
      LOM_TRY_ASSIGN(auto block, tiles::parse_view(l.bytes));
      l.tiled = true;
      l.header = block.header;
      l.views = std::move(block.tiles);
    }
  }
  if (l.tiled) {
    l.geo.tile_w = tile_side(l.header, "TILEWIDTH ");
    l.geo.tile_h = tile_side(l.header, "TILEHEIGHT ");
  }
  return {};
}

// A tile of one side: a manifest reference or working data.
struct TileSrc {
  const kra::TileRef* ref = nullptr;
  ByteView data;
  bool present = false;
};

Result<Bytes> ref_pixels(const Loaded& l, const kra::TileRef& t) {
  auto bytes = objects::reconstruct(l.snap->repo().objects(), kra::tile_key(l.snap->doc(), l.entry->path, t.x, t.y), t.hash);
  if (!bytes || t.raw) return bytes;
  auto px = tile_pixels(*bytes, expected_tile_size(l.header));
  if (!px) return Bytes{};  // undecodable: compares unequal to any pixels
  return std::move(*px);
}

Result<bool> same_tile(const Loaded& la, const TileSrc& a, const Loaded& lb, const TileSrc& b) {
  if (!a.present || !b.present) return false;
  if (a.ref && b.ref) {
    if (a.ref->raw == b.ref->raw) return a.ref->hash == b.ref->hash;
    // One version kept pixels, the other tile data: compare pixels.
    LOM_TRY_ASSIGN(auto pa, ref_pixels(la, *a.ref));
    LOM_TRY_ASSIGN(auto pb, ref_pixels(lb, *b.ref));
    return !pa.empty() && pa == pb;
  }
  if (!a.ref && !b.ref) {
    if (std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end())) return true;
    auto pa = tile_pixels(a.data, expected_tile_size(la.header));
    auto pb = tile_pixels(b.data, expected_tile_size(lb.header));
    return pa && pb && *pa == *pb;
  }
  const kra::TileRef& ref = a.ref ? *a.ref : *b.ref;
  ByteView data = a.ref ? b.data : a.data;
  const Loaded& working = a.ref ? lb : la;
  if (!ref.raw) return hash_bytes(data) == ref.hash;
  auto px = tile_pixels(data, expected_tile_size(working.header));
  return px && hash_bytes(*px) == ref.hash;
}

struct FileResult {
  bool same = true;
  uint64_t tiles = 0;
  std::vector<Rect> rects;   // changed tiles
  std::vector<Rect> extent;  // every tile of either side (when asked for)
};

void add_all_tiles(const Loaded& l, FileResult& r) {
  for (Pos p : l.positions()) {
    r.rects.push_back(l.geo.at(p));
    ++r.tiles;
  }
}

Status compare_tiled(const Loaded& a, const Loaded& b, FileResult& r) {
  std::map<Pos, std::pair<TileSrc, TileSrc>> grid;
  auto fill = [&](const Loaded& l, bool first) {
    auto put = [&](Pos p, TileSrc s) { (first ? grid[p].first : grid[p].second) = s; };
    if (l.refs) {
      for (const auto& t : *l.refs) put({t.x, t.y}, TileSrc{&t, {}, true});
    } else {
      for (const auto& t : l.views) put({t.x, t.y}, TileSrc{nullptr, t.data, true});
    }
  };
  fill(a, true);
  fill(b, false);
  std::vector<std::pair<Pos, const std::pair<TileSrc, TileSrc>*>> cells;
  cells.reserve(grid.size());
  for (const auto& [p, s] : grid) cells.emplace_back(p, &s);
  LOM_TRY_ASSIGN(auto same, cpu::par_map_n<char>(cells.size(), [&](size_t i) -> Result<char> {
    LOM_TRY_ASSIGN(auto s, same_tile(a, cells[i].second->first, b, cells[i].second->second));
    return static_cast<char>(s);
  }));
  for (size_t i = 0; i < cells.size(); ++i) {
    if (same[i]) continue;
    // A changed tile is placed by the version that has it, "to" first.
    const bool in_b = cells[i].second->second.present;
    r.rects.push_back((in_b ? b.geo : a.geo).at(cells[i].first));
    ++r.tiles;
  }
  r.same = r.tiles == 0 && a.header == b.header;
  return {};
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Whole entries: identical content, or equal XML.
Result<bool> same_whole(const Loaded& a, const Loaded& b) {
  const kra::KraEntry* ma = a.entry->manifest;
  const kra::KraEntry* mb = b.entry->manifest;
  if (ma && mb) {
    if (ma->kind != mb->kind) return false;
    if (ma->kind == kra::EntryKind::CompositePng) return ma->pixels_hash == mb->pixels_hash;
    if (ma->blob == mb->blob) return true;
  } else if (ma || mb) {
    const kra::KraEntry* m = ma ? ma : mb;
    const Loaded& w = ma ? b : a;
    if (m->kind != kra::EntryKind::Raw) return false;
    if (hash_bytes(w.bytes) == m->blob) return true;
  } else if (a.bytes == b.bytes) {
    return true;
  }
  const std::string& path = b.entry->path;
  if (!ends_with(path, ".xml") || !ends_with(a.entry->path, ".xml")) return false;
  auto text = [](const Loaded& l) -> Result<Bytes> {
    if (l.snap->source() == Source::Working) return l.bytes;
    return l.snap->bytes(*l.entry);
  };
  LOM_TRY_ASSIGN(auto ta, text(a));
  LOM_TRY_ASSIGN(auto tb, text(b));
  // Only documents of a sensible size are parsed; larger ones count by their bytes (which differ).
  if (ta.size() > maindoc::kMaxBytes || tb.size() > maindoc::kMaxBytes) return false;
  // Every save counts its editing cycles and stamps its date: that alone is no change.
  static const std::set<std::string> bookkeeping = {"editing-cycles", "editing-time", "date"};
  const std::set<std::string> none;
  const auto& skip = path == "documentinfo.xml" ? bookkeeping : none;
  auto ca = xml::canonical(as_text(ta), skip);
  auto cb = xml::canonical(as_text(tb), skip);
  // XML that does not parse is compared by its bytes (which differ).
  return ca && cb && *ca == *cb;
}

// One file compared across the two versions (either side may be missing).
struct FileTask {
  const Snapshot* from = nullptr;
  const Snapshot* to = nullptr;
  const Entry* a = nullptr;  // in "from"
  const Entry* b = nullptr;  // in "to"
  Geometry ga;               // layer offsets (tile sizes come from the blocks)
  Geometry gb;
  bool want_extent = false;
};

bool crc_says_same(const Entry& committed, const Entry& working) {
  const kra::KraEntry& m = *committed.manifest;
  return (m.crc32 != 0 || m.size != 0) && m.crc32 == working.info.crc32 && m.size == working.info.usize;
}

Result<FileResult> run(const FileTask& t) {
  FileResult r;
  Loaded a{t.from, t.a, t.ga};
  Loaded b{t.to, t.b, t.gb};
  if (!t.a || !t.b) {
    Loaded& only = t.a ? a : b;
    if (!only.entry) return r;
    LOM_TRY(load(only, true));
    r.same = false;
    if (only.tiled) add_all_tiles(only, r);
    if (t.want_extent) r.extent = r.rects;
    return r;
  }
  const bool wa = t.from->source() == Source::Working, wb = t.to->source() == Source::Working;
  // A working entry recorded with the same CRC-32 and size holds the committed content.
  bool skip_read = (wa != wb) && crc_says_same(wa ? *t.b : *t.a, wa ? *t.a : *t.b);
  LOM_TRY(load(a, !skip_read));
  LOM_TRY(load(b, !skip_read));
  if (!skip_read) {
    if (a.tiled && b.tiled) {
      LOM_TRY(compare_tiled(a, b, r));
    } else if (!a.tiled && !b.tiled) {
      LOM_TRY_ASSIGN(auto s, same_whole(a, b));
      r.same = s;
    } else {
      r.same = false;
      add_all_tiles(a.tiled ? a : b, r);
    }
  }
  if (t.want_extent) {
    // The layer's tiles in either version; a working block not read is
    // assumed to hold the committed tiles.
    for (const Loaded* l : {&a, &b}) {
      if (!l->tiled) continue;
      for (Pos p : l->positions()) r.extent.push_back(l->geo.at(p));
    }
    if (skip_read) {
      const Loaded& c = wa ? b : a;
      Geometry g = wa ? a.geo : b.geo;
      g.tile_w = c.geo.tile_w;
      g.tile_h = c.geo.tile_h;
      if (c.tiled) {
        for (Pos p : c.positions()) r.extent.push_back(g.at(p));
      }
    }
  }
  return r;
}

// ---- matching the layer trees -----------------------------------------------------

struct Flat {
  const maindoc::Node* layer = nullptr;
  int parent = -1;
  int match = -1;
  std::vector<int> kids;
};

struct Tree {
  std::vector<Flat> nodes;
  std::vector<int> top;
  std::unordered_map<std::string, int> by_id;

  void add(const maindoc::Maindoc& doc, const std::vector<size_t>& list, int parent,
           std::unordered_map<std::string, int>& seen) {
    for (size_t k : list) {
      const maindoc::Node& l = doc.nodes[k];
      int i = static_cast<int>(nodes.size());
      nodes.push_back(Flat{&l, parent, -1, {}});
      (parent < 0 ? top : nodes[parent].kids).push_back(i);
      // Repeated keys are told apart by their order in the document.
      std::string id = l.key + '\0' + std::to_string(seen[l.key]++);
      by_id.emplace(std::move(id), i);
      add(doc, l.children, i, seen);
    }
  }

  explicit Tree(const maindoc::Maindoc* doc) {
    std::unordered_map<std::string, int> seen;
    if (doc) add(*doc, doc->top, -1, seen);
  }
  const std::vector<int>& kids_of(int i) const { return i < 0 ? top : nodes[i].kids; }
};

// The output tree while it is built: indices into the two flat trees.
struct Node {
  int from = -1;
  int to = -1;
  bool position = false;
  std::vector<Node> children;
};

// Positions in `seq` that belong to a longest common subsequence of `a` and `b` (indices into b).
std::vector<bool> in_lcs(const std::vector<int>& a, const std::vector<int>& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<uint32_t>> L(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
    }
  }
  std::vector<bool> keep(m, false);
  for (size_t i = 0, j = 0; i < n && j < m;) {
    if (a[i] == b[j]) {
      keep[j] = true;
      ++i;
      ++j;
    } else if (L[i + 1][j] >= L[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return keep;
}

// Sibling lists longer than this are not searched for moves (each one is then "moved" only across groups).
constexpr size_t kMaxLcs = 4000;

struct Builder {
  const Tree& from;
  const Tree& to;

  Node deleted(int f) const {
    Node n;
    n.from = f;
    for (int k : from.nodes[f].kids) {
      if (from.nodes[k].match < 0) n.children.push_back(deleted(k));
    }
    return n;
  }

  // The children of a "to" parent (`tp`, -1 = top) whose "from" counterpart is `fp` (-2 = none).
  std::vector<Node> list(int tp, int fp) const {
    const std::vector<int>& tk = to.kids_of(tp);
    std::vector<Node> out;
    std::vector<int> origin;  // "from" index of each output element, -1 when none
    // Layers that stayed under the same parent: those off a longest common
    // subsequence of the two orders moved among their siblings.
    std::vector<int> seq_to, seq_from;
    if (fp != -2) {
      for (int t : tk) {
        int m = to.nodes[t].match;
        if (m >= 0 && from.nodes[m].parent == fp) seq_to.push_back(m);
      }
      for (int f : from.kids_of(fp)) {
        int m = from.nodes[f].match;
        if (m >= 0 && to.nodes[m].parent == tp) seq_from.push_back(f);
      }
    }
    std::set<int> stayed;
    if (seq_to.size() <= kMaxLcs) {
      auto keep = in_lcs(seq_from, seq_to);
      for (size_t j = 0; j < seq_to.size(); ++j) {
        if (keep[j]) stayed.insert(seq_to[j]);
      }
    } else {
      stayed.insert(seq_to.begin(), seq_to.end());
    }
    for (int t : tk) {
      Node n;
      n.to = t;
      n.from = to.nodes[t].match;
      if (n.from >= 0) n.position = !stayed.contains(n.from);
      n.children = list(t, n.from >= 0 ? n.from : -2);
      out.push_back(std::move(n));
      origin.push_back(to.nodes[t].match);
    }
    if (fp == -2) return out;
    const std::vector<int>& fk = from.kids_of(fp);
    for (size_t i = 0; i < fk.size(); ++i) {
      if (from.nodes[fk[i]].match >= 0) continue;
      // A deleted layer stands right after its nearest earlier sibling that is listed.
      size_t at = 0;
      for (size_t j = i; j-- > 0;) {
        auto it = std::find(origin.begin(), origin.end(), fk[j]);
        if (it != origin.end()) {
          at = static_cast<size_t>(it - origin.begin()) + 1;
          break;
        }
      }
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), deleted(fk[i]));
      origin.insert(origin.begin() + static_cast<std::ptrdiff_t>(at), fk[i]);
    }
    return out;
  }
};

// The files of each layer of one version: stem -> (rest of the name, entry).
using Files = std::map<std::string, std::vector<std::pair<std::string, const Entry*>>, std::less<>>;

Files layer_files(const Snapshot& s) {
  Files out;
  if (!s.present()) return out;
  const std::string folder = maindoc::layer_folder(s.image().name);
  for (const auto& e : s.entries()) {
    if (auto file = maindoc::layer_file(e.path, folder)) out[file->stem].emplace_back(file->rest, &e);
  }
  return out;
}

const std::vector<std::pair<std::string, const Entry*>>& files_of(const Files& files, const maindoc::Node* l) {
  static const std::vector<std::pair<std::string, const Entry*>> none;
  if (!l || !l->filename || l->filename->empty()) return none;
  auto it = files.find(*l->filename);
  return it == files.end() ? none : it->second;
}

std::optional<ImageSummary> summary(const Snapshot& s) {
  if (!s.present()) return std::nullopt;
  const auto& i = s.image();
  return ImageSummary{i.width, i.height, i.colorspace, i.profile};
}

Rect canvas(const Snapshot& from, const Snapshot& to) {
  const Snapshot& s = to.present() ? to : from;
  if (!s.present()) return {};
  return Rect{0, 0, static_cast<int64_t>(std::min<uint64_t>(s.image().width, INT32_MAX)),
              static_cast<int64_t>(std::min<uint64_t>(s.image().height, INT32_MAX))};
}

}  // namespace

Result<VersionDiff> compare_versions(const Snapshot& from, const Snapshot& to) {
  VersionDiff out;
  out.from = summary(from);
  out.to = summary(to);
  Tree ft(from.present() ? &from.maindoc() : nullptr);
  Tree tt(to.present() ? &to.maindoc() : nullptr);
  for (const auto& [id, t] : tt.by_id) {
    if (auto it = ft.by_id.find(id); it != ft.by_id.end()) {
      tt.nodes[t].match = it->second;
      ft.nodes[it->second].match = t;
    }
  }
  Builder builder{ft, tt};
  std::vector<Node> roots = builder.list(-1, -1);

  // Every node with the files to compare.
  Files ffiles = layer_files(from), tfiles = layer_files(to);
  std::vector<FileTask> tasks;
  struct Work {
    Node* node;
    size_t first_task = 0;
    size_t tasks = 0;
  };
  std::vector<Work> work;
  std::vector<Node*> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(&*it);
  std::vector<Node*> order;
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    order.push_back(n);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  for (Node* n : order) {
    const maindoc::Node* fl = n->from >= 0 ? ft.nodes[n->from].layer : nullptr;
    const maindoc::Node* tl = n->to >= 0 ? tt.nodes[n->to].layer : nullptr;
    Work w{n, tasks.size(), 0};
    std::map<std::string, std::pair<const Entry*, const Entry*>> pairs;
    for (const auto& [rest, e] : files_of(ffiles, fl)) pairs[rest].first = e;
    for (const auto& [rest, e] : files_of(tfiles, tl)) pairs[rest].second = e;
    for (const auto& [rest, p] : pairs) {
      FileTask t{&from, &to, p.first, p.second};
      if (fl) t.ga = Geometry{kDefaultTile, kDefaultTile, fl->x, fl->y};
      if (tl) t.gb = Geometry{kDefaultTile, kDefaultTile, tl->x, tl->y};
      // The extent is wanted when the look changed, or might have: any matched layer.
      t.want_extent = fl && tl;
      tasks.push_back(t);
      ++w.tasks;
    }
    work.push_back(w);
  }

  // Entries that are not layer files.
  auto claimed = [](const Files& files, const Tree& tree) {
    std::set<const Entry*> out;
    for (const auto& n : tree.nodes) {
      for (const auto& [rest, e] : files_of(files, n.layer)) out.insert(e);
    }
    return out;
  };
  const std::set<const Entry*> fclaimed = claimed(ffiles, ft), tclaimed = claimed(tfiles, tt);
  static const std::set<std::string, std::less<>> derived = {"maindoc.xml", "mergedimage.png", "preview.png"};
  std::map<std::string, std::pair<const Entry*, const Entry*>> others;
  for (const auto& e : from.entries()) {
    if (!derived.contains(e.path) && !fclaimed.contains(&e)) others[e.path].first = &e;
  }
  for (const auto& e : to.entries()) {
    if (!derived.contains(e.path) && !tclaimed.contains(&e)) others[e.path].second = &e;
  }
  const size_t first_other = tasks.size();
  std::vector<std::string> other_paths;
  for (const auto& [path, p] : others) {
    tasks.push_back(FileTask{&from, &to, p.first, p.second});
    other_paths.push_back(path);
  }

  LOM_TRY_ASSIGN(auto results, cpu::par_map_n<FileResult>(tasks.size(), [&](size_t i) { return run(tasks[i]); }));

  for (size_t i = 0; i < other_paths.size(); ++i) {
    const FileTask& t = tasks[first_other + i];
    if (results[first_other + i].same) continue;
    out.entries.push_back(EntryChange{other_paths[i], !t.a ? State::Added : !t.b ? State::Deleted : State::Changed});
  }

  // Per node: the files' verdicts, properties and the regions.
  const Rect whole = canvas(from, to);
  std::unordered_map<const Node*, const Work*> work_of;
  for (const auto& w : work) work_of[w.node] = &w;
  // Converting bottom-up keeps "inside" right for every group.
  std::function<LayerDiff(const Node&)> convert = [&](const Node& n) -> LayerDiff {
    const Work& w = *work_of.at(&n);
    const maindoc::Node* fl = n.from >= 0 ? ft.nodes[n.from].layer : nullptr;
    const maindoc::Node* tl = n.to >= 0 ? tt.nodes[n.to].layer : nullptr;
    const maindoc::Node& shown = tl ? *tl : *fl;
    LayerDiff d;
    d.key = shown.key;
    d.name = shown.name;
    d.kind = maindoc::kind_of(shown);
    d.visible = shown.visible;
    d.opacity = shown.opacity;
    d.state = !fl ? State::Added : !tl ? State::Deleted : State::Unchanged;
    std::vector<Rect> changed, extent;
    bool files_differ = false;
    for (size_t i = w.first_task; i < w.first_task + w.tasks; ++i) {
      const FileResult& r = results[i];
      if (r.same) continue;
      files_differ = true;
      d.tiles += r.tiles;
      changed.insert(changed.end(), r.rects.begin(), r.rects.end());
    }
    for (size_t i = w.first_task; i < w.first_task + w.tasks; ++i) {
      const FileResult& r = results[i];
      extent.insert(extent.end(), r.extent.begin(), r.extent.end());
    }
    for (const Rect& r : changed) d.bounds = d.bounds ? unite(*d.bounds, r) : r;
    out.regions.insert(out.regions.end(), changed.begin(), changed.end());
    if (fl && tl) {
      d.pixels = files_differ;
      d.properties = fl->properties != tl->properties;
      d.position = n.position;
      // A look that changed without changed tiles marks the layer's whole extent.
      bool look = fl->look != tl->look || n.position || (files_differ && changed.empty());
      if (look) {
        if (extent.empty()) {
          out.regions.push_back(whole);
        } else {
          out.regions.insert(out.regions.end(), extent.begin(), extent.end());
        }
      }
    }
    for (const Node& c : n.children) {
      d.children.push_back(convert(c));
      if (d.children.back().state != State::Unchanged) d.inside = true;
    }
    if (d.state == State::Unchanged && (d.pixels || d.properties || d.position || d.inside)) d.state = State::Changed;
    return d;
  };
  for (const Node& n : roots) out.layers.push_back(convert(n));

  // The document as a whole.
  if (out.from.has_value() != out.to.has_value()) {
    out.document.emplace_back("document");
  } else if (out.from && out.to) {
    const auto& fi = from.image();
    const auto& ti = to.image();
    if (fi.width != ti.width || fi.height != ti.height) out.document.emplace_back("size");
    if (fi.colorspace != ti.colorspace) out.document.emplace_back("colorSpace");
    if (fi.profile != ti.profile) out.document.emplace_back("profile");
    if (fi.resolution != ti.resolution) out.document.emplace_back("resolution");
    if (fi.name != ti.name) out.document.emplace_back("name");
    if (fi.settings != ti.settings) out.document.emplace_back("settings");
  }
  return out;
}

}  // namespace lom::diff
