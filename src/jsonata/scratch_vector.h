// Vectors for the evaluator's short-lived lists (the values of a path's
// steps, the arguments of a call), taken from a small per-thread pool and
// given back emptied, so that evaluations after the first allocate nothing
// for them. Each ScratchVector holds a vector of its own while it lives;
// nested uses take further vectors, and when the pool is empty a new one is
// made. Internal to the evaluator.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "jsonata/value.h"

namespace jsonata::internal {

template <typename T>
class ScratchVector {
 public:
  ScratchVector() {
    auto& pool = Pool();
    if (!pool.empty()) {
      v_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  ~ScratchVector() {
    v_.clear();
    auto& pool = Pool();
    if (v_.capacity() > 0 && v_.capacity() <= kKeepCapacity && pool.size() < kPoolSize) {
      pool.push_back(std::move(v_));
    }
  }
  ScratchVector(const ScratchVector&) = delete;
  ScratchVector& operator=(const ScratchVector&) = delete;
  std::vector<T>& get() { return v_; }

 private:
  static constexpr size_t kKeepCapacity = 1024;
  static constexpr size_t kPoolSize = 16;
  static std::vector<std::vector<T>>& Pool() {
    thread_local std::vector<std::vector<T>> pool;
    return pool;
  }
  std::vector<T> v_;
};

using ScratchValues = ScratchVector<Value>;

}  // namespace jsonata::internal
