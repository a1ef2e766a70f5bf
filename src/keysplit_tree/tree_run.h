// keysplit-tree's run: the directories found or given, their lists, the
// runs, their lines, and the exit status.
#pragma once

#include "options.h"

// The statuses besides 0 (every directory succeeded, the whole tree was
// searched), 1 (a directory failed, a part of the tree could not be
// searched, nothing was found, or a line could not be written to standard
// output) and 128 + N (stopped by signal N).
inline constexpr int kTreeRefused = 2;  // not started, or a list, log or metrics file not written

// Does all of it with `options` and returns the exit status.
int runTree(TreeOptions options);
