#include "objects/object_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/cpu.hpp"
#include "base/durable.hpp"
#include "base/try.hpp"
#include "objects/codec.hpp"
#include "objects/store_files.hpp"

namespace lom {

void ObjectStore::remember_recent(std::string key, std::string id, std::shared_ptr<const Bytes> bytes) {
  std::lock_guard g(recent_mu_);
  recent_ = {std::move(key), std::move(id), std::move(bytes)};
}

std::shared_ptr<const Bytes> ObjectStore::recent(std::string_view key, std::string_view id) const {
  std::lock_guard g(recent_mu_);
  if (recent_.bytes && recent_.key == key && recent_.id == id) return recent_.bytes;
  return nullptr;
}

}  // namespace lom

namespace lom::objects {

namespace {

constexpr uint8_t kPng[4] = {0x89, 0x50, 0x4E, 0x47};
constexpr uint8_t kZip[4] = {0x50, 0x4B, 0x03, 0x04};
constexpr uint8_t kZstd[4] = {0x28, 0xB5, 0x2F, 0xFD};
// Bases are indexed by a suffix array of signed 32-bit positions.
constexpr size_t kMaxBase = size_t{1} << 31;
// Keys of document manifests keep shorter delta runs.
constexpr uint64_t kManifestChainMax = 5;
// Batches from this many new objects are written as one pack.
constexpr size_t kPackThreshold = 32;
// Object reads from packs allocate at most this much ahead of the bytes read.
constexpr size_t kReadStep = size_t{1} << 20;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string key_at(std::string_view key, std::string_view id) { return fmt::format("{}@{}", key, id); }

const Version* find_version(const Chain& chain, std::string_view id) {
  for (const Version& v : chain) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

bool is_base_of_any(const Chain& chain, std::string_view id) {
  return std::any_of(chain.begin(), chain.end(), [&](const Version& v) { return v.base && *v.base == id; });
}

Result<Bytes> read_pack_entry(const PackLoc& loc) {
  const PackFile& pack = *loc.pack;
  // The index is untrusted: allocate no further ahead than the file reaches.
  uint64_t avail = pack.size > loc.offset ? pack.size - loc.offset : 0;
  Bytes out(static_cast<size_t>(std::min<uint64_t>(loc.length, std::max<uint64_t>(avail, 1))));
  uint64_t got = 0;
  while (got < loc.length) {
    if (got == out.size()) out.resize(static_cast<size_t>(std::min<uint64_t>(loc.length, got + kReadStep)));
    ssize_t r = ::pread(pack.fd, out.data() + got, out.size() - got, static_cast<off_t>(loc.offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(pack.path, errno));
    }
    if (r == 0) {
      return std::unexpected(LomError::missing_object(
          fmt::format("{} truncated at {}+{}", path_text(pack.path), loc.offset, got)));
    }
    got += static_cast<uint64_t>(r);
  }
  out.resize(static_cast<size_t>(loc.length));
  return out;
}

Result<Bytes> read_loose(const fs::path& path, std::string_view name) {
  const Fd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!owned.is_open()) {
    if (errno == ENOENT) return std::unexpected(LomError::missing_object(std::string(name)));
    return std::unexpected(io_at(path, errno));
  }
  const int fd = owned.get();
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(std::max<size_t>(out.size() * 2, 65536));
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_at(path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Status verify(ObjectStore& store, std::string_view key, const Version& v, const Bytes& content) {
  if (!store.verify_reads()) return {};
  if (hash_bytes(content) != v.id) return std::unexpected(LomError::corrupt_object(key_at(key, v.id)));
  return {};
}

// The versions from `id` back along base links, each with its object bytes,
// stopping at a full copy or at a version the memo already holds. A walk
// longer than the chain means the base links loop: the chain is damaged.
struct Step {
  const Version* version;
  Bytes object;
};
struct Walk {
  std::vector<Step> steps;  // requested version first
  SharedBytes start;        // memo content below the last step, if the walk ended on a hit
};

SharedBytes memo_take(ReconstructMemo& memo, std::string_view id) {
  for (auto it = memo.entries.begin(); it != memo.entries.end(); ++it) {
    if (it->first == id) {
      auto entry = std::move(*it);
      memo.entries.erase(it);
      memo.entries.push_back(std::move(entry));
      return memo.entries.back().second;
    }
  }
  return nullptr;
}

Result<Walk> walk_back(ObjectStore& store, std::string_view key, const Chain& chain, std::string_view id,
                       ReconstructMemo* memo) {
  Walk w;
  std::string want(id);
  while (true) {
    if (memo != nullptr && !w.steps.empty()) {
      if (SharedBytes hit = memo_take(*memo, want)) {
        w.start = std::move(hit);
        return w;
      }
    }
    const Version* v = find_version(chain, want);
    if (v == nullptr) return std::unexpected(LomError::missing_object(key_at(key, want)));
    if (w.steps.size() >= chain.size()) return std::unexpected(LomError::corrupt_object(key_at(key, id)));
    LOM_TRY_ASSIGN(auto bytes, read_object_bytes(store, v->object_name()));
    w.steps.push_back({v, std::move(bytes)});
    if (!v->base) return w;
    want = *v->base;
  }
}

// ---- the newest manifest text ----------------------------------------------------

constexpr std::string_view kTipMagic = "LOMTIP1\n";
// A cache file whose header runs longer than this is not ours.
constexpr size_t kTipHeaderMax = 1024;
// Texts above this are not kept in the cache file.
constexpr uint64_t kTipMax = uint64_t{1} << 30;

bool is_manifest_key(std::string_view key) { return key.size() > 9 && ends_with(key, ":manifest"); }

fs::path tip_cache_path(const ObjectStore& store) { return store.objects_dir().parent_path() / store_files::kTipCache; }

std::string tip_header(std::string_view key, std::string_view id) { return fmt::format("{}{}\n{}\n", kTipMagic, key, id); }

void remember_text(ObjectStore& store, std::string_view key, std::string_view id, SharedBytes bytes) {
  store.remember_recent(std::string(key), std::string(id), std::move(bytes));
}

// The cache file holds "LOMTIP1\n{key}\n{id}\n" and the text. Anything
// else, a text that does not hash to the id, or a failed read is a miss.
SharedBytes read_tip_cache(const ObjectStore& store, std::string_view key, std::string_view id) {
  const Fd owned(::open(tip_cache_path(store).c_str(), O_RDONLY | O_CLOEXEC));
  if (!owned.is_open()) return nullptr;
  const int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kTipMax + kTipHeaderMax) {
    return nullptr;
  }
  const std::string header = tip_header(key, id);
  if (header.size() > kTipHeaderMax || static_cast<uint64_t>(st.st_size) < header.size()) return nullptr;
  std::string got(header.size(), '\0');
  if (pread_exact(fd, 0, reinterpret_cast<uint8_t*>(got.data()), got.size()) != 0 || got != header) return nullptr;
  auto text = std::make_shared<Bytes>(static_cast<size_t>(st.st_size) - header.size());
  if (pread_exact(fd, header.size(), text->data(), text->size()) != 0) return nullptr;
  if (hash_bytes(*text) != id) return nullptr;
  return text;
}

// Replaces the cache file through a temporary sibling, synced like every
// store file (a failure only costs the cache). Only commits write it, under
// the repository lock, so one temporary name serves (a kill leaves at most
// that file, which the next commit reuses).
void write_tip_cache(const ObjectStore& store, std::string_view key, std::string_view id, ByteView text) {
  if (text.size() > kTipMax) return;
  const fs::path target = tip_cache_path(store);
  auto tmp = TempFile::create(target.parent_path() / store_files::temp_of(store_files::kTipCache));
  if (!tmp) return;
  const std::string header = tip_header(key, id);
  const bool ok = write_all_fd(tmp->fd(), reinterpret_cast<const uint8_t*>(header.data()), header.size()) == 0 &&
                  write_all_fd(tmp->fd(), text.data(), text.size()) == 0;
  if (ok && tmp->sync_and_close()) (void)tmp->commit(target);
}

// The text of a manifest version when this process or the cache file has it.
SharedBytes recent_text(ObjectStore& store, std::string_view key, std::string_view id) {
  if (SharedBytes hit = store.recent(key, id)) return hit;
  SharedBytes hit = read_tip_cache(store, key, id);
  if (hit) remember_text(store, key, id, hit);
  return hit;
}

}  // namespace

bool has_compressed_magic(ByteView c) {
  if (c.size() < 4) return false;
  return std::memcmp(c.data(), kPng, 4) == 0 || std::memcmp(c.data(), kZip, 4) == 0 ||
         std::memcmp(c.data(), kZstd, 4) == 0;
}

int level_for(std::string_view key, ByteView content) {
  if (has_compressed_magic(content)) return 1;
  if (key.find(":tile:") != std::string_view::npos) return 1;
  return 3;
}

// ---- loose objects and reads ---------------------------------------------------

Status write_loose(const fs::path& objects_dir, std::string_view name, ByteView bytes) {
  const fs::path final_path = store_files::loose_path(objects_dir, name);
  struct stat st {};
  if (::stat(final_path.c_str(), &st) == 0) return {};
  const fs::path dir = final_path.parent_path();
  LOM_TRY(make_dirs(dir));
  return write_via_temp(final_path, dir / store_files::temp_of(name), bytes);
}

Result<PackSource> object_source(ObjectStore& store, std::string_view name) {
  auto packs = store.packs().get(store.objects_dir());
  if (auto loc = packs->find(name)) return PackSource{std::string(name), loc->length, loc->pack->path, loc->offset};
  const fs::path p = store_files::loose_path(store.objects_dir(), name);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(LomError::missing_object(std::string(name)));
    return std::unexpected(io_at(p, errno));
  }
  return PackSource{std::string(name), static_cast<uint64_t>(st.st_size), p, 0};
}

Result<Bytes> decode_version(const Version& v, ByteView object, const Bytes* base) {
  if (!v.base) return codec::zstd_decompress(object);
  if (base == nullptr) return std::unexpected(LomError::missing_object(v.object_name()));
  return codec::bspatch_apply(*base, object);
}

bool object_exists(ObjectStore& store, std::string_view name) {
  auto packs = store.packs().get(store.objects_dir());
  if (packs->contains(name)) return true;
  struct stat st {};
  return ::stat(store_files::loose_path(store.objects_dir(), name).c_str(), &st) == 0;
}

Result<Bytes> read_object_bytes(ObjectStore& store, std::string_view name) {
  auto packs = store.packs().get(store.objects_dir());
  if (auto loc = packs->find(name)) return read_pack_entry(*loc);
  return read_loose(store_files::loose_path(store.objects_dir(), name), name);
}

// ---- reconstruction ----------------------------------------------------------

void put(ReconstructMemo& memo, std::string id, SharedBytes bytes) {
  if (memo.entries.size() >= 4) memo.entries.pop_front();
  memo.entries.emplace_back(std::move(id), std::move(bytes));
}

Result<Bytes> reconstruct(ObjectStore& store, std::string_view key, std::string_view id) {
  auto shard = store.chains().shard_for(key);
  auto c = shard->find(std::string(key));
  if (c == shard->end()) return std::unexpected(LomError::file_not_tracked(std::string(key)));
  // Manifest texts are long delta chains of a few MB each; the newest one is
  // kept (checked reads always rebuild from the objects).
  const bool keep = is_manifest_key(key) && !store.verify_reads();
  if (keep && find_version(c->second, id) != nullptr) {
    if (SharedBytes hit = recent_text(store, key, id)) return *hit;
  }
  LOM_TRY_ASSIGN(auto walk, walk_back(store, key, c->second, id, nullptr));
  Bytes content;
  for (auto s = walk.steps.rbegin(); s != walk.steps.rend(); ++s) {
    LOM_TRY_ASSIGN(auto next, decode_version(*s->version, s->object, &content));
    LOM_TRY(verify(store, key, *s->version, next));
    content = std::move(next);
  }
  if (keep) remember_text(store, key, id, std::make_shared<const Bytes>(content));
  return content;
}

Result<SharedBytes> reconstruct_cached(ObjectStore& store, std::string_view key, std::string_view id,
                                       ReconstructMemo& memo) {
  if (SharedBytes hit = memo_take(memo, id)) return hit;
  auto shard = store.chains().shard_for(key);
  auto c = shard->find(std::string(key));
  if (c == shard->end()) return std::unexpected(LomError::file_not_tracked(std::string(key)));
  const Chain& chain = c->second;
  LOM_TRY_ASSIGN(auto walk, walk_back(store, key, chain, id, &memo));
  SharedBytes content = walk.start;
  for (auto s = walk.steps.rbegin(); s != walk.steps.rend(); ++s) {
    LOM_TRY_ASSIGN(auto next, decode_version(*s->version, s->object, content.get()));
    LOM_TRY(verify(store, key, *s->version, next));
    content = std::make_shared<const Bytes>(std::move(next));
    // Every step below the requested one is some version's base; the
    // requested one is kept only when another version derives from it.
    if (s + 1 != walk.steps.rend() || is_base_of_any(chain, s->version->id)) put(memo, s->version->id, content);
  }
  return content;
}

// ---- preparing and storing ------------------------------------------------------

namespace {

// Which of n objects (named by name_of) the store holds neither in a pack
// nor loose. A loose object lives in its fan-out folder: a folder that is
// not there holds none, so each folder is looked at once, not each object.
// The pack index is let go of before returning (a pack written next would
// otherwise have to copy it).
template <class NameOf>
Result<std::vector<bool>> missing_objects(ObjectStore& store, size_t n, NameOf name_of) {
  std::vector<bool> missing(n, true);
  std::vector<size_t> loose_candidates;
  {
    auto packs = store.packs().get(store.objects_dir());
    for (size_t i = 0; i < n; ++i) {
      if (packs->contains(name_of(i))) {
        missing[i] = false;
      } else {
        loose_candidates.push_back(i);
      }
    }
  }
  const fs::path objects = store.objects_dir();
  std::array<int8_t, 65536> folder{};  // by the name's first two characters: 0 not looked at, 1 there, -1 not
  std::vector<size_t> look;
  for (size_t i : loose_candidates) {
    const std::string& name = name_of(i);
    const size_t slot = name.size() >= 2 ? (static_cast<uint8_t>(name[0]) << 8 | static_cast<uint8_t>(name[1])) : 0;
    if (folder[slot] == 0) {
      struct stat st {};
      folder[slot] = ::stat(store_files::loose_path(objects, name).parent_path().c_str(), &st) == 0 ? 1 : -1;
    }
    if (folder[slot] > 0) look.push_back(i);
  }
  LOM_TRY_ASSIGN(auto present, cpu::par_map_n<bool>(look.size(), [&](size_t k) -> Result<bool> {
    struct stat st {};
    return ::stat(store_files::loose_path(objects, name_of(look[k])).c_str(), &st) == 0;
  }));
  for (size_t k = 0; k < look.size(); ++k) {
    if (present[k]) missing[look[k]] = false;
  }
  return missing;
}

// The indexes (into n distinct objects) of those the store does not hold
// yet, in order; their bytes are counted as this command's stored bytes.
template <class NameOf, class LengthOf>
Result<std::vector<size_t>> objects_to_write(ObjectStore& store, size_t n, NameOf name_of, LengthOf length_of) {
  LOM_TRY_ASSIGN(auto missing, missing_objects(store, n, name_of));
  std::vector<size_t> to_write;
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    if (missing[i]) {
      to_write.push_back(i);
      bytes += length_of(i);
    }
  }
  store.add_stored_bytes(bytes);
  return to_write;
}

// Appends the versions of a batch's items whose objects are now stored;
// the ids of all items, in order.
std::vector<std::string> record_versions(ObjectStore& store, std::vector<std::pair<std::string, Prepared>>& items) {
  std::vector<std::string> ids;
  ids.reserve(items.size());
  std::vector<std::pair<std::string_view, Version>> versions;
  versions.reserve(items.size());
  for (auto& [key, p] : items) {
    if (p.already_stored) {
      ids.push_back(p.id);
    } else {
      ids.push_back(p.version.id);
      versions.emplace_back(key, std::move(p.version));
    }
  }
  store.chains().push_versions(versions);
  return ids;
}

}  // namespace

