// Runs every case of the official JSONata test suite (see TESTSUITE.md in the
// suite's folder): each case names an expression, an input document, optional
// variable bindings and limits, and the expected result, "undefined" or error
// code. The test prints the pass count and fails when a case outside
// kKnownFailures fails. The suite's folder is the build setting
// VK_JSONATA_SUITE_DIR; without it the test is skipped, or fails when the
// build requires the suite (VK_REQUIRE_JSONATA_SUITE).
#include <algorithm>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "jsonata/jsonata.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Cases that are expected to fail, with the reason. Keep empty where possible.
const std::set<std::string> kKnownFailures = {
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// JSONata's equality for results: numbers by value (within a relative 1e-13,
// as math libraries may differ in the last bit of pow or sqrt), objects
// regardless of member order; `unordered` compares top-level arrays as
// multisets.
bool Same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case core::json::Kind::kNull: return true;
    case core::json::Kind::kBool: return a.AsBool() == b.AsBool();
    case core::json::Kind::kNumber: {
      double x = a.AsDouble(), y = b.AsDouble();
      return x == y || std::fabs(x - y) <= 1e-13 * std::max(std::fabs(x), std::fabs(y));
    }
    case core::json::Kind::kString: return a.AsString() == b.AsString();
    case core::json::Kind::kArray: {
      const auto& x = a.AsArray();
      const auto& y = b.AsArray();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Same(x[i], y[i])) return false;
      }
      return true;
    }
    case core::json::Kind::kObject: {
      const auto& x = a.AsObject();
      const auto& y = b.AsObject();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* w = y.Find(k);
        if (!w || !Same(v, *w)) return false;
      }
      return true;
    }
  }
  return false;
}

bool SameUnordered(const Value& a, const Value& b) {
  if (!a.IsArray() || !b.IsArray()) return Same(a, b);
  std::vector<Value> rest = b.AsArray();
  if (rest.size() != a.AsArray().size()) return false;
  for (const Value& x : a.AsArray()) {
    auto it = std::find_if(rest.begin(), rest.end(), [&](const Value& y) { return Same(x, y); });
    if (it == rest.end()) return false;
    rest.erase(it);
  }
  return true;
}

// A few case files hold lone UTF-16 surrogates ("\uD800"), which a strict
// JSON reader rejects. Escaping their backslash keeps the text of the escape,
// which JSONata's own string literals then read as the lone surrogate.
core::Result<Value> ParseCaseFile(const std::string& text) {
  auto parsed = core::json::Parse(text);
  if (parsed) return parsed;
  std::string fixed;
  for (size_t i = 0; i < text.size(); ++i) {
    bool surrogate = text.compare(i, 2, "\\u") == 0 && i + 3 < text.size() &&
                     (text[i + 2] == 'D' || text[i + 2] == 'd') &&
                     std::strchr("89abcdefABCDEF", text[i + 3]) != nullptr;
    if (surrogate) fixed += '\\';
    fixed += text[i];
  }
  return core::json::Parse(fixed);
}

struct Outcome {
  bool pass = false;
  std::string detail;
};

// The suite's own code for its depth and time hooks; this evaluator reports
// those limits as D1011 and D1012.
bool CodeMatches(std::string_view want, std::string_view got) {
  if (want == got) return true;
  return want == "U1001" && (got == "D1011" || got == "D1012");
}

