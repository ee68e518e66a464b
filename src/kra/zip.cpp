/*
 * Reads Zip archives from memory or a file descriptor, and writes them to memory or a file
 * descriptor, both through minizip with custom I/O callbacks. Opening an archive walks the central
 * directory once, rereading each record directly to resolve ZIP64 sizes, and keeps per-entry
 * positions. Those positions let entries later be located, read raw, decoded with a size cap and a
 * CRC-32 check, or streamed through a sliding window. Decoders size their output from the
 * directory's claim only as far as the compressed bytes could plausibly expand. Writing hands data
 * to minizip in raw mode with the caller's CRC-32 and size, and deflate runs in parallel 1 MiB
 * pieces that join into one stream.
 */
#include "kra/zip.hpp"

#include "base/coding.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <lzma.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <zlib.h>

#include "base/buffers.hpp"
#include "base/cpu.hpp"
#include "base/durable.hpp"
#include "base/try.hpp"
#include "kra/flate.hpp"

namespace lom::kra {

// Every archive-level failure here becomes a corrupt-archive error carrying the given text.
LomError zip_err(std::string_view what) { return LomError::corrupt_kra(std::string(what)); }

// Turns minizip's reader status codes into readable text; unknown codes keep their number.
std::string minizip_error_text(int code) {
  switch (code) {
    case UNZ_OK: return "no error";
    case UNZ_END_OF_LIST_OF_FILE: return "end of the list of entries";
    case UNZ_ERRNO: return "read or write error";
    case UNZ_PARAMERROR: return "invalid parameter";
    case UNZ_BADZIPFILE: return "invalid Zip archive";
    case UNZ_INTERNALERROR: return "internal error of the archive library";
    case UNZ_CRCERROR: return "CRC-32 mismatch";
    default: return fmt::format("archive library error {}", code);
  }
}

// CRC-32 starting from 0, the form stored in Zip directories.
uint32_t crc32_of(ByteView data) { return flate::crc32(0, data); }

namespace {

// ---- names -------------------------------------------------------------------

constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Maps each byte of the upper half through the table and encodes the code point as UTF-8, while
// ASCII passes unchanged. The table holds 16-bit values, so each input byte becomes at most three
// output bytes.
std::string cp437_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    uint32_t cp = c < 0x80 ? c : kCp437High[c - 0x80];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Entry names are UTF-8 when flagged so or when they decode as UTF-8;
// anything else is the old DOS code page.
std::string decode_name(std::string_view raw, uint16_t flags) {
  // Valid UTF-8 is kept whatever the flags say. General-purpose flag bit 11 (0x800), the Zip UTF-8
  // flag, then chooses between a lossy UTF-8 reading and the old code page.
  if (is_valid_utf8(raw)) return std::string(raw);
  if (flags & 0x800) return lossy_utf8(raw);
  return cp437_to_utf8(raw);
}


// ---- reading source ------------------------------------------------------------

struct Source {
  // A non-null `mem` makes reads copy from memory, otherwise they go to `fd`. `pos` is minizip's
  // cursor, and `err` keeps the last system error for src_error and for error texts.
  const uint8_t* mem = nullptr;
  int fd = -1;
  uint64_t size = 0;
  uint64_t pos = 0;
  int err = 0;

  // Positioned read of exactly n bytes (short at the end of the source is an error).
  int pread_all(uint8_t* buf, uint64_t off, uint64_t n) const {
    // Written as n > size - off so off + n cannot overflow; this also rejects any read that would
    // run past the end.
    if (off > size || n > size - off) return EIO;
    if (mem) {
      if (n) std::memcpy(buf, mem + off, n);
      return 0;
    }
    return pread_exact(fd, off, buf, n);
  }
};

// unzOpen2_64 is given the Source itself as its file name, so the opened stream is that Source.
voidpf ZCALLBACK src_open(voidpf, const void* filename, int) { return const_cast<void*>(filename); }

uLong ZCALLBACK src_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<Source*>(stream);
  // Reads are clamped to the bytes left, and 0 is returned at the end; a failed read records its
  // error and also returns 0.
  if (s->pos >= s->size) return 0;
  uint64_t n = std::min<uint64_t>(size, s->size - s->pos);
  if (int e = s->pread_all(static_cast<uint8_t*>(buf), s->pos, n)) {
    s->err = e;
    return 0;
  }
  s->pos += n;
  return static_cast<uLong>(n);
}

// The reader never writes: every write reports 0 bytes.
uLong ZCALLBACK src_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK src_tell(voidpf, voidpf stream) { return static_cast<Source*>(stream)->pos; }

long ZCALLBACK src_seek(voidpf, voidpf stream, ZPOS64_T off, int origin) {
  auto* s = static_cast<Source*>(stream);
  // The origin selects the start, the cursor or the end of the source as the base.
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos : s->size;
  uint64_t np = base + off;
  // Rejects wraparound and positions past the end, leaving the cursor where it was.
  if (np < base || np > s->size) return -1;
  s->pos = np;
  return 0;
}

int ZCALLBACK src_close(voidpf, voidpf) { return 0; }
// Reports the recorded system error, or 0 when there is none.
int ZCALLBACK src_error(voidpf, voidpf stream) { return static_cast<Source*>(stream)->err; }

struct UnzCloser {
  void operator()(void* uf) const {
    if (uf) unzClose(uf);
  }
};

}  // namespace

struct ZipReader::Impl {
  std::unique_ptr<Source> src;
  std::unique_ptr<void, UnzCloser> uf;
  // One position per entry, in directory order, so unzGoToFilePos64 can return to an entry later.
  std::vector<unz64_file_pos> positions;
  // Entries whose central record uses ZIP64 fields: their data is located
  // from the headers here, not through minizip.
  std::vector<bool> zip64;
  // Compressed bytes of the entry being read: one buffer, grown to the
  // largest entry and reused, so reading a document touches fresh memory
  // once rather than once per entry.
  Bytes scratch;
};

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

uint64_t ZipReader::source_size() const { return impl_->src->size; }


