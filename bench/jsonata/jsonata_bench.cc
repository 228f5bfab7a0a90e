// Evaluations per second of compiled expressions over the JSONata suite's
// datasets: paths, predicates, aggregation, grouping and higher-order
// functions. Compilation is measured on its own. The datasets come from the
// suite's folder (build setting VK_JSONATA_SUITE_DIR); without it the
// evaluation benchmarks are skipped with a message and only compilation runs.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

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
  const char* name;
  const char* dataset;
  const char* expr;
};

const Case kCases[] = {
    {"Path", "dataset5", "Account.Order.Product.SKU"},
    {"PathIndex", "dataset5", "Account.Order[0].Product[1].Description.Colour"},
    {"Predicate", "dataset5", "Account.Order.Product[Price > 30 and Quantity < 3].`Product Name`"},
    {"PredicateItems", "items", "items[row % 7 = 0].label"},
    {"Sum", "dataset5", "$sum(Account.Order.Product.(Price * Quantity))"},
    {"GroupBy", "dataset5", "Account.Order.Product{`Product Name`: $sum($.(Price * Quantity))}"},
    {"SortItems", "items", "items^(>row).text"},
    {"Map", "items", "$map(items, function($v, $i){ $v.row * $i })"},
    {"FilterReduce", "items",
     "$reduce($filter(items, function($v){ $v.row % 2 = 0 }).row, function($a, $b){ $a + $b })"},
    {"ObjectConstruct", "library", "library.books.{ 'title': title, 'authors': $join(authors, ', ') }"},
    {"Join", "library", "library.loans@$l.books@$b[$l.isbn=$b.isbn].{ 'title': $b.title, 'customer': $l.customer }"},
    {"StringFunctions", "items", "$join(items.$uppercase(label), ',') ~> $length()"},
};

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
    for (const Case& c : kCases) {
      benchmark::RegisterBenchmark((std::string("Evaluate/") + c.name).c_str(), BM_Evaluate, &c);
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