namespace {

// How a version of `content` with `id` joins `chain`: already there, a
// delta to try against its last version (then `last` is set), or whole.
enum class Plan { Stored, Delta, Whole };

Plan plan_for(const Chain* chain, std::string_view key, std::string_view id, ByteView content, size_t min_delta,
              uint64_t delta_chain_max, std::optional<Version>& last) {
  uint64_t limit = delta_chain_max;
  if (key.size() > 8 && ends_with(key, ":manifest")) limit = std::min(limit, kManifestChainMax);
  if (chain != nullptr) {
    if (find_version(*chain, id) != nullptr) return Plan::Stored;
    if (!chain->empty()) last = chain->back();
  }
  if (content.size() >= min_delta && !has_compressed_magic(content) && last && last->depth + 1 <= limit) {
    return Plan::Delta;
  }
  return Plan::Whole;
}

}  // namespace

Result<Precomputed> precompute(const Chain* chain, std::string_view key, ByteView content, size_t min_delta,
                               int level, uint64_t delta_chain_max) {
  Precomputed pre;
  pre.id = hash_bytes(content);
  pre.level = level;
  std::optional<Version> last;
  if (plan_for(chain, key, pre.id, content, min_delta, delta_chain_max, last) == Plan::Whole) {
    LOM_TRY_ASSIGN(auto frame, codec::zstd_compress(content, level));
    // It waits to be taken: at its own size, not the bound it was made in.
    frame.shrink_to_fit();
    pre.frame = std::move(frame);
  }
  return pre;
}