Result<ZipReader> ZipReader::open_with(std::unique_ptr<Impl> impl) {
  // The table routes every minizip file operation to the Source callbacks above.
  zlib_filefunc64_def ff{};
  ff.zopen64_file = src_open;
  ff.zread_file = src_read;
  ff.zwrite_file = src_write;
  ff.ztell64_file = src_tell;
  ff.zseek64_file = src_seek;
  ff.zclose_file = src_close;
  ff.zerror_file = src_error;
  Source& src = *impl->src;
  unzFile uf = unzOpen2_64(&src, &ff);
  if (!uf) {
    // minizip takes an end record at offset 0 for "not found", so it cannot
    // open an archive without entries; that one layout is recognised here.
    uint8_t eocd[22];
    // An end-of-central-directory signature at offset 0, zero entries (the count at offset 10),
    // and a comment whose length (at offset 20) runs exactly to the end of the source: a 22-byte
    // archive with no comment passes.
    if (src.size >= 22 && src.pread_all(eocd, 0, 22) == 0 && coding::decode_le32(eocd) == 0x06054b50 &&
        coding::decode_le16(eocd + 10) == 0 && 22u + coding::decode_le16(eocd + 20) == src.size) {
      return ZipReader(std::move(impl));
    }
    // A system read error is reported in preference to the generic text.
    if (src.err) return std::unexpected(zip_err(os_error_text(src.err)));
    return std::unexpected(zip_err("invalid Zip archive: could not find or read the central directory"));
  }
  impl->uf.reset(uf);
  unz_global_info64 gi{};
  if (int r = unzGetGlobalInfo64(uf, &gi); r != UNZ_OK) return std::unexpected(zip_err(minizip_error_text(r)));
  ZipReader zr(std::move(impl));
  Impl& im = *zr.impl_;
  // Every directory record takes at least 46 bytes: the count is never trusted beyond that.
  size_t expect = static_cast<size_t>(std::min<uint64_t>(gi.number_entry, src.size / 46));
  zr.entries_.reserve(expect);
  im.positions.reserve(expect);
  // An archive without entries is returned before the directory walk.
  if (gi.number_entry == 0) return zr;
  // Zip stores name and extra lengths in 16 bits, so 65536-byte buffers hold any of them.
  std::string name(65536, '\0');
  std::vector<uint8_t> extra(65536);
  int r = unzGoToFirstFile(uf);
  while (r == UNZ_OK) {
    unz_file_info64 fi{};
    // Only the name is fetched; the sizes minizip fills in are replaced below from the raw record.
    r = unzGetCurrentFileInfo64(uf, &fi, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
    if (r != UNZ_OK) break;
    unz64_file_pos pos{};
    if ((r = unzGetFilePos64(uf, &pos)) != UNZ_OK) break;
    // Sizes and offsets of 0xFFFFFFFF stand for the values in the ZIP64 extra
    // field, in the order uncompressed size, compressed size, offset. They
    // are read here from the central record: the archive library does not
    // resolve them reliably.
    uint8_t cd[46];
    if (src.pread_all(cd, pos.pos_in_zip_directory, 46) != 0 || coding::decode_le32(cd) != 0x02014b50) {
      return std::unexpected(zip_err(fmt::format("bad central directory record {}", zr.entries_.size())));
    }
    // Central record layout: offset 20 compressed size, 24 uncompressed size, 28 name length, 30
    // extra length, 42 local header offset.
    const uint64_t raw_csize = coding::decode_le32(cd + 20), raw_usize = coding::decode_le32(cd + 24);
    // A saturated offset alone needs no size lookup here, but it still sends the entry to manual
    // location in data_offset.
    const bool far_offset = coding::decode_le32(cd + 42) == 0xffffffffu;
    const bool zip64 = raw_usize == 0xffffffffu || raw_csize == 0xffffffffu;
    // For ordinary entries the 32-bit fields replace the values minizip reported.
    if (!zip64) {
      fi.compressed_size = raw_csize;
      fi.uncompressed_size = raw_usize;
    }
    if (zip64) {
      const size_t xlen = coding::decode_le16(cd + 30);
      if (src.pread_all(extra.data(), pos.pos_in_zip_directory + 46 + coding::decode_le16(cd + 28), xlen) != 0) {
        return std::unexpected(zip_err(fmt::format("bad central directory record {}", zr.entries_.size())));
      }
      bool found = false;
      // Walks the extra field's id and length blocks; a block running past the field ends the walk
      // with `found` still false.
      for (size_t k = 0; k + 4 <= xlen;) {
        uint16_t id = coding::decode_le16(&extra[k]), len = coding::decode_le16(&extra[k + 2]);
        if (k + 4 + len > xlen) break;
        if (id == 0x0001) {
          size_t at = k + 4, end = k + 4 + len;
          auto take = [&](ZPOS64_T& v) {
            if (at + 8 > end) return false;
            v = coding::decode_le64(&extra[at]);
            at += 8;
            return true;
          };
          // Only fields saturated to 0xFFFFFFFF take an 8-byte value, uncompressed first: with
          // raw_usize 0xFFFFFFFF and raw_csize 1000, one value is read, into the uncompressed
          // size. A saturated field without its value fails the open.
          found = (raw_usize != 0xffffffffu || take(fi.uncompressed_size)) &&
                  (raw_csize != 0xffffffffu || take(fi.compressed_size));
          break;
        }
        k += 4 + len;
      }
      if (!found) {
        return std::unexpected(zip_err(fmt::format("missing ZIP64 sizes (central directory record {})",
                                                   zr.entries_.size())));
      }
    }
    ZipEntryInfo e;
    // The clamp keeps the name view inside the buffer whatever length minizip reports.
    size_t nlen = std::min<size_t>(fi.size_filename, name.size());
    e.flags = static_cast<uint16_t>(fi.flag);
    e.name = decode_name(std::string_view(name.data(), nlen), e.flags);
    e.crc32 = static_cast<uint32_t>(fi.crc);
    e.csize = fi.compressed_size;
    e.usize = fi.uncompressed_size;
    e.method = static_cast<uint16_t>(fi.compression_method);
    e.dos_datetime = static_cast<uint32_t>(fi.dosDate);
    zr.entries_.push_back(std::move(e));
    im.positions.push_back(pos);
    // Entries that need ZIP64 sizes or a ZIP64 offset are both located manually later.
    im.zip64.push_back(zip64 || far_offset);
    r = unzGoToNextFile(uf);
  }
  // The walk must end exactly at the end of the list; any other status fails, reported with the
  // index of the record reached.
  if (r != UNZ_END_OF_LIST_OF_FILE) {
    if (src.err) return std::unexpected(zip_err(os_error_text(src.err)));
    return std::unexpected(
        zip_err(fmt::format("{} (central directory record {})", minizip_error_text(r), zr.entries_.size())));
  }
  return zr;
}

// The archive bytes are borrowed: they must outlive the reader and every view raw_view returns.
Result<ZipReader> ZipReader::open_memory(ByteView archive) {
  auto impl = std::make_unique<Impl>();
  impl->src = std::make_unique<Source>();
  impl->src->mem = archive.data();
  impl->src->size = archive.size();
  return open_with(std::move(impl));
}

// The size is fixed at open time from fstat; the descriptor is used only for positioned reads, and
// nothing here closes it.
Result<ZipReader> ZipReader::open_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(zip_err(os_error_text(errno)));
  auto impl = std::make_unique<Impl>();
  impl->src = std::make_unique<Source>();
  impl->src->fd = fd;
  impl->src->size = static_cast<uint64_t>(st.st_size);
  return open_with(std::move(impl));
}

