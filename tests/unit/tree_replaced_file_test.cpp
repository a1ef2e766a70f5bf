/*
 * Checks that replaceFile writes a new file beside the target and renames it into place, and that
 * a failure names the step that failed and leaves no new file behind. The directory's listing
 * afterwards shows any leftover.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "replaced_file.h"
#include "test_util.h"

namespace {

TEST(TreeReplacedFileTest, WrittenWholeThroughANewFileWithARedirectionsMode) {
  TempDir dir;
  writeFile(dir / "victim", "victim");
  std::filesystem::create_symlink("victim", dir / "list");
  // Fixed so that the mode is known, 0666 less 022 being 0644, and put back before an ASSERT can
  // leave the test.
  const mode_t old = ::umask(022);
  std::string list;
  for (const char* name : {"a", "b\nc", ""}) appendToList(list, name);
  const Error err = replaceFile(dir / "list", list);
  ::umask(old);
  ASSERT_FALSE(err) << err.message;
  struct stat st;
  // lstat does not follow links, so a link still in place would fail S_ISREG.
  ASSERT_EQ(::lstat((dir / "list").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A NUL ends each name, so a line feed within one and an empty name both survive.
  EXPECT_EQ(readFile(dir / "list"), std::string("a\0b\nc\0\0", 7));
  EXPECT_EQ(readFile(dir / "victim"), "victim");
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"list", "victim"}));
}

// A failed rename leaves the target as it was and no new file behind.
TEST(TreeReplacedFileTest, AFailureLeavesTheTargetAndNothingElse) {
  TempDir dir;
  std::filesystem::create_directories(dir / "target/inside");
  // A file cannot be renamed over a directory.
  const Error err = replaceFile(dir / "target", "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message.starts_with("rename " + (dir / "target."))) << err.message;
  EXPECT_TRUE(err.message.ends_with(": Is a directory")) << err.message;
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"target"});
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target/inside"));

  const Error missing = replaceFile(dir / "no/list", "x");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.message.starts_with("open " + (dir / "no/list."))) << missing.message;
}

}  // namespace
