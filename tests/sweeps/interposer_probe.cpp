// Makes, in its working directory, the directory-relative calls the test
// interposer must name by path, so that its tests need not wait for the
// program to make them. Expects a directory "in" holding a file "x".

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

int main() {
  const int dir = ::open("in", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  (void)::flock(dir, LOCK_EX | LOCK_NB);
  const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  const int look = ::openat(dir, "x", O_PATH | O_NOFOLLOW | O_CLOEXEC);
  (void)::fstat(look, &st);
  ::close(look);
  (void)::fstatat(dir, "x", &st, AT_SYMLINK_NOFOLLOW);
  const int data = ::openat(dir, "x", O_RDWR | O_CLOEXEC);
  const bool emptied = ::ftruncate(data, 0) == 0;
  ::close(data);
  const int top = ::openat(here, ".env", O_RDONLY | O_CLOEXEC);
  ::close(top);
  if (DIR* d = ::fdopendir(::openat(here, "in", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
    ::closedir(d);
  }
  ::close(here);
  ::close(dir);
  char a[] = "one ", b[] = "line\n";
  const struct iovec pieces[] = {{a, 4}, {b, 5}};
  const bool written = ::writev(STDOUT_FILENO, pieces, 2) == 9;
  // What the calls return is the interposer's business: the status only
  // says whether the truncation and the line went through.
  return emptied && written ? 0 : 1;
}