namespace {

// Data offset of an entry minizip will not open (another method than Stored
// or Deflate, e.g. XZ): its central record gives the local header, whose
// name and extra lengths give the data start.
Result<uint64_t> manual_data_offset(const Source& src, uint64_t central_pos, const std::string& name) {
  auto fail = [&](std::string_view why) { return std::unexpected(zip_err(fmt::format("cannot open entry {}: {}", name, why))); };
  uint8_t cd[46];
  if (src.pread_all(cd, central_pos, 46) || coding::decode_le32(cd) != 0x02014b50) {
    return fail("bad central directory record");
  }
  // Name and extra lengths come from the central record, but the data start is computed from the
  // local header's own lengths (offsets 26 and 28), which may differ.
  uint16_t nlen = coding::decode_le16(cd + 28), xlen = coding::decode_le16(cd + 30);
  uint64_t lho = coding::decode_le32(cd + 42);
  if (lho == 0xffffffffu) {
    std::vector<uint8_t> extra(xlen);
    if (src.pread_all(extra.data(), central_pos + 46 + nlen, xlen)) return fail("bad central directory record");
    bool found = false;
    for (size_t i = 0; i + 4 <= extra.size();) {
      uint16_t id = coding::decode_le16(&extra[i]), len = coding::decode_le16(&extra[i + 2]);
      if (i + 4 + len > extra.size()) break;
      if (id == 0x0001) {
        size_t at = i + 4;
        // Inside the ZIP64 block the offset follows the uncompressed and compressed sizes, each
        // present only when its 32-bit field is saturated; with only the offset saturated, it is
        // the block's first value.
        if (coding::decode_le32(cd + 24) == 0xffffffffu) at += 8;
        if (coding::decode_le32(cd + 20) == 0xffffffffu) at += 8;
        if (at + 8 <= i + 4 + len) {
          lho = coding::decode_le64(&extra[at]);
          found = true;
        }
        break;
      }
      i += 4 + len;
    }
    if (!found) return fail("missing ZIP64 local header offset");
  }
  uint8_t lh[30];
  if (src.pread_all(lh, lho, 30) || coding::decode_le32(lh) != 0x04034b50) return fail("bad local file header");
  // A local header is 30 bytes before its name and extra field: a 10-byte name and no extra field
  // put the data at lho + 40.
  return lho + 30 + coding::decode_le16(lh + 26) + coding::decode_le16(lh + 28);
}

}  // namespace

Result<uint64_t> ZipReader::data_offset(size_t i) {
  const ZipEntryInfo& e = entries_.at(i);
  Impl& im = *impl_;
  uint64_t off = 0;
  // minizip can locate stored and deflated entries itself. Opening in raw mode (the final 1) skips
  // decompression, and the stream position it reports is where the compressed data begins.
  if ((e.method == 0 || e.method == 8) && !im.zip64[i]) {
    int r = unzGoToFilePos64(im.uf.get(), &im.positions[i]);
    int method = 0, level = 0;
    if (r == UNZ_OK) r = unzOpenCurrentFile2(im.uf.get(), &method, &level, 1);
    if (r != UNZ_OK) {
      std::string why = im.src->err ? os_error_text(im.src->err) : minizip_error_text(r);
      return std::unexpected(zip_err(fmt::format("cannot open entry {}: {}", e.name, why)));
    }
    off = unzGetCurrentFileZStreamPos64(im.uf.get());
    // The entry is closed at once, since only its offset was wanted.
    unzCloseCurrentFile(im.uf.get());
  } else {
    LOM_TRY_ASSIGN(auto m, manual_data_offset(*im.src, im.positions[i].pos_in_zip_directory, e.name));
    off = m;
  }
  // Both paths are checked against the archive size, so a later read of csize bytes from `off`
  // stays inside it.
  if (off > im.src->size || e.csize > im.src->size - off) {
    return std::unexpected(zip_err(fmt::format("entry {} extends past the end of the archive", e.name)));
  }
  return off;
}

Result<Bytes> ZipReader::read_raw_at(uint64_t offset, uint64_t len) const {
  if (offset > impl_->src->size || len > impl_->src->size - offset) {
    return std::unexpected(zip_err("entry extends past the end of the archive"));
  }
  Bytes out(static_cast<size_t>(len));
  // pread_all reports failures as errno values, which become I/O errors rather than
  // corrupt-archive ones.
  if (int e = impl_->src->pread_all(out.data(), offset, len)) return std::unexpected(LomError::io(e));
  return out;
}

Status ZipReader::read_raw_into(uint64_t offset, std::span<uint8_t> out) const {
  if (offset > impl_->src->size || out.size() > impl_->src->size - offset) {
    return std::unexpected(zip_err("entry extends past the end of the archive"));
  }
  if (int e = impl_->src->pread_all(out.data(), offset, out.size())) return std::unexpected(LomError::io(e));
  return {};
}

Result<Bytes> ZipReader::read_raw(size_t i) {
  LOM_TRY_ASSIGN(auto off, data_offset(i));
  return read_raw_at(off, entries_[i].csize);
}

// Points into the caller's archive bytes without a copy, valid as long as those bytes are.
Result<ByteView> ZipReader::raw_view(size_t i) {
  if (!impl_->src->mem) return std::unexpected(zip_err("not an in-memory archive"));
  LOM_TRY_ASSIGN(auto off, data_offset(i));
  return ByteView(impl_->src->mem + off, static_cast<size_t>(entries_[i].csize));
}

Result<Bytes> ZipReader::read(size_t i, uint64_t cap) {
  // An in-memory archive is decoded straight from its bytes.
  if (impl_->src->mem) {
    LOM_TRY_ASSIGN(auto v, raw_view(i));
    return decode_entry(v, entries_[i], cap);
  }
  LOM_TRY_ASSIGN(auto off, data_offset(i));
  const uint64_t len = entries_[i].csize;
  if (off > impl_->src->size || len > impl_->src->size - off) {
    return std::unexpected(zip_err("entry extends past the end of the archive"));
  }
  Bytes& raw = impl_->scratch;
  // The scratch buffer only grows, so every read after the largest entry reuses it; only its first
  // `len` bytes are decoded.
  if (raw.size() < len) raw.resize(static_cast<size_t>(len));
  if (int e = impl_->src->pread_all(raw.data(), off, len)) return std::unexpected(LomError::io(e));
  return decode_entry(ByteView(raw.data(), static_cast<size_t>(len)), entries_[i], cap);
}

Result<Bytes> read_capped(ZipReader& zip, size_t index) { return zip.read(index, kEntryCap); }

