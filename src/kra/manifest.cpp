// kra (manifest): the manifest text, its strict reader, the MANIFESTS cache
// and the list of streams a manifest references.
#include <fmt/format.h>

#include "kra/kra.hpp"

#include "base/try.hpp"

namespace lom::kra {

// Store key under which a document's manifest object lives; for doc "d" it is "kra:d:manifest".
std::string manifest_key(std::string_view doc) { return fmt::format("kra:{}:manifest", doc); }

std::string entry_key(std::string_view doc, std::string_view path) { return fmt::format("kra:{}:entry:{}", doc, path); }

// Key of one tile's stream; for doc "d", path "layers/l1", x 64, y -128 it is
// "kra:d:tile:layers/l1:64,-128", so negative coordinates keep their sign.
std::string tile_key(std::string_view doc, std::string_view path, int64_t x, int64_t y) {
  return fmt::format("kra:{}:tile:{}:{},{}", doc, path, x, y);
}

// ---- writing -----------------------------------------------------------------------

namespace {

// Writes the "tiles" array of a Tiled or CompositePng entry; "raw" is written only when true, and
// read_tiles reads a missing "raw" as false, so both forms read back the same.
template <class W>
void write_tiles(W& w, const std::vector<TileRef>& tiles) {
  w.key("tiles").begin_array();
  for (const auto& t : tiles) {
    w.begin_object();
    w.key("x").i64(t.x);
    w.key("y").i64(t.y);
    w.key("compression").str(t.compression);
    w.key("hash").str(t.hash);
    if (t.raw) w.key("raw").boolean(true);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// Opens the root object and its "entries" array; each add appends one entry object inside that
// array, and finish closes both, so add calls must all come before finish.
ManifestText::ManifestText() { w_.begin_object().key("entries").begin_array(); }

// Writes the keys of the entry's kind, then "crc32" and "size" for every kind; the key names must
// match read_entry's exactly, or reading the text back fails.
void ManifestText::add(const KraEntry& e) {
  auto& w = w_;
  w.begin_object();
  switch (e.kind) {
    case EntryKind::Raw:
      w.key("type").str("raw");
      w.key("path").str(e.path);
      w.key("blob").str(e.blob);
      w.key("stored").boolean(e.stored);
      break;
    case EntryKind::Tiled:
      w.key("type").str("tiled");
      w.key("path").str(e.path);
      w.key("header").str(e.header);
      write_tiles(w, e.tiles);
      break;
    case EntryKind::CompositePng:
      w.key("type").str("compositePng");
      w.key("path").str(e.path);
      w.key("width").u64(e.width);
      w.key("height").u64(e.height);
      w.key("color").str(e.color);
      // Only a present value is written; read_entry treats a missing or null "srgb" as absent and
      // rejects anything above 255.
      if (e.srgb) w.key("srgb").u64(*e.srgb);
      w.key("pixels_hash").str(e.pixels_hash);
      write_tiles(w, e.tiles);
      break;
  }
  w.key("crc32").u64(e.crc32);
  w.key("size").u64(e.size);
  w.end_object();
}

Bytes ManifestText::finish() {
  w_.end_array().end_object();
  return w_.take();
}

// Serialises a whole manifest through ManifestText, adding entries in order and calling finish
// once.
std::string manifest_json(const KraManifest& m) {
  ManifestText text;
  for (const auto& e : m.entries) text.add(e);
  const Bytes b = text.finish();
  return std::string(as_text(b));
}

// ---- reading -----------------------------------------------------------------------

namespace {

template <class T>
using JR = json::JResult<T>;

// The member must exist and be an array, and every element an object with x, y, compression and
// hash; the first bad tile fails the whole list.
JR<std::vector<TileRef>> read_tiles(const json::Value& obj) {
  LOM_TRY_ASSIGN(auto arr, json::member(obj, "tiles"));
  if (!arr->IsArray()) return std::unexpected(json::type_error(*arr, "a sequence"));
  std::vector<TileRef> out;
  out.reserve(arr->Size());
  for (const auto& t : arr->GetArray()) {
    LOM_TRY(json::check_object(t, "a tile record"));
    TileRef r;
    LOM_TRY_ASSIGN(r.x, json::get_i64(t, "x"));
    LOM_TRY_ASSIGN(r.y, json::get_i64(t, "y"));
    LOM_TRY_ASSIGN(r.compression, json::get_string(t, "compression"));
    LOM_TRY_ASSIGN(r.hash, json::get_string(t, "hash"));
    LOM_TRY_ASSIGN(r.raw, json::get_bool(t, "raw", false));
    out.push_back(std::move(r));
  }
  return out;
}

// Picks the entry kind from "type" and reads only that kind's fields; an unknown type is an error
// naming the three accepted ones.
JR<KraEntry> read_entry(const json::Value& v) {
  LOM_TRY(json::check_object(v, "an entry record"));
  std::string type;
  LOM_TRY_ASSIGN(type, json::get_string(v, "type"));
  KraEntry e;
  if (type == "raw") {
    e.kind = EntryKind::Raw;
    LOM_TRY_ASSIGN(e.path, json::get_string(v, "path"));
    LOM_TRY_ASSIGN(e.blob, json::get_string(v, "blob"));
    LOM_TRY_ASSIGN(e.stored, json::get_bool(v, "stored"));
  } else if (type == "tiled") {
    e.kind = EntryKind::Tiled;
    LOM_TRY_ASSIGN(e.path, json::get_string(v, "path"));
    LOM_TRY_ASSIGN(e.header, json::get_string(v, "header"));
    LOM_TRY_ASSIGN(e.tiles, read_tiles(v));
  } else if (type == "compositePng") {
    e.kind = EntryKind::CompositePng;
    LOM_TRY_ASSIGN(e.path, json::get_string(v, "path"));
    LOM_TRY_ASSIGN(e.width, json::get_u32(v, "width"));
    LOM_TRY_ASSIGN(e.height, json::get_u32(v, "height"));
    LOM_TRY_ASSIGN(e.color, json::get_string(v, "color"));
    // srgb is optional: missing or null leaves it unset, while a value such as 300 or -1 is a type
    // error.
    if (const json::Value* s = json::member_opt(v, "srgb"); s && !s->IsNull()) {
      if (!s->IsUint() || s->GetUint() > 255) return std::unexpected(json::type_error(*s, "u8"));
      e.srgb = static_cast<uint8_t>(s->GetUint());
    }
    LOM_TRY_ASSIGN(e.pixels_hash, json::get_string(v, "pixels_hash"));
    LOM_TRY_ASSIGN(e.tiles, read_tiles(v));
  } else {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `raw`, `tiled`, `compositePng`", type));
  }
  // Both default to 0 when absent.
  LOM_TRY_ASSIGN(e.crc32, json::get_u32(v, "crc32", 0));
  LOM_TRY_ASSIGN(e.size, json::get_u64(v, "size", 0));
  return e;
}


}  // namespace

// Strict reader: the first malformed entry fails the whole parse, so a caller never gets a partial
// manifest.
json::JResult<KraManifest> parse_manifest(std::string_view text) {
  LOM_TRY_ASSIGN(auto doc, json::parse(text));
  const json::Value& root = *doc;
  LOM_TRY(json::check_object(root, "a manifest"));
  LOM_TRY_ASSIGN(auto arr, json::member(root, "entries"));
  if (!arr->IsArray()) return std::unexpected(json::type_error(*arr, "a sequence"));
  KraManifest m;
  m.entries.reserve(arr->Size());
  for (const auto& v : arr->GetArray()) {
    LOM_TRY_ASSIGN(auto e, read_entry(v));
    m.entries.push_back(std::move(e));
  }
  return m;
}

// Cache weight: 1 per raw entry, tiles plus 1 for the others; one raw entry plus a tiled entry of
// 4 tiles weighs 1 + 5 = 6.
uint64_t manifest_weight(const KraManifest& m) {
  uint64_t w = 0;
  for (const auto& e : m.entries) w += e.kind == EntryKind::Raw ? 1 : e.tiles.size() + 1;
  return w;
}

// ---- cache -------------------------------------------------------------------------

std::shared_ptr<const KraManifest> ManifestCache::lookup(const fs::path& store, std::string_view id) {
  std::lock_guard lk(mu_);
  // Linear scan keyed by both store directory and id; a hit is spliced to the back, so the front
  // is always the least recently used and the first evicted.
  for (auto it = elems_.begin(); it != elems_.end(); ++it) {
    if (it->id == id && it->store == store) {
      elems_.splice(elems_.end(), elems_, it);
      return elems_.back().manifest;
    }
  }
  return nullptr;
}

// An entry already present for this store and id is left as is, with no weight added and no move
// to the back.
void ManifestCache::insert(const fs::path& store, std::string_view id, std::shared_ptr<const KraManifest> m,
                           uint64_t weight) {
  std::lock_guard lk(mu_);
  for (const auto& e : elems_) {
    if (e.id == id && e.store == store) return;
  }
  elems_.push_back(Element{store, std::string(id), std::move(m), weight});
  weight_ += weight;
  // Evicts from the front while over the limit, but never the last element, so a new manifest
  // heavier than the limit still stays; with limit 10 and weights 4, 5, inserting 6 drops 4 (total
  // 11) then 5 (total 6).
  while (weight_ > max_weight_ && elems_.size() >= 2) {
    weight_ -= elems_.front().weight;
    elems_.pop_front();
  }
}

size_t ManifestCache::size() {
  std::lock_guard lk(mu_);
  return elems_.size();
}

uint64_t ManifestCache::total_weight() {
  std::lock_guard lk(mu_);
  return weight_;
}

// Ids in order from least to most recently used.
std::vector<std::string> ManifestCache::ids() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : elems_) out.push_back(e.id);
  return out;
}

void ManifestCache::clear() {
  std::lock_guard lk(mu_);
  elems_.clear();
  weight_ = 0;
}

// One process-wide cache, built on first call, shared by every store and told apart by store
// directory.
ManifestCache& MANIFESTS() {
  static ManifestCache cache(kManifestCacheWeight);
  return cache;
}

namespace {

// Turns a JSON parse error into a corrupt-index error.
Result<KraManifest> parse_stored(ByteView bytes) {
  auto m = parse_manifest(as_text(bytes));
  if (!m) return std::unexpected(LomError::corrupt_index(m.error()));
  return std::move(*m);
}

}  // namespace

Result<std::shared_ptr<const KraManifest>> load_manifest(ObjectStore& store, std::string_view doc,
                                                         std::string_view manifest_id) {
  // With verified reads the cache is skipped and every load reconstructs and parses, though the
  // result is still inserted.
  if (!store.verify_reads()) {
    if (auto hit = MANIFESTS().lookup(store.store_dir(), manifest_id)) return hit;
  }
  LOM_TRY_ASSIGN(auto bytes, objects::reconstruct(store, manifest_key(doc), manifest_id));
  LOM_TRY_ASSIGN(auto m, parse_stored(bytes));
  uint64_t weight = manifest_weight(m);
  auto handle = std::make_shared<const KraManifest>(std::move(m));
  // Two loads that miss at once both parse; the second insert is ignored, and its caller keeps its
  // own uncached handle.
  MANIFESTS().insert(store.store_dir(), manifest_id, handle, weight);
  return handle;
}

// Goes through the caller's reconstruct memo instead of MANIFESTS and returns its own copy of the
// manifest.
Result<KraManifest> load_manifest_memo(ObjectStore& store, std::string_view doc, std::string_view manifest_id,
                                       objects::ReconstructMemo& memo) {
  LOM_TRY_ASSIGN(auto bytes, objects::reconstruct_cached(store, manifest_key(doc), manifest_id, memo));
  return parse_stored(*bytes);
}

// Lists (stream key, hash) pairs: one for each raw entry's blob and one for each tile of the other
// kinds.
std::vector<std::pair<std::string, std::string>> referenced_streams(std::string_view doc, const KraManifest& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : m.entries) {
    if (e.kind == EntryKind::Raw) {
      out.emplace_back(entry_key(doc, e.path), e.blob);
    } else {
      for (const auto& t : e.tiles) out.emplace_back(tile_key(doc, e.path, t.x, t.y), t.hash);
    }
  }
  return out;
}

}  // namespace lom::kra
