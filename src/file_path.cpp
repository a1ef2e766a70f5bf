/*
 * cleanPath rebuilds a path element by element in one pass, and joinPath and dirPath send their
 * text through it; baseName only slices, so its result points into the caller's text.
 */
#include "file_path.h"

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  const size_t base = out.size();  // ".." never climbs above this point
  size_t dotdotFloor = base;       // end of the leading ".." run of a relative path

  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdotFloor) {
        // Drop the last element and the separator before it.
        size_t cut = out.rfind('/');
        // For "/a" the slash found at 0 is the root's, below base 1, so the cut stops at 1 and
        // keeps "/".
        out.resize(cut == std::string::npos || cut < base ? base : cut);
      } else if (!rooted) {
        if (out.size() > base) out.push_back('/');
        out.append("..");
        // Raising the floor keeps a later ".." from removing this one: "../.." stays whole.
        dotdotFloor = out.size();
      }
      continue;
    }
    if (out.size() > base) out.push_back('/');
    out.append(elem);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

std::string dirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; an empty text would become ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // A path that ends in "/" gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
