// The environment switches of the profiler: which variables turn it on, the
// port and the two rates, and what is logged about them.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/profiling/runtime/contention.h"
#include "backend/profiling/setup.h"
#include "support/log_capture.h"

namespace backend::profiling {
namespace {

// Runs the profiler's configuration reader against small in-memory environments and compares both
// the settings it returns and the exact log output. The first three tests go through ReadFrom,
// which pairs one reading with the lines logged during it, so a case can also prove that nothing
// was logged. The last test skips the environment and applies a hand-made configuration to the
// process-wide profiling rates, which it must put back afterwards.
constexpr char kPluginID[] = "vantor-korimo-datasource";
// Compared as a whole line, so the field order, the timestamp and the closing newline all count.
// The captured logger therefore has to stamp its lines with this same fixed time.
constexpr char kSwitchWarning[] =
    R"({"@level":"warn","@message":"Use of VT_PLUGINS_PROFILER environment variable is deprecated and won't be supported in the future. Please use VT_PLUGIN_PROFILING_ENABLED instead.","@timestamp":"2024-05-06T05:08:09.123456Z"})"
    "\n";
constexpr char kPortWarning[] =
    R"({"@level":"warn","@message":"Use of VT_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be supported in the future. Please use VT_PLUGIN_PROFILING_PORT instead.","@timestamp":"2024-05-06T05:08:09.123456Z"})"
    "\n";

using Env = std::map<std::string, std::string>;

struct Read {
  ProfilerConfig config;
  std::vector<std::string> lines;
};

// Each call opens its own capture, so lines logged for one case cannot show up in the next. The
// real process environment is not consulted by this lookup, only the map.
Read ReadFrom(const Env& env) {
  testsupport::LogCapture log;
  Read r;
  r.config = ReadProfilerConfig(
      kPluginID,
      [&](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        // Absent and empty must stay apart: a missing key gives nullopt, while a key mapped to ""
        // gives an empty string. The cases with an empty deprecated variable depend on that
        // difference.
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      *log.logger);
  r.lines = log.lines();
  return r;
}

// The deprecated variable decides alone whenever it is present, even if empty: equal to the plugin
// ID means on with a warning, anything else means off without one. Only when it is absent does the
// newer variable count, and then just the exact text "true" turns profiling on.
TEST(ProfilerConfigTest, Switches) {
  struct Case {
    const char* name;
    Env env;
    bool enabled;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing set", {}, false, {}},
      {"enabled", {{"VT_PLUGIN_PROFILING_ENABLED", "true"}}, true, {}},
      {"upper case", {{"VT_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, {}},
      {"one", {{"VT_PLUGIN_PROFILING_ENABLED", "1"}}, false, {}},
      {"deprecated with this plugin's ID", {{"VT_PLUGINS_PROFILER", kPluginID}}, true, {kSwitchWarning}},
      {"deprecated with another plugin's ID wins over enabled",
       {{"VT_PLUGINS_PROFILER", "other-datasource"}, {"VT_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       {}},
      {"deprecated set but empty wins over enabled",
       {{"VT_PLUGINS_PROFILER", ""}, {"VT_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       {}},
      // Off: nothing else is read, so neither the port warning nor a rate error.
      {"off reads nothing else",
       {{"VT_PLUGINS_PROFILER_PORT", "1"}, {"VT_PLUGIN_PROFILING_BLOCK_RATE", "x"}},
       false,
       {}},
  };
  for (const auto& c : cases) {
    Read r = ReadFrom(c.env);
    EXPECT_EQ(r.config.enabled, c.enabled) << c.name;
    EXPECT_EQ(r.lines, c.lines) << c.name;
  }
}

// The default 6060 applies only when both variables are absent; an empty value is kept as an empty
// port. The deprecated variable wins over the newer one and logs its warning even when it is
// empty.
TEST(ProfilerConfigTest, Port) {
  struct Case {
    Env env;
    std::string port;
    bool warned;
  } cases[] = {
      {{}, "6060", false},
      {{{"VT_PLUGIN_PROFILING_PORT", "7070"}}, "7070", false},
      {{{"VT_PLUGIN_PROFILING_PORT", ""}}, "", false},
      {{{"VT_PLUGINS_PROFILER_PORT", "8080"}, {"VT_PLUGIN_PROFILING_PORT", "7070"}}, "8080", true},
      {{{"VT_PLUGINS_PROFILER_PORT", ""}, {"VT_PLUGIN_PROFILING_PORT", "7070"}}, "", true},
  };
  for (auto& c : cases) {
    // Without the switch the reader stops before it looks at the port, and neither the port nor
    // the warning could be checked. The loop variable is non-const because of this addition.
    c.env["VT_PLUGIN_PROFILING_ENABLED"] = "true";
    Read r = ReadFrom(c.env);
    EXPECT_EQ(r.config.port, c.port);
    EXPECT_EQ(r.lines, c.warned ? std::vector<std::string>{kPortWarning} : std::vector<std::string>{})
        << c.port;
  }
}

TEST(ProfilerConfigTest, Rates) {
  // Builds the expected JSON line. The error argument is already JSON-escaped: the raw string
  // keeps its backslashes, so "abc" appears in the line as \"abc\".
  auto error_line = [](const char* var, const char* error) {
    return std::string(R"({"@level":"error","@message":"Failed to parse environment variable as integer","@timestamp":"2024-05-06T05:08:09.123456Z","envVar":")") +
           var + R"(","error":")" + error + "\"}\n";
  };
  // Signed decimal integers that fit 64 bits are accepted, with a leading plus or minus. Text that
  // does not parse yields 0 and one error line, the block rate's before the mutex rate's. The
  // range is tested at its edges: -9223372036854775808 is read as INT64_MIN, while
  // 9223372036854775808 is one above the maximum and out of range.
  struct Case {
    const char* block;  // nullptr: not set
    const char* mutex;
    int64_t block_rate;
    int64_t mutex_rate;
    std::vector<std::string> lines;
  } cases[] = {
      {nullptr, nullptr, 0, 0, {}},
      {"", "", 0, 0, {}},
      {"1", "5", 1, 5, {}},
      {"+7", "-1", 7, -1, {}},
      {"10000", "-9223372036854775808", 10000, INT64_MIN, {}},
      {"abc", "1.5", 0, 0,
       {error_line("VT_PLUGIN_PROFILING_BLOCK_RATE", R"(parsing \"abc\": invalid syntax)"),
        error_line("VT_PLUGIN_PROFILING_MUTEX_RATE", R"(parsing \"1.5\": invalid syntax)")}},
      {" 5", "9223372036854775808", 0, 0,
       {error_line("VT_PLUGIN_PROFILING_BLOCK_RATE", R"(parsing \" 5\": invalid syntax)"),
        error_line("VT_PLUGIN_PROFILING_MUTEX_RATE",
                   R"(parsing \"9223372036854775808\": value out of range)")}},
      {"-", "+", 0, 0,
       {error_line("VT_PLUGIN_PROFILING_BLOCK_RATE", R"(parsing \"-\": invalid syntax)"),
        error_line("VT_PLUGIN_PROFILING_MUTEX_RATE", R"(parsing \"+\": invalid syntax)")}},
  };
  for (const auto& c : cases) {
    Env env{{"VT_PLUGIN_PROFILING_ENABLED", "true"}};
    // A null pointer leaves the variable out and "" sets it to empty; both are expected to give 0
    // with no error line.
    if (c.block) env["VT_PLUGIN_PROFILING_BLOCK_RATE"] = c.block;
    if (c.mutex) env["VT_PLUGIN_PROFILING_MUTEX_RATE"] = c.mutex;
    Read r = ReadFrom(env);
    EXPECT_EQ(r.config.block_rate, c.block_rate) << (c.block ? c.block : "unset");
    EXPECT_EQ(r.config.mutex_rate, c.mutex_rate) << (c.mutex ? c.mutex : "unset");
    EXPECT_EQ(r.lines, c.lines);
  }
}

TEST(ProfilerConfigTest, NegativeContentionRateLeavesTheFractionAlone) {
  // The setter returns the previous fraction, which is kept for the restore at the end. Starting
  // from 3 makes an untouched value distinguishable from one reset to 0.
  const int64_t old_fraction = SetMutexProfileFraction(3);
  const int64_t old_block = BlockProfileRate();
  ProfilerConfig c;
  c.enabled = true;
  c.block_rate = 250;
  c.mutex_rate = -1;
  ApplyProfilerRates(c);
  EXPECT_EQ(MutexProfileFraction(), 3);
  EXPECT_EQ(BlockProfileRate(), 250);
  // The two rates treat negatives differently: a block rate of -5 reads back as 0, whereas the
  // mutex rate of -1 above left the fraction at 3. Only an explicit 0 brings the fraction down.
  c.block_rate = -5;  // off
  c.mutex_rate = 0;
  ApplyProfilerRates(c);
  EXPECT_EQ(MutexProfileFraction(), 0);
  EXPECT_EQ(BlockProfileRate(), 0);
  // The checks above are EXPECTs, so a failed one does not return early and skip this restore for
  // later tests in the process.
  SetMutexProfileFraction(old_fraction);
  SetBlockProfileRate(old_block);
}

}  // namespace
}  // namespace backend::profiling
