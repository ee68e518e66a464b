#include <gtest/gtest.h>

#include "repo_hash.hpp"

TEST(Hash, EmptyBufferHasPublishedDigest) {
  // Pins hash_bytes of an empty buffer to one fixed hex digest.
  EXPECT_EQ(lom::hash_bytes({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}
