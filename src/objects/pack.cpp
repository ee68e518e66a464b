/*
 * Reads and writes pack files, which hold many objects in one file laid out as the magic, a 4-byte
 * index length H, a zstd-compressed index, an 8-byte data length D and then the objects' bytes
 * back to back. A pack is named by the hash of its compressed index, so the same objects in the
 * same order always give the same file name. Writers build the index with compressed_index, emit
 * the head and data, and commit a temporary file under that name. They then record each object's
 * absolute offset in PackIndex's shared Packs map. Readers get that map as a snapshot from
 * PackIndex::get, which loads every pack's header from the pack folder on first use.
 */
#include "objects/pack.hpp"

#include "base/coding.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "objects/codec.hpp"
#include "base/durable.hpp"
#include "base/progress.hpp"
#include "base/try.hpp"
#include "objects/store_files.hpp"

namespace lom {

namespace {

constexpr char kMagic[5] = {'L', 'O', 'M', 'P', '2'};
// Fixed bytes of a pack besides the index and the data: magic, H, D.
constexpr uint64_t kFixed = 17;
// Smallest encoded index entry: name length, offset, length.
constexpr uint64_t kMinEntry = 8 + 8 + 4;
// Size of BufWriter's buffer; writes at least this large bypass it.
constexpr size_t kWriteBuffer = 8192;

// Reads exactly n bytes at offset; false on a read error or end of file.
bool read_exact_at(int fd, uint64_t off, uint8_t* dst, size_t n) { return pread_exact(fd, off, dst, n) == 0; }

// Decodes the decompressed index as an 8-byte count, then per entry an 8-byte name length, the
// name, an 8-byte offset and a 4-byte length. Offsets stay relative to the data start. Any short
// field, overlong name or invalid UTF-8 rejects the whole index.
std::optional<std::vector<PackEntry>> parse_index(ByteView payload) {
  if (payload.size() < 8) return std::nullopt;
  const uint64_t count = coding::decode_le(payload.data(), 8);
  size_t at = 8;
  // Every entry takes at least kMinEntry bytes, so the count is bounded by the payload.
  if (count > (payload.size() - at) / kMinEntry) return std::nullopt;
  std::vector<PackEntry> out;
  // Capacity here is bounded by the check above: a 100-byte payload allows at most (100 - 8) / 20
  // = 4 entries, so a forged count cannot force a huge allocation.
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (payload.size() - at < 8) return std::nullopt;
    uint64_t len = coding::decode_le(payload.data() + at, 8);
    at += 8;
    // Compared against the remaining bytes rather than adding to `at`, so a huge length cannot
    // overflow the position.
    if (len > payload.size() - at) return std::nullopt;
    std::string_view name(reinterpret_cast<const char*>(payload.data() + at), static_cast<size_t>(len));
    if (!is_valid_utf8(name)) return std::nullopt;
    at += static_cast<size_t>(len);
    if (payload.size() - at < 12) return std::nullopt;
    PackEntry e;
    e.name.assign(name);
    e.offset = coding::decode_le(payload.data() + at, 8);
    e.length = coding::decode_le(payload.data() + at + 8, 4);
    at += 12;
    out.push_back(std::move(e));
  }
  return out;
}

// Object lengths and the index length are stored in 4 bytes, so neither may exceed this.
constexpr uint64_t kMaxLen = std::numeric_limits<uint32_t>::max();
// write_pack_from copies each source through a buffer of at most 1 MiB.
constexpr size_t kCopyStep = size_t{1} << 20;

// The compressed index of objects given as (name, length) in pack order.
template <class Entries, class NameOf, class LengthOf>
Result<Bytes> compressed_index(const Entries& objects, NameOf name_of, LengthOf length_of) {
  // Offsets are written relative to the start of the data, each being the sum of the lengths
  // before it; readers add the head's size later.
  Bytes payload;
  coding::put_le(payload, objects.size(), 8);
  uint64_t offset = 0;
  for (const auto& o : objects) {
    const std::string& name = name_of(o);
    const uint64_t len = length_of(o);
    if (len > kMaxLen) return std::unexpected(LomError::corrupt_index(fmt::format("{}-byte object is too big to pack", len)));
    coding::put_le(payload, name.size(), 8);
    payload.insert(payload.end(), name.begin(), name.end());
    coding::put_le(payload, offset, 8);
    coding::put_le(payload, len, 4);
    offset += len;
  }
  LOM_TRY_ASSIGN(auto index, codec::zstd_compress(payload, 1));
  // The compressed index's size goes into the 4-byte H field, so it has the same limit as one
  // object.
  if (index.size() > kMaxLen) {
    return std::unexpected(LomError::corrupt_index(fmt::format("{}-byte object is too big to pack", index.size())));
  }
  return index;
}

Result<Bytes> source_index(const std::vector<PackSource>& objects) {
  return compressed_index(
      objects, [](const PackSource& o) -> const std::string& { return o.name; },
      [](const PackSource& o) { return o.length; });
}

// Buffered writer over a descriptor; returns errno values.
class BufWriter {
 public:
  explicit BufWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  // Returns 0 or an errno value. When n no longer fits, the buffer is flushed first. For example,
  // with 8000 bytes held and n = 500, the 8000 are written and the 500 are buffered; n = 10000 is
  // written straight through after the flush.
  int write(const uint8_t* p, size_t n) {
    if (buf_.size() + n > kWriteBuffer) {
      if (int e = flush(); e != 0) return e;
      if (n >= kWriteBuffer) return write_all_fd(fd_, p, n);
    }
    buf_.insert(buf_.end(), p, p + n);
    return 0;
  }
  int flush() {
    int e = write_all_fd(fd_, buf_.data(), buf_.size());
    buf_.clear();
    return e;
  }

