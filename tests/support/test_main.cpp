// The test programs' main: GoogleTest's own, except that where the tests
// cannot run at all (no /proc, no /dev/null: a chroot that nobody mounted
// them in) it runs none and fails with one line that says what is missing
// and how to mend it. The tests follow runs through /proc (their
// descriptors, their mappings, the interposer's names for descriptors),
// keysplit reopens its inputs through it, and every run of a program holds
// its missing standard descriptors with /dev/null.
//
// It fails rather than skips: a skip would be counted by CTest (the
// SKIP_REGULAR_EXPRESSION of gtest_discover_tests in tests/CMakeLists.txt)
// and listed by tools/skipped_tests.sh, both of which read GoogleTest's own
// skip lines, and the test command would pass having tested nothing.
//
// With --check-environment it only checks: CTest runs it so before any test
// (tests/support/environment_check.cmake), so that such a run ends with this one
// line instead of a failure for every test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// The first thing missing that every test program needs, as the line to
// print, or nullptr when nothing is.
const char* environmentProblem() {
  if (::access("/proc/self/fd", F_OK) != 0) {
    return "/proc is not mounted (as root: mount -t proc proc /proc)";
  }
  struct stat st {};
  if (::stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode)) {
    return "/dev/null is not the null device (as root: rm -f /dev/null; "
           "mknod -m 666 /dev/null c 1 3)";
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const bool checkOnly = argc == 2 && std::strcmp(argv[1], "--check-environment") == 0;
  if (checkOnly || !GTEST_FLAG_GET(list_tests)) {
    if (const char* problem = environmentProblem()) {
      std::fprintf(stderr, "the tests cannot run here: %s\n", problem);
      return 1;
    }
  }
  return checkOnly ? 0 : RUN_ALL_TESTS();
}
