// Opening a file that is to be read from start to end.
#pragma once

#include <string>

#include "error.h"
#include "unique_fd.h"

// Opens `name`, relative to the directory `dirFd` (or AT_FDCWD), for reading
// into `fd`, following symbolic links. A regular file is opened as a plain
// open would, so a lease on it is waited out. A FIFO that no writer holds
// open does not block the open: it reads as an empty file, while one with a
// writer is read until every writer has closed it. Fails with
// "open <path>: <system error>", where `path` is how messages show the file.
Error openForReading(int dirFd, const std::string& name, const std::string& path, UniqueFd& fd);
