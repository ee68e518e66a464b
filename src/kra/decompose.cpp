// kra (commit): decomposing an archive into streams.
#include <unordered_map>

#include "base/cpu.hpp"
#include "kra/kra.hpp"
#include "kra/raster.hpp"
#include "kra/tiles.hpp"

namespace lom::kra {

namespace {

bool is_layer_block(ByteView data) {
  return data.size() >= 8 && std::memcmp(data.data(), "VERSION ", 8) == 0;
}

// w x h x p when all three are positive and the product is sane.
std::optional<size_t> expected_tile_size(std::string_view header) {
  int64_t w = tiles::tile_dims(header, "TILEWIDTH ");
  int64_t h = tiles::tile_dims(header, "TILEHEIGHT ");
  int64_t p = tiles::tile_dims(header, "PIXELSIZE ");
  if (w <= 0 || h <= 0 || p <= 0) return std::nullopt;
  __int128 n = static_cast<__int128>(w) * h * p;
  if (n > (static_cast<__int128>(1) << 40)) return std::nullopt;  // no tile holds a terabyte
  return static_cast<size_t>(n);
}

struct PreparedTile {
  TileRef ref;
  PreparedStream stream;
};

Result<PreparedTile> prepare_tile(Repo& repo, std::string_view doc, std::string_view path,
                                  const tiles::TileView& t, std::optional<size_t> expected, bool pixel_deltas) {
  std::string key = tile_key(doc, path, t.x, t.y);
  std::optional<Bytes> pixels;
  ByteView pixel_view;
  if (pixel_deltas && expected && !t.data.empty()) {
    ByteView rest = t.data.subspan(1);
    if (t.data[0] == 1) {
      pixels = tiles::lzf_decompress(rest, *expected);
      if (pixels && pixels->size() == *expected) {
        pixel_view = *pixels;
      } else {
        pixels.reset();
      }
    } else if (t.data[0] == 0 && rest.size() == *expected) {
      pixel_view = rest;
      pixels.emplace();  // marks the raw form; the bytes are viewed in place
    }
  }
  Result<objects::Prepared> prep = pixels ? objects::prepare_stream_opts(repo, key, pixel_view, 0, 3)
                                        : objects::prepare_stream_opts(repo, key, t.data, objects::kMinDeltaSize,
                                                                     objects::level_for(key, t.data));
  if (!prep) return std::unexpected(prep.error());
  PreparedTile out;
  out.ref = TileRef{t.x, t.y, std::string(t.compression), prep->id, pixels.has_value()};
  out.stream = PreparedStream(std::move(key), std::move(*prep));
  return out;
}

Result<PreparedEntry> prepare_layer_block(Repo& repo, std::string_view doc, EntryWork& item) {
  auto block = tiles::parse_view(item.data);
  if (!block) return std::unexpected(block.error());
  const auto expected = expected_tile_size(block->header);
  const bool pixel_deltas = repo.config.tile_pixel_deltas;
  auto prepared = cpu::par_map_n<PreparedTile>(block->tiles.size(), [&](size_t i) {
    return prepare_tile(repo, doc, item.path, block->tiles[i], expected, pixel_deltas);
  });
  if (!prepared) return std::unexpected(prepared.error());
  PreparedEntry out;
  KraEntry& e = out.entry;
  e.kind = EntryKind::Tiled;
  e.path = item.path;
  e.header = std::string(block->header);
  e.crc32 = item.crc32;
  e.size = item.size;
  e.tiles.reserve(prepared->size());
  out.streams.reserve(prepared->size());
  for (auto& p : *prepared) {
    e.tiles.push_back(std::move(p.ref));
    out.streams.push_back(std::move(p.stream));
  }
  return out;
}

}  // namespace

Result<PreparedEntry> prepare_entry_work(Repo& repo, std::string_view doc, EntryWork& item) {
  if (item.unchanged) return PreparedEntry{item.previous, {}};
  if (is_layer_block(item.data)) return prepare_layer_block(repo, doc, item);
  if (item.path == "mergedimage.png") {
    if (auto img = raster::decode_png_plain(item.data)) {
      Bytes().swap(item.data);  // the pixels hold it all now: drop the file's bytes before splitting
      auto split = raster::split_composite(repo, doc, item.path, *img);
      if (!split) return std::unexpected(split.error());
      split->entry.crc32 = item.crc32;
      split->entry.size = item.size;
      return split;
    }
  }
  std::string key = entry_key(doc, item.path);
  auto prep = objects::prepare_stream_opts(repo, key, item.data, objects::kMinDeltaSize, objects::level_for(key, item.data));
  if (!prep) return std::unexpected(prep.error());
  PreparedEntry out;
  KraEntry& e = out.entry;
  e.kind = EntryKind::Raw;
  e.path = item.path;
  e.blob = prep->id;
  e.stored = item.path == "mimetype";
  e.crc32 = item.crc32;
  e.size = item.size;
  out.streams.emplace_back(std::move(key), std::move(*prep));
  return out;
}

Result<std::vector<KraEntry>> flush_entry_chunk(Repo& repo, std::string_view doc, std::vector<EntryWork> chunk) {
  auto prepared = cpu::par_map_n<PreparedEntry>(chunk.size(), [&](size_t i) {
    auto r = prepare_entry_work(repo, doc, chunk[i]);
    // The entry's bytes are no longer needed once its streams are prepared.
    Bytes().swap(chunk[i].data);
    return r;
  });
  if (!prepared) return std::unexpected(prepared.error());
  chunk.clear();
  size_t total = 0;
  for (const auto& p : *prepared) total += p.streams.size();
  std::vector<PreparedStream> streams;
  streams.reserve(total);
  std::vector<KraEntry> entries;
  entries.reserve(prepared->size());
  for (auto& p : *prepared) {
    for (auto& s : p.streams) streams.push_back(std::move(s));
    entries.push_back(std::move(p.entry));
  }
  prepared->clear();
  if (!streams.empty()) {
    auto ids = objects::commit_prepared_batch(repo, std::move(streams));
    if (!ids) return std::unexpected(ids.error());
  }
  return entries;
}

Result<std::string> commit_kra(Repo& repo, std::string_view doc, ByteView archive, const KraManifest* previous) {
  auto zip = ZipReader::open_memory(archive);
  if (!zip) return std::unexpected(zip.error());
  return commit_kra(repo, doc, *zip, previous);
}

Result<std::string> commit_kra(Repo& repo, std::string_view doc, ZipReader& archive, const KraManifest* previous) {
  std::unordered_map<std::string_view, const KraEntry*> prev;
  if (previous) {
    for (const auto& e : previous->entries) prev.emplace(e.path, &e);
  }
  ZipReader* zip = &archive;
  KraManifest manifest;
  std::vector<EntryWork> pending;
  uint64_t pending_bytes = 0;
  const auto& list = zip->entries();
  for (size_t i = 0; i < list.size(); ++i) {
    const ZipEntryInfo& ze = list[i];
    if (ze.is_dir()) continue;
    EntryWork w;
    if (auto it = prev.find(ze.name); it != prev.end() && it->second->crc32 == ze.crc32 && it->second->size == ze.usize) {
      w.unchanged = true;
      w.previous = *it->second;
      pending.push_back(std::move(w));
      continue;
    }
    auto data = read_capped(*zip, i);
    if (!data) return std::unexpected(data.error());
    w.path = ze.name;
    w.crc32 = ze.crc32;
    w.size = ze.usize;
    pending_bytes += data->size();
    w.data = std::move(*data);
    pending.push_back(std::move(w));
    if (pending_bytes >= kChunkBytes) {
      auto done = flush_entry_chunk(repo, doc, std::move(pending));
      if (!done) return std::unexpected(done.error());
      for (auto& e : *done) manifest.entries.push_back(std::move(e));
      pending = {};
      pending_bytes = 0;
    }
  }
  if (!pending.empty()) {
    auto done = flush_entry_chunk(repo, doc, std::move(pending));
    if (!done) return std::unexpected(done.error());
    for (auto& e : *done) manifest.entries.push_back(std::move(e));
  }
  std::string text = manifest_json(manifest);
  return objects::store_stream(repo, manifest_key(doc), as_bytes(text));
}

}  // namespace lom::kra
