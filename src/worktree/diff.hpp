// diff: what changed between two versions of the document, layer by layer.
//
// Layers are matched by key (uuid, else name; repeated keys in document
// order), wherever they stand in the tree. A matched layer changed when its
// files (found through its `filename` in each version) hold other content,
// when its properties differ, or when it moved; a group also when anything
// inside it changed. Layer blocks are compared tile by tile through tile
// identifiers: the manifest answers for committed versions, the working
// file's tiles are hashed; tile order and recompression do not count. XML
// entries are compared by content (attribute order and white space do not
// count; neither do the editing cycles, editing time and date that every
// save bumps in "documentinfo.xml"). The flattened image and the preview
// follow from the layers and are not compared.
//
// Reading only; no lock. Errors: those of `snapshot` and of the store.
// Comparisons fan out on the worker pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "worktree/snapshot.hpp"

namespace lom::diff {

struct Rect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Rect&) const = default;
};

// Smallest rectangle holding both (an empty one holds nothing).
Rect unite(const Rect& a, const Rect& b);

enum class State { Unchanged, Changed, Added, Deleted };
std::string_view state_name(State s);

struct LayerDiff {
  // As in the "to" version (the "from" version for a deleted layer).
  std::string key;
  std::string name;
  std::string kind;
  bool visible = true;
  uint32_t opacity = 255;
  State state = State::Unchanged;
  // Why a layer changed.
  bool pixels = false;      // its files hold other content
  bool properties = false;  // its attributes or settings differ
  bool position = false;    // it moved to another group or among its siblings
  bool inside = false;      // a layer inside it changed (groups, layers with masks)
  // Changed tiles of its layer blocks (every tile for an added or deleted
  // layer) and their bounding box in image pixels, layer offsets applied.
  uint64_t tiles = 0;
  std::optional<Rect> bounds;
  std::vector<LayerDiff> children;
};

// The reasons of a changed layer, in this order: "pixels", "properties", "position", "inside".
std::vector<std::string> reasons(const LayerDiff& l);

struct ImageSummary {
  uint64_t width = 0;
  uint64_t height = 0;
  std::string colorspace;
  std::string profile;
};

struct EntryChange {
  std::string path;
  State state = State::Changed;
};

struct VersionDiff {
  // The merged tree: every layer of the "to" version in its order, and each
  // deleted layer where it stood in the "from" version.
  std::vector<LayerDiff> layers;
  std::optional<ImageSummary> from;  // nothing when the version has no document
  std::optional<ImageSummary> to;
  // Document-level changes, in this order: "document" (added or deleted
  // as a whole), "size", "colorSpace", "profile", "resolution", "name",
  // "settings".
  std::vector<std::string> document;
  // Other archive entries that changed (not layer files, "maindoc.xml",
  // "mergedimage.png" or "preview.png"), by path.
  std::vector<EntryChange> entries;
  // Areas that changed, in image pixels: the changed tiles, and the whole
  // extent of a layer whose look changed otherwise (the canvas when its
  // extent is unknown).
  std::vector<Rect> regions;

  bool changed() const;
};

Result<VersionDiff> compare_versions(const snapshot::Snapshot& from, const snapshot::Snapshot& to);

}  // namespace lom::diff
