// The delta algorithms over records the test chooses.
#include <gtest/gtest.h>

#include "backend/profiling/delta.h"

namespace backend::profiling {
namespace {

constexpr uintptr_t kAlloc = 0x10;  // an allocator frame in these tests
bool IsTestAllocator(uintptr_t pc) { return pc == kAlloc; }

HeapRecord Heap(std::vector<uintptr_t> stack, int64_t allocs, int64_t size, int64_t frees) {
  return HeapRecord{std::move(stack), allocs, allocs * size, frees, frees * size};
}

std::vector<std::vector<int64_t>> Values(const ProfileData& p) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& s : p.samples) out.push_back(s.values);
  return out;
}

TEST(ScaleHeapSampleTest, CorrectsForSampling) {
  struct Case {
    int64_t objects, bytes, rate;
    int64_t want_objects, want_bytes;
  } cases[] = {
      // Objects as large as the rate: 1 / (1 - e^-1) = 1.58198...
      {1, 524288, 524288, 1, 829411},
      {10, 5242880, 524288, 15, 8294114},
      // Objects far larger than the rate are all sampled.
      {3, int64_t{3} << 30, 4096, 3, int64_t{3} << 30},
      // No sampling correction at rate 1 or 0, and none for an empty pair.
      {5, 50, 1, 5, 50},
      {5, 50, 0, 5, 50},
      {0, 0, 524288, 0, 0},
  };
  for (const auto& c : cases) {
    auto [objects, bytes] = ScaleHeapSample(c.objects, c.bytes, c.rate);
    EXPECT_EQ(objects, c.want_objects) << c.objects << " " << c.bytes << " " << c.rate;
    EXPECT_EQ(bytes, c.want_bytes) << c.objects << " " << c.bytes << " " << c.rate;
  }
}

TEST(DeltaHeapTest, NewAllocationsOnceLiveObjectsEveryTime) {
  DeltaHeapProfiler d;
  std::vector<HeapRecord> records = {
      Heap({kAlloc, 0x100, 0x200}, 4, 64, 1),  // 3 live
      Heap({kAlloc, 0x300}, 2, 32, 2),         // none live
  };
  auto next = [&] { return d.Next([&] { return records; }, 1, IsTestAllocator); };

  ProfileData first = next();
  EXPECT_EQ(first.period, 1);
  EXPECT_EQ(first.period_type.type, "space");
  ASSERT_EQ(first.samples.size(), 2u);
  EXPECT_EQ(Values(first), (std::vector<std::vector<int64_t>>{{4, 256, 3, 192}, {2, 64, 0, 0}}));
  // The allocator's frame is gone; the object size is a numeric label.
  EXPECT_EQ(first.samples[0].stack, (std::vector<uintptr_t>{0x100, 0x200}));
  ASSERT_EQ(first.samples[0].labels.size(), 1u);
  EXPECT_EQ(first.samples[0].labels[0].key, "bytes");
  EXPECT_TRUE(first.samples[0].labels[0].numeric);
  EXPECT_EQ(first.samples[0].labels[0].num, 64);

  // Nothing happened: no allocation values, only the stack with live objects.
  EXPECT_EQ(Values(next()), (std::vector<std::vector<int64_t>>{{0, 0, 3, 192}}));

  // Two more allocations and one free on the first stack.
  records[0] = Heap({kAlloc, 0x100, 0x200}, 6, 64, 2);
  EXPECT_EQ(Values(next()), (std::vector<std::vector<int64_t>>{{2, 128, 4, 256}}));
}

TEST(DeltaHeapTest, RecordsOfOneStackAndSizeAreAddedUp) {
  DeltaHeapProfiler d;
  std::vector<HeapRecord> records = {Heap({0x100}, 2, 16, 0), Heap({0x100}, 3, 16, 1),
                                     Heap({0x100}, 1, 48, 0)};
  ProfileData p = d.Next([&] { return records; }, 0, IsTestAllocator);
  EXPECT_EQ(Values(p), (std::vector<std::vector<int64_t>>{{5, 80, 4, 64}, {1, 48, 1, 48}}));
}

