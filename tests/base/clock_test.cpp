// UTC time stamps.
#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace {

using namespace lom;

// Covers the epoch, the 2000 leap day, a time late in 2099, and a negative time, which gives the
// epoch rather than a 1969 date.
TEST(Clock, IsoStampsUseTheCivilCalendar) {
  EXPECT_EQ(clock::iso_of_unix(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(clock::iso_of_unix(1709370303), "2024-03-02T09:05:03Z");
  EXPECT_EQ(clock::iso_of_unix(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(clock::iso_of_unix(4102444799), "2099-12-31T23:59:59Z");
  EXPECT_EQ(clock::iso_of_unix(-5), "1970-01-01T00:00:00Z");
}

}  // namespace
