// The CPU profiler: samples the call stacks of the threads of the process
// while they run, 100 times per second of the process's CPU time.
//
// The process's CPU-time interval timer (ITIMER_PROF) sends SIGPROF to the
// thread that is running when another 10 ms of CPU time have been used, so
// every thread is covered from the moment it exists, short-lived ones too.
// The signal handler copies the interrupted stack and the thread's profiling
// labels (labels.h) into a preallocated buffer without allocating or
// locking, and the profiling thread aggregates the buffer every 100 ms. The
// kernel checks the timer on its clock ticks, so beyond a few busy cores
// (250 ticks a second on common kernels) samples are lost and the profile
// undercounts. Nothing runs between profiles: the timer is off and the
// signal handler returns at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace backend::profiling {

// One sample every this much CPU time of a thread.
inline constexpr int64_t kCpuSamplePeriodNanos = 10'000'000;

// The answer while another CPU profile runs.
inline const core::Error kErrCpuProfilingInUse = core::Marker("cpu profiling already in use");

struct CpuSample {
  std::vector<uintptr_t> stack;  // innermost first
  std::string span_name;         // the thread's labels when the samples were taken
  std::string span_id;
  int64_t count = 0;  // sampling periods with this stack and these labels
};

struct CpuProfile {
  std::vector<CpuSample> samples;
  int64_t start_unix_nanos = 0;
  int64_t duration_nanos = 0;
  int64_t dropped = 0;  // samples lost because the buffer was full
};

// Profiles all threads for `duration`, or until `stop` returns true (asked
// every 100 ms; may be empty). Only one profile runs at a time: while one
// runs, another fails at once with kErrCpuProfilingInUse. Also fails when the
// process cannot set up the timers. Safe for concurrent use.
core::Result<CpuProfile> ProfileCpu(std::chrono::nanoseconds duration,
                                    const std::function<bool()>& stop);

}  // namespace backend::profiling
