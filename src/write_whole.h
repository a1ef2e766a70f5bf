// Writing a whole buffer to a descriptor that may take it in parts.
#pragma once

#include <sys/uio.h>

// Writes the pieces whole to `fd`: after a partial write the rest follows,
// and a non-blocking descriptor that is full is waited on until it takes
// more, for `patienceMs` in all. True when every byte was written; false on
// any other failure (errno says which), on a write that takes nothing, and
// when the patience ran out (errno EAGAIN). Modifies the pieces.
bool writeWhole(int fd, struct iovec* piece, int count, int patienceMs);