Result<Prepared> prepare_stream_opts(ObjectStore& store, std::string_view key, ByteView content, size_t min_delta,
                                     int level, Precomputed* pre) {
  Prepared p;
  p.id = pre ? std::move(pre->id) : hash_bytes(content);
  const bool manifest = key.size() > 8 && ends_with(key, ":manifest");

  std::optional<Version> last;
  Plan plan;
  {
    // The shard is a snapshot (versions appended meanwhile copy it), read
    // in place rather than copying the chain.
    auto shard = store.chains().shard_for(key);
    auto it = shard->find(std::string(key));
    plan = plan_for(it != shard->end() ? &it->second : nullptr, key, p.id, content, min_delta, store.delta_chain_max(),
                    last);
  }
  if (plan == Plan::Stored) {
    p.already_stored = true;
    return p;
  }

  if (plan == Plan::Delta) {
    auto base = reconstruct(store, key, last->id);
    if (base && base->size() < kMaxBase) {
      // A manifest is a list of records that a save moves about whole.
      LOM_TRY_ASSIGN(auto patch, codec::bsdiff_make(*base, content, manifest ? codec::DiffMatcher::Records : codec::DiffMatcher::Auto));
      LOM_TRY_ASSIGN(auto check, codec::bspatch_apply(*base, patch));
      if (check.size() == content.size() && std::equal(check.begin(), check.end(), content.begin())) {
        p.version = Version{p.id, last->id, last->depth + 1};
        p.object_name = patch_name(p.id, last->id);
        p.bytes = std::move(patch);
        return p;
      }
    }
  }

  if (pre && pre->frame && pre->level == level) {
    p.bytes = std::move(*pre->frame);
  } else {
    LOM_TRY_ASSIGN(auto frame, codec::zstd_compress(content, level));
    p.bytes = std::move(frame);
  }
  p.version = Version{p.id, std::nullopt, 0};
  p.object_name = full_name(p.id);
  return p;
}

