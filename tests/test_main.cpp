// The test programs' main: GoogleTest's own, except that where /proc is not
// mounted (a chroot that nobody mounted it in) the tests it was asked to run
// skip with that reason instead of failing in ways that hide it. The tests
// follow runs through /proc (their descriptors, their mappings, the
// interposer's names for descriptors), and keysplit reopens its inputs
// through it. The skip is said as GoogleTest says one, which is what CTest
// and tools/skipped_tests.sh look for: a global environment's skip would
// report every test as passed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests) && ::access("/proc/self/fd", F_OK) != 0) {
    std::printf(
        "%s:%d: Skipped\n/proc is not mounted here (in a chroot: mount -t proc proc /proc)\n"
        "[  SKIPPED ] every test of %s\n",
        __FILE__, __LINE__, argv[0]);
    return 0;
  }
  return RUN_ALL_TESTS();
}