 private:
  int fd_;
  Bytes buf_;
};

// What precedes the object data: magic, index length H, the index, and the
// data length D.
Bytes head_bytes(ByteView index, uint64_t data_size) {
  // The layout is magic (5 bytes), H (4 bytes), the index (H bytes) and D (8 bytes), so the head
  // is kFixed + H bytes and the data starts right after it.
  Bytes head(kMagic, kMagic + 5);
  coding::put_le(head, index.size(), 4);
  head.insert(head.end(), index.begin(), index.end());
  coding::put_le(head, data_size, 8);
  return head;
}

// Writes the head; returns an errno value.
int write_head(BufWriter& w, ByteView index, uint64_t data_size) {
  const Bytes head = head_bytes(index, data_size);
  return w.write(head.data(), head.size());
}

}  // namespace

// A PackFile owns its descriptor from the moment it is built and closes it when the last shared
// reference goes.
PackFile::~PackFile() {
  if (fd >= 0) ::close(fd);
}

// From the first kPackLead bytes (the magic and H), gives the whole head's length: lead + H + 8
// for D. It returns nothing when the lead is short or the magic differs.
std::optional<uint64_t> pack_head_length(ByteView lead) {
  if (lead.size() < kPackLead || std::memcmp(lead.data(), kMagic, 5) != 0) return std::nullopt;
  return kPackLead + coding::decode_le(lead.data() + 5, 4) + 8;
}

