// Seeds drawn afresh for every use, so that what one run's keys do to a
// hash table tells nothing about the next run.
#pragma once

#include <cstdint>

// 64 bits from the system's random source, or, should it not be ready yet,
// from the clock, the process id and where the stack lies.
uint64_t randomSeed();
