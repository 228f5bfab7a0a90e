// Heap records from sampled allocations of the whole process.
//
// The executable that links this replaces malloc, calloc, realloc, free and
// the aligned allocators (C++'s operator new and delete go through them) with
// thin wrappers around the C library's allocator. Until EnableHeapSampling is
// called the wrappers only forward; afterwards each thread samples its
// allocations: the gaps between samples are drawn from an exponential
// distribution with a mean of the sampling rate in bytes, so that on average
// one sample is taken per that many bytes allocated. A sample records the
// allocation's call stack and size; freeing a sampled block records the free.
// Records are kept per (call stack, size) and are cumulative: allocated and
// freed objects and bytes, counted in samples, not scaled up.
//
// Allocations of threads inside a HeapSamplingExemption (the profiling
// server's own) are not sampled. Builds with a sanitizer keep the
// sanitizer's allocator and never sample.
#pragma once

#include <cstdint>
#include <vector>

namespace backend::profiling {

// The default sampling rate: one sample per 512 KiB on average.
inline constexpr int64_t kDefaultHeapSampleRate = 512 * 1024;

struct HeapRecord {
  std::vector<uintptr_t> stack;  // innermost first, starting at the allocator's caller
  int64_t alloc_objects = 0;
  int64_t alloc_bytes = 0;
  int64_t free_objects = 0;
  int64_t free_bytes = 0;
};

// Starts sampling (or changes the rate) with a mean of `rate` bytes between
// samples; 1 samples every allocation, 0 or less stops sampling new
// allocations (frees of sampled blocks are still recorded). Returns false when
// this build cannot sample. Safe for concurrent use.
bool EnableHeapSampling(int64_t rate = kDefaultHeapSampleRate);

// The current sampling rate; 0 while not sampling.
int64_t HeapSampleRate();

// The records with any non-zero value, in no particular order.
std::vector<HeapRecord> HeapRecords();

// How many samples were left out because the record tables were full.
int64_t DroppedHeapSamples();

// While an exemption lives, the allocations of the thread that made it are
// not sampled (their frees are still recorded when the block was sampled).
class HeapSamplingExemption {
 public:
  HeapSamplingExemption();
  ~HeapSamplingExemption();
  HeapSamplingExemption(const HeapSamplingExemption&) = delete;
  HeapSamplingExemption& operator=(const HeapSamplingExemption&) = delete;
};

}  // namespace backend::profiling