Result<std::vector<std::string>> commit_prepared_batch(ObjectStore& store,
                                                       std::vector<std::pair<std::string, Prepared>> items) {
  // Distinct objects in first-occurrence order.
  std::vector<const Prepared*> distinct;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, p] : items) {
      if (!p.already_stored && seen.insert(p.object_name).second) distinct.push_back(&p);
    }
  }
  const fs::path objects = store.objects_dir();
  LOM_TRY_ASSIGN(auto missing, objects_to_write(
      store, distinct.size(), [&](size_t i) -> const std::string& { return distinct[i]->object_name; },
      [&](size_t i) { return distinct[i]->bytes.size(); }));
  std::vector<const Prepared*> to_write;
  to_write.reserve(missing.size());
  for (size_t i : missing) to_write.push_back(distinct[i]);

  if (to_write.size() < kPackThreshold) {
    LOM_TRY(cpu::par_for_n(to_write.size(), [&](size_t i) {
      return write_loose(objects, to_write[i]->object_name, to_write[i]->bytes);
    }));
  } else {
    std::vector<std::pair<std::string, const Bytes*>> objs;
    objs.reserve(to_write.size());
    for (const Prepared* p : to_write) objs.emplace_back(p->object_name, &p->bytes);
    LOM_TRY(store.packs().write_pack(objects, objs));
  }

  return record_versions(store, items);
}

