// Opening an output file beside the input, refusing what someone who can
// write to that directory may have put in its place.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "error.h"
#include "unique_fd.h"

// What tells an open file apart from every other file while it stays open.
struct FileIdentity {
  dev_t device;
  ino_t inode;
};

// Creates `name` in the directory `dirFd`, or opens it for reading and
// writing and empties it, into `out`, and sets `opened` to the file's
// identity. Refuses a symbolic link, anything but a regular file, the input
// being read (`input` is its identity), a file with other hard links, and an
// entry replaced while it is being opened; nothing is emptied before every
// check has passed. Fails with "open <path>: <cause>", where `path` is how
// messages show the output.
Error openOutput(int dirFd, const std::string& name, const std::string& path,
                 const FileIdentity& input, UniqueFd& out, FileIdentity& opened);

// Checks that `name` (NUL-terminated) in `dirFd`, not followed if it is a
// link, still is the file that openOutput() opened under it, which must
// still be open. Fails with "write <path>: changed while being written"
// when that file was removed, moved away or replaced, or with
// "write <path>: <system error>".
Error checkOutput(int dirFd, const char* name, std::string_view path, const FileIdentity& opened);
