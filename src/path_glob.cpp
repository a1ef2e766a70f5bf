#include "path_glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "file_path.h"
#include "messages.h"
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

// True when `pattern` holds a character that is special to the matcher.
bool hasPatternMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Appends `dir` joined with each name in it that matches `namePattern`, a
// well-formed pattern. Anything that keeps the directory from being listed
// yields no names.
void matchDirectory(const std::string& dir, std::string_view namePattern,
                    std::vector<std::string>& paths) {
  // opendir fails on anything but a directory, without blocking on a FIFO.
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return;
  std::vector<std::string> names;
  for (;;) {
    // readdir tells the end of the listing from a failure only by errno. A
    // listing cut short counts as one that could not be made: a part of the
    // directory must not pass for all of it.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return;
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (matchPattern(namePattern, n)) paths.push_back(joinPath(dir, n));
  }
}

// The end of the level that starts at `start`: the next "/" or the end.
size_t levelEnd(std::string_view pattern, size_t start) {
  return std::min(pattern.find('/', start), pattern.size());
}

}  // namespace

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

// Matches a pattern already known to be well formed. Every place in the
// name that the pattern read so far can reach is tracked at once, so no
// choice of how much a star takes is ever committed to: a class may match a
// "/" that a star may not cross, which defeats the usual shortcuts.
bool matchPattern(std::string_view pat, std::string_view name) {
  const size_t n = name.size();
  // reach[j]: the pattern read so far can end at byte j of the name.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (size_t p = 0; p < pat.size();) {
    std::fill(next.begin(), next.end(), 0);
    const char pc = pat[p];
    if (pc == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      // Forward in the name, so that a place reached by the star reaches on.
      for (size_t j = 0; j <= n; ++j) {
        if (reach[j]) next[j] = 1;
        if (next[j] && j < n && name[j] != '/') next[j + decodeUtf8(name, j).length] = 1;
      }
    } else if (pc == '?') {
      for (size_t j = 0; j < n; ++j) {
        if (reach[j] && name[j] != '/') next[j + decodeUtf8(name, j).length] = 1;
      }
      ++p;
    } else if (pc == '[') {
      size_t after = p;
      bool hit = false;
      parseClass(pat, p, 0, after, hit);  // only for where the class ends
      for (size_t j = 0; j < n; ++j) {
        if (!reach[j]) continue;
        const Utf8Char c = decodeUtf8(name, j);
        size_t unused;
        parseClass(pat, p, c.codePoint, unused, hit);
        if (hit) next[j + c.length] = 1;
      }
      p = after;
    } else {
      if (pc == '\\') ++p;
      for (size_t j = 0; j < n; ++j) {
        if (reach[j] && name[j] == pat[p]) next[j + 1] = 1;
      }
      ++p;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

// The search, one level of the pattern after the other. Only the current
// level's directories are held, so memory does not grow with the depth.
Error globPaths(std::string_view pattern, std::vector<std::string>& paths) {
  // A "/" always ends a level, also inside brackets or after a backslash, and
  // every level must be well formed on its own. All are checked before any
  // directory is read, so a malformed level fails even where an earlier
  // level finds nothing.
  for (size_t start = 0;; ++start) {
    const size_t end = levelEnd(pattern, start);
    if (Error err = checkPattern(pattern.substr(start, end - start))) return err;
    if (end == pattern.size()) break;
    start = end;
  }
  if (!hasPatternMeta(pattern)) {
    struct stat st;
    if (::lstat(std::string(pattern).c_str(), &st) == 0) paths.emplace_back(pattern);
    return {};
  }

  // The levels before the first one with pattern characters name one
  // directory, taken as written.
  size_t start = 0;
  while (!hasPatternMeta(pattern.substr(start, levelEnd(pattern, start) - start))) {
    start = levelEnd(pattern, start) + 1;
  }
  std::vector<std::string> dirs;
  if (start == 0) {
    dirs.emplace_back(".");
  } else if (start == 1) {
    dirs.emplace_back("/");
  } else {
    dirs.emplace_back(pattern.substr(0, start - 1));
  }

  // Each directory found at one level is searched at the next, in the order
  // found; the last level's matches are the results.
  for (;;) {
    const size_t end = levelEnd(pattern, start);
    const std::string_view level = pattern.substr(start, end - start);
    if (end == pattern.size()) {
      for (const std::string& d : dirs) matchDirectory(d, level, paths);
      return {};
    }
    std::vector<std::string> found;
    for (const std::string& d : dirs) matchDirectory(d, level, found);
    if (found.empty()) return {};
    dirs.swap(found);
    start = end + 1;
  }
}
