#include "data/flat_writer.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

// The Arrow writer's flatbuffers must be the bytes that the flatbuffers
// library's builder makes of the same calls: the same padding, the same
// vtables shared. Each case drives both with one sequence of calls.

namespace data::internal {
namespace {

namespace fb = flatbuffers;

struct alignas(8) Pair {
  int64_t a;
  int64_t b;
};
struct alignas(8) Triple {
  int64_t a;
  int32_t b;
  int32_t c;
  int64_t d;
};

// Both writers, called alike; offsets are the same numbers in both.
struct Both {
  FlatWriter mine;
  fb::FlatBufferBuilder lib{16};  // small, so that it grows as the writer does
  std::vector<uint32_t> objects;  // what was written so far

  uint32_t Same(uint32_t a, uint32_t b) {
    EXPECT_EQ(a, b);
    objects.push_back(a);
    return a;
  }
  uint32_t String(const std::string& s) { return Same(mine.CreateString(s), lib.CreateString(s).o); }
  uint32_t Offsets(const std::vector<uint32_t>& offs) {
    std::vector<fb::Offset<void>> lib_offs(offs.begin(), offs.end());
    return Same(mine.CreateOffsetVector(offs.data(), offs.size()), lib.CreateVector(lib_offs).o);
  }
  template <typename T>
  uint32_t Structs(const std::vector<T>& v) {
    return Same(mine.CreateStructVector(v.data(), v.size()), lib.CreateVectorOfStructs(v.data(), v.size()).o);
  }
  std::string Bytes(bool finished) const {
    const uint8_t* p = finished ? lib.GetBufferPointer() : lib.GetCurrentBufferPointer();
    return std::string(reinterpret_cast<const char*>(p), lib.GetSize());
  }
  std::string MyBytes() const { return std::string(reinterpret_cast<const char*>(mine.Data()), mine.Size()); }
};

// A table of up to five fields: scalars of each size (some equal to their
// default, so left out) and offsets to objects written before.
uint32_t RandomTable(Both& w, std::mt19937& rng) {
  const uint16_t slots[] = {4, 6, 8, 10, 12, 14, 16};
  const size_t fields = rng() % 6;
  std::vector<uint16_t> order(std::begin(slots), std::end(slots));
  std::shuffle(order.begin(), order.end(), rng);
  w.mine.StartTable();
  auto start = w.lib.StartTable();
  for (size_t i = 0; i < fields; ++i) {
    const uint16_t slot = order[i];
    // A scalar of type T (0, 1 or 2; 0 is the default, left out) in both.
    auto scalar = [&]<typename T>() {
      const T v = static_cast<T>(rng() % 3);
      w.mine.AddScalar<T>(slot, v, 0);
      w.lib.AddElement<T>(slot, v, 0);
    };
    switch (rng() % 5) {
      case 0: scalar.operator()<uint8_t>(); break;
      case 1: scalar.operator()<int16_t>(); break;
      case 2: scalar.operator()<int32_t>(); break;
      case 3: scalar.operator()<int64_t>(); break;
      default:
        if (!w.objects.empty()) {
          uint32_t target = w.objects[rng() % w.objects.size()];
          w.mine.AddOffset(slot, target);
          w.lib.AddOffset(slot, fb::Offset<void>(target));
        }
        break;
    }
  }
  return w.Same(w.mine.EndTable(), w.lib.EndTable(start));
}

TEST(FlatWriterTest, WritesTheBytesOfTheFlatbuffersBuilder) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    Both w;
    const size_t steps = 1 + rng() % 60;
    for (size_t step = 0; step < steps; ++step) {
      switch (rng() % 6) {
        case 0:
          w.String(std::string(rng() % 13, static_cast<char>('a' + rng() % 26)));
          break;
        case 1: {
          std::vector<uint32_t> offs;
          for (size_t k = rng() % 4; k > 0 && !w.objects.empty(); --k) offs.push_back(w.objects[rng() % w.objects.size()]);
          w.Offsets(offs);
          break;
        }
        case 2:
          w.Structs(std::vector<Pair>(rng() % 3, Pair{1, 2}));
          break;
        case 3:
          w.Structs(std::vector<Triple>(rng() % 3, Triple{1, 2, 3, 4}));
          break;
        default:
          RandomTable(w, rng);  // tables often: their vtables get shared
          break;
      }
      ASSERT_EQ(w.MyBytes(), w.Bytes(false));
    }
    uint32_t root = RandomTable(w, rng);
    w.mine.Finish(root);
    w.lib.Finish(fb::Offset<void>(root));
    ASSERT_EQ(w.MyBytes(), w.Bytes(true));
  }
}

TEST(FlatWriterTest, GrowsPastItsOwnBuffer) {
  Both w;
  const std::string long_text(3000, 'x');
  for (int i = 0; i < 4; ++i) w.String(long_text.substr(0, 1000 + static_cast<size_t>(i)));
  // More distinct vtables than are held in place.
  for (uint16_t slot = 4; slot <= 30; slot += 2) {
    w.mine.StartTable();
    auto start = w.lib.StartTable();
    w.mine.AddScalar<int32_t>(slot, 7, 0);
    w.lib.AddElement<int32_t>(slot, 7, 0);
    w.Same(w.mine.EndTable(), w.lib.EndTable(start));
  }
  w.mine.StartTable();
  auto start = w.lib.StartTable();
  w.mine.AddScalar<int32_t>(30, 7, 0);  // the same as the last one written
  w.lib.AddElement<int32_t>(30, 7, 0);
  w.Same(w.mine.EndTable(), w.lib.EndTable(start));
  w.mine.Finish(w.objects.back());
  w.lib.Finish(fb::Offset<void>(w.objects.back()));
  EXPECT_EQ(w.MyBytes(), w.Bytes(true));
}

}  // namespace
}  // namespace data::internal
