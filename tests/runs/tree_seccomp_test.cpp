// keysplit-tree under a container's system call filter: some profiles
// answer close_range with EPERM rather than ENOSYS, and its workers must
// then close what they inherited another way instead of failing every run.

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>

#include "split_model.h"
#include "tree_workspace.h"

namespace {

// Makes close_range fail with EPERM in this process and what it starts, as
// such a profile does. For RunOptions::beforeExec.
bool refuseCloseRange() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(TreeSeccompTest, CloseRangeRefusedWithEpermStillRuns) {
  if (runInChild({}, [] { return refuseCloseRange() ? 0 : 1; }) != 0) {
    GTEST_SKIP() << "no system call filter can be set here (seccomp is missing or refused)";
  }
  TreeWorkspace ws;
  ws.workdir("t/a");
  ws.workdir("t/b");
  RunOptions o;
  o.beforeExec = refuseCloseRange;
  const RunResult r = ws.run({"-j", "2", "t"}, o);
  ASSERT_NE(r.exitStatus, kLimitsNotSet) << "no seccomp filter could be set here";
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(maskedLines(r.out), (std::vector<std::string>{"./t/a: TS " + kOk, "./t/b: TS " + kOk}));
}

}  // namespace