namespace {

// Output buffer growth for decoders: the first size follows the directory's
// claim, but only as far as the compressed input could plausibly expand.
size_t initial_out(uint64_t claimed, uint64_t csize, uint64_t cap, uint64_t max_ratio) {
  // Starts from the directory's claim, clamped to cap + 1 and to a plausible size: at most csize *
  // max_ratio + 64, and no more than the larger of csize * 8 and 64 MiB, but never below 64.
  // Example: csize 1000, ratio 1032, claim 10 GiB and cap 1 GiB give min(1 032 064, 64 MiB) = 1
  // 032 064 bytes.
  uint64_t plausible = std::min<uint64_t>(csize * max_ratio + 64, std::max<uint64_t>(csize * 8, 64ull << 20));
  return static_cast<size_t>(std::max<uint64_t>(std::min({claimed, cap + 1, plausible}), 64));
}

// Grows `out` after it filled up; false when it already holds cap + 1 bytes.
bool grow(Bytes& out, uint64_t cap) {
  // cap + 1 is the largest size allowed; filling it shows the data is longer than cap.
  if (out.size() >= cap + 1) return false;
  out.resize(static_cast<size_t>(std::min<uint64_t>(out.size() * 2, cap + 1)));
  return true;
}

Result<Bytes> inflate_raw(ByteView in, const ZipEntryInfo& e, uint64_t cap) {
  flate::Inflater inf;
  Bytes out(initial_out(e.usize, in.size(), cap, 1032));
  size_t out_pos = 0;
  for (;;) {
    // The inflater writes at out_pos and advances it; NeedOutput means the buffer is full and must
    // grow before the next run.
    switch (inf.run(in, out.data(), out.size(), out_pos)) {
      case flate::Inflater::Step::Done: break;
      case flate::Inflater::Step::NeedOutput:
        if (!grow(out, cap)) return std::unexpected(zip_err(kBombMessage));
        continue;
      case flate::Inflater::Step::Truncated:
        return std::unexpected(zip_err(fmt::format("truncated deflate data in {}", e.name)));
      case flate::Inflater::Step::Invalid:
        return std::unexpected(zip_err(fmt::format("invalid deflate data in {}: {}", e.name, inf.error())));
    }
    // Reached only after Done; every other case returns or continues.
    break;
  }
  // With at most cap + 1 bytes of room, more than cap bytes means the data exceeds its allowance.
  if (out_pos > cap) return std::unexpected(zip_err(kBombMessage));
  out.resize(out_pos);
  return out;
}

Result<Bytes> unxz(ByteView in, const ZipEntryInfo& e, uint64_t cap) {
  lzma_stream ls = LZMA_STREAM_INIT;
  // The decoder's memory is limited to 256 MiB, and no extra decoder flags are set.
  if (lzma_stream_decoder(&ls, 256ull << 20, 0) != LZMA_OK) return std::unexpected(zip_err("cannot start XZ decoding"));
  // lzma_end runs on every return path.
  std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&ls, lzma_end);
  Bytes out(initial_out(e.usize, in.size(), cap, 7000));
  size_t out_pos = 0;
  ls.next_in = in.data();
  ls.avail_in = in.size();
  for (;;) {
    // The buffer grows only after the previous round filled it.
    if (out_pos == out.size() && !grow(out, cap)) return std::unexpected(zip_err(kBombMessage));
    ls.next_out = out.data() + out_pos;
    ls.avail_out = out.size() - out_pos;
    size_t before = ls.avail_out;
    lzma_ret r = lzma_code(&ls, LZMA_FINISH);
    out_pos += before - ls.avail_out;
    if (r == LZMA_STREAM_END) break;
    if (r == LZMA_OK) continue;
    // LZMA_BUF_ERROR with a full output buffer only means more room is needed, which the growth at
    // the top of the loop gives; any other result, including BUF_ERROR with room left, is reported
    // as invalid data.
    if (r == LZMA_BUF_ERROR && ls.avail_out == 0) continue;
    return std::unexpected(zip_err(fmt::format("invalid XZ data in {} (liblzma code {})", e.name, static_cast<int>(r))));
  }
  if (out_pos > cap) return std::unexpected(zip_err(kBombMessage));
  out.resize(out_pos);
  return out;
}

}  // namespace

// Decoding state of one entry stream, kept behind a pointer: where to read next and how much is
// left, the inflater, an input buffer, and a window of decoded bytes that fill() refills.
struct ZipReader::Stream::State {
  const Source* src;
  ZipEntryInfo e;
  uint64_t at, left;          // compressed bytes still to read, and where
  flate::Inflater inf;
  Bytes in_buf;
  ByteView in;
  Bytes out;                  // decoded window: [0, taken) consumed, [taken, pos) ready
  size_t taken = 0, pos = 0;
  uint64_t total = 0;         // bytes decoded
  uint32_t crc = 0;
  uint32_t raw_crc = 0;       // of the compressed bytes read (deflate only; stored: crc)
  bool ended = false, failed = false;
  std::string why;

  // Decodes more into the window (keeping 32 KiB of history before it).
  bool fill() {
    // Once the stream has ended or failed, no more decoding is attempted.
    if (ended || failed) return false;
    constexpr size_t kWindow = 32u << 10;
    // When the window is full, its last 32 KiB move to the front, because the inflater may refer
    // back to them. `taken` shifts by the same amount; fill runs only when nothing, or less than
    // 32 KiB, is left untaken, so no untaken byte is dropped.
    if (pos == out.size()) {
      const size_t keep = std::min(pos, kWindow);
      std::memmove(out.data(), out.data() + pos - keep, keep);
      taken -= pos - keep;
      pos = keep;
    }
    const size_t before = pos;
    if (e.method == 0) {
      // Stored data is copied straight from the source into the window, and having nothing left to
      // copy ends the entry.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - pos, left));
      if (n == 0) {
        ended = true;
        return false;
      }
      if (src->pread_all(out.data() + pos, at, n)) return fail("read error");
      at += n;
      left -= n;
      pos += n;
    } else {
      for (;;) {
        // A new piece of up to in_buf's size is read when `in` is empty and compressed bytes
        // remain; raw_crc covers every compressed byte read.
        if (in.empty() && left > 0) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(in_buf.size(), left));
          if (src->pread_all(in_buf.data(), at, n)) return fail("read error");
          at += n;
          left -= n;
          in = ByteView(in_buf.data(), n);
          raw_crc = flate::crc32(raw_crc, in);
        }
        const auto step = inf.run(in, out.data(), out.size(), pos);
        if (step == flate::Inflater::Step::Done) {
          ended = true;
          break;
        }
        if (step == flate::Inflater::Step::NeedOutput) break;
        // Truncated while compressed bytes remain only means this piece is used up; it is a
        // failure once all csize bytes have been read.
        if (step == flate::Inflater::Step::Truncated && left > 0) continue;
        if (step == flate::Inflater::Step::Truncated) return fail(fmt::format("truncated deflate data in {}", e.name));
        return fail(fmt::format("invalid deflate data in {}: {}", e.name, inf.error()));
      }
    }
    total += pos - before;
    // The decoded size may never exceed the directory's size; more is refused with the bomb
    // message.
    if (total > e.usize) return fail(kBombMessage);
    crc = flate::crc32(crc, ByteView(out.data() + before, pos - before));
    // True when new bytes arrived, or when the stream can still produce more.
    return pos > before || !ended;
  }
  // Records the reason and always returns false, so callers can return its result directly.
  bool fail(std::string message) {
    failed = true;
    why = std::move(message);
    return false;
  }
};

