// The fast deflate codec: its pieces join into one standard deflate stream
// that zlib reads back, its CRC-32 is zlib's, and its inflater reports
// truncated and invalid streams instead of returning partial data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "kra/flate.hpp"
#include "kra/zip.hpp"
#include "support/test_util.hpp"

using namespace lom;
using namespace lom::kra;

namespace {

Bytes zlib_inflate(ByteView c, size_t n) {
  Bytes out(n + 16);
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
  zs.next_in = const_cast<Bytef*>(c.data());
  zs.avail_in = static_cast<uInt>(c.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Deflates `in` in pieces of `piece` bytes, joined, with the combined CRC-32.
std::pair<Bytes, uint32_t> deflate_in_pieces(const Bytes& in, size_t piece) {
  size_t n = in.size(), pieces = std::max<size_t>(1, (n + piece - 1) / piece);
  Bytes all;
  uint32_t crc = 0;
  for (size_t i = 0; i < pieces; ++i) {
    size_t from = i * piece, to = std::min(n, from + piece);
    auto p = flate::deflate_piece(in, from, to, i + 1 == pieces);
    EXPECT_TRUE(p);
    all.insert(all.end(), p->begin(), p->end());
    uint32_t c = flate::crc32(0, ByteView(in).subspan(from, to - from));
    crc = i == 0 ? c : flate::crc32_combine(crc, c, to - from);
  }
  return {all, crc};
}

// Compressible text-like bytes; or random bytes (written as stored blocks);
// or random bytes up to the middle and compressible ones after, so stored
// and compressed pieces meet in one stream.
enum class Kind { Text, Random, Mixed };
Bytes sample(size_t n, int seed, Kind kind = Kind::Text) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    const bool random = kind == Kind::Random || (kind == Kind::Mixed && i < n / 2);
    b[i] = random || rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : 'a';
  }
  return b;
}

}  // namespace

TEST(Flate, PiecesFormOneStandardStream) {
  struct Case {
    size_t size, piece;
    Kind kind = Kind::Text;
  } cases[] = {{0, 1 << 20}, {1, 1 << 20}, {100, 1 << 20}, {70000, 65536}, {1 << 20, 1 << 20},
               {(1 << 20) + 1, 1 << 20}, {3000000, 1 << 20}, {3000000, 65536},
               {3000000, 1 << 20, Kind::Random}, {(1 << 20) + 65535 * 3, 1 << 20, Kind::Random},
               {5000000, 1 << 20, Kind::Mixed}, {200000, 200000, Kind::Random}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " in pieces of " << c.piece << " kind " << static_cast<int>(c.kind));
    Bytes in = sample(c.size, static_cast<int>(c.size), c.kind);
    auto [deflated, crc] = deflate_in_pieces(in, c.piece);
    EXPECT_EQ(zlib_inflate(deflated, in.size()), in);
    if (c.kind == Kind::Random) EXPECT_LT(deflated.size(), in.size() + in.size() / 1000 + 64) << "stored, not inflated";
    EXPECT_EQ(crc, static_cast<uint32_t>(::crc32(0, in.data(), static_cast<uInt>(in.size()))));
    // The inflater, given output room one byte at first and growing.
    flate::Inflater inf;
    Bytes out(1);
    size_t pos = 0;
    ByteView rest(deflated);
    flate::Inflater::Step s;
    while ((s = inf.run(rest, out.data(), out.size(), pos)) == flate::Inflater::Step::NeedOutput) {
      out.resize(out.size() * 2 + 7);
    }
    EXPECT_EQ(s, flate::Inflater::Step::Done);
    out.resize(pos);
    EXPECT_EQ(out, in);
  }
}

