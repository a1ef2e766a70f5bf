// The NUL-separated lists of directories the bench programs are given, as
// find -printf '%h\0' writes them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The entries of the list at `path`; none when it cannot be read.
inline std::vector<std::string> readDirectoryList(const char* path) {
  std::vector<std::string> dirs;
  FILE* f = std::fopen(path, "rb");
  if (!f) return dirs;
  std::string entry;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\0') {
      dirs.push_back(entry);
      entry.clear();
    } else {
      entry += static_cast<char>(c);
    }
  }
  std::fclose(f);
  return dirs;
}
