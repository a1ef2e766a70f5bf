#include "clock.h"

#include <time.h>

namespace {

timespec now(clockid_t clock) {
  timespec t{};
  // Both clocks exist on every Linux; the call cannot fail with them.
  (void)::clock_gettime(clock, &t);
  return t;
}

}  // namespace

int64_t monotonicNs() {
  const timespec t = now(CLOCK_MONOTONIC);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

double epochSeconds() {
  const timespec t = now(CLOCK_REALTIME);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
