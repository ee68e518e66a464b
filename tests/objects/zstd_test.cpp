// zstd frames: round trips, damage, and sizes a header claims.
#include <gtest/gtest.h>

#include "objects/codec.hpp"
#include "support/test_util.hpp"

namespace lom {
namespace {

using namespace codec;

TEST(Zstd, RoundTripsAndRejectsDamage) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}, size_t{3} << 20}) {
    Bytes data = lomtest::document_like(n, n);
    auto z = zstd_compress(data, 3);
    ASSERT_TRUE(z);
    auto back = zstd_decompress(*z);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
    for (size_t cut : {size_t{0}, z->size() / 2, z->size() - 1}) {
      auto r = zstd_decompress(ByteView(z->data(), cut));
      ASSERT_FALSE(r) << n << " cut at " << cut;
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    }
  }
  EXPECT_FALSE(zstd_decompress(lomtest::random_bytes(100, 1)));
}

TEST(Zstd, HeaderClaimingAHugeSizeIsNotTrusted) {
  // A frame whose header claims 2^40 bytes but which holds a few.
  Bytes z = *zstd_compress(as_bytes("hello"), 1);
  // Single-segment frame with a 1-byte content size: rewrite the descriptor to an 8-byte size.
  uint8_t fhd = z[4];
  ASSERT_EQ(fhd >> 6, 0) << "expected a 1-byte size field";
  ASSERT_TRUE(fhd & 0x20);
  Bytes forged(z.begin(), z.begin() + 4);
  forged.push_back(static_cast<uint8_t>(fhd | 0xC0));
  for (int i = 0; i < 8; ++i) forged.push_back(i == 5 ? 1 : 0);  // 2^40
  forged.insert(forged.end(), z.begin() + 6, z.end());
  auto r = zstd_decompress(forged);
  ASSERT_FALSE(r);  // the frame ends long before the claimed size
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace lom
