/*
 * Checks that checkOutputTargets refuses a directory as an output file and two options that lead
 * to one file, however the two paths are spelled. Each row gives a path for --failed and one for
 * --log, an empty one standing for an option not given, and compares the whole message.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "output_targets.h"
#include "test_util.h"

namespace {

TEST(TreeOutputTargetsTest, OneFileForEachAndNoDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir / "d/sub");
  std::filesystem::create_directory_symlink("d", dir / "dlink");
  writeFile(dir / "f", "");
  // Both names now share one inode, which comparing the paths as text could not show.
  ASSERT_EQ(::link((dir / "f").c_str(), (dir / "hard").c_str()), 0);
  std::filesystem::create_symlink("f", dir / "soft");
  const std::string& d = dir.path();
  // x never exists, so its rows must match through the directory: dlink/../x goes to d, then up,
  // and is x again. The message repeats the second path as given.
  const struct {
    std::string a, b;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {d + "/x", d + "/y", ""},
      {d + "/x", "", ""},
      {d + "/d", "", "--failed " + d + "/d: is a directory"},
      {d + "/dlink", "", "--failed " + d + "/dlink: is a directory"},
      {"", d + "/d/", "--log " + d + "/d/: is a directory"},
      {d + "/x", d + "//x", "--failed and --log name the same file " + d + "//x"},
      {d + "/x", d + "/d/sub/../../x",
       "--failed and --log name the same file " + d + "/d/sub/../../x"},
      {d + "/x", d + "/dlink/../x", "--failed and --log name the same file " + d + "/dlink/../x"},
      {d + "/d/x", d + "/dlink/x", "--failed and --log name the same file " + d + "/dlink/x"},
      {d + "/f", d + "/hard", "--failed and --log name the same file " + d + "/hard"},
      {d + "/f", d + "/soft", "--failed and --log name the same file " + d + "/soft"},
  };
  for (const auto& c : cases) {
    const Error err = checkOutputTargets({{"--failed", c.a}, {"--log", c.b}});
    EXPECT_EQ(err.message, c.refusal) << c.a << " " << c.b;
  }
}

}  // namespace
