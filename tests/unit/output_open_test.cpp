/*
 * Runs openOutput and checkOutput on real files in scratch directories and compares the error
 * messages, where an empty message means success. The fixture writes an input file, records its
 * device and inode, and opens the directory as a handle, all of which go to openOutput. The
 * identity that call is given to fill is later handed to checkOutput, once a table's lambda has
 * changed what the name leads to.
 */
#include "output_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "test_util.h"

namespace {

// Uses lstat so that a symbolic link is described itself; following it would fail on a dangling
// one. A failure is recorded but the test goes on with a zeroed result.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class OutputOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(tmp_ / "input", "k;1\n");
    const struct stat st = statOf(tmp_ / "input");
    // Device and inode together identify a file whatever its name, which is how a hard link to the
    // input can be told from other files.
    input_ = {st.st_dev, st.st_ino};
    dirFd_ = UniqueFd(::open(tmp_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirFd_.valid());
  }

  // The displayed path starts with "shown/", which is not the real directory, so a matching
  // message proves that its text comes from that argument. The opened identity is dropped here; a
  // test that needs it calls openOutput directly.
  Error open(const std::string& name, UniqueFd& out) {
    FileIdentity opened;
    return openOutput(dirFd_.get(), name, "shown/" + name, input_, out, opened);
  }

  TempDir tmp_;
  FileIdentity input_{};
  // Declared after tmp_, so it is destroyed first and the handle is closed before the directory
  // goes.
  UniqueFd dirFd_;
};

TEST_F(OutputOpenTest, CreatesOrEmpties) {
  UniqueFd created;
  ASSERT_EQ(open("new", created).message, "");
  EXPECT_EQ(::write(created.get(), "x", 1), 1);
  EXPECT_EQ(readFile(tmp_ / "new"), "x");

  writeFile(tmp_ / "old", "from an earlier run\n");
  // The same inode afterwards shows that the old file was emptied in place, not replaced by a new
  // one.
  const ino_t ino = statOf(tmp_ / "old").st_ino;
  UniqueFd emptied;
  ASSERT_EQ(open("old", emptied).message, "");
  EXPECT_EQ(readFile(tmp_ / "old"), "");
  EXPECT_EQ(statOf(tmp_ / "old").st_ino, ino);
}

// What stands in an output's place is left exactly as it was.
TEST_F(OutputOpenTest, RefusesWhatIsNotItsOwn) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> plant;
    std::string cause;
  } cases[] = {
      {"symbolic link",
       [](const TempDir& t) { ASSERT_EQ(::symlink("input", (t / "out").c_str()), 0); },
       "is a symbolic link"},
      {"dangling symbolic link",
       [](const TempDir& t) { ASSERT_EQ(::symlink("nowhere", (t / "out").c_str()), 0); },
       "is a symbolic link"},
      {"FIFO", [](const TempDir& t) { ASSERT_EQ(::mkfifo((t / "out").c_str(), 0644), 0); },
       "not a regular file"},
      {"socket", [](const TempDir& t) { makeSocket(t / "out"); }, "not a regular file"},
      {"directory", [](const TempDir& t) { ASSERT_EQ(::mkdir((t / "out").c_str(), 0755), 0); },
       "Is a directory"},
      {"the input under another name",
       [](const TempDir& t) { ASSERT_EQ(::link((t / "input").c_str(), (t / "out").c_str()), 0); },
       "is the input being read"},
      {"hard link to another file",
       [](const TempDir& t) {
         // Linked to a file other than the input, so that the link count is the reason for refusal
         // and not the input's identity.
         writeFile(t / "other", "someone's\n");
         ASSERT_EQ(::link((t / "other").c_str(), (t / "out").c_str()), 0);
       },
       "has other hard links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(tmp_);
    const struct stat before = statOf(tmp_ / "out");
    UniqueFd out;
    EXPECT_EQ(open("out", out).message, "open shown/out: " + c.cause);
    EXPECT_FALSE(out.valid());
    const struct stat after = statOf(tmp_ / "out");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    // One case links the input itself as "out", so truncating through that name would show up
    // here.
    EXPECT_EQ(readFile(tmp_ / "input"), "k;1\n");
    // The name must be free for the next case, and unlink does not remove directories.
    ASSERT_EQ(
        S_ISDIR(after.st_mode) ? ::rmdir((tmp_ / "out").c_str()) : ::unlink((tmp_ / "out").c_str()),
        0);
    ::unlink((tmp_ / "other").c_str());
  }
}