// ---- batches gathered item by item ------------------------------------------------

namespace {

// Object bytes kept in memory before they go to the nameless file.
constexpr size_t kHeldInMemory = size_t{4} << 20;
// Bytes moved between the nameless file and the objects per step.
constexpr size_t kCopyStep = size_t{1} << 20;

}  // namespace

// The set-aside bytes of a batch's distinct objects, back to back: the
// file holds [0, in_file), memory the rest. The buffer and the file are
// kept from one batch to the next.
struct PreparedBatch::Held {
  struct Object {
    std::string name;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::deque<Object> objects;  // distinct names, first occurrence first (stable for `names`)
  std::unordered_map<std::string_view, size_t> names;  // name -> index in objects
  Bytes mem;
  std::optional<ScratchFile> file;
  uint64_t in_file = 0;

  uint64_t end() const { return in_file + mem.size(); }

  // Writes the memory part to the file.
  Status spill(const fs::path& objects_dir) {
    if (!file) {
      const fs::path dir = store_files::pack_dir(objects_dir);
      LOM_TRY(make_dirs(dir));
      LOM_TRY_ASSIGN(auto f, ScratchFile::create(dir));
      file.emplace(std::move(f));
    }
    if (int e = pwrite_all(file->fd(), mem.data(), mem.size(), in_file); e != 0) {
      return std::unexpected(io_at(store_files::pack_dir(objects_dir), e));
    }
    in_file += mem.size();
    mem.clear();
    return {};
  }

