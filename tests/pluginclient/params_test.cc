/*
 * Drives query parameters through two stages: PrepareParams turns raw JSON values into typed ones,
 * and HandleQueryParams places the typed values in the path or the query string. The helpers build
 * parameter definitions and inputs from short JSON texts, so a case is mostly a row of
 * definitions, values and expected text. Most tests feed one stage alone; the end of the number
 * test chains both to show that a macro survives the trip. The rest checks the number parser, the
 * error texts and the value format used inside them. A shared fixed time range keeps the macro
 * results constant.
 */
#include "pluginclient/params.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/strings.h"
#include "pluginclient/errors.h"

namespace pluginclient {
namespace {

using core::json::Parse;
using core::json::Value;

// In epoch form this is 1704164645678 ms. The odd 678 ms show that the seconds form drops the
// fraction: ${__from:seconds} gives 1704164645, not 1704164646.
const core::Time kRangeFrom =
    core::Time::FromCivil(2024, 1, 2, 3, 4, 5, 678'000'000, core::Zone::UTC());
// Midnight UTC, which is 1704240000 in epoch seconds, the text expected from ${__to:seconds} in
// the array case.
const core::Time kRangeTo = core::Time::FromCivil(2024, 1, 3, 0, 0, 0, 0, core::Zone::UTC());

// Takes only the JSON array of parameters and runs it through the real spec loader, so the tests
// see definitions as loading leaves them. A row with a malformed array fails here and not in the
// code under test.
pluginspec::List<pluginspec::QueryParam> Defs(std::string_view json) {
  // The array lands inside query "q", which service "s" refers to. The four closing braces end
  // "q", "queries", "$defs" and the root, so a change in nesting must change the tail too.
  auto spec = pluginspec::Load(R"({"services":["s"],"$defs":{"services":{"s":{"queries":["q"]}},)"
                               R"("queries":{"q":{"params":)" +
                               std::string(json) + "}}}}");
  // An EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in
  // a function that returns a list.
  EXPECT_TRUE(spec.has_value()) << spec.error().Text();
  return spec->Definitions.Queries.at("q").Params;
}

// The text must be a JSON object. Its members are copied one by one, so numbers, lists and nested
// objects keep their JSON types and reach PrepareParams unconverted.
ParamValues Values(std::string_view json) {
  auto v = Parse(json);
  EXPECT_TRUE(v.has_value() && v->IsObject()) << json;
  ParamValues out;
  for (const auto& [k, val] : v->AsObject()) out[k] = val;
  return out;
}

// The prepared values as one JSON object, for compact comparison.
std::string Prepared(std::string_view defs, std::string_view values) {
  // The null user means that no row here can rely on user macros; only time macros have data to
  // expand from.
  auto p = PrepareParams(Values(values), Defs(defs), kRangeFrom, kRangeTo, nullptr);
  // The prefix keeps failures apart from results in one string type: a success is a JSON object
  // and so starts with a brace.
  if (!p) return "error: " + p.error().Text();
  core::json::Object o;
  for (const auto& [k, v] : *p) o.Set(k, v);
  return core::json::Write(Value(std::move(o)));
}

// Rows expect the stored JSON type as well as the value: "12.5" for a number parameter must come
// out as 12.5 without quotes. Text is expanded before it is converted, which is how "${__from}"
// can become the number 1704164645678. With the unknown item type "weird", the text item "x" is
// dropped while the number 1 stays.
TEST(PrepareParamsTest, TypesDefaultsAndMacros) {
  const struct {
    const char* defs;
    const char* values;
    const char* want;
  } cases[] = {
      // Undeclared keys are dropped; absent optional values are left out.
      {R"([{"key":"a"}])", R"({"a":"x","zzz":1})", R"({"a":"x"})"},
      {R"([{"key":"a"}])", R"({})", R"({})"},
      {R"([{"key":"a","default":"d"}])", R"({})", R"({"a":"d"})"},
      // Strings: lists of strings join, empty takes the default, macros expand and trim.
      {R"([{"key":"a","type":"string"}])", R"({"a":["x","y"]})", R"({"a":"x,y"})"},
      {R"([{"key":"a","default":"d"}])", R"({"a":""})", R"({"a":"d"})"},
      {R"([{"key":"a"}])", R"({"a":""})", R"({"a":""})"},
      {R"([{"key":"a"}])", R"({"a":"  ${__from:seconds} "})", R"({"a":"1704164645"})"},
      // Numbers: text forms, macros, empty text stores nothing.
      {R"([{"key":"n","type":"number"}])", R"({"n":"12.5"})", R"({"n":12.5})"},
      {R"([{"key":"n","type":"number"}])", R"({"n":7})", R"({"n":7})"},
      {R"([{"key":"n","type":"number"}])", R"({"n":" 3 "})", R"({"n":3})"},
      {R"([{"key":"n","type":"number"}])", R"({"n":""})", R"({})"},
      {R"([{"key":"n","type":"number","default":4}])", R"({"n":""})", R"({"n":4})"},
      {R"([{"key":"n","type":"number"}])", R"({"n":"${__from}"})", R"({"n":1704164645678})"},
      // Booleans from texts and numbers.
      {R"([{"key":"b","type":"boolean"}])", R"({"b":"true"})", R"({"b":true})"},
      {R"([{"key":"b","type":"boolean"}])", R"({"b":1})", R"({"b":true})"},
      {R"([{"key":"b","type":"boolean"}])", R"({"b":"F"})", R"({"b":false})"},
      // Objects as they are.
      {R"([{"key":"o","type":"object"}])", R"({"o":{"k":[1]}})", R"({"o":{"k":[1]}})"},
      // Arrays: item types, defaults for an empty list, other items kept.
      {R"([{"key":"l","type":"array","itemType":"number"}])", R"({"l":["1","2.5",3]})",
       R"({"l":[1,2.5,3]})"},
      {R"([{"key":"l","type":"array","itemType":"boolean"}])", R"({"l":["t","0"]})",
       R"({"l":[true,false]})"},
      {R"([{"key":"l","type":"array"}])", R"({"l":[" a ","${__to:seconds}"]})",
       R"({"l":["a","1704240000"]})"},
      {R"([{"key":"l","type":"array","default":["d1","d2"]}])", R"({"l":[]})",
       R"({"l":["d1","d2"]})"},
      {R"([{"key":"l","type":"array"}])", R"({"l":[]})", R"({"l":[]})"},
      {R"([{"key":"l","type":"array","itemType":"weird"}])", R"({"l":["x",1]})", R"({"l":[1]})"},
  };
  for (const auto& c : cases) {
    // Both inputs are printed because many rows share the same definitions and differ only in
    // their values.
    EXPECT_EQ(Prepared(c.defs, c.values), c.want) << c.defs << " " << c.values;
  }
}

// An absent required key and an empty required list give a two-line text that starts with "missing
// query parameter"; an empty string for a required key gives the second line alone. A definition
// without a type reports "as string", so string is the default type. Lists and objects are quoted
// in the ValueText form, such as [a 2].
TEST(PrepareParamsTest, Errors) {
  const struct {
    const char* defs;
    const char* values;
    const char* want;
  } cases[] = {
      {R"([{"key":"ref","required":true}])", R"({})",
       "missing query parameter\n\"ref\" parameter missing and no default provided"},
      {R"([{"key":"ref","required":true}])", R"({"ref":""})",
       "\"ref\" parameter missing and no default provided"},
      {R"([{"key":"l","type":"array","required":true}])", R"({"l":[]})",
       "missing query parameter\n\"l\" parameter missing and no default provided"},
      {R"([{"key":"s","type":"string"}])", R"({"s":5})",
       "error parsing parameter \"s\" as string, value: 5"},
      {R"([{"key":"s"}])", R"({"s":["a",2]})", "error parsing parameter \"s\" as string, value: [a 2]"},
      {R"([{"key":"n","type":"number"}])", R"({"n":"abc"})",
       "error parsing parameter \"n\" as number, value: abc, error: \"abc\" is not a decimal number"},
      {R"([{"key":"n","type":"number"}])", R"({"n":"1e999"})",
       "error parsing parameter \"n\" as number, value: 1e999, error: \"1e999\" is out of the range of a 64-bit float"},
      {R"([{"key":"b","type":"boolean"}])", R"({"b":"yes"})",
       "error parsing parameter \"b\" as boolean, value: yes, error: \"yes\" is not a boolean"},
      {R"([{"key":"o","type":"object"}])", R"({"o":[1]})", "error parsing parameter \"o\" as object, value: [1]"},
      {R"([{"key":"l","type":"array"}])", R"({"l":"x"})", "error parsing parameter \"l\" as array, value: x"},
      {R"([{"key":"l","type":"array"}])", R"({"l":{"b":1,"a":"x"}})",
       "error parsing parameter \"l\" as array, value: map[a:x b:1]"},
      {R"([{"key":"l","type":"array","itemType":"number"}])", R"({"l":["x"]})",
       "error parsing parameter \"l\" as array of numbers, item value: x, error: \"x\" is not a decimal number"},
      {R"([{"key":"l","type":"array","itemType":"boolean"}])", R"({"l":["2"]})",
       "error parsing parameter \"l\" as array of booleans, item value: 2, error: \"2\" is not a boolean"},
      {R"([{"key":"l","type":"array","itemType":"object"}])", R"({"l":["x"]})",
       "object array items are currently not supported for parameters, parameter \"l\", item value: x"},
      {R"([{"key":"d","type":"date"}])", R"({"d":"x"})", "unknown parameter type \"date\" for parameter \"d\""},
      // The first failing definition in order wins.
      {R"([{"key":"a","type":"number"},{"key":"b","required":true}])", R"({"a":"x"})",
       "error parsing parameter \"a\" as number, value: x, error: \"x\" is not a decimal number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Prepared(c.defs, c.values), std::string("error: ") + c.want) << c.defs << " " << c.values;
  }
  // A huge value is quoted cut, wherever a message quotes it.
  const std::string huge(1 << 20, 'h');
  // Builds the expected quote from the limit constant, so changing the limit needs no edit here.
  // The number in the suffix is the bytes removed, 1048576 minus the limit, not the full length.
  const std::string cut = std::string(core::kQuotedValueLimit, 'h') + "...(" +
                          std::to_string(huge.size() - core::kQuotedValueLimit) + " bytes cut)";
  // These fields are std::string because the texts are joined at run time; a const char* would
  // point into a temporary that is gone after the initializer. In number and boolean errors the
  // value appears twice, and both places must be cut.
  const struct {
    const char* defs;
    std::string values;
    std::string want;
  } huge_cases[] = {
      {R"([{"key":"n","type":"number"}])", R"({"n":")" + huge + R"("})",
       "error parsing parameter \"n\" as number, value: " + cut +
           ", error: \"" + cut + "\" is not a decimal number"},
      {R"([{"key":"b","type":"boolean"}])", R"({"b":")" + huge + R"("})",
       "error parsing parameter \"b\" as boolean, value: " + cut +
           ", error: \"" + cut + "\" is not a boolean"},
      {R"([{"key":"l","type":"array","itemType":"number"}])", R"({"l":[")" + huge + R"("]})",
       "error parsing parameter \"l\" as array of numbers, item value: " + cut +
           ", error: \"" + cut + "\" is not a decimal number"},
      {R"([{"key":"o","type":"object"}])", R"({"o":")" + huge + R"("})",
       "error parsing parameter \"o\" as object, value: " + cut},
  };
  for (const auto& c : huge_cases) {
    EXPECT_EQ(Prepared(c.defs, c.values), "error: " + c.want) << c.defs;
  }
  // Callers can tell the two failures apart by kind and not just by text: an absent key matches
  // kErrMissingParam, while a key present with an empty string does not.
  auto missing =
      PrepareParams({}, Defs(R"([{"key":"ref","required":true}])"), kRangeFrom, kRangeTo, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), kErrMissingParam));
  auto empty = PrepareParams(Values(R"({"ref":""})"), Defs(R"([{"key":"ref","required":true}])"),
                             kRangeFrom, kRangeTo, nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_FALSE(core::Is(empty.error(), kErrMissingParam));
}

// The parser itself takes no white space, so " 1" fails here although " 3 " is accepted by
// PrepareParams, where the text is trimmed first. A value too small for a double, such as 1e-400,
// is accepted, unlike the too large 1e999 in the error table.
TEST(ParseNumberTest, AcceptsOnlyDecimalLiterals) {
  for (const char* ok : {"0", "-1", "+2", "1.", ".5", "1e3", "1E-3", "12.5e+2", "1e-400"}) {
    EXPECT_TRUE(ParseNumber(ok).has_value()) << ok;
  }
  for (const char* bad : {"", "-", ".", "e3", "1e", "1e+", "0x10", "inf", "NaN", "1_000", " 1", "1 "}) {
    EXPECT_FALSE(ParseNumber(bad).has_value()) << bad;
  }
}

// Only the path and the parameters are filled in, which is all these placement tests set up.
pluginspec::Query Definition(std::string_view path, std::string_view params) {
  pluginspec::Query q;
  q.Path = std::string(path);
  q.Params = Defs(params);
  return q;
}

// Values are set by hand and skip PrepareParams, so placement can be tested with mixed lists and
// undeclared keys.
TEST(HandleQueryParamsTest, PlacesQueryAndPathValues) {
  // "ref" stands twice in the path and both places must be filled. "missing" has neither a
  // definition nor a value, so its braces stay in the result.
  auto def = Definition("/v1/{ref}/items/{ref}/{missing}",
                        R"([{"key":"ref","in":"path"},{"key":"q","in":"query"},)"
                        R"({"key":"tags","in":"query","type":"array"},)"
                        R"({"key":"n","in":"query","type":"number"},)"
                        R"({"key":"ids","in":"query","type":"array","itemType":"number"},)"
                        R"({"key":"empty","in":"query"},{"key":"b","in":"body"}])");
  ParamValues prepared;
  // A slash, question mark or hash left bare would split the segment or end the path, so they must
  // become %2F, %3F and %23.
  prepared["ref"] = Value("a/b?c#d");
  prepared["q"] = Value("x,y z");
  // Only non-empty texts are joined: the empty item and the number 3 vanish, leaving "t1,t2",
  // whose comma is then encoded as %2C.
  prepared["tags"] = Value(core::json::Array{Value("t1"), Value(""), Value(3), Value("t2")});
  prepared["n"] = Value(1e6);
  // A list holding only numbers has no text to join, so "ids" is absent from the expected query,
  // even though its item type is number.
  prepared["ids"] = Value(core::json::Array{Value(1), Value(2)});
  prepared["empty"] = Value("");
  prepared["b"] = Value("body only");
  prepared["undeclared"] = Value("x");
  auto placed = HandleQueryParams(prepared, def);
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  EXPECT_EQ(placed->path, "/v1/a%2Fb%3Fc%23d/items/a%2Fb%3Fc%23d/{missing}");
  // Also absent are "empty", whose text is empty, "b", which is meant for the body, and
  // "undeclared", which has no definition. The keys come out as n, q, tags although the
  // definitions list q first.
  EXPECT_EQ(placed->values.Encode(), "n=1000000&q=x%2Cy+z&tags=t1%2Ct2");
}

// Numbers reach the URL as a remote API reads them: integers as integers,
// other values in the shortest text that reads back to the same double.
TEST(HandleQueryParamsTest, NumberTexts) {
  // One number goes to both the path and the query, so the two places must agree on its text.
  auto def = Definition("/p/{n}", R"([{"key":"n","in":"path","type":"number"},)"
                                  R"({"key":"q","in":"query","type":"number"}])");
  // The rows sit on both sides of each switch in notation: 1e20 is written out in full while 1e21
  // takes an exponent, and 0.000001 stays plain while 1e-7 does not. Negative zero loses its sign.
  const struct {
    double value;
    const char* want;
  } cases[] = {
      {1e6, "1000000"},
      {1704164645678, "1704164645678"},           // epoch milliseconds
      {9007199254740992, "9007199254740992"},     // 2^53
      {-9007199254740992, "-9007199254740992"},
      {9007199254740994, "9007199254740994"},     // beyond 2^53: shortest round trip
      {1e20, "100000000000000000000"},
      {-0.0, "0"},
      {-3, "-3"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
  };
  for (const auto& c : cases) {
    ParamValues prepared;
    prepared["n"] = Value(c.value);
    prepared["q"] = Value(c.value);
    auto placed = HandleQueryParams(prepared, def);
    ASSERT_TRUE(placed.has_value()) << c.want;
    EXPECT_EQ(placed->path, std::string("/p/") + c.want) << c.want;
    EXPECT_EQ(placed->values.Get("q"), c.want);
  }
  // A time macro in a number parameter arrives as its integer.
  auto macro_def = Definition("/p", R"([{"key":"from","in":"query","type":"number"}])");
  // Runs both stages in order, since the macro is text until PrepareParams turns it into a number.
  // An exponent form here would reach the remote API in place of the plain milliseconds.
  auto prepared = PrepareParams(Values(R"({"from":"${__from}"})"), macro_def.Params, kRangeFrom,
                                kRangeTo, nullptr);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  auto placed = HandleQueryParams(*prepared, macro_def);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(placed->values.Encode(), "from=1704164645678");
}

TEST(HandleQueryParamsTest, DotSegmentsAndErrors) {
  auto def = Definition("/p/{ref}/x", R"([{"key":"ref","in":"path"},{"key":"o","in":"query","type":"object"},)"
                                      R"({"key":"l","in":"path","type":"array"}])");
  // A bare ".." segment would be resolved by URL normalization, turning /p/../x into /x, so values
  // that are nothing but dots have them encoded. A dot inside other text, as in "a.b", is left
  // alone.
  for (const auto& [value, want] : std::vector<std::pair<std::string, std::string>>{
           {"..", "/p/%2E%2E/x"}, {".", "/p/%2E/x"}, {"a.b", "/p/a.b/x"}}) {
    ParamValues p;
    p["ref"] = Value(value);
    auto placed = HandleQueryParams(p, def);
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->path, want);
  }
  // Even an empty object is refused, so the type decides and not the content.
  ParamValues obj;
  obj["o"] = Value(core::json::Object());
  EXPECT_EQ(HandleQueryParams(obj, def).error().Text(),
            "handling parameter \"o\" as object not supported yet");
  // The list type is checked again at placement, because prepared values can be passed in
  // directly. The text matches the one PrepareParams gives.
  ParamValues not_list;
  not_list["l"] = Value("x");
  EXPECT_EQ(HandleQueryParams(not_list, def).error().Text(),
            "error parsing parameter \"l\" as array, value: x");
}

// This form is for messages, not URLs: 1000000 prints as 1e+06 here but as 1000000 in a query.
// Texts carry no quotes, null prints as <nil>, and map keys are sorted, so "a" comes before "b"
// although the input has them the other way round.
TEST(ValueTextTest, DefaultForms) {
  auto v = Parse(R"([1000000, 123456, 1e21, 0.00001, true, null, "s", {"b": [1, "x"], "a": {}}])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(ValueText(*v), "[1e+06 123456 1e+21 1e-05 true <nil> s map[a:map[] b:[1 x]]]");
}

}  // namespace
}  // namespace pluginclient
