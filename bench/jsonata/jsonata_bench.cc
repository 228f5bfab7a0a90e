// Evaluations per second of compiled expressions over the JSONata suite's
// datasets: paths, predicates, aggregation, grouping and higher-order
// functions (cases.json, which bench/node/jsonata_reference.mjs runs on the
// reference implementation for the comparison of make bench). Compilation is measured on its own. The datasets come from the
// suite's folder (build setting VK_JSONATA_SUITE_DIR); without it the
// evaluation benchmarks are skipped with a message and only compilation runs.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json.h"
#include "jsonata/jsonata.h"

namespace {

core::Result<core::json::Value> Dataset(const std::string& name) {
  const std::string path = std::string(JSONATA_DATASETS_DIR) + "/" + name + ".json";
  std::ifstream in(path);
  if (!in) return core::Fail("dataset not found at " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = core::json::Parse(ss.str());
  if (!v) return core::Fail(path + ": " + v.error().Text());
  return v;
}

struct Case {
  std::string name;
  std::string dataset;
  std::string expr;
};

// The cases, shared with the reference runner of bench/node (cases.json).
std::vector<Case> LoadCases() {
  std::ifstream in(JSONATA_CASES_FILE);
  std::stringstream ss;
  ss << in.rdbuf();
  auto v = core::json::Parse(ss.str());
  std::vector<Case> out;
  if (!v || !v->IsArray()) {
    std::cerr << "cannot read the benchmark cases from " << JSONATA_CASES_FILE << "\n";
    return out;
  }
  for (const core::json::Value& c : v->AsArray()) {
    out.push_back({c.Find("name")->AsString(), c.Find("dataset")->AsString(), c.Find("expr")->AsString()});
  }
  return out;
}

void BM_Evaluate(benchmark::State& state, const Case* c) {
  auto dataset = Dataset(c->dataset);
  if (!dataset) {
    state.SkipWithError(dataset.error().Text().c_str());
    return;
  }
  const core::json::Value& doc = *dataset;
  auto expr = jsonata::Compile(c->expr);
  if (!expr) {
    state.SkipWithError(expr.error().Text().c_str());
    return;
  }
  if (auto r = expr->Evaluate(doc); !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = expr->Evaluate(doc);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    auto e = jsonata::Compile(
        "Account.Order.Product[Price > 30]{`Product Name`: $sum($.(Price * Quantity))} ~> $each(function($v, $k){ $k & ': ' & $v })");
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

int Register() {
  if (std::filesystem::is_directory(JSONATA_DATASETS_DIR)) {
    static const std::vector<Case> cases = LoadCases();
    for (const Case& c : cases) {
      benchmark::RegisterBenchmark(("Evaluate/" + c.name).c_str(), BM_Evaluate, &c);
    }
  } else {
    std::cerr << "JSONata test suite datasets not found at " << JSONATA_DATASETS_DIR
              << "; skipping the Evaluate benchmarks (set VK_JSONATA_SUITE_DIR)\n";
  }
  benchmark::RegisterBenchmark("Compile", BM_Compile);
  return 0;
}
const int kRegistered = Register();

}  // namespace

BENCHMARK_MAIN();