namespace {

// The header's entries and length, and its name when `named` (the index
// hashed: the loaders of the store's own packs skip that).
std::optional<PackHead> parse_head(ByteView head, bool named) {
  auto length = pack_head_length(head);
  // The caller must pass exactly the head, no more and no less.
  if (!length || head.size() != *length) return std::nullopt;
  const uint64_t h = *length - kPackLead - 8;
  const ByteView index = head.subspan(kPackLead, static_cast<size_t>(h));
  auto payload = codec::zstd_decompress(index);
  if (!payload) return std::nullopt;
  auto entries = parse_index(*payload);
  if (!entries) return std::nullopt;
  const uint64_t d = coding::decode_le(head.data() + kPackLead + h, 8);
  // Entry offsets become absolute by adding the head size h + kFixed. Each addition is checked
  // against uint64 overflow, as is the pack size base + d.
  const uint64_t base = h + kFixed;
  if (d > std::numeric_limits<uint64_t>::max() - base) return std::nullopt;
  for (PackEntry& e : *entries) {
    if (e.offset > std::numeric_limits<uint64_t>::max() - base) return std::nullopt;
    e.offset += base;
  }
  // With `named`, the name is the hash of the compressed index, the same hash write_pack uses to
  // name the file.
  return PackHead{named ? hash_bytes(index) + ".pack" : std::string(), std::move(*entries), base + d};
}

std::optional<PackHead> read_head(int fd, bool named) {
  uint8_t lead[kPackLead];
  if (!read_exact_at(fd, 0, lead, sizeof lead)) return std::nullopt;
  auto length = pack_head_length(ByteView(lead, sizeof lead));
  if (!length) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The length of the file bounds what is read of an untrusted header.
  if (size < *length) return std::nullopt;
  // The head is allocated only after the file size check above.
  Bytes head(static_cast<size_t>(*length));
  if (!read_exact_at(fd, 0, head.data(), head.size())) return std::nullopt;
  auto parsed = parse_head(head, named);
  // The size the head claims (head plus D) must equal the file's size exactly, so a truncated or
  // extended pack is rejected.
  if (!parsed || parsed->size != size) return std::nullopt;
  return parsed;
}

}  // namespace

std::optional<PackHead> parse_pack_head(ByteView head) { return parse_head(head, true); }

std::optional<PackHead> read_pack_head(int fd) { return read_head(fd, true); }

// Header entries without hashing the index, as used for loading and verifying the store's own
// packs.
std::optional<std::vector<PackEntry>> pack_header(int fd) {
  auto head = read_head(fd, false);
  if (!head) return std::nullopt;
  return std::move(head->entries);
}

// Builds the name-to-location map from every pack file in the pack folder. A folder that cannot be
// listed gives an empty or partial map, and a pack that cannot be opened or parsed is skipped.
// When two packs hold the same name, the one visited later in directory order wins.
Packs load_pack_indexes(const std::filesystem::path& objects_dir) {
  Packs map;
  std::error_code ec;
  std::filesystem::directory_iterator it(store_files::pack_dir(objects_dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (store_files::file_kind(store_files::Folder::Packs, path.filename().string()) != store_files::FileKind::Pack) {
      continue;
    }
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.is_open()) continue;
    auto entries = pack_header(fd.get());
    struct stat st {};
    if (!entries || ::fstat(fd.get(), &st) != 0) continue;
    // The descriptor moves into the PackFile, which every entry of this pack then shares.
    auto pack = std::make_shared<PackFile>(path, fd.release(), static_cast<uint64_t>(st.st_size));
    for (const PackEntry& e : *entries) map.insert_or_assign(e.name, PackLoc{pack, e.offset, e.length});
  }
  return map;
}

// Names of the form 64 lowercase hex digits + ".full" are kept as raw bytes, each digit pair
// becoming one byte (for example "ab" gives 0xab). Any other name, including uppercase hex, goes
// to the string-keyed map.
std::optional<Packs::Id> Packs::full_id(std::string_view name) {
  constexpr std::string_view kFull = ".full";
  if (name.size() != 64 + kFull.size() || !name.ends_with(kFull)) return std::nullopt;
  Id id;
  for (size_t i = 0; i < id.size(); ++i) {
    int v = 0;
    for (char c : {name[2 * i], name[2 * i + 1]}) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return std::nullopt;  // not lowercase hex: kept as a name
      }
      v = v * 16 + d;
    }
    id[i] = static_cast<uint8_t>(v);
  }
  return id;
}

// Returns the pack's position in files_, adding it when absent. Entries store this 32-bit index
// instead of a shared pointer each.
uint32_t Packs::file_index(const std::shared_ptr<PackFile>& pack) {
  // Packs are added one after another: the newest is nearly always last.
  for (size_t i = files_.size(); i-- > 0;) {
    if (files_[i] == pack) return static_cast<uint32_t>(i);
  }
  files_.push_back(pack);
  return static_cast<uint32_t>(files_.size() - 1);
}