ZipReader::Stream::Stream(const ZipReader& zip, const ZipEntryInfo& e, uint64_t offset)
    : s_(std::make_unique<State>()) {
  s_->src = zip.impl_->src.get();
  s_->e = e;
  s_->at = offset;
  s_->left = e.csize;
  // The input buffer is the entry's compressed size, kept between 1 byte and 1 MiB; the output
  // window is 1 MiB plus 32 KiB of history.
  s_->in_buf.resize(static_cast<size_t>(std::min<uint64_t>(1u << 20, std::max<uint64_t>(e.csize, 1))));
  s_->out.resize((1u << 20) + (32u << 10));
  // Problems found here fail the stream at once; if several apply, the last one's message is kept,
  // because fail overwrites `why`.
  if (e.method != 0 && e.method != 8) s_->fail(fmt::format("unsupported compression method {} for {}", e.method, e.name));
  if (e.flags & 1) s_->fail(fmt::format("entry {} is encrypted", e.name));
  if (offset > s_->src->size || e.csize > s_->src->size - offset) s_->fail("entry extends past the end of the archive");
}

ZipReader::Stream::~Stream() = default;

bool ZipReader::Stream::read(uint8_t* dst, size_t n) {
  State& st = *s_;
  while (n > 0) {
    // fill runs only when the window has nothing untaken; if it yields nothing, the read ends
    // short, and the bytes already copied stay in `dst`.
    if (st.taken == st.pos && !st.fill()) {
      if (st.taken == st.pos) return false;
    }
    const size_t k = std::min(n, st.pos - st.taken);
    std::memcpy(dst, st.out.data() + st.taken, k);
    st.taken += k;
    dst += k;
    n -= k;
  }
  return true;
}

bool ZipReader::Stream::peek(uint8_t* dst, size_t n) {
  State& st = *s_;
  // Decoding more keeps at least the 32 KiB before the end of the window,
  // so bytes not yet taken stay.
  if (n > (32u << 10)) return false;
  // Decoding continues until n bytes are ready or the stream stops; nothing is taken, so the next
  // read sees the same bytes.
  while (st.pos - st.taken < n) {
    if (!st.fill()) break;
  }
  if (st.pos - st.taken < n) return false;
  std::memcpy(dst, st.out.data() + st.taken, n);
  return true;
}

Result<Bytes> ZipReader::Stream::read_all() {
  const ZipEntryInfo& e = s_->e;
  // The declared size is trusted only as far as the compressed bytes could
  // plausibly expand; beyond that the buffer grows as data arrives.
  Bytes out = buffers::take(initial_out(e.usize, e.csize, e.usize, 1032));
  constexpr size_t kStep = size_t{1} << 20;
  uint64_t got = 0;
  // Reads in 1 MiB steps up to the declared size, growing the buffer one step at a time; a short
  // read stops the loop and leaves out the step it was in.
  while (got < e.usize) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(e.usize - got, kStep));
    if (out.size() < got + n) out.resize(static_cast<size_t>(got) + n);
    if (!read(out.data() + got, n)) break;  // finish says why
    got += n;
  }
  out.resize(static_cast<size_t>(got));
  if (auto end = finish(); !end) {
    buffers::give(out);
    return std::unexpected(end.error());
  }
  return out;
}

// For a stored entry the compressed bytes are the decoded ones, so the two CRCs are the same.
uint32_t ZipReader::Stream::raw_crc32() const { return s_->e.method == 0 ? s_->crc : s_->raw_crc; }

Status ZipReader::Stream::finish() {
  State& st = *s_;
  // Drains the rest of the entry and discards it, so the size and CRC checks cover every byte,
  // including any the caller never read.
  while (!st.ended && !st.failed) {
    st.taken = st.pos;
    st.fill();
  }
  if (st.failed) return std::unexpected(zip_err(st.why));
  if (st.total != st.e.usize) {
    return std::unexpected(zip_err(fmt::format("size mismatch in {}: {} bytes, the directory says {}", st.e.name,
                                               st.total, st.e.usize)));
  }
  if (st.crc != st.e.crc32) return std::unexpected(zip_err(fmt::format("CRC-32 mismatch in {}", st.e.name)));
  return {};
}

// Checks an entry without keeping its content. Stored entries are checked by size and CRC,
// deflated ones by inflating through a reused window, and any other method by a full decode_entry
// under its default cap. Encrypted entries never pass.
bool entry_checks_out(ByteView raw, const ZipEntryInfo& e) {
  if (e.flags & 1) return false;
  if (e.method == 0) return raw.size() == e.usize && crc32_of(raw) == e.crc32;
  if (e.method != 8) return decode_entry(raw, e).has_value();
  // Inflated through a sliding window: the last 32 KiB stay in front of the
  // next output, where back-references may reach.
  constexpr size_t kWindow = 32u << 10, kStep = 1u << 20;
  flate::Inflater inf;
  Bytes buf(kWindow + kStep);
  size_t pos = 0, fresh_from = 0;
  uint64_t total = 0;
  uint32_t crc = 0;
  ByteView in = raw;
  for (;;) {
    const auto step = inf.run(in, buf.data(), buf.size(), pos);
    // Only the bytes made in this round, from fresh_from to pos, are counted and checksummed, and
    // going past the declared size stops at once.
    total += pos - fresh_from;
    if (total > e.usize) return false;
    crc = flate::crc32(crc, ByteView(buf.data() + fresh_from, pos - fresh_from));
    if (step == flate::Inflater::Step::Done) break;
    if (step != flate::Inflater::Step::NeedOutput) return false;
    // Keeping the last 32 KiB lets deflate's back-references, which reach no further, still find
    // their bytes.
    const size_t keep = std::min(pos, kWindow);
    std::memmove(buf.data(), buf.data() + pos - keep, keep);
    pos = fresh_from = keep;
  }
  return total == e.usize && crc == e.crc32;
}

Result<Bytes> decode_entry_owned(Bytes raw, const ZipEntryInfo& e, uint64_t cap) {
  // Anything but an unencrypted stored entry whose bytes match its declared size within the cap
  // takes the general path, which copies.
  if (e.method != 0 || (e.flags & 1) || e.usize > cap || raw.size() != e.usize) return decode_entry(raw, e, cap);
  // A stored entry is its own content: checked, then handed on without a copy.
  if (crc32_of(raw) != e.crc32) return std::unexpected(zip_err(fmt::format("CRC-32 mismatch in {}", e.name)));
  return raw;
}

Result<Bytes> decode_entry(ByteView raw, const ZipEntryInfo& e, uint64_t cap) {
  if (e.flags & 1) return std::unexpected(zip_err(fmt::format("entry {} is encrypted", e.name)));
  // The directory declares the size: over the cap is refused before any
  // work, and decoding never runs past the declared size.
  if (e.usize > cap) return std::unexpected(zip_err(kBombMessage));
  const uint64_t limit = e.usize;
  Result<Bytes> out;
  switch (e.method) {
    case 0:
      // A stored entry longer than its declared size is refused before copying; a shorter one
      // fails the size check below.
      if (raw.size() > limit) return std::unexpected(zip_err(kBombMessage));
      out = Bytes(raw.begin(), raw.end());
      break;
    case 8: out = inflate_raw(raw, e, limit); break;
    // Method 95 is decoded as XZ.
    case 95: out = unxz(raw, e, limit); break;
    default:
      return std::unexpected(zip_err(fmt::format("unsupported compression method {} for {}", e.method, e.name)));
  }
  if (!out) return out;
  // Decoders stop one byte past the declared size, so a longer stream fails there and a shorter
  // one fails here.
  if (out->size() != e.usize) {
    return std::unexpected(zip_err(fmt::format("size mismatch in {}: {} bytes, the directory says {}", e.name,
                                               out->size(), e.usize)));
  }
  if (crc32_of(*out) != e.crc32) return std::unexpected(zip_err(fmt::format("CRC-32 mismatch in {}", e.name)));
  return out;
}

