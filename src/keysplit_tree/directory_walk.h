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
  // When a stop cut the walk short: the directories it had still to search,
  // each with everything below it, in byte order.
  std::vector<std::string> unsearched;
};

// Walks the tree whose top directory is open at `top` (the caller keeps it;
// opened however the caller chose, a symbolic link followed or not), naming
// each directory as `shown` followed by the path below it, and adds what it
// finds to `result`. Nothing below the top is followed, so the walk never
// leaves the tree through a link, also when a directory is swapped for one
// while it walks, and descriptors stay few however deep the tree is. An
// entry named ".env" of any kind marks its directory. `stopRequested` is
// asked between directories; when it says yes the walk ends, and what it
// had still to search is in `unsearched`.
void walkTree(int top, const std::string& shown, WalkResult& result,
              const std::function<bool()>& stopRequested);
