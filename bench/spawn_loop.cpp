// The bare spawn loop that keysplit-tree is measured against: starts KEYSPLIT
// in each directory of a NUL-separated list, J at a time, with posix_spawn,
// and waits for them; nothing is captured, reported or listed.
//
//   spawn_loop KEYSPLIT J LIST
//
// Exit status: 0 when every run exited 0, 1 otherwise, 2 for bad usage.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "directory_list.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: spawn_loop KEYSPLIT J LIST\n");
    return 2;
  }
  const std::string keysplit = argv[1];
  const long jobs = std::strtol(argv[2], nullptr, 10);
  const std::vector<std::string> dirs = readDirectoryList(argv[3]);
  if (jobs < 1 || dirs.empty()) {
    std::fprintf(stderr, "spawn_loop: J must be at least 1 and LIST must name directories\n");
    return 2;
  }
  int status = 0;
  long running = 0;
  const auto reap = [&] {
    int s = 0;
    if (::wait(&s) > 0) {
      --running;
      if (!WIFEXITED(s) || WEXITSTATUS(s) != 0) status = 1;
    }
  };
  for (const std::string& dir : dirs) {
    while (running >= jobs) reap();
    // The directory is entered by the spawned process itself, as a shell's
    // cd would before exec (glibc 2.29 and later).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char* args[] = {const_cast<char*>(keysplit.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, keysplit.c_str(), &actions, nullptr, args, environ) == 0) {
      ++running;
    } else {
      status = 1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  while (running > 0) reap();
  return status;
}
