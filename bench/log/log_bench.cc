// The JSON log records of a QueryData call: the logger a call makes from its
// context (with the call's attributes), writing the debug line of an HTTP
// request, to a sink that drops the line; and the same logger's line with
// no attributes of its own.
#include <benchmark/benchmark.h>

#include "backend/log/log.h"
#include "core/context.h"

namespace {

namespace log = backend::log;

class DropSink final : public log::Sink {
 public:
  void WriteLine(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

log::LoggerPtr Logger() {
  log::LoggerOptions o;
  o.sink = std::make_shared<DropSink>();
  return log::NewWithOptions(std::move(o));
}

core::Context CallContext() {
  return log::WithContextualAttributes(
      core::Context::Background(),
      {"endpoint", "queryData", "pluginId", "vantor-korimo-datasource", "dsName", "bench", "dsUID",
       "bench", "uname", "admin", "traceID", "4bf92f3577b34da6a3ce929d0e0e4736"});
}

void BM_RequestLine(benchmark::State& state) {
  log::LoggerPtr logger = Logger();
  core::Context ctx = CallContext();
  const std::string url = "http://127.0.0.1:34567/v1/organizations";
  for (auto _ : state) {
    log::LoggerPtr l = logger->FromContext(ctx);
    l->Debug("sending HTTP request", {"method", "GET", "url", url});
  }
}
BENCHMARK(BM_RequestLine);

void BM_BareLine(benchmark::State& state) {
  log::LoggerPtr logger = Logger();
  for (auto _ : state) logger->Debug("Plugin Request Completed");
}
BENCHMARK(BM_BareLine);

}  // namespace

BENCHMARK_MAIN();