  // Reads [offset, offset + n) into dst.
  int read(uint64_t offset, uint8_t* dst, size_t n) const {
    if (offset >= in_file) {
      std::memcpy(dst, mem.data() + (offset - in_file), n);
      return 0;
    }
    const size_t from_file = static_cast<size_t>(std::min<uint64_t>(n, in_file - offset));
    if (int e = pread_exact(file->fd(), offset, dst, from_file); e != 0) return e;
    if (from_file < n) std::memcpy(dst + from_file, mem.data(), n - from_file);
    return 0;
  }

  // Writes [offset, offset + n) to fd at its position: the file part copied
  // inside the kernel where it can be.
  int copy_to(int fd, uint64_t offset, uint64_t n, Bytes& buf) const {
    while (n > 0 && offset < in_file) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, in_file - offset));
      loff_t from = static_cast<loff_t>(offset);
      ssize_t r = ::copy_file_range(file->fd(), &from, fd, nullptr, k, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // Not across these files: through memory.
        const size_t step = std::min<size_t>(k, kCopyStep);
        buf.resize(step);
        if (int e = pread_exact(file->fd(), offset, buf.data(), step); e != 0) return e;
        if (int e = write_all_fd(fd, buf.data(), step); e != 0) return e;
        r = static_cast<ssize_t>(step);
      }
      offset += static_cast<uint64_t>(r);
      n -= static_cast<uint64_t>(r);
    }
    if (n == 0) return 0;
    return write_all_fd(fd, mem.data() + (offset - in_file), static_cast<size_t>(n));
  }

  void clear() {
    objects.clear();
    names.clear();
    mem.clear();
    if (file && in_file > 0) {
      // The pages go with the bytes; the file stays for the next batch.
      if (::ftruncate(file->fd(), 0) != 0) file.reset();
    }
    in_file = 0;
  }
};

