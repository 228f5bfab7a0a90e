// A byte buffer of fixed capacity that keeps the newest bytes: appending to
// a full ring drops the oldest ones and counts them. The stdio forwarder
// holds one per stream, so that writers never wait for a reader. Not safe
// for concurrent use; the owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace backend::internal {

class ByteRing {
 public:
  // REQUIRES: capacity > 0. The memory is reserved, not touched.
  explicit ByteRing(size_t capacity);

  // Appends `bytes`, dropping the oldest bytes held (and, when `bytes` alone
  // exceeds the capacity, its own first ones) so that at most the capacity
  // remains. Returns how many bytes were dropped by this call.
  size_t Append(std::string_view bytes);
  // Removes and returns the oldest `max` bytes (fewer when fewer are held).
  std::string Take(size_t max);

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // All bytes dropped since construction.
  uint64_t dropped() const { return dropped_; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace backend::internal
