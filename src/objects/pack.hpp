// delta (packs): "LOMP2" pack files in objects/pack and the shared pack index.
//
// A pack is magic, u32 H, a zstd frame (level 1) of the index payload, u64 D,
// then D bytes of objects back to back. The H bytes may end in a zstd
// skippable frame: padding that starts the objects on a file-system block
// when a pack is made in place from a batch's set-aside file. The pack index maps every object
// name of every valid pack to (pack, absolute offset, length); it is loaded
// once per open repository and extended copy-on-write by each pack written.
// Invalid packs are skipped while indexing, never an error.
// Thread rules: one mutex guards the slot; lookups use an immutable map.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "objects/hash.hpp"

namespace lom {

// An open pack: its path and a read-only descriptor shared by its entries.
struct PackFile {
  std::filesystem::path path;
  int fd = -1;
  uint64_t size = 0;  // file length when opened; reads never allocate past it up front
  PackFile(std::filesystem::path p, int f, uint64_t s = 0) : path(std::move(p)), fd(f), size(s) {}
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;
  ~PackFile();
};

struct PackLoc {
  std::shared_ptr<PackFile> pack;
  uint64_t offset = 0;  // absolute offset in the file
  uint64_t length = 0;
};

// Where every object of the loaded packs lies. A first commit of a large
// painting indexes a hundred thousand objects, so a full copy's name
// ("{id}.full") is held as its 32 id bytes and its place in 16 bytes; any
// other name is held as it is.
class Packs {
 public:
  std::optional<PackLoc> find(std::string_view name) const;
  bool contains(std::string_view name) const;
  void insert_or_assign(std::string_view name, const PackLoc& loc);
  size_t size() const { return full_.size() + other_.size(); }
  bool empty() const { return size() == 0; }

 private:
  using Id = std::array<uint8_t, 32>;
  struct IdHash {
    size_t operator()(const Id& id) const noexcept {
      size_t h;
      std::memcpy(&h, id.data(), sizeof h);
      return h;
    }
  };
  struct Loc {
    uint32_t pack = 0;    // index in files_
    uint32_t length = 0;  // pack entries are at most 2^32 - 1 bytes
    uint64_t offset = 0;
  };
  static std::optional<Id> full_id(std::string_view name);
  uint32_t file_index(const std::shared_ptr<PackFile>& pack);
  PackLoc loc_of(const Loc& l) const { return PackLoc{files_[l.pack], l.offset, l.length}; }

  std::vector<std::shared_ptr<PackFile>> files_;
  std::unordered_map<Id, Loc, IdHash> full_;
  std::unordered_map<std::string, Loc> other_;
};

struct PackEntry {
  std::string name;
  uint64_t offset = 0;  // absolute
  uint64_t length = 0;
};

// Reads and validates a pack header from an open descriptor (from offset 0);
// nothing when the file is not a valid pack.
std::optional<std::vector<PackEntry>> pack_header(int fd);

// What a pack's header says: the pack's file name (the hash of its index,
// so the header names the pack), where its objects lie, and the length of
// the whole pack. A pack from elsewhere is checked against its name from
// its header alone, before its objects are read.
struct PackHead {
  std::string name;                // "{id}.pack"
  std::vector<PackEntry> entries;  // absolute offsets
  uint64_t size = 0;               // header and objects
};
// The fixed bytes a pack starts with: magic and the index length H.
inline constexpr size_t kPackLead = 9;
// The length of the header whose first kPackLead bytes are `lead` (magic,
// H, the index, the data length D), nothing when they start no pack.
std::optional<uint64_t> pack_head_length(ByteView lead);
// The header from the first `pack_head_length` bytes of a pack; nothing
// when they are not a valid header. Entries are not checked against the
// data length (a reader checks what it reads).
std::optional<PackHead> parse_pack_head(ByteView head);
// The header of the pack open as `fd`, whose length must be the one the
// header gives; nothing when the file is not a valid pack.
std::optional<PackHead> read_pack_head(int fd);
// Index of every valid pack in objects_dir/pack.
Packs load_pack_indexes(const std::filesystem::path& objects_dir);

// One object of a pack copied from files already on disk: its name, its
// length, and the file and offset its bytes are read from (a loose object
// at offset 0, or another pack).
struct PackSource {
  std::string name;
  uint64_t length = 0;
  std::filesystem::path path;
  uint64_t offset = 0;
};

// The file name ("{id}.pack") a pack of these objects, in this order, gets.
Result<std::string> pack_file_name(const std::vector<PackSource>& objects);
// That name and the length of the pack, header included.
Result<std::pair<std::string, uint64_t>> pack_name_and_size(const std::vector<PackSource>& objects);
// Writes one pack of `objects` in order, copying their bytes from their
// sources 1 MiB at a time, always afresh through a synced temporary renamed
// over the final name (an older file of that name is replaced), then syncs
// the folder and reads the header back. Returns the pack's path; the pack
// is not added to any index. A source shorter than its length is IoAt.
Result<std::filesystem::path> write_pack_from(const std::filesystem::path& objects_dir,
                                              const std::vector<PackSource>& objects);

class PackIndex {
 public:
  PackIndex() = default;
  PackIndex(const PackIndex&) = delete;
  PackIndex& operator=(const PackIndex&) = delete;
  // The shared map, loaded on first use.
  std::shared_ptr<const Packs> get(const std::filesystem::path& objects_dir);
  // Writes one pack holding `objects` in order and adds it to the index.
  Status write_pack(const std::filesystem::path& objects_dir,
                    const std::vector<std::pair<std::string, const Bytes*>>& objects);
  // The same for objects given as (name, length), whose bytes `write_data`
  // writes in that order to the pack's descriptor, right after the header;
  // it returns 0 or an errno. It is not called when the pack already exists.
  Status write_pack(const std::filesystem::path& objects_dir,
                    const std::vector<std::pair<std::string, uint64_t>>& objects,
                    const std::function<int(int fd)>& write_data);
  // The same for a batch whose objects' bytes already lie in order in the
  // nameless set-aside file `fd` (a ScratchFile of the pack folder): its first
  // `data_size` bytes, then `tail`. The bytes are not copied: the file
  // system moves them up inside the file to make room for the header, and
  // the file itself becomes the pack. False, with the file unchanged, when
  // the file system cannot do that (then write_pack is the way).
  Result<bool> write_pack_in_place(const std::filesystem::path& objects_dir,
                                   const std::vector<std::pair<std::string, uint64_t>>& objects, int fd,
                                   uint64_t data_size, ByteView tail);
  // Drops the loaded map: the next `get` reads the pack folder again.
  void forget();

 private:
  // Opens a written pack and adds its objects, whose bytes start at
  // `data_start`, to the map.
  Status add_to_map(const std::filesystem::path& objects_dir, const std::filesystem::path& pack_path,
                    uint64_t data_start, const std::vector<std::pair<std::string, uint64_t>>& objects);

  std::mutex mu_;
  std::shared_ptr<Packs> map_;
};

}  // namespace lom
