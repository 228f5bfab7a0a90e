// The large answer of the framing and end-to-end benchmarks: 100,000 objects
// of 10 members (texts, numbers, booleans, a nested object and a time text),
// about 20.6 MiB, the same bytes every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline constexpr size_t kFramingRows = 100'000;

// `padding` spare bytes are reserved after the body, so that a framer that
// needs them reads it in place.
inline std::string MakeFramingBody(size_t padding = 64) {
  static const char* const kRegions[] = {"eu-west-1", "us-east-2", "ap-south-1"};
  std::string body;
  body.reserve(kFramingRows * 240 + padding);  // the body, its padding, no regrowth
  body += '[';
  uint64_t x = 88172645463325252ull;  // xorshift: the same body every run
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  char buf[512];
  for (size_t i = 0; i < kFramingRows; ++i) {
    uint64_t r = next();
    int n = std::snprintf(
        buf, sizeof(buf),
        "%s{\"id\":%zu,\"name\":\"h%05zu\",\"region\":\"%s\",\"value\":%.3f,\"count\":%llu,"
        "\"active\":%s,\"ok\":%s,\"timestamp\":\"2024-03-%02dT%02d:%02d:%02dZ\","
        "\"meta\":{\"zone\":%d,\"rack\":\"r%03d\",\"up\":%s},"
        "\"desc\":\"node %zu of %s\"}",
        i == 0 ? "" : ",", i, i, kRegions[r % 3], static_cast<double>(r % 1000000) / 1000.0,
        static_cast<unsigned long long>((r >> 20) % 100000), (r >> 40) & 1 ? "true" : "false",
        (r >> 41) & 1 ? "true" : "false", static_cast<int>(1 + (r >> 8) % 28), static_cast<int>((r >> 16) % 24),
        static_cast<int>((r >> 24) % 60), static_cast<int>((r >> 32) % 60), static_cast<int>(1 + (r >> 44) % 9),
        static_cast<int>((r >> 48) % 1000), (r >> 58) & 1 ? "true" : "false", i, kRegions[(r >> 4) % 3]);
    body.append(buf, static_cast<size_t>(n));
  }
  body += ']';
  return body;
}

}  // namespace bench
