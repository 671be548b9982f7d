/*
 * Checks what a file replacement leaves on disk when it succeeds, when its last step fails and
 * when the folder is missing; the new content goes to a ".tmp" neighbour first and is then renamed
 * over the target.
 */
#include "util/write_atomic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

using tolvarin::test::read_file;
using tolvarin::test::TempDir;
using tolvarin::util::write_atomic;

TEST(WriteAtomic, ReplacesTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir / "key.mkw";
  // Longer than the new content, so any old bytes left behind would show in the comparison.
  tolvarin::test::write_file(target, "old contents that are longer");
  ASSERT_TRUE(write_atomic(target, std::string_view("new")));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "key files must not be readable by others";
}

TEST(WriteAtomic, FailedRenameLeavesTargetUnchangedAndTemporaryBehind) {
  TempDir dir;
  // A non-empty folder as target: the rename step fails after the write.
  auto target = dir / "occupied";
  std::filesystem::create_directory(target);
  tolvarin::test::write_file(target / "inside", "x");
  auto r = write_atomic(target, std::string_view("data"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(read_file(target.string() + ".tmp"), "data");
}

TEST(WriteAtomic, MissingFolderIsAnErrorAndCreatesNothing) {
  TempDir dir;
  auto r = write_atomic(dir / "absent" / "file", std::string_view("data"));
  ASSERT_FALSE(r);
  // The parent folder is not created on the caller's behalf; it has to exist before the call.
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}
