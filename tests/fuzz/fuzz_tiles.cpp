// Layer block parser: any bytes either parse or fail with
// MalformedTileBlock; the copying and the borrowing parser agree; what
// parses serialises to a block that parses to the same header and tiles.
#include <cstdint>
#include <cstdlib>

#include "kra/tiles.hpp"

namespace {

using namespace lom::tiles;

bool same(const Tile& a, const TileView& b) {
  return a.x == b.x && a.y == b.y && a.compression == b.compression &&
         a.data.size() == b.data.size() && std::equal(a.data.begin(), a.data.end(), b.data.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lom::ByteView in(data, size);
  auto view = parse_view(in);
  auto block = parse(in);
  if (view.has_value() != block.has_value()) std::abort();
  if (!block) {
    if (block.error().kind() != lom::ErrorKind::MalformedTileBlock) std::abort();
    return 0;
  }
  if (block->header != view->header || block->tiles.size() != view->tiles.size()) std::abort();
  for (size_t i = 0; i < block->tiles.size(); ++i) {
    if (!same(block->tiles[i], view->tiles[i])) std::abort();
  }
  lom::Bytes again = serialize(*block);
  if (serialize_views(view->header, view->tiles) != again) std::abort();
  auto back = parse(again);
  if (!back || back->header != block->header || back->tiles.size() != block->tiles.size()) std::abort();
  for (size_t i = 0; i < back->tiles.size(); ++i) {
    const Tile& a = back->tiles[i];
    const Tile& b = block->tiles[i];
    if (a.x != b.x || a.y != b.y || a.compression != b.compression || a.data != b.data) std::abort();
  }
  (void)tile_dims(block->header, "TILEWIDTH ");
  (void)tile_dims(block->header, "PIXELSIZE ");
  return 0;
}
