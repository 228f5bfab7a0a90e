// The stdio forwarder's ring: it keeps the newest bytes, in order, across the
// wrap-around, and counts what it drops.
#include "backend/bytering.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace backend::internal {
namespace {

// One step on a ring of capacity 8: append `bytes` (expecting `dropped`), or
// take up to `take` bytes (expecting `bytes` back).
struct Step {
  std::string bytes;
  size_t take = 0;
  size_t dropped = 0;
};
Step Put(std::string b, size_t dropped = 0) { return {std::move(b), 0, dropped}; }
Step Get(size_t n, std::string want) { return {std::move(want), n, 0}; }

TEST(ByteRingTest, KeepsTheNewestBytesInOrder) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    uint64_t total_dropped;
  };
  const std::vector<Case> cases = {
      {"fits", {Put("abc"), Put("de"), Get(10, "abcde"), Get(1, "")}, 0},
      {"full ring drops the oldest", {Put("abcdef"), Put("ghij", 2), Get(8, "cdefghij")}, 2},
      {"wraps around", {Put("abcdef"), Get(4, "abcd"), Put("ghijkl"), Get(3, "efg"), Get(8, "hijkl")}, 0},
      {"drops across the wrap", {Put("abcdef"), Get(5, "abcde"), Put("ghijkl"), Put("mnop", 3), Get(8, "ijklmnop")}, 3},
      {"one append over the capacity", {Put("xy"), Put("0123456789ab", 6), Get(8, "456789ab")}, 6},
      {"exactly the capacity", {Put("x"), Put("01234567", 1), Get(8, "01234567")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRing ring(8);
    for (const Step& s : c.steps) {
      if (s.take == 0) {
        EXPECT_EQ(ring.Append(s.bytes), s.dropped) << s.bytes;
      } else {
        EXPECT_EQ(ring.Take(s.take), s.bytes);
      }
      EXPECT_LE(ring.size(), ring.capacity());
    }
    EXPECT_EQ(ring.dropped(), c.total_dropped);
  }
}

}  // namespace
}  // namespace backend::internal