PreparedBatch::PreparedBatch(ObjectStore& store) : store_(store), held_(std::make_unique<Held>()) {}
PreparedBatch::~PreparedBatch() = default;

Status PreparedBatch::add(std::string key, Prepared p) {
  Held& h = *held_;
  Bytes bytes = std::move(p.bytes);
  p.bytes = Bytes();
  if (!p.already_stored && !h.names.contains(p.object_name)) {
    if (h.mem.size() + bytes.size() > kHeldInMemory && !h.mem.empty()) {
      if (auto s = h.spill(store_.objects_dir()); !s) return s;
    }
    h.objects.push_back({p.object_name, h.end(), bytes.size()});
    h.names.emplace(h.objects.back().name, h.objects.size() - 1);
    // One buffer for the batch's life (only an object larger than it, alone
    // in it, grows it); bytes go in with one copy.
    if (h.mem.capacity() < kHeldInMemory) h.mem.reserve(kHeldInMemory);
    const size_t at = h.mem.size();
    h.mem.resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(h.mem.data() + at, bytes.data(), bytes.size());
  }
  items_.emplace_back(std::move(key), std::move(p));
  return {};
}

Status PreparedBatch::take_from(PreparedBatch& other) {
  Held& from = *other.held_;
  for (auto& [key, p] : other.items_) {
    if (!p.already_stored && !held_->names.contains(p.object_name)) {
      if (auto it = from.names.find(p.object_name); it != from.names.end()) {
        const Held::Object& o = from.objects[it->second];
        p.bytes.resize(static_cast<size_t>(o.length));
        if (int e = from.read(o.offset, p.bytes.data(), p.bytes.size()); e != 0) {
          return std::unexpected(io_at(store_files::pack_dir(store_.objects_dir()), e));
        }
      }
    }
    if (auto s = add(std::move(key), std::move(p)); !s) return s;
  }
  other.items_.clear();
  from.clear();
  return {};
}

