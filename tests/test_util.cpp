/*
 * Helpers the tests use to set up inputs and look at results on disk, on plain POSIX calls. A
 * scratch directory or input file that cannot be made is reported to GoogleTest and ends the
 * process, while a failed read is reported and hands back what was read so far.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the six X's, so it needs
  // this writable string.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/keysplit-test-XXXXXX";
  if (!mkdtemp(templ.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << path;
    std::abort();
  }
  size_t done = 0;
  // write may take only part of what it is given, so each turn goes on from `done`; empty `bytes`
  // leaves an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "cannot write " << path;
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ADD_FAILURE() << "cannot read " << path;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty list as an empty one.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string>& unicodeWhiteSpaceBeyondAscii() {
  static const std::vector<std::string> kSpaces = {
      "\xc2\x85",      // U+0085 next line
      "\xc2\xa0",      // U+00A0 no-break space
      "\xe1\x9a\x80",  // U+1680 ogham space mark
      "\xe2\x80\x80",  // U+2000 en quad, through
      "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
      "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a",  // U+200A hair space
      "\xe2\x80\xa8",  // U+2028 line separator
      "\xe2\x80\xa9",  // U+2029 paragraph separator
      "\xe2\x80\xaf",  // U+202F narrow no-break space
      "\xe2\x81\x9f",  // U+205F medium mathematical space
      "\xe3\x80\x80",  // U+3000 ideographic space
  };
  return kSpaces;
}
