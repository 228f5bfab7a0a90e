// The lock wrappers: they lock like the standard locks and report waits to
// the profiles that are switched on, with the stack of the waiting caller.
#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/profiling/runtime/contention.h"
#include "backend/profiling/runtime/mutex.h"

namespace backend::profiling {
namespace {

using namespace std::chrono_literals;

// Sets both rates for one test and restores them after.
class Rates {
 public:
  Rates(int64_t block, int64_t fraction)
      : block_(SetBlockProfileRate(block)), fraction_(SetMutexProfileFraction(fraction)) {}
  ~Rates() {
    SetBlockProfileRate(block_);
    SetMutexProfileFraction(fraction_);
  }

 private:
  int64_t block_, fraction_;
};

// The callers of lock() whose waits the tests look for.
__attribute__((noinline)) void LockOnce(Mutex& mu) {
  mu.lock();
  mu.unlock();
}
__attribute__((noinline)) void LockSharedOnce(SharedMutex& mu) {
  mu.lock_shared();
  mu.unlock_shared();
}

// Calls `wait(mu)` on this thread while another thread holds `mu` for 30 ms.
template <typename Lockable>
void WaitWhileHeld(Lockable& mu, void (*wait)(Lockable&)) {
  std::atomic<bool> held{false};
  std::thread holder([&] {
    std::unique_lock lock(mu);
    held = true;
    std::this_thread::sleep_for(30ms);
  });
  while (!held) std::this_thread::yield();
  wait(mu);
  holder.join();
}

// The events recorded by `profile` whose innermost frame lies in `fn`
// (a function of less than 256 bytes).
int64_t EventsIn(ContentionProfile profile, const void* fn) {
  const auto start = reinterpret_cast<uintptr_t>(fn);
  int64_t n = 0;
  for (const auto& r : ContentionRecords(profile)) {
    if (!r.stack.empty() && r.stack[0] >= start && r.stack[0] < start + 256) n += r.count;
  }
  return n;
}

int64_t LockEvents(ContentionProfile p) {
  return EventsIn(p, reinterpret_cast<const void*>(&LockOnce));
}

TEST(MutexTest, WaitsGoToTheProfilesThatAreOn) {
  struct Case {
    int64_t block_rate;
    int64_t fraction;
    int64_t block_events;
    int64_t mutex_events;
  } cases[] = {
      {0, 0, 0, 0},
      {1, 0, 1, 0},
      {0, 1, 0, 1},
      {1, 1, 1, 1},
      // A wait of 30 ms is at least a rate of 1 ms: always recorded.
      {1000000, 0, 1, 0},
  };
  for (const auto& c : cases) {
    Rates rates(c.block_rate, c.fraction);
    const int64_t block_before = LockEvents(ContentionProfile::kBlock);
    const int64_t mutex_before = LockEvents(ContentionProfile::kMutex);
    Mutex mu;
    WaitWhileHeld(mu, LockOnce);
    EXPECT_EQ(LockEvents(ContentionProfile::kBlock) - block_before, c.block_events)
        << c.block_rate << " " << c.fraction;
    EXPECT_EQ(LockEvents(ContentionProfile::kMutex) - mutex_before, c.mutex_events)
        << c.block_rate << " " << c.fraction;
  }
}

TEST(MutexTest, RecordHoldsTheWaitAndTheCallersStack) {
  Rates rates(0, 1);
  std::vector<ContentionRecord> before = ContentionRecords(ContentionProfile::kMutex);
  Mutex mu;
  WaitWhileHeld(mu, LockOnce);
  const auto start = reinterpret_cast<uintptr_t>(&LockOnce);
  int64_t cycles = 0;
  for (const auto& r : ContentionRecords(ContentionProfile::kMutex)) {
    if (r.stack.size() < 2 || r.stack[0] < start || r.stack[0] >= start + 256) continue;
    cycles += r.cycles;
    for (const auto& b : before) {
      if (b.stack == r.stack) cycles -= b.cycles;
    }
  }
  // About 30 ms of waiting, in ticks.
  const double seconds = static_cast<double>(cycles) / TicksPerSecond();
  EXPECT_GT(seconds, 0.015);
  EXPECT_LT(seconds, 5);
}

TEST(MutexTest, SharedLockWaitsAreReported) {
  Rates rates(0, 1);
  const void* fn = reinterpret_cast<const void*>(&LockSharedOnce);
  const int64_t before = EventsIn(ContentionProfile::kMutex, fn);
  SharedMutex mu;
  WaitWhileHeld(mu, LockSharedOnce);
  EXPECT_EQ(EventsIn(ContentionProfile::kMutex, fn) - before, 1);
  // Readers do not wait for each other.
  std::shared_lock held(mu);
  LockSharedOnce(mu);
  EXPECT_EQ(EventsIn(ContentionProfile::kMutex, fn) - before, 1);
}

TEST(CondVarTest, WaitsAndWakesLikeTheStandardOne) {
  Rates rates(1, 0);
  Mutex mu;
  CondVar cv;
  bool ready = false;
  int64_t before = 0;
  for (const auto& r : ContentionRecords(ContentionProfile::kBlock)) before += r.count;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_TRUE(ready);
  }
  producer.join();
  int64_t after = 0;
  for (const auto& r : ContentionRecords(ContentionProfile::kBlock)) after += r.count;
  EXPECT_GE(after - before, 1);

  // A timed wait with nobody to wake it times out holding the lock.
  std::unique_lock lock(mu);
  EXPECT_FALSE(cv.wait_for(lock, 5ms, [] { return false; }));
  EXPECT_TRUE(lock.owns_lock());
  EXPECT_EQ(cv.wait_until(lock, std::chrono::steady_clock::now() + 1ms), std::cv_status::timeout);
}

TEST(RatesTest, NegativeFractionChangesNothing) {
  Rates rates(0, 7);
  EXPECT_EQ(SetMutexProfileFraction(-1), 7);
  EXPECT_EQ(MutexProfileFraction(), 7);
  EXPECT_EQ(SetBlockProfileRate(-3), 0);
  EXPECT_EQ(BlockProfileRate(), 0);
}

}  // namespace
}  // namespace backend::profiling
