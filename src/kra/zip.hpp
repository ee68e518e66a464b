// kra (archive access): reading and writing the ZIP container of `.kra`
// documents on top of minizip, with our own IO over memory or a file
// descriptor.
//
// Reading: the directory is listed once; entry data is located through
// minizip (the local header is checked there) and decoded here: Stored,
// Deflate (ISA-L igzip) and XZ (liblzma, method 95, which minizip cannot open and
// which is therefore located by reading the central and local headers
// directly). Every decoded entry is checked against its directory CRC-32 and
// size, and no read yields more than the cap (2^31 bytes by default).
// Writing: entries arrive already compressed (deflated here, level 1, in
// parallel pieces on the worker pool) and are written raw, in order, into a
// growing memory buffer or into a descriptor from its position at creation.
// Every failure is CorruptKra with the library's or system's description,
// except read errors of the source descriptor, which are Io.
// A reader or writer is used by one thread; reading entry bytes at known
// offsets (`read_raw_at`) is safe from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/bytes.hpp"

namespace lom::kra {

// Largest entry a read accepts (2 GiB); one byte more is a decompression bomb.
inline constexpr uint64_t kEntryCap = 1ull << 31;
inline constexpr const char* kBombMessage = "archive entry is implausibly large (possible decompression bomb)";

// CorruptKra carrying the archive library's (or system's) description.
LomError zip_err(std::string_view what);
// minizip's status codes in words.
std::string minizip_error_text(int code);

struct ZipEntryInfo {
  std::string name;  // as stored (names that are not UTF-8 are read as CP437)
  uint32_t crc32 = 0;
  uint64_t csize = 0;
  uint64_t usize = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint32_t dos_datetime = 0;  // DOS date in the high half, time in the low half

  bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

class ZipReader {
 public:
  // The archive in memory (must outlive the reader).
  static Result<ZipReader> open_memory(ByteView archive);
  // An open descriptor, read with positioned reads; borrowed, not closed.
  static Result<ZipReader> open_fd(int fd);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  const std::vector<ZipEntryInfo>& entries() const { return entries_; }
  // Offset of entry i's compressed data in the source (checks its local header).
  Result<uint64_t> data_offset(size_t i);
  // The compressed bytes of entry i.
  Result<Bytes> read_raw(size_t i);
  // The compressed bytes of entry i as a view (memory sources only).
  Result<ByteView> raw_view(size_t i);
  // Compressed bytes at a known offset; thread-safe.
  Result<Bytes> read_raw_at(uint64_t offset, uint64_t len) const;
  // The same into `out` (out.size() bytes); thread-safe.
  Status read_raw_into(uint64_t offset, std::span<uint8_t> out) const;
  // Decoded, CRC-checked bytes of entry i; more than `cap` bytes is a bomb.
  Result<Bytes> read(size_t i, uint64_t cap = kEntryCap);
  uint64_t source_size() const;

  // Entry i read front to back in small steps: compressed data at `offset`
  // (from data_offset, found beforehand). Thread-safe, like read_raw_at.
  class Stream {
   public:
    Stream(const ZipReader& zip, const ZipEntryInfo& e, uint64_t offset);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // The next n bytes; false when the entry ends first or does not decode.
    bool read(uint8_t* out, size_t n);
    // A copy of the next n bytes (at most 32 KiB), left to be read.
    bool peek(uint8_t* out, size_t n);
    // Reads what is left; the entry must then have its declared size and
    // CRC-32 (errors as decode_entry gives them).
    Status finish();
    // The whole entry, then finish(). Its buffer comes from `buffers`.
    Result<Bytes> read_all();
    // CRC-32 of the compressed bytes read so far (of the whole entry after
    // finish): a later copy of them can be checked against it.
    uint32_t raw_crc32() const;

   private:
    struct State;
    std::unique_ptr<State> s_;
  };

  struct Impl;

 private:
  explicit ZipReader(std::unique_ptr<Impl> impl);
  static Result<ZipReader> open_with(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<ZipEntryInfo> entries_;
};

// The capped read of one entry (Stored, Deflate or XZ), CRC-32 verified.
Result<Bytes> read_capped(ZipReader& zip, size_t index);
// Decodes an entry's compressed bytes; more than `cap` output bytes fails
// with the decompression-bomb message before anything else is checked.
Result<Bytes> decode_entry(ByteView raw, const ZipEntryInfo& e, uint64_t cap = kEntryCap);
// True when `raw` decodes to the entry's declared size and CRC-32, found
// without holding the decoded entry (deflate is checked in 1 MiB steps).
bool entry_checks_out(ByteView raw, const ZipEntryInfo& e);
// The same for bytes the caller hands over: a stored entry keeps its buffer.
Result<Bytes> decode_entry_owned(Bytes raw, const ZipEntryInfo& e, uint64_t cap = kEntryCap);

uint32_t crc32_of(ByteView data);

// An entry ready to be written: its bytes as they go into the archive; or,
// with `deflate_on_write`, its content, deflated piece by piece as the
// writer writes it (`crc32` is then found there), so that the deflated
// entry is never held whole.
struct CompressedEntry {
  uint16_t method = 8;  // 0 Stored, 8 Deflate
  Bytes data;
  uint32_t crc32 = 0;
  uint64_t usize = 0;
  bool deflate_on_write = false;
};

// Deflates (level 1, raw) in 1 MiB pieces on the worker pool, or keeps the
// bytes for a stored entry; computes the CRC-32 either way.
CompressedEntry compress_entry(Bytes content, bool stored);
// A large entry to be deflated as it is written; small ones are deflated now.
CompressedEntry deflate_later(Bytes content);

// The current UTC time as DOS date/time; 1980-01-01 00:00:00 when it does not fit.
uint32_t dos_datetime_now();

class ZipWriter {
 public:
  static Result<ZipWriter> to_memory();
  // Writes from the descriptor's current position; borrowed, not closed.
  static Result<ZipWriter> to_fd(int fd);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Adds an entry from its compressed bytes (method 0 or 8). `level_flags`
  // are the deflate option bits (1-2) of the general purpose flags.
  Status add_raw(std::string_view name, uint16_t method, ByteView data, uint32_t crc, uint64_t usize,
                 uint32_t dos_datetime, uint16_t level_flags = 6);
  Status add(std::string_view name, const CompressedEntry& e, uint32_t dos_datetime);
  // Copies entry `info` of `from` (compressed data at `offset`) as it is,
  // read in 4 MiB steps. The bytes copied must have the CRC-32 `raw_crc`,
  // found when the entry was checked: if the file changed since, the copy
  // fails (and the archive being written is then unusable). Without
  // `raw_crc` the bytes are copied unchecked: a later reader checks the
  // entry against its CRC-32 when it decodes it.
  Status copy_raw(std::string_view name, const ZipReader& from, uint64_t offset, const ZipEntryInfo& info,
                  std::optional<uint32_t> raw_crc);
  // Copies entry i of `from` under `name` in its compressed form (an entry
  // in a method the writer cannot copy is decoded and deflated again).
  Status copy_entry(ZipReader& from, size_t i, std::string_view name);
  // Writes the central directory.
  Status finish();
  // The finished archive (memory writers).
  Bytes take_memory();
  // Memory writers: room for an archive of about `bytes`, so that a large
  // archive is not copied while it grows.
  void reserve(uint64_t bytes);

  struct Impl;

 private:
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lom::kra