TEST(DeltaHeapTest, CountThatWentBackIsSkipped) {
  DeltaHeapProfiler d;
  std::vector<HeapRecord> records = {Heap({0x100}, 5, 8, 0)};
  d.Next([&] { return records; }, 0, IsTestAllocator);
  records = {Heap({0x100}, 3, 8, 0)};
  EXPECT_TRUE(d.Next([&] { return records; }, 0, IsTestAllocator).samples.empty());
  // The last reported count stays 5: two more allocations from there are new.
  records = {Heap({0x100}, 7, 8, 0)};
  EXPECT_EQ(Values(d.Next([&] { return records; }, 0, IsTestAllocator)),
            (std::vector<std::vector<int64_t>>{{2, 16, 7, 56}}));
}

TEST(DeltaHeapTest, StackOfOnlyAllocatorFramesIsKept) {
  DeltaHeapProfiler d;
  std::vector<HeapRecord> records = {Heap({kAlloc, kAlloc}, 1, 8, 0)};
  ProfileData p = d.Next([&] { return records; }, 0, IsTestAllocator);
  ASSERT_EQ(p.samples.size(), 1u);
  EXPECT_EQ(p.samples[0].stack, (std::vector<uintptr_t>{kAlloc, kAlloc}));
}

TEST(DeltaHeapTest, ValuesAreScaledWithTheRate) {
  DeltaHeapProfiler d;
  std::vector<HeapRecord> records = {Heap({0x100}, 1, 524288, 0)};
  ProfileData p = d.Next([&] { return records; }, 524288, IsTestAllocator);
  EXPECT_EQ(p.period, 524288);
  EXPECT_EQ(Values(p), (std::vector<std::vector<int64_t>>{{1, 829411, 1, 829411}}));
}

ContentionRecord Contention(std::vector<uintptr_t> stack, int64_t count, int64_t cycles) {
  return ContentionRecord{std::move(stack), count, cycles};
}

TEST(DeltaContentionTest, DifferencesLargestDelayFirst) {
  DeltaContentionProfiler d;
  // 2.5 GHz: the conversion needs the fraction (an integer 2 cycles per
  // nanosecond would report 25% too much).
  constexpr double kTicksPerSecond = 2.5e9;
  std::vector<ContentionRecord> records = {
      Contention({0x1}, 1, 2'500'000'000),
      Contention({0x2}, 3, 5'000'000'000),
      Contention({0x3}, 0, 0),
  };
  auto next = [&] { return d.Next([&] { return records; }, kTicksPerSecond); };

  ProfileData first = next();
  EXPECT_EQ(first.period, 1);
  EXPECT_EQ(first.period_type.type, "contentions");
  ASSERT_EQ(first.sample_types.size(), 2u);
  EXPECT_EQ(first.sample_types[1].type, "delay");
  EXPECT_EQ(first.sample_types[1].unit, "nanoseconds");
  EXPECT_EQ(Values(first),
            (std::vector<std::vector<int64_t>>{{3, 2'000'000'000}, {1, 1'000'000'000}}));
  EXPECT_EQ(first.samples[0].stack, (std::vector<uintptr_t>{0x2}));

  // Nothing new: nothing written.
  EXPECT_TRUE(next().samples.empty());

  // More events without more delay are still news; a total that went back
  // is not written but becomes the base.
  records[0] = Contention({0x1}, 2, 2'500'000'000);
  records[1] = Contention({0x2}, 2, 4'000'000'000);
  EXPECT_EQ(Values(next()), (std::vector<std::vector<int64_t>>{{1, 0}}));
  records[1] = Contention({0x2}, 3, 4'250'000'000);
  EXPECT_EQ(Values(next()), (std::vector<std::vector<int64_t>>{{1, 100'000'000}}));
}

TEST(DeltaContentionTest, RecordsOfOneStackAreAddedUp) {
  DeltaContentionProfiler d;
  std::vector<ContentionRecord> records = {Contention({0x1}, 1, 10), Contention({0x1}, 2, 20)};
  EXPECT_EQ(Values(d.Next([&] { return records; }, 1e9)),
            (std::vector<std::vector<int64_t>>{{3, 30}}));
}

}  // namespace
}  // namespace backend::profiling