// The name's form decides which map is searched, matching how insert_or_assign filed it.
std::optional<PackLoc> Packs::find(std::string_view name) const {
  if (auto id = full_id(name)) {
    if (auto it = full_.find(*id); it != full_.end()) return loc_of(it->second);
    return std::nullopt;
  }
  if (auto it = other_.find(std::string(name)); it != other_.end()) return loc_of(it->second);
  return std::nullopt;
}

bool Packs::contains(std::string_view name) const {
  if (auto id = full_id(name)) return full_.contains(*id);
  return other_.contains(std::string(name));
}

void Packs::insert_or_assign(std::string_view name, const PackLoc& loc) {
  // The length fits 32 bits because the index stores it in 4 bytes and compressed_index rejects
  // anything longer.
  const Loc l{file_index(loc.pack), static_cast<uint32_t>(loc.length), loc.offset};
  if (auto id = full_id(name)) {
    full_.insert_or_assign(*id, l);
  } else {
    other_.insert_or_assign(std::string(name), l);
  }
}

// Loads the map once under the mutex and returns it shared. A caller's snapshot is never changed
// afterwards, since add_to_map copies a map that others still hold.
std::shared_ptr<const Packs> PackIndex::get(const std::filesystem::path& objects_dir) {
  std::lock_guard lk(mu_);
  if (!map_) map_ = std::make_shared<Packs>(load_pack_indexes(objects_dir));
  return map_;
}

Status PackIndex::write_pack(const std::filesystem::path& objects_dir,
                             const std::vector<std::pair<std::string, const Bytes*>>& objects) {
  std::vector<std::pair<std::string, uint64_t>> sized;
  sized.reserve(objects.size());
  for (const auto& o : objects) sized.emplace_back(o.first, o.second->size());
  // Data is written in the same order as `objects`, matching the offsets in the index.
  return write_pack(objects_dir, sized, [&](int fd) {
    BufWriter w(fd);
    int e = 0;
    for (size_t i = 0; e == 0 && i < objects.size(); ++i) e = w.write(objects[i].second->data(), objects[i].second->size());
    return e == 0 ? w.flush() : e;
  });
}

Status PackIndex::write_pack(const std::filesystem::path& objects_dir,
                             const std::vector<std::pair<std::string, uint64_t>>& objects,
                             const std::function<int(int fd)>& write_data) {
  LOM_TRY_ASSIGN(auto index, compressed_index(
      objects, [](const auto& o) -> const std::string& { return o.first; },
      [](const auto& o) -> uint64_t { return o.second; }));
  uint64_t d = 0;
  for (const auto& o : objects) d += o.second;
  // The same objects in the same order hash to the same id.
  const std::string id = hash_bytes(index);

  const std::filesystem::path dir = store_files::pack_dir(objects_dir);
  LOM_TRY(make_dirs(dir));
  const std::filesystem::path final_path = dir / store_files::pack_file(id);

  struct stat st {};
  // When a pack of this name already exists it holds the same index, so only the map is updated.
  if (::stat(final_path.c_str(), &st) != 0) {
    // A failed write leaves nothing behind: the temporary goes with `tmp`.
    LOM_TRY_ASSIGN(auto tmp, TempFile::create(dir / store_files::pack_temp(id)));
    BufWriter w(tmp.fd());
    int e = write_head(w, index, d);
    if (e == 0) e = w.flush();
    if (e == 0) e = write_data(tmp.fd());
    if (e != 0) return std::unexpected(io_at(tmp.path(), e));
    LOM_TRY(tmp.sync_and_close());
    LOM_TRY(tmp.commit(final_path));
  }
  // The data starts after the fixed fields and the index, which is where add_to_map begins
  // counting offsets.
  return add_to_map(objects_dir, final_path, kFixed + index.size(), objects);
}

