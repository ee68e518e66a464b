// The error table: one stable name per kind, and every message rendered
// from its row; file-system failures through io_at, and the fixed texts.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <string>

#include "base/error.hpp"

namespace {

using lom::ErrorKind;
using lom::LomError;

TEST(ErrorTable, EveryKindHasOneStableNameAndRendersItsMessage) {
  std::set<std::string_view> names;
  for (const auto& row : lom::error_table()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "two kinds share a name";
    ASSERT_FALSE(row.name.empty());
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(row.name[0])));
    for (char c : row.name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_EQ(lom::kind_name(row.kind), row.name);
    EXPECT_FALSE(LomError(row.kind, "x {} y", "io").message().empty());
  }
  // The text goes in verbatim, braces and all; the system's text where the row asks for it.
  EXPECT_EQ(LomError(ErrorKind::NoSuchBranch, "a{0}b").message(), "no such branch: a{0}b");
  EXPECT_EQ(LomError(ErrorKind::IoAt, "art.kra", "No such file (os error 2)").message(),
            "art.kra: No such file (os error 2)");
  EXPECT_EQ(LomError::io_text("short read").message(), "short read");
  EXPECT_EQ(LomError::nothing_committed().message(), "nothing committed yet \u2014 no version to revert to");
  EXPECT_EQ(lom::kind_name(ErrorKind::RemoteMoved), "RemoteMoved");
}

TEST(Errors, IoAtMapsPermissionAndRendersOsErrors) {
  EXPECT_EQ(lom::io_at("/x/y", EACCES).message(), "permission denied accessing /x/y");
  EXPECT_EQ(lom::io_at("/x/y", ENOENT).message(), "/x/y: No such file or directory (os error 2)");
  EXPECT_EQ(lom::io_at(std::string("/x/\xff"), ENOENT).message(), "/x/\uFFFD: No such file or directory (os error 2)");
  EXPECT_EQ(LomError::nothing_to_commit().message(), "nothing to commit");
  EXPECT_EQ(LomError::unsaved_changes().message(),
            "unsaved changes: save or discard your work before switching branches");
}

}  // namespace
