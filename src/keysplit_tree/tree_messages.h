// Every fixed text keysplit-tree writes, in one list: in place of a
// directory's log line, its own lines among them, and what it says on
// standard error. The program uses the named constants; a test walks the
// whole list and checks that keysplit-tree(1) shows each text, as
// messages.h does for keysplit's.
//
// "%s" stands for a text inserted as it is (names escaped where the line
// escapes them), "%v" for an error's message.
#pragma once

#include <string_view>

#include "messages.h"

#define KEYSPLIT_TREE_MESSAGES(X)                                             \
  /* In place of a directory's log line. */                                   \
  X(kCannotEnter, "(cannot enter: %s)")                                       \
  X(kCannotSearch, "(cannot search: %s)")                                     \
  X(kCannotStart, "(cannot start: %s)")                                       \
  X(kStoppedAtLimit, "(stopped after the %s s limit)")                        \
  X(kStoppedBy, "(stopped by %s)")                                            \
  X(kNoLineExited, "(no log line, exit status %s)")                           \
  X(kNoLineKilled, "(no log line, killed by %s)")                             \
  X(kCannotReadOutput, "(cannot read its output: %s)")                        \
  /* Why a directory was not searched or entered. */                          \
  X(kFileSystemLoop, "a file system loop: it is a directory above it")        \
  X(kMovedDuringSearch, "a directory above it was moved during the search")   \
  X(kLinkNotFollowed, "a symbolic link in its path, not followed")            \
  /* keysplit-tree's own lines, and the count that closes standard output. */ \
  X(kNothingBelow, "keysplit-tree: no directory holding a .env below %s")     \
  X(kCountFailed, "%s of %s failed")                                          \
  X(kCountStopped, "stopped by %s, ")                                         \
  X(kCountNotRun, ", %s of them not run")                                     \
  X(kCountSearchCut, ", the search cut short with %s not searched")           \
  /* On standard error, after "keysplit-tree: ". */                           \
  X(kUsage, "usage: keysplit-tree %s")                                        \
  X(kBadJobs, "JOBS must be a count of runs at once, not '%s'")               \
  X(kBadSeconds, "SECONDS must be a number of seconds above 0, not '%s'")     \
  X(kEmptyDirectoryName, "an empty name among the directories")               \
  X(kEmptyFileName, "an empty file name after %s")                            \
  X(kEmptyTreeName, "an empty name after --tree-name")                        \
  X(kTargetIsDirectory, "%s %s: is a directory")                              \
  X(kTargetsSameFile, "%s and %s name the same file %s")                      \
  X(kCannotWriteList, "cannot write the list %s %s: %v")                      \
  X(kCannotWriteMetrics, "cannot write the metrics %s: %v")                   \
  X(kCannotOpenLog, "cannot open the log %s: %s")                             \
  X(kCannotWriteLog, "cannot write the log %s: %s")                           \
  X(kCannotWriteOutput, "cannot write to standard output: %s")                \
  X(kNotTaken, "%s not taken %s")                                             \
  X(kCannotWait, "epoll_wait: %s")                                            \
  X(kCannotBlockSignals, "sigprocmask: %s")                                   \
  X(kCannotTakeSignals, "signalfd: %s")                                       \
  X(kCannotOpenDevNull, "open /dev/null: %s")                                 \
  X(kCannotOpenWorkingDirectory, "open .: %s")

// NOLINTBEGIN(bugprone-macro-parentheses)
#define KEYSPLIT_DEFINE_TREE_MESSAGE(name, text) \
  inline constexpr MessageFormat<countPlaceholders(text)> name{text};
// NOLINTEND(bugprone-macro-parentheses)
KEYSPLIT_TREE_MESSAGES(KEYSPLIT_DEFINE_TREE_MESSAGE)
#undef KEYSPLIT_DEFINE_TREE_MESSAGE

#define KEYSPLIT_TREE_MESSAGE_TEXT(name, text) text,
inline constexpr std::string_view kTreeMessageTexts[] = {
    KEYSPLIT_TREE_MESSAGES(KEYSPLIT_TREE_MESSAGE_TEXT)};
#undef KEYSPLIT_TREE_MESSAGE_TEXT
