// Opening an output file beside the input, refusing what someone who can
// write to that directory may have put in its place.
#pragma once

#include <sys/stat.h>

#include <string>

#include "error.h"
#include "unique_fd.h"

// Creates `name` in the directory `dirFd`, or opens it for reading and
// writing and empties it, into `out`. Refuses a symbolic link, anything but a
// regular file, the input being read (`input` is its status), a file with
// other hard links, and an entry replaced while it is being opened; nothing
// is emptied before every check has passed. Fails with "open <path>: <cause>",
// where `path` is how messages show the output.
Error openOutput(int dirFd, const std::string& name, const std::string& path,
                 const struct stat& input, UniqueFd& out);
