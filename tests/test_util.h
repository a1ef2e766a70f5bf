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

// Unicode white space beyond ASCII, one UTF-8 text per character: U+0085,
// U+00A0 and every space separator, line and paragraph separator.
const std::vector<std::string>& unicodeWhiteSpaceBeyondAscii();

// True when the tests run under AddressSanitizer, whose shadow memory no
// address-space limit leaves room for.
constexpr bool kUnderAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif
