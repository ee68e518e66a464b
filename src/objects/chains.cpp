/*
 * Keeps per-key version chains grouped into shard files and caches each shard in memory as a
 * shared pointer, so readers get snapshots while edits copy on write. A shard file is the 5-byte
 * magic followed by a zstd frame holding a length-prefixed payload, which encode_chains writes and
 * decode_chains reads back. ChainStore::load reads a shard, moves any chain whose key belongs to
 * another shard into that shard, and marks both dirty. flush then writes dirty shards, writing the
 * receiving shards before the giving ones. Failed loads are recorded in failures_, and
 * report_failures sets aside undecodable files.
 */
#include "objects/chains.hpp"

#include "base/clock.hpp"
#include "base/coding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "base/try.hpp"
#include "objects/codec.hpp"
#include "objects/store_files.hpp"
#include "base/durable.hpp"

namespace lom {

namespace {

constexpr char kMagic[5] = {'L', 'O', 'M', 'C', '2'};
// Entries reserved up front while decoding, whatever count the file claims.
constexpr size_t kReserveBytes = size_t{1} << 20;

// Cursor over an untrusted payload; every read checks the bytes left, and a false return leaves
// the value unusable and stops decoding.
class PayloadReader {
 public:
  explicit PayloadReader(ByteView b) : b_(b) {}
  bool u64(uint64_t& v) {
    // at_ never exceeds size(), so this subtraction cannot wrap.
    if (b_.size() - at_ < 8) return false;
    v = coding::decode_le64(b_.data() + at_);
    at_ += 8;
    return true;
  }
  bool u8(uint8_t& v) {
    if (at_ >= b_.size()) return false;
    v = b_[at_++];
    return true;
  }
  // Text is a u64 byte length then that many bytes, which must be valid UTF-8; a length larger
  // than what remains fails before any copy.
  bool text(std::string& s) {
    uint64_t n = 0;
    if (!u64(n) || n > b_.size() - at_) return false;
    std::string_view t(reinterpret_cast<const char*>(b_.data() + at_), static_cast<size_t>(n));
    if (!is_valid_utf8(t)) return false;
    s.assign(t);
    at_ += static_cast<size_t>(n);
    return true;
  }

