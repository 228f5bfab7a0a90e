// Reading profiles with the pprof tool of the Go distribution
// (`go tool pprof -raw`), a reader independent of the code that writes them.
// Tests that need it skip with a message when `go` is not installed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace profiling_test {

// A profile as `go tool pprof -raw` prints it.
struct RawProfile {
  struct Sample {
    std::vector<int64_t> values;
    std::vector<uint64_t> locations;
    std::map<std::string, std::string> labels;  // "key" -> the text inside [...]
  };
  std::string period_type;  // e.g. "cpu nanoseconds"
  int64_t period = 0;
  std::vector<std::string> sample_types;  // e.g. "samples/count"
  std::vector<Sample> samples;
  std::vector<std::string> mappings;  // the lines after "Mappings"
  std::string text;  // the whole output, for failure messages
};

// Whether `go` is on the PATH (checked once).
bool HavePprof();
// The message for GTEST_SKIP when HavePprof() is false.
inline constexpr char kNoPprof[] = "go is not installed (golang-go): cannot read profiles with go tool pprof";

// Runs `go tool pprof <args> FILE` on `profile` (the bytes as served) with a
// temporary HOME; returns its standard output, or an error text prefixed
// with "pprof failed:".
std::string RunPprof(const std::string& profile, const std::string& args);

// `go tool pprof -raw -symbolize=none` parsed; nullopt (with the tool's output
// in `error`) when the tool refuses the profile.
std::optional<RawProfile> ReadRaw(const std::string& profile, std::string* error = nullptr);

}  // namespace profiling_test