// ---- compression ---------------------------------------------------------------

namespace {

// Content is deflated in independent 1 MiB pieces, one task each.
constexpr size_t kDeflatePiece = 1 << 20;

struct Piece {
  Bytes data;
  uint32_t crc;
};

// Raw deflate (level 1) of in[from, to); the window is primed with the 32 KiB
// before `from`. Every piece but the last ends on a byte boundary (sync flush),
// so the pieces concatenate into one stream.
Result<Piece> deflate_piece(ByteView in, size_t from, size_t to, bool last) {
  // The piece's CRC-32 covers its own input bytes, so the pieces can be combined later.
  auto data = flate::deflate_piece(in, from, to, last);
  if (!data) return std::unexpected(zip_err("deflate failed"));
  return Piece{std::move(*data), flate::crc32(0, in.subspan(from, to - from))};
}

}  // namespace

CompressedEntry compress_entry(Bytes content, bool stored) {
  CompressedEntry out;
  out.usize = content.size();
  if (stored) {
    out.method = 0;
    out.crc32 = crc32_of(content);
    out.data = std::move(content);
    return out;
  }
  out.method = 8;
  size_t n = content.size();
  // Empty content still makes one piece, so the stream gets its final block.
  size_t pieces = std::max<size_t>(1, (n + kDeflatePiece - 1) / kDeflatePiece);
  ByteView in(content);
  // `in` views `content`, so the content is given back only after every piece has been deflated.
  auto parts = cpu::par_map_n<Piece>(pieces, [&](size_t i) {
    size_t from = i * kDeflatePiece, to = std::min(n, from + kDeflatePiece);
    return deflate_piece(in, from, to, i + 1 == pieces);
  });
  if (!parts) {
    // Only an allocation failure inside the compressor gets here; keep the entry intact, stored.
    out.method = 0;
    out.crc32 = crc32_of(content);
    out.data = std::move(content);
    return out;
  }
  // The content is no longer needed, and each piece goes once it is joined:
  // memory holds the entry about twice, not three times.
  buffers::give(content);
  size_t total = 0;
  for (auto& p : *parts) total += p.data.size();
  out.data.resize(total);
  size_t at = 0;
  uLong crc = 0;
  for (size_t i = 0; i < parts->size(); ++i) {
    auto& p = (*parts)[i];
    std::memcpy(out.data.data() + at, p.data.data(), p.data.size());
    at += p.data.size();
    // Each piece's memory is freed as soon as it has been copied in.
    Bytes().swap(p.data);
    // Every piece is 1 MiB except the last, and crc32_combine needs each length: 2.5 MiB of
    // content gives pieces of 1, 1 and 0.5 MiB.
    size_t len = std::min(n - i * kDeflatePiece, kDeflatePiece);
    crc = i == 0 ? p.crc : flate::crc32_combine(static_cast<uint32_t>(crc), p.crc, len);
  }
  // Empty content gets CRC 0, the CRC-32 of no bytes.
  out.crc32 = n == 0 ? 0 : static_cast<uint32_t>(crc);
  return out;
}

// Entries of 8 MiB or more are kept undeflated and marked deflate_on_write, so ZipWriter::add
// deflates them in rounds while writing and computes their CRC-32 there.
CompressedEntry deflate_later(Bytes content) {
  // Below this, the entry is deflated with the others of its batch, in parallel.
  constexpr size_t kLater = size_t{8} << 20;
  if (content.size() < kLater) return compress_entry(std::move(content), false);
  CompressedEntry out;
  out.method = 8;
  out.usize = content.size();
  out.data = std::move(content);
  out.deflate_on_write = true;
  return out;
}

uint32_t dos_datetime_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The time is taken in UTC. DOS dates hold years 1980 to 2107, a 7-bit offset from 1980; outside
  // that range, or on failure, the earliest DOS date (offset 0, month 1, day 1) at midnight is
  // used.
  if (t < 0 || !gmtime_r(&t, &tm) || tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2107) {
    return (uint32_t{(0u << 9) | (1u << 5) | 1u} << 16);
  }
  // Date: year offset in bits 9-15, month in 5-8, day in 0-4. Time: hour in bits 11-15, minute in
  // 5-10, seconds halved in 0-4, so odd seconds round down.
  uint32_t date = (static_cast<uint32_t>(tm.tm_year + 1900 - 1980) << 9) | (static_cast<uint32_t>(tm.tm_mon + 1) << 5) |
                  static_cast<uint32_t>(tm.tm_mday);
  uint32_t time = (static_cast<uint32_t>(tm.tm_hour) << 11) | (static_cast<uint32_t>(tm.tm_min) << 5) |
                  static_cast<uint32_t>(tm.tm_sec / 2);
  return (date << 16) | time;
}

// ---- writing -------------------------------------------------------------------

namespace {

// Writes go to `mem` when to_mem is set, otherwise to `fd` at `base` + `pos`; `end` is the highest
// position written, which is the archive's length.
struct Sink {
  Bytes mem;
  bool to_mem = false;
  int fd = -1;
  uint64_t base = 0;
  uint64_t pos = 0;
  uint64_t end = 0;
  int err = 0;
};

voidpf ZCALLBACK sink_open(voidpf, const void* filename, int) { return const_cast<void*>(filename); }
uLong ZCALLBACK sink_read(voidpf, voidpf, void*, uLong) { return 0; }

uLong ZCALLBACK sink_write(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* s = static_cast<Sink*>(stream);
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  if (s->to_mem) {
    if (s->pos + size > s->mem.size()) {
      // Capacity at least doubles, so a long series of small writes stays cheap.
      if (s->pos + size > s->mem.capacity()) s->mem.reserve(std::max<size_t>(s->mem.capacity() * 2, s->pos + size));
      // A write past the end (after a seek) leaves zeros in the gap, as a file would.
      if (s->pos > s->mem.size()) s->mem.resize(s->pos, 0);
      s->mem.resize(s->pos + size);
    }
    std::memcpy(s->mem.data() + s->pos, p, size);
  } else {
    uint64_t off = s->base + s->pos;
    size_t left = size;
    while (left > 0) {
      // pwrite leaves the descriptor's own offset alone, and finish moves it past the archive
      // afterwards.
      ssize_t r = ::pwrite(s->fd, p, left, static_cast<off_t>(off));
      if (r < 0) {
        // Interrupted writes are retried, and a partial write goes on with the rest.
        if (errno == EINTR) continue;
        s->err = errno;
        return 0;
      }
      // A write that makes no progress counts as EIO, so the loop cannot spin.
      if (r == 0) {
        s->err = EIO;
        return 0;
      }
      p += r;
      off += static_cast<uint64_t>(r);
      left -= static_cast<size_t>(r);
    }
  }
  s->pos += size;
  s->end = std::max(s->end, s->pos);
  // minizip treats any return short of `size` as a failed write and then asks sink_error why.
  return size;
}

ZPOS64_T ZCALLBACK sink_tell(voidpf, voidpf stream) { return static_cast<Sink*>(stream)->pos; }

long ZCALLBACK sink_seek(voidpf, voidpf stream, ZPOS64_T off, int origin) {
  auto* s = static_cast<Sink*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos : s->end;
  // There are no bounds: seeking past the end is allowed, and a later write there fills the gap.
  s->pos = base + off;
  return 0;
}

int ZCALLBACK sink_close(voidpf, voidpf) { return 0; }
int ZCALLBACK sink_error(voidpf, voidpf stream) { return static_cast<Sink*>(stream)->err; }

struct ZipCloser {
  void operator()(void* zf) const {
    // Destroying an unfinished writer closes the archive, and the result of that close is ignored.
    if (zf) zipClose(zf, nullptr);
  }
};

}  // namespace