// Once written, an output's name must still lead to the file opened under
// it, however it was opened: not a file moved away, removed, or replaced by
// anything else, a link to the file itself included.
TEST_F(OutputOpenTest, CheckFindsTheFileStillThere) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> change;
    std::string cause;  // empty: the check passes
  } cases[] = {
      {"nothing changed", [](const TempDir&) {}, ""},
      {"another name added",
       [](const TempDir& t) { ASSERT_EQ(::link((t / "out").c_str(), (t / "more").c_str()), 0); },
       ""},
      {"removed", [](const TempDir& t) { ASSERT_EQ(::unlink((t / "out").c_str()), 0); },
       "changed while being written"},
      {"moved away",
       [](const TempDir& t) { ASSERT_EQ(::rename((t / "out").c_str(), (t / "moved").c_str()), 0); },
       "changed while being written"},
      {"replaced by a link to it",
       [](const TempDir& t) {
         // The link leads to the very file that was opened, so a check that followed links would
         // find the right inode and pass wrongly.
         ASSERT_EQ(::rename((t / "out").c_str(), (t / "moved").c_str()), 0);
         ASSERT_EQ(::symlink("moved", (t / "out").c_str()), 0);
       },
       "changed while being written"},
      {"replaced by a FIFO",
       [](const TempDir& t) {
         ASSERT_EQ(::unlink((t / "out").c_str()), 0);
         ASSERT_EQ(::mkfifo((t / "out").c_str(), 0644), 0);
       },
       "changed while being written"},
      {"replaced by a directory",
       [](const TempDir& t) {
         ASSERT_EQ(::unlink((t / "out").c_str()), 0);
         ASSERT_EQ(::mkdir((t / "out").c_str(), 0755), 0);
       },
       "changed while being written"},
      {"replaced by another file",
       [](const TempDir& t) {
         // The replacement is also a regular file, so only its identity gives it away.
         writeFile(t / "theirs", "theirs\n");
         ASSERT_EQ(::rename((t / "theirs").c_str(), (t / "out").c_str()), 0);
       },
       "changed while being written"},
  };
  for (bool existed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (existed ? ", an existing file" : ", created"));
      // Each case gets its own directory, so nothing has to be undone between them.
      TempDir t;
      const UniqueFd dirFd(::open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (existed) writeFile(t / "out", "from an earlier run\n");
      // Stays open until after the check: a removed file then keeps its inode, whose number cannot
      // pass to a replacement.
      UniqueFd out;
      FileIdentity opened;
      ASSERT_EQ(openOutput(dirFd.get(), "out", "shown/out", input_, out, opened).message, "");
      c.change(t);
      EXPECT_EQ(checkOutput(dirFd.get(), "out", "shown/out", opened).message,
                c.cause.empty() ? "" : "write shown/out: " + c.cause);
    }
  }
}

// The directory is reached through its handle, whatever its name now leads to.
TEST_F(OutputOpenTest, LandsInTheDirectoryOfTheHandle) {
  TempDir other;
  ASSERT_EQ(::rename(tmp_.path().c_str(), (other / "moved").c_str()), 0);
  // The old name now leads to `other`, so opening by path would create other/out, while the handle
  // still reaches other/moved.
  ASSERT_EQ(::symlink(other.path().c_str(), tmp_.path().c_str()), 0);
  UniqueFd out;
  ASSERT_EQ(open("out", out).message, "");
  EXPECT_TRUE(pathExists(other / "moved/out"));
  EXPECT_FALSE(pathExists(other / "out"));
  // Back in place, so that the scratch directory is removed as usual.
  ASSERT_EQ(::unlink(tmp_.path().c_str()), 0);
  // Works only once the link is gone, since rename does not put a directory over a symbolic link.
  ASSERT_EQ(::rename((other / "moved").c_str(), tmp_.path().c_str()), 0);
}

}  // namespace
