// Seeds drawn afresh for every use, so that what one run's keys do to a
// hash table tells nothing about the next run.
#pragma once

#include <cstdint>
#include <optional>

// 64 bits from the system's random source, or, should it not be ready yet,
// from the clock, the process id and where the stack lies.
uint64_t randomSeed();

// For tests that craft keys against a known seed: randomSeed() returns
// `seed` from now on in this process, or draws again once it is nullopt.
// The programs never call it, and nothing from outside a process (no
// variable, argument or file) can: every seed of a run is drawn.
void fixRandomSeedForTests(std::optional<uint64_t> seed);