Outcome RunCase(const fs::path& group_dir, const Value& tc, const fs::path& datasets) {
  std::string expr;
  if (const Value* e = tc.Find("expr")) {
    expr = e->AsString();
  } else if (const Value* f = tc.Find("expr-file")) {
    expr = ReadFile(group_dir / f->AsString());
  }
  std::optional<Value> input;
  if (const Value* d = tc.Find("data")) {
    input = *d;
  } else if (const Value* ds = tc.Find("dataset"); ds && ds->IsString()) {
    auto parsed = core::json::Parse(ReadFile(datasets / (ds->AsString() + ".json")));
    if (!parsed) return {false, "dataset: " + parsed.error().Text()};
    input = std::move(*parsed);
  }
  jsonata::Bindings bindings;
  if (const Value* b = tc.Find("bindings"); b && b->IsObject()) {
    for (const auto& [k, v] : b->AsObject()) bindings[k] = v;
  }
  jsonata::EvalLimits limits;
  if (const Value* t = tc.Find("timelimit"); t && t->IsNumber()) {
    limits.timeout = std::chrono::milliseconds(static_cast<int64_t>(t->AsDouble()));
  }
  if (const Value* d = tc.Find("depth"); d && d->IsNumber()) {
    limits.max_depth = static_cast<size_t>(d->AsDouble());
  }
  std::string want_code;
  if (const Value* c = tc.Find("code")) want_code = c->AsString();
  if (const Value* e = tc.Find("error"); e && e->IsObject()) {
    if (const Value* c = e->Find("code")) want_code = c->AsString();
  }

  auto compiled = jsonata::Compile(expr);
  core::Result<std::optional<Value>> result =
      compiled ? (input ? compiled->Evaluate(*input, bindings, limits)
                        : compiled->EvaluateWithoutInput(bindings, limits))
               : core::Result<std::optional<Value>>(std::unexpected(compiled.error()));
  if (!want_code.empty()) {
    if (result) {
      return {false, "expected error " + want_code + ", got " +
                         (result->has_value() ? core::json::Write(**result) : "undefined")};
    }
    std::string got(jsonata::ErrorCode(result.error()));
    if (CodeMatches(want_code, got)) return {true, ""};
    return {false, "expected error " + want_code + ", got " + result.error().Text()};
  }
  if (!result) return {false, "error: " + result.error().Text()};
  if (const Value* u = tc.Find("undefinedResult"); u && u->IsBool() && u->AsBool()) {
    if (!result->has_value()) return {true, ""};
    return {false, "expected undefined, got " + core::json::Write(**result)};
  }
  const Value* want = tc.Find("result");
  if (!want) return {false, "case has no expected result"};
  if (!result->has_value()) return {false, "expected " + core::json::Write(*want) + ", got undefined"};
  bool unordered = false;
  if (const Value* u = tc.Find("unordered"); u && u->IsBool()) unordered = u->AsBool();
  bool ok = unordered ? SameUnordered(*want, **result) : Same(*want, **result);
  if (ok) return {true, ""};
  return {false, "expected " + core::json::Write(*want) + ", got " + core::json::Write(**result)};
}

TEST(JsonataConformance, OfficialSuite) {
  fs::path root(JSONATA_SUITE_DIR);
  if (!fs::is_directory(root / "groups")) {
    // The suite is not part of the project: a clone without it skips this
    // test (the project's own JSONata tests still run); CI requires it.
    if (JSONATA_SUITE_REQUIRED) {
      FAIL() << "JSONata test suite not found at " << root
             << " (required by VK_REQUIRE_JSONATA_SUITE)";
    }
    GTEST_SKIP() << "JSONata test suite not found at " << root
                 << " (set VK_JSONATA_SUITE_DIR to its folder)";
  }
  std::vector<fs::path> files;
  for (const auto& group : fs::directory_iterator(root / "groups")) {
    if (!group.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(group.path())) {
      if (f.path().extension() == ".json") files.push_back(f.path());
    }
  }
  std::sort(files.begin(), files.end());
  const char* filter = std::getenv("JSONATA_CASE");
  int total = 0, passed = 0;
  std::vector<std::string> unexpected;
  for (const fs::path& file : files) {
    auto parsed = ParseCaseFile(ReadFile(file));
    ASSERT_TRUE(parsed) << file << ": " << parsed.error().Text();
    std::vector<Value> cases;
    if (parsed->IsArray()) cases = parsed->AsArray();
    else cases.push_back(*parsed);
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string name = file.parent_path().filename().string() + "/" + file.stem().string();
      if (cases.size() > 1) name += "[" + std::to_string(i) + "]";
      if (filter && name.find(filter) == std::string::npos) continue;
      ++total;
      Outcome o = RunCase(file.parent_path(), cases[i], root / "datasets");
      if (o.pass) {
        ++passed;
        continue;
      }
      if (kKnownFailures.count(name)) continue;
      unexpected.push_back(name + ": " + o.detail);
    }
  }
  std::cout << "JSONata test suite: " << passed << " of " << total << " cases pass\n";
  for (const std::string& u : unexpected) ADD_FAILURE() << u;
}

}  // namespace
