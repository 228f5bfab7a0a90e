// Locks that report their waits to the blocking and lock-contention profiles
// (contention.h): drop-in replacements for std::mutex, std::shared_mutex and
// std::condition_variable, with the standard member names so that
// std::lock_guard, std::unique_lock, std::shared_lock and std::scoped_lock
// work unchanged:
//
//   profiling::Mutex mu;
//   profiling::CondVar cv;
//   std::unique_lock lock(mu);
//   cv.wait(lock, [&] { return ready; });
//
// While both profiles are off (the default) a lock costs what the standard
// lock costs plus two relaxed loads; with a profile on, an uncontended lock
// is a try-lock, and only a lock that has to wait is measured and recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "backend/profiling/runtime/contention.h"
#include "backend/profiling/runtime/ticks.h"

namespace backend::profiling {

// An exclusive lock. A lock() that has to wait is reported, with the stack of
// its caller and the time it waited, once it holds the lock. Not recursive.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() {
    if (!ContentionProfilingOn()) {
      mu_.lock();
    } else if (!mu_.try_lock()) {
      LockAndRecord();
    }
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  // The wrapped lock, for CondVar.
  std::mutex& native() { return mu_; }

 private:
  // Out of line, so that its return address lies in the caller of lock().
  __attribute__((noinline)) void LockAndRecord() {
    const int64_t start = Ticks();
    mu_.lock();
    RecordLockWait(Ticks() - start, __builtin_return_address(0));
  }

  std::mutex mu_;
};

// A reader/writer lock; waits of both kinds are reported like Mutex's.
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() {
    if (!ContentionProfilingOn()) {
      mu_.lock();
    } else if (!mu_.try_lock()) {
      LockAndRecord();
    }
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

  void lock_shared() {
    if (!ContentionProfilingOn()) {
      mu_.lock_shared();
    } else if (!mu_.try_lock_shared()) {
      LockSharedAndRecord();
    }
  }
  bool try_lock_shared() { return mu_.try_lock_shared(); }
  void unlock_shared() { mu_.unlock_shared(); }

 private:
  __attribute__((noinline)) void LockAndRecord() {
    const int64_t start = Ticks();
    mu_.lock();
    RecordLockWait(Ticks() - start, __builtin_return_address(0));
  }
  __attribute__((noinline)) void LockSharedAndRecord() {
    const int64_t start = Ticks();
    mu_.lock_shared();
    RecordLockWait(Ticks() - start, __builtin_return_address(0));
  }

  std::shared_mutex mu_;
};

// A condition variable for Mutex. A wait is reported to the blocking profile
// with the stack of its caller and the time until it woke up.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // REQUIRES: `lock` owns its Mutex.
  __attribute__((noinline)) void wait(std::unique_lock<Mutex>& lock) {
    const bool timed = ContentionProfilingOn();
    const int64_t start = timed ? Ticks() : 0;
    Native native(lock);
    cv_.wait(native.lock);
    if (timed) RecordBlockingWait(Ticks() - start, __builtin_return_address(0));
  }

  template <typename Predicate>
  void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }

  template <typename Clock, typename Duration>
  __attribute__((noinline)) std::cv_status wait_until(
      std::unique_lock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    const bool timed = ContentionProfilingOn();
    const int64_t start = timed ? Ticks() : 0;
    Native native(lock);
    const std::cv_status status = cv_.wait_until(native.lock, deadline);
    if (timed) RecordBlockingWait(Ticks() - start, __builtin_return_address(0));
    return status;
  }

  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(std::unique_lock<Mutex>& lock,
                  const std::chrono::time_point<Clock, Duration>& deadline, Predicate ready) {
    while (!ready()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }

  template <typename Rep, typename Period>
  std::cv_status wait_for(std::unique_lock<Mutex>& lock,
                          const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout);
  }

  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate ready) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  // Lends the Mutex's std::mutex to the std::condition_variable for one wait;
  // ownership stays with the caller's lock.
  struct Native {
    explicit Native(std::unique_lock<Mutex>& l) : lock(l.mutex()->native(), std::adopt_lock) {}
    ~Native() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace backend::profiling