Result<std::vector<std::string>> PreparedBatch::commit() {
  Held& h = *held_;
  struct Clear {
    PreparedBatch& b;
    ~Clear() {
      b.items_.clear();
      b.held_->clear();
    }
  } clear{*this};
  // The objects the store does not hold yet, as commit_prepared_batch finds them.
  const fs::path objects = store_.objects_dir();
  LOM_TRY_ASSIGN(auto missing, objects_to_write(
      store_, h.objects.size(), [&](size_t i) -> const std::string& { return h.objects[i].name; },
      [&](size_t i) { return h.objects[i].length; }));
  std::vector<const Held::Object*> to_write;
  to_write.reserve(missing.size());
  for (size_t i : missing) to_write.push_back(&h.objects[i]);

  if (to_write.size() < kPackThreshold) {
    LOM_TRY(cpu::par_for_n(to_write.size(), [&](size_t i) -> Status {
      const Held::Object& o = *to_write[i];
      Bytes buf(static_cast<size_t>(o.length));
      if (int e = h.read(o.offset, buf.data(), buf.size()); e != 0) {
        return std::unexpected(io_at(store_files::pack_dir(objects), e));
      }
      return write_loose(objects, o.name, buf);
    }));
  } else {
    if (h.file && h.in_file > 0) {
      // When (nearly) every object is new, the set-aside bytes are the
      // pack's data as they stand, and the file becomes the pack where the
      // file system allows. The few the store already holds (a blank tile
      // met in an earlier batch) are then stored once more: a handful of
      // bytes, where leaving them out would mean copying all the others.
      uint64_t all = 0, missing_bytes = 0;
      for (const Held::Object& o : h.objects) all += o.length;
      for (const Held::Object* o : to_write) missing_bytes += o->length;
      const uint64_t held_already = all - missing_bytes;
      if (held_already <= all / 256) {
        std::vector<std::pair<std::string, uint64_t>> every;
        every.reserve(h.objects.size());
        for (const Held::Object& o : h.objects) every.emplace_back(o.name, o.length);
        LOM_TRY_ASSIGN(bool in_place, store_.packs().write_pack_in_place(objects, every, h.file->fd(), h.in_file, h.mem));
        if (in_place) {
          store_.add_stored_bytes(held_already);
          h.file.reset();
          h.in_file = 0;
          return record_versions(store_, items_);
        }
      }
    }
    std::vector<std::pair<std::string, uint64_t>> listed;
    listed.reserve(to_write.size());
    for (const Held::Object* o : to_write) listed.emplace_back(o->name, o->length);
    Bytes buf;
    LOM_TRY(store_.packs().write_pack(objects, listed, [&](int fd) {
      // Objects that follow each other in the set-aside bytes go in one copy.
      for (size_t i = 0; i < to_write.size();) {
        size_t j = i + 1;
        uint64_t n = to_write[i]->length;
        while (j < to_write.size() && to_write[j]->offset == to_write[i]->offset + n) n += to_write[j++]->length;
        if (int e = h.copy_to(fd, to_write[i]->offset, n, buf); e != 0) return e;
        i = j;
      }
      return 0;
    }));
  }

  return record_versions(store_, items_);
}

Result<std::string> commit_prepared(ObjectStore& store, std::string_view key, Prepared p) {
  if (p.already_stored) return p.id;
  if (!object_exists(store, p.object_name)) {
    LOM_TRY(write_loose(store.objects_dir(), p.object_name, p.bytes));
    store.add_stored_bytes(p.bytes.size());
  }
  return store.chains().push_version(key, std::move(p.version));
}

Result<std::string> store_stream(ObjectStore& store, std::string_view key, ByteView content) {
  LOM_TRY_ASSIGN(auto p, prepare_stream_opts(store, key, content, kMinDeltaSize, level_for(key, content)));
  auto id = commit_prepared(store, key, std::move(p));
  if (id && is_manifest_key(key)) {
    // The next commit diffs against this text and starts from it.
    remember_text(store, key, *id, std::make_shared<const Bytes>(content.begin(), content.end()));
    write_tip_cache(store, key, *id, content);
  }
  return id;
}

Result<std::string> store_manifest_text(ObjectStore& store, std::string_view key, SharedBytes text) {
  LOM_TRY_ASSIGN(auto p, prepare_stream_opts(store, key, *text, kMinDeltaSize, level_for(key, *text)));
  auto id = commit_prepared(store, key, std::move(p));
  if (id) {
    write_tip_cache(store, key, *id, *text);
    remember_text(store, key, *id, std::move(text));
  }
  return id;
}

}  // namespace lom::objects
