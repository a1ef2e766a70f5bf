// The test programs' main: GoogleTest's own, except that where /proc is not
// mounted (a chroot that nobody mounted it in) every test skips with that
// reason instead of failing in ways that hide it. The tests follow runs
// through /proc (their descriptors, their mappings, the interposer's names
// for descriptors), and keysplit reopens its inputs through it.
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class ProcMounted : public testing::Environment {
 public:
  void SetUp() override {
    if (::access("/proc/self/fd", F_OK) != 0) {
      GTEST_SKIP() << "/proc is not mounted here (in a chroot: mount -t proc proc /proc)";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new ProcMounted);  // GoogleTest owns it
  return RUN_ALL_TESTS();
}
