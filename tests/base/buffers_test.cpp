// Large buffers are handed out again only while a rebuild keeps them.
#include <gtest/gtest.h>

#include "base/buffers.hpp"

using namespace lom;

TEST(Buffers, LargeBuffersAreReusedOnlyInsideAScope) {
  const size_t big = buffers::kLarge + 4096;
  {
    Bytes a = buffers::take(big);
    ASSERT_EQ(a.size(), big);
    buffers::give(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 0u);  // outside a scope, freed
  }
  buffers::Reuse scope;
  Bytes a = buffers::take(big);
  a[big - 1] = 7;
  const uint8_t* where = a.data();
  buffers::give(a);
  // A smaller request takes the same buffer, and keeps its bytes.
  Bytes b = buffers::take(big - 4096);
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(b.size(), big - 4096);
  // A larger one than any kept gets a new buffer, with room to spare.
  Bytes c = buffers::take(big * 2);
  EXPECT_NE(c.data(), where);
  EXPECT_EQ(c.size(), big * 2);
  EXPECT_GE(c.capacity(), big * 2);
  buffers::give(b);
  buffers::give(c);
}
