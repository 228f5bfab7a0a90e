// A cheap, fine-grained clock for measuring how long threads wait: the CPU's
// time-stamp counter where there is an invariant one, else the monotonic
// clock in nanoseconds. Contention records hold delays in these ticks and are
// turned into nanoseconds with TicksPerSecond when a profile is written.
#pragma once

#include <cstdint>

namespace backend::profiling {

// The current tick count. Safe for concurrent use.
int64_t Ticks() noexcept;

// How many ticks make a second, measured once against the monotonic clock
// (the first call takes about 10 ms). Safe for concurrent use.
double TicksPerSecond();

}  // namespace backend::profiling
