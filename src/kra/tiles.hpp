// tiles: Krita's tiled layer block and the LZF codec of its tiles.
//
// A block is five header lines (kept verbatim; only "DATA N" is read),
// then N tiles, each a descriptor line "x,y,compression,length\n" followed
// by `length` data bytes. Tile data is a flag byte (1 = LZF stream, 0 =
// raw planar pixels) and the payload; the pixels are opaque here.
//
// Pure computation over buffers: no files, no store, no threads. Parse
// failures are MalformedTileBlock with a fixed detail text. The LZF
// compressor is deterministic (same input, same output); the decompressor
// accepts any valid LZF stream and never reads outside its input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/bytes.hpp"

namespace lom::tiles {

struct Tile {
  int64_t x = 0;
  int64_t y = 0;
  std::string compression;  // third descriptor field, verbatim
  Bytes data;               // flag byte + payload, as in the block
};

struct TiledBlock {
  std::string header;  // the first five lines, each with its line feed
  std::vector<Tile> tiles;
};

// A tile that borrows its data from the parsed buffer.
struct TileView {
  int64_t x = 0;
  int64_t y = 0;
  std::string_view compression;
  ByteView data;
};

struct BlockView {
  std::string_view header;
  std::vector<TileView> tiles;
};

// The steps of a parse, for a block read in pieces. The header: the first
// five lines of `in` (all five must be there) and the tile count they
// declare. A tile descriptor: one line, its line feed included.
struct BlockHead {
  std::string_view header;  // points into the input
  uint64_t count = 0;
};
struct Descriptor {
  int64_t x = 0;
  int64_t y = 0;
  std::string_view compression;  // points into the line
  uint64_t len = 0;
};
Result<BlockHead> parse_head(ByteView in);
Result<Descriptor> parse_descriptor(std::string_view line);

// Parses a whole block (copies every tile's data once).
Result<TiledBlock> parse(ByteView bytes);
// Same checks as `parse`, without copying: the views point into `bytes`.
Result<BlockView> parse_view(ByteView bytes);

// Header text, then "{x},{y},{compression},{len}\n" + data per tile.
Bytes serialize(const TiledBlock& block);
Bytes serialize_views(std::string_view header, const std::vector<TileView>& tiles);

// The number after `key` on the first header line starting with `key`; 0 when absent or unparsable.
int64_t tile_dims(std::string_view header, std::string_view key);

Bytes lzf_compress(ByteView in);
// Nothing when the stream is malformed. `size_hint` only pre-sizes the output
// (trusted up to what the input could expand to).
std::optional<Bytes> lzf_decompress(ByteView in, size_t size_hint);

// Krita tile data for raw pixel bytes: 1 + LZF when strictly smaller, else 0 + pixels.
Bytes tile_from_planar(ByteView pixels);

}  // namespace lom::tiles
