#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "directory_walk.h"
#include "test_util.h"
#include "unique_fd.h"

namespace {

const std::function<bool()> kNever = [] { return false; };

class TreeDirectoryWalkTest : public ::testing::Test {
 protected:
  void mark(const std::string& rel) {
    std::filesystem::create_directories(dir_ / rel);
    writeFile(dir_ / rel + "/.env", "");
  }
  WalkResult walk(const std::string& top, const std::function<bool()>& stop = kNever) {
    WalkResult r;
    const UniqueFd fd(::open((dir_ / top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << top;
    walkTree(fd.get(), top, r, stop);
    return r;
  }
  TempDir dir_;
};

TEST_F(TreeDirectoryWalkTest, MarkedDirectoriesInByteOrderLinksNotFollowed) {
  for (const char* d : {"t", "t/b/c", "t/a-b", "t/a/b", "t/d/.env/x"}) mark(d);
  std::filesystem::create_directories(dir_ / "t/empty/deeper");
  mark("outside");
  std::filesystem::create_directory_symlink("../outside", dir_ / "t/link");
  // A .env of any kind marks its directory (t/d's is a directory, walked
  // into like any other); a link named so too.
  std::filesystem::create_directories(dir_ / "t/e");
  std::filesystem::create_symlink("nowhere", dir_ / "t/e/.env");
  const WalkResult r = walk("t");
  EXPECT_EQ(r.working,
            (std::vector<std::string>{"t", "t/a-b", "t/a/b", "t/b/c", "t/d", "t/d/.env/x", "t/e"}));
  EXPECT_TRUE(r.failures.empty());
}

// However deep the tree, the walk holds few descriptors at once: 40 levels
// with room for 12 more than the process has open.
TEST_F(TreeDirectoryWalkTest, DeepTreesUnderAFewDescriptors) {
  std::string deep = "t";
  for (int i = 0; i < 40; ++i) {
    deep += "/l" + std::to_string(i);
    if (i % 10 == 9) mark(deep);
    // A sibling at each level, walked after the deeper levels were left.
    if (i % 3 == 0) mark(deep + "-side");
  }
  const std::string top = dir_ / "t";
  const int found = runInChild({}, [&top] {
    const rlim_t open = listDir("/proc/self/fd").size();
    const struct rlimit few = {open + 12, open + 12};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 201;
    WalkResult r;
    const UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    walkTree(fd.get(), "t", r, kNever);
    return r.failures.empty() ? static_cast<int>(r.working.size()) : 200;
  });
  EXPECT_EQ(found, 4 + 14);
}

// A directory swapped for a link to another tree while the walk is on its
// way is not entered: nothing below the top is followed.
TEST_F(TreeDirectoryWalkTest, ADirectorySwappedForALinkIsNotEntered) {
  mark("t/a");
  mark("t/b/inner");
  mark("outside/planted");
  int calls = 0;
  const WalkResult r = walk("t", [&] {
    // Once the top is listed, before b is opened.
    if (++calls == 1) {
      std::filesystem::rename(dir_ / "t/b", dir_ / "b-moved");
      std::filesystem::create_directory_symlink("../outside", dir_ / "t/b");
    }
    return false;
  });
  EXPECT_EQ(r.working, std::vector<std::string>{"t/a"});
  EXPECT_TRUE(r.failures.empty());
}

// A stop ends the walk; what it had still to search is named, each
// directory with everything below it, so that nothing is left out of a
// rerun.
TEST_F(TreeDirectoryWalkTest, AStopEndsTheWalkNamingWhatWasNotSearched) {
  for (const char* d : {"t/a/x", "t/b", "t/c/y/z"}) mark(d);
  mark("t/a/w");
  int calls = 0;
  // Once t and one of its subdirectories are listed.
  const WalkResult r = walk("t", [&calls] { return ++calls == 2; });
  std::vector<std::string> covered = r.working;
  covered.insert(covered.end(), r.unsearched.begin(), r.unsearched.end());
  std::sort(covered.begin(), covered.end());
  EXPECT_EQ(r.unsearched.size(), 4u) << ::testing::PrintToString(covered);
  // Every directory marked is found, or at or below one not searched.
  for (const char* d : {"t/a/w", "t/a/x", "t/b", "t/c/y/z"}) {
    EXPECT_TRUE(std::any_of(covered.begin(), covered.end(), [d](const std::string& c) {
      return c == d || std::string(d).starts_with(c + "/");
    })) << d;
  }
}

}  // namespace
