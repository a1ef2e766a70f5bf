// The search for working directories: every directory at or below a top
// directory that holds an entry named ".env".
#pragma once

#include <functional>
#include <string>
#include <vector>

// A directory the walk could not search, and the system's words for why.
struct SearchFailure {
  std::string dir;
  std::string reason;
};

struct WalkResult {
  std::vector<std::string> working;     // in byte order
  std::vector<SearchFailure> failures;  // in byte order of their directories
};

// Walks the tree at `top`, naming each directory as `shown` followed by the
// path below it, and adds what it finds to `result`. The top directory is
// followed when it is a symbolic link; nothing below it is, so the walk never
// leaves the tree through a link, also when a directory is swapped for one
// while it walks, and descriptors stay few however deep the tree is. An entry
// named ".env" of any kind marks its directory. `stopRequested` is asked
// between directories; when it says yes the walk ends, its result partial.
void walkTree(const std::string& top, const std::string& shown, WalkResult& result,
              const std::function<bool()>& stopRequested);
