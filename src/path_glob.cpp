#include "path_glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "file_path.h"
#include "utf8.h"

namespace {

// One class element or range end: the character and the position after it.
struct ClassChar {
  char32_t codePoint;
  size_t next;
  bool ok;
};

ClassChar readClassChar(std::string_view pat, size_t i) {
  if (i >= pat.size() || pat[i] == '-' || pat[i] == ']') return {0, i, false};
  if (pat[i] == '\\' && ++i >= pat.size()) return {0, i, false};
  Utf8Char c = decodeUtf8(pat, i);
  if (!c.valid) return {0, i, false};
  i += c.length;
  // A class that runs to the end of the pattern is never closed.
  if (i >= pat.size()) return {0, i, false};
  return {c.codePoint, i, true};
}

// Parses the class that opens at `pat[i] == '['`. On success `next` is the
// position after its "]" and `hit` tells whether `c` belongs to it.
bool parseClass(std::string_view pat, size_t i, char32_t c, size_t& next, bool& hit) {
  ++i;
  bool negate = false;
  if (i < pat.size() && pat[i] == '^') {
    negate = true;
    ++i;
  }
  bool inClass = false;
  for (size_t elements = 0;; ++elements) {
    if (elements > 0 && i < pat.size() && pat[i] == ']') {
      next = i + 1;
      hit = inClass != negate;
      return true;
    }
    ClassChar lo = readClassChar(pat, i);
    if (!lo.ok) return false;
    ClassChar hi = lo;
    if (pat[lo.next] == '-') {
      hi = readClassChar(pat, lo.next + 1);
      if (!hi.ok) return false;
    }
    if (lo.codePoint <= c && c <= hi.codePoint) inClass = true;
    i = hi.next;
  }
}

// Matches a pattern already known to be well formed. A star is never taken
// back once a later star has been reached: the text between two stars has a
// fixed length, so its leftmost place is always a right one.
bool matchWellFormed(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size()) {
      const char pc = pat[p];
      if (pc == '*') {
        while (p < pat.size() && pat[p] == '*') ++p;
        starP = p;
        starN = n;
        continue;
      }
      bool ok = false;
      size_t np = p, nn = n;
      if (pc == '?') {
        if (name[n] != '/') {
          ok = true;
          np = p + 1;
          nn = n + decodeUtf8(name, n).length;
        }
      } else if (pc == '[') {
        Utf8Char c = decodeUtf8(name, n);
        bool hit = false;
        parseClass(pat, p, c.codePoint, np, hit);
        if (hit) {
          ok = true;
          nn = n + c.length;
        }
      } else {
        if (pc == '\\') ++p;
        if (pat[p] == name[n]) {
          ok = true;
          np = p + 1;
          nn = n + 1;
        }
      }
      if (ok) {
        p = np;
        n = nn;
        continue;
      }
    }
    // Mismatch: let the last star take one more character, if it can.
    if (starP == std::string_view::npos || name[starN] == '/') return false;
    starN += decodeUtf8(name, starN).length;
    n = starN;
    p = starP;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Appends `dir` joined with each name in it that matches `namePattern`.
// Anything that keeps the directory from being listed yields no names.
Error matchDirectory(const std::string& dir, std::string_view namePattern,
                     std::vector<std::string>& paths) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return {};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    bool matched = false;
    if (Error err = matchPattern(namePattern, n, matched)) return err;
    if (matched) paths.push_back(joinPath(dir, n));
  }
  return {};
}

}  // namespace

bool hasPatternMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

Error checkPattern(std::string_view pat) {
  for (size_t i = 0; i < pat.size();) {
    if (pat[i] == '\\') {
      if (i + 1 >= pat.size()) return makeError(std::string(kPatternSyntaxError));
      i += 2;
    } else if (pat[i] == '[') {
      bool hit;
      if (!parseClass(pat, i, 0, i, hit)) return makeError(std::string(kPatternSyntaxError));
    } else {
      ++i;
    }
  }
  return {};
}

Error matchPattern(std::string_view pattern, std::string_view name, bool& matched) {
  matched = false;
  if (Error err = checkPattern(pattern)) return err;
  matched = matchWellFormed(pattern, name);
  return {};
}

Error globPaths(std::string_view pattern, std::vector<std::string>& paths) {
  if (Error err = checkPattern(pattern)) return err;
  if (!hasPatternMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) == 0) paths.emplace_back(pattern);
    return {};
  }
  const size_t slash = pattern.rfind('/');
  const std::string_view namePattern =
      slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  std::string dir;
  if (slash == std::string_view::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = pattern.substr(0, slash);
  }
  if (!hasPatternMeta(dir)) return matchDirectory(dir, namePattern, paths);
  // Search the directory part as a pattern of its own, then each directory it
  // finds, in the order found.
  std::vector<std::string> dirs;
  if (Error err = globPaths(dir, dirs)) return err;
  for (const std::string& d : dirs) {
    if (Error err = matchDirectory(d, namePattern, paths)) return err;
  }
  return {};
}
