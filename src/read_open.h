// Opening a file that is to be read from start to end.
#pragma once

#include <string>

#include "error.h"
#include "unique_fd.h"

// Opens `path` for reading into `fd`. A FIFO that no writer holds open does
// not block the open: it reads as an empty file, while one with a writer is
// read to its end. Fails with "open <path>: <system error>".
Error openForReading(const std::string& path, UniqueFd& fd);
