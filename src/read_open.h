// Opening a file that is to be read from start to end.
#pragma once

#include <string>

#include "error.h"
#include "unique_fd.h"

// Opens `name`, relative to the directory `dirFd` (or AT_FDCWD), for reading
// into `fd`, following symbolic links, with reads that block. The open itself
// never waits for a FIFO's writer, whatever the entry turns into meanwhile:
// a FIFO that no writer holds open reads as an empty file, one with a writer
// is read until every writer has closed it. A lease on the file is waited
// out, up to a little longer than the kernel gives its holder. Fails with
// "open <path>: <system error>", where `path` is how messages show the file.
Error openForReading(int dirFd, const std::string& name, const std::string& path, UniqueFd& fd);
