// The evaluator's contract beyond the language itself (which the conformance
// suite covers): results at the boundary, the rules its shorter ways keep,
// error details, bindings, limits against hostile expressions, and concurrent
// use of one compiled expression.
#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "jsonata/jsonata.h"

namespace {

using core::json::Value;

Value Doc(std::string_view text) {
  auto v = core::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// The result as JSON text, "undefined", or "error CODE".
std::string Outcome(std::string_view expr, std::string_view doc = "null", const jsonata::Bindings& b = {},
                const jsonata::EvalLimits& limits = {}) {
  auto e = jsonata::Compile(expr);
  if (!e) return "error " + std::string(jsonata::ErrorCode(e.error()));
  auto r = e->Evaluate(Doc(doc), b, limits);
  if (!r) return "error " + std::string(jsonata::ErrorCode(r.error()));
  if (!r->has_value()) return "undefined";
  return core::json::Write(**r);
}

TEST(JsonataBoundary, ResultsAsJson) {
  struct Case {
    std::string_view expr, doc, want;
  } cases[] = {
      // Selects into the document without changing it.
      {"data.items[1].name", R"({"data":{"items":[{"name":"a"},{"name":"b"}]}})", R"("b")"},
      {"data.items.name", R"({"data":{"items":[{"name":"a"},{"name":"b"}]}})", R"(["a","b"])"},
      // Nothing selected is undefined, not null.
      {"data.missing", R"({"data":{}})", "undefined"},
      {"data.none", R"({"data":{"none":null}})", "null"},
      // Functions leave objects, become null in arrays, and "" on their own.
      {R"({"f": $uppercase, "n": 1})", "null", R"({"n":1})"},
      {"[1, $uppercase]", "null", "[1,null]"},
      {"$uppercase", "null", R"("")"},
      // Large integers and fractions keep their value.
      {"n + 1", R"({"n":9007199254740990})", "9007199254740991"},
      {"0.1 + 0.2", "null", "0.30000000000000004"},
      // A repeated member name reads as its last value.
      {"a", R"({"a":1,"a":2})", "2"},
      {"$keys($)", R"({"a":1,"b":2,"a":3})", R"(["a","b"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.expr, c.doc), c.want) << c.expr;
}

// EvaluateForJSON reports what Evaluate approximates: functions and
// non-finite numbers at any depth; other results are Evaluate's.
TEST(JsonataBoundary, ResultsForJSONTextNameWhatJSONCannotHold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string_view expr;
    std::string_view want;  // JSON text, "undefined", "error CODE" or the unencodable text
  } cases[] = {
      {"$.a/0", "json: unsupported value: +Inf"},
      {"-$.a/0", "json: unsupported value: -Inf"},
      {"0/0", "json: unsupported value: NaN"},
      {"$x", "json: unsupported value: NaN"},                  // a bound value
      {"{\"k\": [$x]}", "json: unsupported value: NaN"},
      {"$append(1, $.a/0)", "json: unsupported value: +Inf"},
      {"{\"x\": {\"y\": $.a/0}}", "json: unsupported value: +Inf"},
      {"$uppercase", "json: unsupported type: function"},
      {"function($v) { $v }", "json: unsupported type: function"},
      {"{\"f\": $uppercase, \"n\": 1}", "json: unsupported type: function"},
      {"[1, $uppercase]", "json: unsupported type: function"},
      {"{\"a\": $sum}.a", "json: unsupported type: function"},
      {"[$.a, 2.5, \"s\", true, null, {\"o\": {}}]", R"([1,2.5,"s",true,null,{"o":{}}])"},
      {"$", R"({"a":1})"},
      {"nothing", "undefined"},
      {"$.a/0 * 0", "error D1001"},
  };
  const Value doc = Doc(R"({"a": 1})");
  for (const Case& c : cases) {
    auto e = jsonata::Compile(c.expr);
    ASSERT_TRUE(e) << c.expr;
    auto r = e->EvaluateForJSON(doc, {{"x", Value(nan)}});
    std::string got;
    if (!r) got = "error " + std::string(jsonata::ErrorCode(r.error()));
    else if (r->unencodable) got = r->unencodable->Text();
    else got = r->value ? core::json::Write(*r->value) : "undefined";
    EXPECT_EQ(got, c.want) << c.expr;
    if (r && r->unencodable) {
      EXPECT_FALSE(r->value.has_value()) << c.expr;
    }
  }
}

TEST(JsonataBoundary, EvaluationWithoutInput) {
  auto e = jsonata::Compile("$exists($) ? 'input' : 'none'");
  ASSERT_TRUE(e);
  auto r = e->EvaluateWithoutInput();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(core::json::Write(**r), R"("none")");
}

// Paths of names over the document, calls whose arguments line up with their
// signature, blocks that bind nothing and ASCII text take shorter ways through
// the evaluator; these cases sit where the shorter ways could part from the
// general rules.
TEST(JsonataShortcuts, KeepTheGeneralRules) {
  const std::string_view doc =
      R"({"a": [[{"b": 1}, {"b": [2, 3]}], [{"b": [[4]]}]], "x": [[]], "e": {"b": []},
          "o": {"b": [{"c": 1}, {"c": [2]}]}})";
  struct Case {
    std::string_view expr, want;
  } cases[] = {
      // Leading names feed later steps as a step's sequence would: a lone
      // array that an array gives is flattened, a lone nested array stays an
      // item, an empty array ends the path.
      {"a.b.$string()", R"(["1","2","3","4"])"},
      {"o.b.c.$string()", R"(["1","2"])"},
      {"x^(x)", "[]"},
      {"e.b.c.d@$v", "undefined"},
      {"e.b.(c)", "undefined"},
      {"$string(e.b[c > 1])", "undefined"},
      // Only a block that cannot bind keeps no scope of its own; $eval binds
      // in the scope of its caller.
      {R"(($x := 1; ($eval("$x := 2"); $x)))", "2"},
      {"($x := 1; (o; $x + 1))", "2"},
      // A parameter or variable named as a built-in hides it.
      {R"((function($length){ $length("abc") })($uppercase))", R"("ABC")"},
      {R"(($f := $uppercase; $f("a")))", R"("A")"},
      // Optional parameters left out, single values for arrays, item types.
      {R"($join(["a", "b"]))", R"("ab")"},
      {R"($join("a", ","))", R"("a")"},
      {"$join([1, 2])", "error T0412"},
      {R"($substring("abcdef", 1))", R"("bcdef")"},
      // Case and length past the ASCII run.
      {R"($uppercase("aßbcdefghijk"))", R"("ASSBCDEFGHIJK")"},
      {R"($lowercase("ABCDEFGHIJ ÄÖ"))", R"("abcdefghij äö")"},
      {R"($length("héllo wörld, more than eight bytes"))", "34"},
      // Object constructors with literal keys on one item at a time: each
      // pair still counts as a group of its own.
      {R"({"k": 1, "k": 2})", "error D1009"},
      {R"(o.b.{"c": c, "n": nothing})", R"([{"c":1},{"c":[2]}])"},
      {R"(nothing.{"k": 1})", "undefined"},
      {R"({"k": nothing})", "{}"},
      {R"(o.b{"k": c})", R"({"k":[1,2]})"},
      // The result takes strings that nothing else holds; one held twice
      // stays whole in both places.
      {R"(($s := $join(["abcdefghij", "klmnopqrst"], "-"); [$s, {"k": $s}, $s]))",
       R"(["abcdefghij-klmnopqrst",{"k":"abcdefghij-klmnopqrst"},"abcdefghij-klmnopqrst"])"},
      {R"(($o := {"k": $join(["abcdefghij", "klmnopqrst"])}; [$o, $o]))",
       R"([{"k":"abcdefghijklmnopqrst"},{"k":"abcdefghijklmnopqrst"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.expr, doc), c.want) << c.expr;
}

TEST(JsonataErrors, CarryCodePositionAndToken) {
  auto bad = jsonata::Compile("items[");
  ASSERT_FALSE(bad);
  const jsonata::ErrorInfo* info = jsonata::GetErrorInfo(bad.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code.substr(0, 1), "S");
  EXPECT_FALSE(info->message.empty());
  EXPECT_NE(bad.error().Text().find(info->code), std::string::npos);

  auto e = jsonata::Compile("1 + 'a'");
  ASSERT_TRUE(e);
  auto r = e->EvaluateWithoutInput();
  ASSERT_FALSE(r);
  info = jsonata::GetErrorInfo(r.error());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, "T2002");
  EXPECT_EQ(info->token, "+");
  EXPECT_EQ(info->position, 2);

  EXPECT_EQ(jsonata::ErrorCode(core::Error("elsewhere")), "");
  EXPECT_EQ(Outcome("$error('custom')"), "error D3137");
}

TEST(JsonataBindings, VariablesAndShadowedFunctions) {
  jsonata::Bindings b;
  b["rate"] = Value(2);
  b["uppercase"] = Value("not a function");
  EXPECT_EQ(Outcome("price * $rate", R"({"price": 21})", b), "42");
  EXPECT_EQ(Outcome("$uppercase", "null", b), R"("not a function")");
  EXPECT_EQ(Outcome("$uppercase('x')", "null", b), "error T1006");
  EXPECT_EQ(Outcome("$lowercase('X')", "null", b), R"("x")");
}

TEST(JsonataLimits, HostileExpressionsEndWithErrors) {
  struct Case {
    std::string name;
    std::string expr;
    jsonata::EvalLimits limits;
    std::string want;
  };
  jsonata::EvalLimits quick;
  quick.timeout = std::chrono::milliseconds(200);
  std::atomic<bool> stop{true};
  jsonata::EvalLimits cancelled;
  cancelled.cancelled = &stop;
  jsonata::EvalLimits small;
  small.max_sequence = 1000;
  small.max_string_bytes = 1000;
  std::vector<Case> cases = {
      // Recursion that is not a tail call stops at the default depth.
      {"non-tail recursion", "($f := function($n){ 1 + $f($n + 1) }; $f(0))", {}, "error D1011"},
      // An endless tail-recursive loop runs in constant stack until the clock stops it.
      {"endless loop", "($f := function(){ $f() }; $f())", quick, "error D1012"},
      {"cancelled", "($f := function(){ $f() }; $f())", cancelled, "error D1013"},
      {"long sequence", "[1..100000]", small, "error D2015"},
      {"sequence built per step", "[1..100].[1..100]", small, "error D2015"},
      {"long string", "$pad('', 5000)", small, "error D2016"},
      {"doubling string", "($f := function($s){ $f($s & $s) }; $f('ab'))", small, "error D2016"},
      {"deep value", "($f := function($v, $n){ $n = 0 ? $v : $f({'a': $v}, $n - 1) }; $f(1, 5000))", {},
       "error D1011"},
      // A matcher function whose "next" never runs out.
      {"endless custom matcher",
       "($m := function($s){ {'match': 'a', 'start': 0, 'end': 1, 'groups': [], 'next': function(){ $m($s) }} };"
       " $match('abc', $m))",
       small, "error D2015"},
      {"catastrophic regex", "$match('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!', /(a+)+$/)", {},
       "error D3201"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.expr, "null", {}, c.limits), c.want) << c.name;
}

TEST(JsonataLimits, TailRecursionDoesNotDeepen) {
  // 100000 iterations with the default depth limit of 1000.
  EXPECT_EQ(Outcome("($loop := function($n, $acc){ $n = 0 ? $acc : $loop($n - 1, $acc + 1) }; $loop(100000, 0))"),
            "100000");
  jsonata::EvalLimits shallow;
  shallow.max_depth = 50;
  EXPECT_EQ(Outcome("($even := function($n){ $n = 0 ? true : $odd($n - 1) };"
                " $odd := function($n){ $n = 0 ? false : $even($n - 1) }; $even(10001))",
                "null", {}, shallow),
            "false");
}

TEST(JsonataLimits, DeepExpressionTextIsRejectedAtCompile) {
  std::string parens(200000, '(');
  std::string sum = "1";
  for (int i = 0; i < 200000; ++i) sum += "+1";
  std::string path = "a";
  for (int i = 0; i < 500; ++i) path += ".a";
  for (const std::string& text : {parens, sum, std::string(100000, '[') + std::string(100000, ']')}) {
    auto e = jsonata::Compile(text);
    ASSERT_FALSE(e);
    EXPECT_EQ(jsonata::ErrorCode(e.error()), "S0220");
  }
  // Expressions of ordinary depth are not affected.
  EXPECT_EQ(Outcome(path, R"({"a":{"a":1}})"), "undefined");
}

TEST(JsonataClock, NowIsFixedForOneEvaluation) {
  EXPECT_EQ(Outcome("$now() = $now() and $millis() = $toMillis($now())"), "true");
}

TEST(JsonataConcurrency, OneExpressionManyThreads) {
  auto e = jsonata::Compile(
      "($total := function($o){ $sum($o.items.(price * qty)) };"
      " orders{ customer: $total($) }~> $each(function($v, $k){ $k & '=' & $v }) ~> $join(',')"
      " ~> $replace(/(\\w)=/, '$1:'))");
  ASSERT_TRUE(e);
  Value doc = Doc(R"({"orders":[
      {"customer":"a","items":[{"price":2,"qty":3},{"price":1,"qty":1}]},
      {"customer":"b","items":[{"price":5,"qty":2}]},
      {"customer":"a","items":[{"price":1,"qty":4}]}]})");
  auto expected = e->Evaluate(doc);
  ASSERT_TRUE(expected && expected->has_value());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = e->Evaluate(doc);
        if (!r || !r->has_value() || !(**r == **expected)) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(core::json::Write(**expected), R"("a:11,b:10")");
}

}  // namespace