TEST(Flate, InflaterRejectsTruncatedAndInvalidStreams) {
  Bytes in = sample(200000, 3);
  auto [deflated, crc] = deflate_in_pieces(in, 1 << 20);
  (void)crc;
  Bytes out(in.size() + 100);
  {
    flate::Inflater inf;
    size_t pos = 0;
    ByteView cut(deflated.data(), deflated.size() - 3);
    EXPECT_EQ(inf.run(cut, out.data(), out.size(), pos), flate::Inflater::Step::Truncated);
  }
  {
    const Bytes bad = {0xff, 0xff, 0xff, 0xff};
    flate::Inflater inf;
    size_t pos = 0;
    ByteView v(bad);
    EXPECT_EQ(inf.run(v, out.data(), out.size(), pos), flate::Inflater::Step::Invalid);
    EXPECT_FALSE(inf.error().empty());
  }
  {
    flate::Inflater inf;
    size_t pos = 0;
    ByteView empty;
    EXPECT_EQ(inf.run(empty, out.data(), out.size(), pos), flate::Inflater::Step::Truncated);
  }
}

namespace {

// A stream whose end the decoder reaches with bytes of an earlier call still
// buffered: it hands them back, and the input view must not step past its
// end (found by the archive fuzzer; the sanitizer build catches the slip).
TEST(Flate, InflaterThatHandsBackBufferedInputKeepsTheViewInBounds) {
  const Bytes archive = lomtest::read_bytes(std::filesystem::path(LOM_FIXTURES) / "regress" / "zip-inflate-hands-back-input.zip");
  auto zip = ZipReader::open_memory(archive);
  if (!zip) return;  // rejected whole is a fine outcome too
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    auto r = zip->read(i, uint64_t{16} << 20);
    if (r) {
      EXPECT_EQ(crc32_of(*r), zip->entries()[i].crc32);
    } else {
      EXPECT_TRUE(r.error().kind() == ErrorKind::CorruptKra || r.error().kind() == ErrorKind::Io);
    }
  }
}

}  // namespace

// A copied entry is checked without holding it decoded: the answer must be
// the full decoder's, also when back-references cross the 1 MiB steps.
TEST(Flate, EntryCheckAgreesWithDecodingWholly) {
  const Bytes text = sample(3000000, 9);  // repeats reach back across every step
  const Bytes noise = sample(70000, 10, Kind::Random);
  auto deflated = [](const Bytes& in) { return deflate_in_pieces(in, 1 << 20).first; };
  auto info = [](const Bytes& content, const Bytes& raw, uint16_t method) {
    ZipEntryInfo e;
    e.name = "x";
    e.method = method;
    e.usize = content.size();
    e.csize = raw.size();
    e.crc32 = static_cast<uint32_t>(::crc32(0, content.data(), static_cast<uInt>(content.size())));
    return e;
  };
  struct Case {
    const char* name;
    Bytes raw;
    ZipEntryInfo e;
  };
  std::vector<Case> cases;
  const Bytes d = deflated(text);
  cases.push_back({"deflated", d, info(text, d, 8)});
  cases.push_back({"stored", noise, info(noise, noise, 0)});
  cases.push_back({"empty deflate", deflated({}), info({}, deflated({}), 8)});
  ZipEntryInfo wrong_crc = info(text, d, 8);
  wrong_crc.crc32 ^= 1;
  cases.push_back({"deflated, wrong CRC-32", d, wrong_crc});
  ZipEntryInfo longer = info(text, d, 8);
  longer.usize += 1;
  cases.push_back({"deflated, declared one byte longer", d, longer});
  ZipEntryInfo shorter = info(text, d, 8);
  shorter.usize -= 1;
  cases.push_back({"deflated, declared one byte shorter", d, shorter});
  cases.push_back({"deflated, cut short", Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2)),
                   info(text, d, 8)});
  Bytes flipped = d;
  flipped[d.size() / 3] ^= 0x40;
  cases.push_back({"deflated, a bit flipped", flipped, info(text, d, 8)});
  ZipEntryInfo stored_crc = info(noise, noise, 0);
  stored_crc.crc32 ^= 0x80000000u;
  cases.push_back({"stored, wrong CRC-32", noise, stored_crc});
  ZipEntryInfo stored_size = info(noise, noise, 0);
  stored_size.usize -= 1;
  cases.push_back({"stored, wrong size", noise, stored_size});
  ZipEntryInfo encrypted = info(text, d, 8);
  encrypted.flags = 1;
  cases.push_back({"encrypted", d, encrypted});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_checks_out(c.raw, c.e), decode_entry(c.raw, c.e).has_value());
  }
  EXPECT_TRUE(entry_checks_out(d, info(text, d, 8)));
}