struct ZipWriter::Impl {
  std::unique_ptr<Sink> sink;
  std::unique_ptr<void, ZipCloser> zf;
  // Every name added so far, so duplicates are refused.
  std::unordered_set<std::string> names;
  bool finished = false;

  Status open_entry(std::string_view name, uint16_t method, uint64_t csize, uint64_t usize, uint32_t dos_datetime,
                    uint16_t level_flags);
  Status write_data(std::string_view name, ByteView data);
  Status close_entry(std::string_view name, uint64_t usize, uint32_t crc);

  LomError fail(std::string_view what, int code) {
    // A failed write (a full disk, say) is the file's failure, not the
    // archive's: it names the file being written and the system's error.
    if (sink->err && !sink->to_mem) {
      std::error_code ec;
      // The descriptor's link under /proc names the file; when it cannot be read, the error
      // carries no file name.
      std::filesystem::path file = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", sink->fd), ec);
      return ec ? LomError::io(sink->err) : io_at(file, sink->err);
    }
    if (sink->err) return zip_err(fmt::format("{}: {}", what, os_error_text(sink->err)));
    return zip_err(fmt::format("{}: {}", what, minizip_error_text(code)));
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

namespace {

zlib_filefunc64_def sink_funcs() {
  zlib_filefunc64_def ff{};
  ff.zopen64_file = sink_open;
  ff.zread_file = sink_read;
  ff.zwrite_file = sink_write;
  ff.ztell64_file = sink_tell;
  ff.zseek64_file = sink_seek;
  ff.zclose_file = sink_close;
  ff.zerror_file = sink_error;
  return ff;
}

}  // namespace

Result<ZipWriter> ZipWriter::to_memory() {
  auto impl = std::make_unique<Impl>();
  impl->sink = std::make_unique<Sink>();
  impl->sink->to_mem = true;
  auto ff = sink_funcs();
  zipFile zf = zipOpen2_64(impl->sink.get(), APPEND_STATUS_CREATE, nullptr, &ff);
  if (!zf) return std::unexpected(zip_err("cannot start writing the archive"));
  impl->zf.reset(zf);
  return ZipWriter(std::move(impl));
}

Result<ZipWriter> ZipWriter::to_fd(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->sink = std::make_unique<Sink>();
  impl->sink->fd = fd;
  // The archive starts at the descriptor's current offset, and every position minizip sees is
  // relative to it.
  off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (here < 0) return std::unexpected(zip_err(os_error_text(errno)));
  impl->sink->base = static_cast<uint64_t>(here);
  auto ff = sink_funcs();
  zipFile zf = zipOpen2_64(impl->sink.get(), APPEND_STATUS_CREATE, nullptr, &ff);
  if (!zf) return std::unexpected(zip_err("cannot start writing the archive"));
  impl->zf.reset(zf);
  return ZipWriter(std::move(impl));
}

Status ZipWriter::Impl::open_entry(std::string_view name, uint16_t method, uint64_t csize, uint64_t usize,
                                   uint32_t dos_datetime, uint16_t level_flags) {
  // Nothing can be added after finish, whether or not finish succeeded.
  if (!zf || finished) return std::unexpected(zip_err("archive already finished"));
  if (method != 0 && method != 8) {
    return std::unexpected(zip_err(fmt::format("cannot write compression method {} for {}", method, name)));
  }
  if (name.find('\0') != std::string_view::npos) {
    return std::unexpected(zip_err(fmt::format("entry name contains a NUL byte: {}", lossy_utf8(name))));
  }
  if (name.size() > 0xffff) return std::unexpected(zip_err("entry name too long"));
  // The name is recorded before minizip is called, so it stays taken even if opening its entry
  // fails.
  if (!names.emplace(name).second) {
    return std::unexpected(zip_err(fmt::format("duplicate entry name: {}", name)));
  }
  zip_fileinfo zi{};
  zi.dosDate = dos_datetime;
  // Unix mode 0100644, a regular file that its owner can write and everyone can read, goes in the
  // high 16 bits of the external attributes.
  zi.external_fa = 0100644ul << 16;
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  uLong flag_base = ascii ? 0 : 0x800;  // names are UTF-8
  // minizip derives the deflate option bits from the level it is given.
  int level = 0;
  if (method == 8) {
    // Bits 1 and 2 of the general-purpose flags are deflate's option bits. Each pattern maps to a
    // level from which minizip sets the same bits again: 2 to 9, 4 to 2, 6 to 1, none to 6.
    switch (level_flags & 6) {
      case 2: level = 9; break;
      case 4: level = 2; break;
      case 6: level = 1; break;
      default: level = 6; break;
    }
  }
  // ZIP64 fields are requested up front when either size may not fit in 32 bits, because in raw
  // mode minizip learns the sizes only at close.
  int zip64 = (usize >= 0xffffffffull || csize >= 0xffffffffull) ? 1 : 0;
  std::string cname(name);
  // Raw mode (the 1 after the level) makes minizip write the given bytes unchanged; (3 << 8) | 20
  // is the version made by, a Unix host and spec 2.0.
  int r = zipOpenNewFileInZip4_64(zf.get(), cname.c_str(), &zi, nullptr, 0, nullptr, 0, nullptr, method, level, 1,
                                  -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, (3u << 8) | 20u, flag_base, zip64);
  if (r != ZIP_OK) return std::unexpected(fail(fmt::format("cannot add {}", name), r));
  return {};
}

Status ZipWriter::Impl::write_data(std::string_view name, ByteView data) {
  size_t at = 0;
  while (at < data.size()) {
    // zipWriteInFileInZip takes an unsigned length, so data goes in chunks of at most 1 GiB.
    unsigned k = static_cast<unsigned>(std::min<size_t>(data.size() - at, 1u << 30));
    int r = zipWriteInFileInZip(zf.get(), data.data() + at, k);
    if (r != ZIP_OK) return std::unexpected(fail(fmt::format("cannot write {}", name), r));
    at += k;
  }
  return {};
}

Status ZipWriter::Impl::close_entry(std::string_view name, uint64_t usize, uint32_t crc) {
  // In raw mode the uncompressed size and CRC-32 are supplied here rather than computed by
  // minizip.
  int r = zipCloseFileInZipRaw64(zf.get(), usize, crc);
  if (r != ZIP_OK) return std::unexpected(fail(fmt::format("cannot write {}", name), r));
  return {};
}

Status ZipWriter::add_raw(std::string_view name, uint16_t method, ByteView data, uint32_t crc, uint64_t usize,
                          uint32_t dos_datetime, uint16_t level_flags) {
  Impl& im = *impl_;
  if (auto st = im.open_entry(name, method, data.size(), usize, dos_datetime, level_flags); !st) return st;
  if (auto st = im.write_data(name, data); !st) return st;
  return im.close_entry(name, usize, crc);
}

Status ZipWriter::add(std::string_view name, const CompressedEntry& e, uint32_t dos_datetime) {
  // Entries already compressed, or stored, are written as they are with the normal level's option
  // bits.
  if (!e.deflate_on_write) return add_raw(name, e.method, e.data, e.crc32, e.usize, dos_datetime, 6);
  // Deflated a round of pieces at a time on the pool, each round written
  // before the next starts: the deflated entry is never held whole. The
  // entry's size is only known at its end; it is taken as large.
  Impl& im = *impl_;
  const ByteView in(e.data);
  const size_t n = in.size();
  const size_t pieces = std::max<size_t>(1, (n + kDeflatePiece - 1) / kDeflatePiece);
  // Eight pieces per round: at most 8 MiB of input is deflated at once, and only that round's
  // output is held.
  constexpr size_t kRound = 8;
  // A bound on the deflated size decides whether the entry needs ZIP64 fields.
  if (auto st = im.open_entry(name, 8, n + n / 8 + 1024, n, dos_datetime, 6); !st) return st;
  uint32_t crc = 0;
  for (size_t first = 0; first < pieces; first += kRound) {
    const size_t count = std::min(kRound, pieces - first);
    LOM_TRY_ASSIGN(auto parts, cpu::par_map_n<Piece>(count, [&](size_t j) {
      size_t i = first + j;
      size_t from = i * kDeflatePiece, to = std::min(n, from + kDeflatePiece);
      return deflate_piece(in, from, to, i + 1 == pieces);
    }));
    for (size_t j = 0; j < count; ++j) {
      const size_t i = first + j;
      const Piece& p = parts[j];
      if (auto st = im.write_data(name, p.data); !st) return st;
      size_t len = std::min(n - i * kDeflatePiece, kDeflatePiece);
      // Each round's CRCs are folded into the running one in piece order, using each piece's input
      // length.
      crc = i == 0 ? p.crc : flate::crc32_combine(crc, p.crc, len);
    }
  }
  return im.close_entry(name, n, n == 0 ? 0 : crc);
}

Status ZipWriter::copy_raw(std::string_view name, const ZipReader& from, uint64_t offset, const ZipEntryInfo& info,
                           std::optional<uint32_t> raw_crc) {
  Impl& im = *impl_;
  // The source entry's deflate option bits are carried over.
  if (auto st = im.open_entry(name, info.method, info.csize, info.usize, info.dos_datetime, info.flags & 6); !st) {
    return st;
  }
  constexpr uint64_t kStep = 4u << 20;
  // The copy goes through one buffer in steps of at most 4 MiB; the buffer has at least 1 byte
  // even for an empty entry.
  Bytes buf(static_cast<size_t>(std::min<uint64_t>(kStep, std::max<uint64_t>(info.csize, 1))));
  uint32_t crc = 0;
  for (uint64_t at = 0; at < info.csize;) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(info.csize - at, buf.size()));
    const std::span<uint8_t> piece(buf.data(), k);
    if (auto st = from.read_raw_into(offset + at, piece); !st) return st;
    if (raw_crc) crc = flate::crc32(crc, piece);
    if (auto st = im.write_data(name, piece); !st) return st;
    at += k;
  }
  // When the caller gives the expected CRC-32 of the compressed bytes, a mismatch means the source
  // changed during the copy.
  if (raw_crc && crc != *raw_crc) {
    return std::unexpected(zip_err(fmt::format("{} changed while it was being copied", info.name)));
  }
  // The entry keeps the source's declared size and its CRC-32 of the content.
  return im.close_entry(name, info.usize, info.crc32);
}

