// Archive reader, over memory and over a descriptor: any bytes either open
// or are rejected; both sources list the same entries and decode each to
// the same outcome; a decoded entry never exceeds the cap and always
// matches its directory CRC-32 and size; read in steps, an entry gives the
// same outcome. Failures are CorruptKra or Io.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/durable.hpp"
#include "kra/zip.hpp"

namespace {

using lom::kra::ZipReader;

// Small enough that a bomb is found quickly, large enough for real entries.
constexpr uint64_t kCap = uint64_t{16} << 20;
// Entries decoded per input: overlapping entries could otherwise multiply the work.
constexpr size_t kMaxEntries = 16;

void check_error(const lom::LomError& e) {
  if (e.kind() != lom::ErrorKind::CorruptKra && e.kind() != lom::ErrorKind::Io) std::abort();
  if (e.message().empty()) std::abort();
}

std::vector<std::optional<lom::Bytes>> decode_all(ZipReader& z) {
  std::vector<std::optional<lom::Bytes>> out;
  for (size_t i = 0; i < z.entries().size() && i < kMaxEntries; ++i) {
    auto r = z.read(i, kCap);
    if (!r) {
      check_error(r.error());
      out.emplace_back();
      continue;
    }
    const auto& e = z.entries()[i];
    if (r->size() > kCap || lom::kra::crc32_of(*r) != e.crc32) std::abort();
    out.emplace_back(std::move(*r));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto mem = ZipReader::open_memory({data, size});
  int fd = ::memfd_create("kra", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (lom::write_all_fd(fd, data, size) != 0) std::abort();
  auto file = ZipReader::open_fd(fd);
  if (mem.has_value() != file.has_value()) std::abort();
  if (!mem) {
    check_error(mem.error());
    ::close(fd);
    return 0;
  }
  const auto& a = mem->entries();
  const auto& b = file->entries();
  if (a.size() != b.size()) std::abort();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].crc32 != b[i].crc32 || a[i].csize != b[i].csize ||
        a[i].usize != b[i].usize || a[i].method != b[i].method) {
      std::abort();
    }
  }
  const auto decoded = decode_all(*mem);
  if (decoded != decode_all(*file)) std::abort();
  // Read in steps, each stored or deflated entry within the cap succeeds
  // exactly when the whole read does, with the same bytes.
  for (size_t i = 0; i < decoded.size(); ++i) {
    const auto& e = b[i];
    if ((e.method != 0 && e.method != 8) || e.usize > kCap) continue;
    auto off = file->data_offset(i);
    if (!off) continue;
    ZipReader::Stream stream(*file, e, *off);
    lom::Bytes got(static_cast<size_t>(e.usize));
    size_t step = 1 + (size % 4093);
    bool ok = true;
    for (size_t at = 0; ok && at < got.size(); at += step) ok = stream.read(got.data() + at, std::min(step, got.size() - at));
    auto end = stream.finish();
    if (!end) check_error(end.error());
    if ((ok && end.has_value()) != decoded[i].has_value()) std::abort();
    if (decoded[i] && got != *decoded[i]) std::abort();
  }
  ::close(fd);
  return 0;
}
