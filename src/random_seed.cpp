#include "random_seed.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

namespace {

std::optional<uint64_t> fixedSeed;

}  // namespace

uint64_t randomSeed() {
  if (fixedSeed) return *fixedSeed;
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  // The random source only runs dry early in boot; this still differs from
  // run to run then.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
         (static_cast<uint64_t>(::getpid()) << 44) ^ reinterpret_cast<uintptr_t>(&now);
  return seed;
}

void fixRandomSeedForTests(std::optional<uint64_t> seed) { fixedSeed = seed; }