// A large deflated entry of a file archive is inflated from 1 MiB reads: the
// same bytes as reading it whole, and the same refusals when it is damaged.
TEST(Flate, StreamedEntryReadMatchesTheWholeRead) {
  lomtest::TempDir dir;
  const Bytes noise = sample(33u << 20, 12, Kind::Mixed);  // compressed size well over 1 MiB
  auto zw = ZipWriter::to_memory();
  ASSERT_TRUE(zw);
  ASSERT_TRUE(zw->add("big", compress_entry(noise, false), 0));
  ASSERT_TRUE(zw->finish());
  const Bytes archive = zw->take_memory();
  auto read_both = [&](const Bytes& bytes) {
    lomtest::write_bytes(dir / "a.zip", bytes);
    int fd = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto zip = ZipReader::open_fd(fd);
    std::pair<Result<Bytes>, Result<Bytes>> out{std::unexpected(LomError::io(0)), std::unexpected(LomError::io(0))};
    if (zip) out = {ZipReader::Stream(*zip, zip->entries()[0], zip->data_offset(0).value()).read_all(), zip->read(0)};
    ::close(fd);
    return out;
  };
  auto [streamed, whole] = read_both(archive);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(*streamed, noise);
  // Damage inside the deflate data (past the random half, into compressed
  // blocks): both reads refuse it with the same message.
  Bytes damaged = archive;
  for (size_t i = archive.size() * 3 / 4; i < archive.size() * 3 / 4 + 64; ++i) damaged[i] ^= 0x5a;
  auto [s2, w2] = read_both(damaged);
  ASSERT_FALSE(s2);
  ASSERT_FALSE(w2);
  EXPECT_EQ(s2.error().message(), w2.error().message());
}

// A large entry deflated as it is written reads back as what a whole deflate
// gives; an entry copied from a file archive in steps keeps its bytes, and
// a copy whose bytes no longer have the CRC-32 found when they were checked
// (the file changed meanwhile) fails.
TEST(Flate, LargeEntriesAreDeflatedAsWrittenAndCopiedInSteps) {
  lomtest::TempDir dir;
  const Bytes content = sample(20u << 20, 5, Kind::Mixed);
  const CompressedEntry later = deflate_later(content);
  ASSERT_TRUE(later.deflate_on_write);
  EXPECT_FALSE(deflate_later(Bytes(1000, 'a')).deflate_on_write);  // small ones are deflated at once
  auto zw = ZipWriter::to_memory();
  ASSERT_TRUE(zw);
  ASSERT_TRUE(zw->add("later", later, 0));
  ASSERT_TRUE(zw->add("now", compress_entry(content, false), 0));
  ASSERT_TRUE(zw->finish());
  lomtest::write_bytes(dir / "a.zip", zw->take_memory());
  int fd = ::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto zip = ZipReader::open_fd(fd);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->entries().size(), 2u);
  EXPECT_EQ(zip->entries()[0].crc32, zip->entries()[1].crc32);
  EXPECT_LT(zip->entries()[0].csize, content.size());
  auto back = zip->read(0);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, content);

  const ZipEntryInfo& info = zip->entries()[0];
  const uint64_t offset = zip->data_offset(0).value();
  ZipReader::Stream checked(*zip, info, offset);
  ASSERT_TRUE(checked.finish());
  for (uint32_t raw_crc : {checked.raw_crc32(), checked.raw_crc32() ^ 1u}) {
    auto out = ZipWriter::to_memory();
    ASSERT_TRUE(out);
    auto copied = out->copy_raw("copy", *zip, offset, info, raw_crc);
    if (raw_crc != checked.raw_crc32()) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().message(), "corrupted or unreadable .kra archive: later changed while it was being copied");
      continue;
    }
    ASSERT_TRUE(copied) << copied.error().message();
    ASSERT_TRUE(out->finish());
    const Bytes archive = out->take_memory();
    auto again = ZipReader::open_memory(archive);
    ASSERT_TRUE(again);
    auto bytes = again->read(0);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, content);
  }
  ::close(fd);
}
