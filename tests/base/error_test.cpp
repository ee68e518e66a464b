// The error messages: file-system failures through io_at, and the fixed texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/error.hpp"

using namespace lom;

namespace {

TEST(Errors, IoAtMapsPermissionAndRendersOsErrors) {
  EXPECT_EQ(io_at("/x/y", EACCES).message(), "permission denied accessing /x/y");
  EXPECT_EQ(io_at("/x/y", ENOENT).message(), "/x/y: No such file or directory (os error 2)");
  EXPECT_EQ(io_at(std::string("/x/\xff"), ENOENT).message(), "/x/\uFFFD: No such file or directory (os error 2)");
  EXPECT_EQ(LomError::nothing_to_commit().message(), "nothing to commit");
  EXPECT_EQ(LomError::unsaved_changes().message(),
            "unsaved changes: save or discard your work before switching branches");
}

}  // namespace