// Opens the pack and records each object at data_start plus the lengths of the objects before it,
// in order.
Status PackIndex::add_to_map(const std::filesystem::path& objects_dir, const std::filesystem::path& pack_path,
                             uint64_t data_start, const std::vector<std::pair<std::string, uint64_t>>& objects) {
  int fd = ::open(pack_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_at(pack_path, errno));
  struct stat st {};
  const uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  auto pack = std::make_shared<PackFile>(pack_path, fd, size);
  std::lock_guard lk(mu_);
  if (!map_) map_ = std::make_shared<Packs>(load_pack_indexes(objects_dir));
  // Copy on write: if a reader still holds the current map from get(), a copy is changed instead,
  // leaving that reader's snapshot as it was.
  if (map_.use_count() > 1) map_ = std::make_shared<Packs>(*map_);
  uint64_t offset = data_start;
  for (const auto& [name, length] : objects) {
    map_->insert_or_assign(name, PackLoc{pack, offset, length});
    offset += length;
  }
  return {};
}

// Turns a file of already-written object data into a pack by inserting the header in front of it
// without copying the data. It returns false, having changed nothing, when the lengths disagree,
// the file cannot be linked, or the insertion fails; write errors after the insertion are returned
// as errors.
Result<bool> PackIndex::write_pack_in_place(const std::filesystem::path& objects_dir,
                                            const std::vector<std::pair<std::string, uint64_t>>& objects, int fd,
                                            uint64_t data_size, ByteView tail) {
  uint64_t d = 0;
  for (const auto& o : objects) d += o.second;
  // The file holds data_size bytes and `tail` holds the rest, which together must be every
  // object's length.
  if (d != data_size + tail.size()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != data_size || st.st_blksize <= 0) return false;
  LOM_TRY_ASSIGN(auto index, compressed_index(
      objects, [](const auto& o) -> const std::string& { return o.first; },
      [](const auto& o) -> uint64_t { return o.second; }));
  // The header, padded with a skippable frame (at least its 8-byte head)
  // to a whole number of the file system's blocks.
  const uint64_t block = static_cast<uint64_t>(st.st_blksize);
  // FALLOC_FL_INSERT_RANGE only inserts whole blocks, so the head is rounded up, with room for an
  // 8-byte skippable-frame header. With 4096-byte blocks and a 1000-byte index: head = (17 + 1000
  // + 8 + 4095) / 4096 * 4096 = 4096, h = 4079, pad = 4079 - 1000 - 8 = 3071.
  const uint64_t head = (kFixed + index.size() + 8 + block - 1) / block * block;
  const uint64_t h = head - kFixed;
  if (h > kMaxLen) return false;
  const uint64_t pad = h - index.size() - 8;
  coding::put_le(index, 0x184D2A50, 4);  // the first skippable frame magic
  coding::put_le(index, pad, 4);
  // The index grows by the 8-byte frame header and its `pad` zero bytes to exactly h; zstd skips
  // such frames when decompressing the index.
  index.resize(static_cast<size_t>(h), 0);
  // The padded index is hashed, so the name depends on the block size too.
  const std::string id = hash_bytes(index);

  const std::filesystem::path dir = store_files::pack_dir(objects_dir);
  const std::filesystem::path final_path = dir / store_files::pack_file(id);
  if (::stat(final_path.c_str(), &st) != 0) {
    // The set-aside file gets a temporary name first (a file that cannot be
    // named is left as it is), then becomes the pack through it.
    auto named = TempFile::link(fd, dir / store_files::pack_temp(id));
    if (!named) return false;
    if (::fallocate(fd, FALLOC_FL_INSERT_RANGE, 0, static_cast<off_t>(head)) != 0) return false;
    // From here on the file is the pack or nothing.
    const Bytes front = head_bytes(index, d);
    int e = pwrite_all(fd, front.data(), front.size(), 0);
    // The tail goes right after the existing data, now shifted by the head.
    if (e == 0) e = pwrite_all(fd, tail.data(), tail.size(), head + data_size);
    if (e != 0) return std::unexpected(io_at(named->path(), e));
    LOM_TRY(named->sync_and_close());
    LOM_TRY(named->commit(final_path));
  }
  LOM_TRY(add_to_map(objects_dir, final_path, head, objects));
  return true;
}

