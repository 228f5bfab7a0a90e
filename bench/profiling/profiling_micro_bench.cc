// The per-operation cost of the profiling facilities in-process: an
// allocation and free with heap sampling off and on (at the default rate),
// and an uncontended lock of the profiling Mutex next to std::mutex, with the
// contention profiles off and on.
#include <mutex>

#include <benchmark/benchmark.h>

#include "backend/profiling/heap.h"
#include "backend/profiling/runtime/mutex.h"

namespace {

using backend::profiling::EnableHeapSampling;

void BM_NewDelete(benchmark::State& state, bool sampling) {
  EnableHeapSampling(sampling ? backend::profiling::kDefaultHeapSampleRate : 0);
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  EnableHeapSampling(0);
}
BENCHMARK_CAPTURE(BM_NewDelete, sampling_off, false)->Arg(64)->Arg(4096);
BENCHMARK_CAPTURE(BM_NewDelete, sampling_on, true)->Arg(64)->Arg(4096);

template <typename M>
void BM_LockUnlock(benchmark::State& state) {
  M mu;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LockUnlock<std::mutex>);
BENCHMARK(BM_LockUnlock<backend::profiling::Mutex>);

// With both profiles recording, an uncontended lock is a try-lock.
void BM_LockUnlockProfiled(benchmark::State& state) {
  const int64_t block = backend::profiling::SetBlockProfileRate(1);
  const int64_t fraction = backend::profiling::SetMutexProfileFraction(1);
  BM_LockUnlock<backend::profiling::Mutex>(state);
  backend::profiling::SetBlockProfileRate(block);
  backend::profiling::SetMutexProfileFraction(fraction);
}
BENCHMARK(BM_LockUnlockProfiled);

}  // namespace

BENCHMARK_MAIN();
