// Helpers shared by the tests: scratch directories and whole-file I/O.
#pragma once

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with all it holds when
// the value goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `bytes` to `path`, creating or truncating it; aborts the test on failure.
void writeFile(const std::string& path, const std::string& bytes);

// The whole content of `path`; aborts the test when it cannot be read.
std::string readFile(const std::string& path);

// True when `path` exists (without following a final symlink).
bool pathExists(const std::string& path);

// The names in directory `dir`, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& dir);
