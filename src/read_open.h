// Opening a file that is to be read from start to end.
#pragma once

#include <sys/stat.h>

#include <string>

#include "error.h"
#include "unique_fd.h"

// Opens `name`, relative to the directory `dirFd` (or AT_FDCWD), for reading
// into `fd`, following symbolic links, with reads that block, and sets `st`
// to its status. Only a regular file, a FIFO or a directory is opened; a
// device or a socket is refused with "open <path>: not a regular file or
// FIFO" before any open of it, and a directory is left to the caller, which
// reads none (`st` tells). The open itself never waits for a FIFO's writer,
// whatever the entry turns into meanwhile: a FIFO that no writer holds open
// reads as an empty file, one with a writer is read until every writer has
// closed it. A lease on the file is waited out, up to a little longer than
// the kernel gives its holder. Fails with "open <path>: <system error>",
// where `path` is how messages show the file.
Error openForReading(int dirFd, const std::string& name, const std::string& path, UniqueFd& fd,
                     struct stat& st);
