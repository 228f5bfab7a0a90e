// A vector whose first N elements live inside it, for the evaluator's short
// lists that are made and dropped at a high rate (the items of a sequence, the
// variables of a scope or of a tuple). Beyond N elements it
// moves them all to the heap and grows as std::vector does. Only the
// operations those lists use are offered. Internal to the evaluator.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace jsonata::internal {

template <typename T, size_t N>
class SmallVector {
  static_assert(N > 0);

 public:
  SmallVector() = default;
  SmallVector(const SmallVector& o) {
    reserve(o.size_);
    for (const T& v : o) emplace_back(v);
  }
  SmallVector(SmallVector&& o) noexcept { TakeFrom(o); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      clear();
      reserve(o.size_);
      for (const T& v : o) emplace_back(v);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      clear();
      FreeHeap();
      TakeFrom(o);
    }
    return *this;
  }
  ~SmallVector() {
    clear();
    FreeHeap();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) Grow(capacity_ * 2);
    T* slot = new (data_ + size_) T(std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  void clear() {
    std::destroy(data_, data_ + size_);
    size_ = 0;
  }

 private:
  bool OnHeap() const { return data_ != Inline(); }
  T* Inline() { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* Inline() const { return std::launder(reinterpret_cast<const T*>(inline_)); }

  void Grow(size_t n) {
    T* fresh = static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    std::uninitialized_move(data_, data_ + size_, fresh);
    std::destroy(data_, data_ + size_);
    FreeHeap();
    data_ = fresh;
    capacity_ = n;
  }
  void FreeHeap() {
    if (OnHeap()) ::operator delete(data_, std::align_val_t(alignof(T)));
    data_ = Inline();
    capacity_ = N;
  }
  // Requires: this is empty, with its inline storage in use.
  void TakeFrom(SmallVector& o) {
    if (o.OnHeap()) {
      data_ = o.data_;
      size_ = o.size_;
      capacity_ = o.capacity_;
      o.data_ = o.Inline();
      o.size_ = 0;
      o.capacity_ = N;
      return;
    }
    std::uninitialized_move(o.data_, o.data_ + o.size_, data_);
    size_ = o.size_;
    o.clear();
  }

  alignas(T) unsigned char inline_[N * sizeof(T)];
  T* data_ = Inline();
  size_t size_ = 0;
  size_t capacity_ = N;
};

}  // namespace jsonata::internal