 private:
  ByteView b_;
  size_t at_ = 0;
};

void put_text(Bytes& out, std::string_view s) {
  coding::put_le64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Payload layout: key count, then per key its text, a version count, and per version the id, a 0/1
// tag for an optional base text, and a u64 depth.
std::optional<Chains> decode_payload(ByteView payload) {
  PayloadReader r(payload);
  uint64_t keys = 0;
  if (!r.u64(keys)) return std::nullopt;
  Chains out;
  for (uint64_t k = 0; k < keys; ++k) {
    std::string key;
    uint64_t count = 0;
    if (!r.text(key) || !r.u64(count)) return std::nullopt;
    Chain chain;
    // A forged count such as 2^40 reserves at most 1 MiB worth of Version objects; larger real
    // chains still grow through push_back.
    chain.reserve(static_cast<size_t>(std::min<uint64_t>(count, kReserveBytes / sizeof(Version))));
    for (uint64_t v = 0; v < count; ++v) {
      Version ver;
      uint8_t tag = 0;
      // Tags other than 0 or 1 reject the whole payload.
      if (!r.text(ver.id) || !r.u8(tag) || tag > 1) return std::nullopt;
      if (tag == 1) {
        ver.base.emplace();
        if (!r.text(*ver.base)) return std::nullopt;
      }
      if (!r.u64(ver.depth)) return std::nullopt;
      chain.push_back(std::move(ver));
    }
    // A key repeated in one payload keeps its last chain.
    out.insert_or_assign(std::move(key), std::move(chain));
  }
  return out;
}


}  // namespace

std::optional<Chains> decode_chains(ByteView bytes) {
  if (bytes.size() < 5 || std::memcmp(bytes.data(), kMagic, 5) != 0) return std::nullopt;
  auto payload = codec::zstd_decompress(bytes.subspan(5));
  if (!payload) return std::nullopt;
  return decode_payload(*payload);
}

Result<Bytes> encode_chains(const Chains& chains) {
  Bytes payload;
  coding::put_le64(payload, chains.size());
  for (const auto& [key, chain] : chains) {
    put_text(payload, key);
    coding::put_le64(payload, chain.size());
    for (const Version& v : chain) {
      put_text(payload, v.id);
      payload.push_back(v.base ? 1 : 0);
      if (v.base) put_text(payload, *v.base);
      coding::put_le64(payload, v.depth);
    }
  }
  // Compresses at zstd level 1; a compression error is returned instead of the bytes.
  LOM_TRY_ASSIGN(auto frame, codec::zstd_compress(payload, 1));
  Bytes out(kMagic, kMagic + 5);
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

std::optional<Chains> read_chains_file(const std::filesystem::path& path) {
  Bytes bytes;
  if (read_file_errno(path, bytes) != 0) return std::nullopt;
  return decode_chains(bytes);
}

// A missing file is a valid empty shard, not a failure; other read errors and bad contents are
// reported as different kinds.
std::variant<Chains, ShardFailureKind> read_shard(const std::filesystem::path& path) {
  Bytes bytes;
  int e = read_file_errno(path, bytes);
  if (e == ENOENT) return Chains{};
  if (e != 0) return ShardFailureKind::Unreadable;
  auto c = decode_chains(bytes);
  if (!c) return ShardFailureKind::Undecodable;
  return std::move(*c);
}

// Appends, in incoming order, each version whose id is not yet in target; a repeated id within
// incoming is appended once, because earlier appends are already in target.
void merge_versions(Chain& target, const Chain& incoming) {
  for (const Version& v : incoming) {
    bool present = std::any_of(target.begin(), target.end(), [&](const Version& t) { return t.id == v.id; });
    if (!present) target.push_back(v);
  }
}

ChainStore::ChainStore(std::filesystem::path chains_dir) : dir_(std::move(chains_dir)) {}

// Reads a shard file into the cache (caller holds the write lock); load
// failures are recorded and the shard starts empty.
std::shared_ptr<Chains> ChainStore::read_into_cache_locked(const std::string& shard) {
  // Writes shards_ without locking, so the caller must already hold shards_mu_ exclusively.
  std::filesystem::path path = store_files::shard_file(dir_, shard);
  auto r = read_shard(path);
  std::shared_ptr<Chains> chains;
  if (auto* c = std::get_if<Chains>(&r)) {
    chains = std::make_shared<Chains>(std::move(*c));
  } else {
    {
      std::lock_guard lk(failures_mu_);
      failures_.push_back({path, std::get<ShardFailureKind>(r)});
    }
    chains = std::make_shared<Chains>();
  }
  shards_[shard] = chains;
  return chains;
}

std::shared_ptr<const Chains> ChainStore::load(const std::string& shard) {
  {
    // Fast path under a shared lock; the exclusive lock below must look again, because another
    // thread may have cached the shard in between.
    std::shared_lock lk(shards_mu_);
    auto it = shards_.find(shard);
    if (it != shards_.end()) return it->second;
  }
  std::unique_lock lk(shards_mu_);
  auto it = shards_.find(shard);
  if (it != shards_.end()) return it->second;

  std::shared_ptr<Chains> here = read_into_cache_locked(shard);
  // Chains filed under another shard (an older layout kept tiles in the
  // document's shard) move to their own shard, merged with what is there.
  std::vector<std::string> misplaced;
  // Keys are collected first because erasing from *here while iterating over it would invalidate
  // the loop.
  for (const auto& [key, chain] : *here) {
    if (shard_of(key) != shard) misplaced.push_back(key);
  }
  if (!misplaced.empty()) {
    for (const std::string& key : misplaced) {
      std::string target_name = shard_of(key);
      auto t = shards_.find(target_name);
      std::shared_ptr<Chains> target = t != shards_.end() ? t->second : read_into_cache_locked(target_name);
      // Copy-on-write: other holders keep their unchanged snapshot, and the copy replaces the map
      // entry before any mutation.
      if (target.use_count() > 2) {  // the map's reference and ours: anyone else sees the old value
        target = std::make_shared<Chains>(*target);
        shards_[target_name] = target;
      }
      // `here` was just created and is shared only with the map, so it is changed in place.
      auto& moved = (*here)[key];
      auto existing = target->find(key);
      if (existing != target->end()) {
        merge_versions(existing->second, moved);
      } else {
        target->emplace(key, std::move(moved));
      }
      here->erase(key);
      std::lock_guard dl(dirty_mu_);
      dirty_.insert(target_name);
    }
    {
      std::lock_guard dl(dirty_mu_);
      // The giving shard is also marked split, so flush writes it last and release holds off until
      // a flush has written both sides.
      dirty_.insert(shard);
    }
    std::lock_guard sl(split_mu_);
    split_.insert(shard);
  }
  return here;
}

std::shared_ptr<const Chains> ChainStore::shard_for(std::string_view key) {
  std::string own = shard_of(key);
  std::string doc = doc_shard_of(key);
  // Loading the document's shard first moves any of this key's chains filed there into its own
  // shard before that shard is returned.
  if (doc != own) (void)load(doc);
  return load(own);
}

std::optional<Chain> ChainStore::chain(std::string_view key) {
  auto chains = shard_for(key);
  auto it = chains->find(std::string(key));
  if (it == chains->end()) return std::nullopt;
  // Returns a copy, so later edits do not change the caller's chain.
  return it->second;
}

void ChainStore::edit_shard(std::string_view key, const std::function<void(Chains&)>& edit) {
  std::string shard = shard_of(key);
  (void)shard_for(key);
  std::unique_lock lk(shards_mu_);
  auto it = shards_.find(shard);
  // Throws if the shard left the cache, for example through release, between that load and taking
  // the lock.
  if (it == shards_.end()) throw std::logic_error("shard just loaded");
  // Readers that got this shard from load or chain keep the old snapshot; the edit goes to a fresh
  // copy.
  if (it->second.use_count() > 1) it->second = std::make_shared<Chains>(*it->second);
  edit(*it->second);
  std::lock_guard dl(dirty_mu_);
  dirty_.insert(shard);
}

std::string ChainStore::push_version(std::string_view key, Version v) {
  std::string id = v.id;
  edit_shard(key, [&](Chains& chains) { chains[std::string(key)].push_back(std::move(v)); });
  return id;
}

// Versions are moved out of the caller's vector. Only adjacent entries of one shard share an edit:
// shards A, A, B, A give three calls covering [0,2), [2,3) and [3,4).
void ChainStore::push_versions(std::vector<std::pair<std::string_view, Version>>& versions) {
  for (size_t i = 0; i < versions.size();) {
    const std::string shard = shard_of(versions[i].first);
    size_t j = i + 1;
    while (j < versions.size() && shard_of(versions[j].first) == shard) ++j;
    edit_shard(versions[i].first, [&](Chains& chains) {
      for (size_t k = i; k < j; ++k) chains[std::string(versions[k].first)].push_back(std::move(versions[k].second));
    });
    i = j;
  }
}

void ChainStore::replace_chain(std::string_view key, Chain chain) {
  edit_shard(key, [&](Chains& chains) {
    // An empty chain removes the key rather than storing an empty entry.
    if (chain.empty()) {
      chains.erase(std::string(key));
    } else {
      chains[std::string(key)] = std::move(chain);
    }
  });
}

// Merges every shard file on disk with the cache. Files that cannot be read or decoded are
// skipped, and a directory error ends the scan quietly.
std::map<std::string, Chain> ChainStore::export_all() {
  std::map<std::string, Chain> all;
  std::vector<std::pair<std::string, Chain>> misplaced;
  std::error_code ec;
  std::filesystem::directory_iterator dir(dir_, ec), end;
  for (; !ec && dir != end; dir.increment(ec)) {
    const auto& path = dir->path();
    std::error_code tec;
    if (!dir->is_regular_file(tec)) continue;
    if (store_files::file_kind(store_files::Folder::Chains, path.filename().string()) != store_files::FileKind::Shard) {
      continue;
    }
    auto chains = read_chains_file(path);
    if (!chains) continue;
    for (auto& [key, chain] : *chains) {
      // A chain counts as correctly placed when its key maps to this very file; misplaced copies
      // are merged only after all files have been read.
      if (store_files::shard_file(dir_, shard_of(key)).filename() == path.filename()) {
        all.insert_or_assign(key, std::move(chain));
      } else {
        misplaced.emplace_back(key, std::move(chain));
      }
    }
  }
  for (auto& [key, chain] : misplaced) {
    auto it = all.find(key);
    if (it != all.end()) {
      merge_versions(it->second, chain);
    } else {
      all.emplace(key, std::move(chain));
    }
  }
  std::shared_lock lk(shards_mu_);
  for (const auto& [name, chains] : shards_) {
    // Cached shards override disk, since they hold any edits not yet flushed.
    for (const auto& [key, chain] : *chains) all.insert_or_assign(key, chain);
  }
  return all;
}

Status ChainStore::flush() {
  std::vector<std::string> names;
  {
    std::shared_lock lk(shards_mu_);
    std::unordered_set<std::string> split;
    {
      std::lock_guard sl(split_mu_);
      split = split_;
    }
    std::lock_guard dl(dirty_mu_);
    if (dirty_.empty()) return {};
    names.assign(dirty_.begin(), dirty_.end());
    // Shards that received moved chains reach disk before the shard that gave them away.
    std::stable_partition(names.begin(), names.end(), [&](const std::string& n) { return !split.contains(n); });
  }
  for (const std::string& name : names) {
    std::shared_ptr<const Chains> chains;
    {
      std::shared_lock lk(shards_mu_);
      auto it = shards_.find(name);
      // A shard released since the snapshot was taken is skipped.
      if (it == shards_.end()) continue;
      chains = it->second;
    }
    // Writing happens without holding shards_mu_; on error dirty_ and split_ stay as they are, so
    // the next flush writes every name again.
    LOM_TRY(write_shard(name, *chains));
  }
  // The exclusive lock keeps load and edit_shard from marking shards while the sets are cleared.
  std::unique_lock lk(shards_mu_);
  {
    std::lock_guard dl(dirty_mu_);
    dirty_.clear();
  }
  std::lock_guard sl(split_mu_);
  split_.clear();
  return {};
}

Status ChainStore::write_shard(const std::string& shard, const Chains& chains) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected(io_at(dir_, ec.value()));
  LOM_TRY_ASSIGN(auto bytes, encode_chains(chains));
  // Each shard file is replaced as a whole through write_atomic.
  return write_atomic(store_files::shard_file(dir_, shard), bytes);
}

Status ChainStore::release(const std::string& shard) {
  // A failed load must reach the save's report before any shard is
  // written, and chains moved between shards reach disk together.
  if (has_failures()) return {};
  {
    std::lock_guard sl(split_mu_);
    if (!split_.empty()) return {};
  }
  std::unique_lock lk(shards_mu_);
  auto it = shards_.find(shard);
  // An uncached shard has nothing to write or evict.
  if (it == shards_.end()) return {};
  bool dirty = false;
  {
    std::lock_guard dl(dirty_mu_);
    dirty = dirty_.contains(shard);
  }
  if (dirty) {
    // If the write fails, the shard stays cached and dirty.
    LOM_TRY(write_shard(shard, *it->second));
    std::lock_guard dl(dirty_mu_);
    dirty_.erase(shard);
  }
  shards_.erase(it);
  return {};
}

bool ChainStore::has_failures() {
  std::lock_guard lk(failures_mu_);
  return !failures_.empty();
}

Status ChainStore::report_failures() {
  std::vector<ShardFailure> failures;
  {
    std::lock_guard lk(failures_mu_);
    failures = failures_;
  }
  if (failures.empty()) return {};
  std::vector<std::string> notes;
  for (const ShardFailure& f : failures) {
    std::string name = path_text(f.path.filename());
    // An undecodable file is renamed with a timestamp so that the next save writes a fresh shard;
    // a failed rename returns an I/O error before any later failure is handled.
    if (f.kind == ShardFailureKind::Undecodable && is_regular(f.path)) {
      std::string kept = store_files::set_aside_shard(name, clock::now_iso_filesafe());
      std::filesystem::path to = f.path.parent_path() / kept;
      if (int e = rename_once(f.path, to); e != 0) return std::unexpected(io_at(f.path, e));
      notes.push_back(fmt::format("chains/{} couldn't be decoded, so it was kept aside as {}; saving again starts a fresh one",
                                  name, kept));
    } else {
      notes.push_back(fmt::format("chains/{} couldn't be read", name));
    }
  }
  std::string joined;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += notes[i];
  }
  // failures_ is not cleared here, so has_failures still blocks release after the report.
  return std::unexpected(LomError::history_damaged(std::move(joined)));
}

}  // namespace lom
