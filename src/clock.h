// The clocks keysplit reads, in one place: one that only moves forward, for
// spans and deadlines, and the calendar one, for what a reader compares with
// dates.
#pragma once

#include <cstdint>

// Nanoseconds on a clock that never jumps (CLOCK_MONOTONIC).
int64_t monotonicNs();

// Seconds since the epoch, as the system's calendar clock says now.
double epochSeconds();
