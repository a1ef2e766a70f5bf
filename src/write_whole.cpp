/*
 * Repeats writev, dropping from the front what each call took, and polls only while the descriptor
 * is full.
 */
#include "write_whole.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "clock.h"

namespace {

// Drops the first `n` bytes from the pieces at `piece`, and then every empty
// piece at the front.
void consume(struct iovec*& piece, int& count, size_t n) {
  // Pieces of 5 and 3 bytes with n = 6 leave the second, starting 1 byte in.
  while (count > 0 && n >= piece->iov_len) {
    n -= piece->iov_len;
    ++piece;
    --count;
  }
  if (count > 0) {
    piece->iov_base = static_cast<char*>(piece->iov_base) + n;
    piece->iov_len -= n;
  }
}

}  // namespace

bool writeWhole(int fd, struct iovec* piece, int count, int patienceMs) {
  const int64_t start = monotonicNs();
  // Without leading empty pieces, a writev returning 0 means no progress, not nothing to write.
  consume(piece, count, 0);
  while (count > 0) {
    const ssize_t n = ::writev(fd, piece, count);
    if (n > 0) {
      consume(piece, count, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const int left = patienceMs - static_cast<int>((monotonicNs() - start) / 1'000'000);
    if (left <= 0) {
      errno = EAGAIN;
      return false;
    }
    struct pollfd ready = {fd, POLLOUT, 0};
    // After a timeout or signal the loop tries writev once more before the remaining patience is
    // checked.
    if (::poll(&ready, 1, left) < 0 && errno != EINTR) return false;
  }
  return true;
}