Status ZipWriter::copy_entry(ZipReader& from, size_t i, std::string_view name) {
  const auto& info = from.entries()[i];
  if (info.method == 0 || info.method == 8) {
    // raw_view succeeds only for in-memory archives; for a file archive its error is ignored and
    // the stepwise copy below is used.
    if (auto raw = from.raw_view(i)) {
      return add_raw(name, info.method, *raw, info.crc32, info.usize, info.dos_datetime, info.flags & 6);
    }
    // A file source is copied in steps; whoever reads the copy checks it
    // against its CRC-32.
    LOM_TRY_ASSIGN(auto offset, from.data_offset(i));
    return copy_raw(name, from, offset, info, std::nullopt);
  }
  // Other methods, such as XZ, which the writer cannot store, are decoded under kEntryCap and
  // deflated again.
  LOM_TRY_ASSIGN(auto bytes, read_capped(from, i));
  return add(name, compress_entry(std::move(bytes), false), info.dos_datetime);
}

Status ZipWriter::finish() {
  Impl& im = *impl_;
  if (!im.zf || im.finished) return std::unexpected(zip_err("archive already finished"));
  // release hands the handle to zipClose, so ZipCloser does not close it again; `finished` is set
  // even when closing fails.
  int r = zipClose(im.zf.release(), nullptr);
  im.finished = true;
  if (r != ZIP_OK) return std::unexpected(im.fail("cannot write the central directory", r));
  if (!im.sink->to_mem) {
    // The file offset is left just past the archive, as if the archive had been written
    // sequentially.
    if (::lseek(im.sink->fd, static_cast<off_t>(im.sink->base + im.sink->end), SEEK_SET) < 0) {
      return std::unexpected(zip_err(os_error_text(errno)));
    }
  }
  return {};
}

// Only in-memory archives reserve space; for a file archive the call does nothing.
void ZipWriter::reserve(uint64_t bytes) {
  if (impl_->sink->to_mem && bytes > impl_->sink->mem.capacity()) impl_->sink->mem.reserve(bytes);
}

Bytes ZipWriter::take_memory() {
  Bytes out = std::move(impl_->sink->mem);
  // Trims to the archive's length, the highest position written.
  out.resize(static_cast<size_t>(impl_->sink->end));
  return out;
}

}  // namespace lom::kra