// Drops the map so the next get() reads the pack folder again; snapshots already handed out stay
// valid.
void PackIndex::forget() {
  std::lock_guard lk(mu_);
  map_.reset();
}

// The file name write_pack_from would give these sources, computed without writing.
Result<std::string> pack_file_name(const std::vector<PackSource>& objects) {
  LOM_TRY_ASSIGN(auto index, source_index(objects));
  return store_files::pack_file(hash_bytes(index));
}

Result<std::pair<std::string, uint64_t>> pack_name_and_size(const std::vector<PackSource>& objects) {
  LOM_TRY_ASSIGN(auto index, source_index(objects));
  uint64_t d = 0;
  for (const PackSource& o : objects) d += o.length;
  // The total file size is the fixed fields, the compressed index and the data.
  return std::pair{store_files::pack_file(hash_bytes(index)), kFixed + index.size() + d};
}

// Copies each source's byte range into a new pack in the given order, reusing one descriptor while
// consecutive sources share a file. Unlike write_pack, it writes even when the name exists and
// does not touch the map.
Result<std::filesystem::path> write_pack_from(const std::filesystem::path& objects_dir,
                                              const std::vector<PackSource>& objects) {
  LOM_TRY_ASSIGN(auto index, source_index(objects));
  uint64_t d = 0;
  for (const PackSource& o : objects) d += o.length;

  const std::filesystem::path dir = store_files::pack_dir(objects_dir);
  LOM_TRY(make_dirs(dir));
  const std::string id = hash_bytes(index);
  const std::filesystem::path final_path = dir / store_files::pack_file(id);

  LOM_TRY_ASSIGN(auto tmp, TempFile::create(dir / store_files::pack_temp(id)));
  BufWriter w(tmp.fd());
  progress::Step packing("packing the store", d);
  int e = write_head(w, index, d);
  // Sources are read through one descriptor per file, opened as they come.
  std::filesystem::path open_path;
  Fd src;
  Bytes buf;
  std::optional<LomError> failure;
  for (size_t i = 0; e == 0 && !failure && i < objects.size(); ++i) {
    const PackSource& o = objects[i];
    if (!src.is_open() || o.path != open_path) {
      open_path = o.path;
      src.reset(::open(o.path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!src.is_open()) {
        failure = io_at(o.path, errno);
        break;
      }
    }
    // A read error stops with `failure` set; a write error stops with `e` set; both end the outer
    // loop too.
    for (uint64_t done = 0; done < o.length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(o.length - done, kCopyStep));
      buf.resize(n);
      if (int r = pread_exact(src.get(), o.offset + done, buf.data(), n); r != 0) {
        failure = io_at(o.path, r);
        break;
      }
      if ((e = w.write(buf.data(), n)) != 0) break;
      done += n;
      packing.add(n);
    }
  }
  src.reset();
  if (e == 0 && !failure) e = w.flush();
  // A source failure is reported before a write error, and either leaves no pack, since `tmp` is
  // dropped.
  if (failure) return std::unexpected(*failure);
  if (e != 0) return std::unexpected(io_at(tmp.path(), e));
  LOM_TRY(tmp.sync_and_close());
  LOM_TRY(tmp.commit(final_path));
  packing.finish();

  // The pack must read back as written before anything relies on it.
  const Fd check(::open(final_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!check.is_open()) return std::unexpected(io_at(final_path, errno));
  auto entries = pack_header(check.get());
  // A header that does not parse or lists a different number of objects is reported as EIO on the
  // final path.
  if (!entries || entries->size() != objects.size()) return std::unexpected(io_at(final_path, EIO));
  return final_path;
}

}  // namespace lom
