/*
 * Checks every target for being a directory first, then compares each pair once, and returns the
 * first conflict found or an empty Error. It only looks at the file system and creates nothing.
 */
#include "output_targets.h"

#include <sys/stat.h>

#include "file_path.h"
#include "tree_messages.h"

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// stat follows links, so a link and its file count as the same. If "link" leads to "out" and
// neither "out/x" nor "link/x" exists, the equal last names and the shared directory still match
// them.
bool same(const std::string& a, const std::string& b) {
  const std::string cleanA = cleanPath(a);
  const std::string cleanB = cleanPath(b);
  if (cleanA == cleanB) return true;
  struct stat stA, stB;
  if (::stat(a.c_str(), &stA) == 0 && ::stat(b.c_str(), &stB) == 0 && sameFile(stA, stB)) {
    return true;
  }
  // Not there yet: one name in one directory, however each reaches it.
  return baseName(cleanA) == baseName(cleanB) && ::stat(dirPath(cleanA).c_str(), &stA) == 0 &&
         ::stat(dirPath(cleanB).c_str(), &stB) == 0 && sameFile(stA, stB);
}

}  // namespace

Error checkOutputTargets(const std::vector<OutputTarget>& targets) {
  for (const OutputTarget& t : targets) {
    struct stat st;
    if (!t.path.empty() && ::stat(t.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return makeError(fillMessage(kTargetIsDirectory, t.option, t.path));
    }
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    for (size_t j = i + 1; j < targets.size(); ++j) {
      // Options not given have empty paths, which would otherwise compare as equal.
      if (targets[i].path.empty() || targets[j].path.empty()) continue;
      if (same(targets[i].path, targets[j].path)) {
        return makeError(
            fillMessage(kTargetsSameFile, targets[i].option, targets[j].option, targets[j].path));
      }
    }
  }
  return {};
}
