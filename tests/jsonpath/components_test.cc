// Path components: text forms, member names, wildcards, escapes, indexes, # counts and
// mapping, dot against pipe, and what finds nothing.

#include <gtest/gtest.h>

#include <string>

#include "jsonpath/jsonpath.h"
#include "lookup_case.h"

namespace jsonpath {
namespace {

using testing_cases::Case;

// Each table row is a document and a path, looked up with Get by one parameterized check that
// compares whether a value was found and its text form. Rows share no state, so each one stands
// alone and can be added or moved freely. The tests after the tables cover what a row cannot
// express: the raw JSON and the kind and number of a Result, and whether it points into the input
// or owns its bytes.
class Lookup : public testing::TestWithParam<Case> {};

// The text is compared for misses too, so a path that finds nothing must leave it empty. A JSON
// null also has empty text, which makes the found flag the only thing here that tells the two
// apart.
TEST_P(Lookup, FindsTheTextForm) {
  const Case& c = GetParam();
  Result r = Get(c.doc, c.path);
  EXPECT_EQ(r.exists, c.found);
  EXPECT_EQ(r.text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    TextForms, Lookup,
    testing::Values(
        Case{R"({"n":1e3})", "n", true, "1000"}, Case{R"({"n":1.50})", "n", true, "1.5"},
        Case{R"({"n":-2.5E-3})", "n", true, "-0.0025"}, Case{R"({"n":1E+2})", "n", true, "100"},
        Case{R"({"n":12345678901234567890})", "n", true, "12345678901234567890"},
        Case{R"({"n":-007})", "n", true, "-007"}, Case{R"({"n":0.1})", "n", true, "0.1"},
        Case{R"({"n":-0.0})", "n", true, "-0"}, Case{R"({"n":1e400})", "n", true, "1e400"},
        Case{R"({"n":1e-400})", "n", true, "0"}, Case{R"({"n":1.0})", "n", true, "1"},
        Case{R"({"n":123.456e1})", "n", true, "1234.56"},
        Case{R"({"n":-1.5e-7})", "n", true, "-0.00000015"},
        Case{R"({"n":1e21})", "n", true, "1000000000000000000000"},
        Case{R"({"s":"a\"b\\c\/d\n\t"})", "s", true, "a\"b\\c/d\n\t"},
        Case{R"({"s":"\u00e9\u20ac"})", "s", true, "\xC3\xA9\xE2\x82\xAC"},
        Case{R"({"s":"\ud83d\ude00"})", "s", true, "\xF0\x9F\x98\x80"},
        Case{R"({"s":"x\ud800y"})", "s", true, "x\xEF\xBF\xBDy"},
        Case{R"({"s":""})", "s", true, ""}, Case{R"({"b":true})", "b", true, "true"},
        Case{R"({"b":false})", "b", true, "false"}, Case{R"({"z":null})", "z", true, ""},
        Case{R"({"o":{ "a" : [1, 2] }})", "o", true, R"({ "a" : [1, 2] })"},
        Case{"  \n\t{\"a\" :\n 5 }  ", "a", true, "5"}));

// A ? takes exactly one character, not one byte: the name in the ?t? row has two-byte letters on
// both sides of the t. An empty component, as between the dots of a..b, selects the member whose
// name is empty. Digits are an ordinary member name when the value is an object.
INSTANTIATE_TEST_SUITE_P(
    Names, Lookup,
    testing::Values(
        // The first member in document order wins, for plain names and patterns alike.
        Case{R"({"a":1,"a":2})", "a", true, "1"}, Case{R"({"ab":1,"ac":2})", "a*", true, "1"},
        Case{R"({"abc":1})", "abc*", true, "1"}, Case{R"({"abc":1})", "*", true, "1"},
        Case{R"({"abc":1})", "a?c", true, "1"}, Case{R"({"abc":1})", "a?", false, ""},
        Case{R"({"abc":1})", "a*d", false, ""},
        Case{"{\"\xC3\xA9t\xC3\xA9\":1}", "?t?", true, "1"},
        Case{R"({"a":{"":{"b":3}}})", "a..b", true, "3"},
        // A name whose JSON text uses escapes matches its unescaped form.
        Case{R"({"fav\u002emovie":"x"})", R"(fav\.movie)", true, "x"},
        Case{R"({"a\"b":1})", R"(a"b)", true, "1"},
        Case{R"({"1":"one"})", "1", true, "one"}, Case{R"({"a":{"1":"one"}})", "a.1", true, "one"}));

INSTANTIATE_TEST_SUITE_P(
    Escapes, Lookup,
    testing::Values(Case{R"({"a.b":1})", R"(a\.b)", true, "1"},
                    Case{R"({"a|b":1})", R"(a\|b)", true, "1"},
                    Case{R"({"a*b":1,"axb":2})", R"(a\*b)", true, "1"},
                    Case{R"({"axb":2,"a?b":1})", R"(a\?b)", true, "1"},
                    Case{R"({"#":1})", R"(\#)", true, "1"},
                    Case{R"({"@this":1})", R"(\@this)", true, "1"},
                    Case{R"({"!x":1})", R"(\!x)", true, "1"},
                    Case{R"({"a=<>%":1})", R"(a\=\<\>\%)", true, "1"},
                    Case{R"({"a\\b":1})", R"(a\\b)", true, "1"},
                    // An escaped wildcard inside a pattern stays literal.
                    Case{R"({"a*bc":1})", R"(a\**)", true, "1"},
                    Case{R"({"axbc":1})", R"(a\**)", false, ""},
                    Case{R"({"fav.movie":"x"})", R"(fav\.m*)", true, "x"},
                    Case{R"({"f\u0061v.movie":"x"})", R"(fa?\.movie)", true, "x"}));

// Indexes count from zero, and one at or past the length finds nothing. The twenty-digit index is
// larger than 64 bits can hold, so it must end as a miss and not wrap round to a real element.
// Names and wildcards never select array elements here.
INSTANTIATE_TEST_SUITE_P(
    Indexes, Lookup,
    testing::Values(Case{"[10,20,30]", "0", true, "10"}, Case{"[10,20,30]", "2", true, "30"},
                    Case{"[10,20,30]", "3", false, ""}, Case{"[[1,[2,3]]]", "0.1.0", true, "2"},
                    Case{"[10,20]", "x", false, ""}, Case{"[10,20]", "*", false, ""},
                    Case{"[10,20]", "99999999999999999999", false, ""},
                    Case{R"({"a":"str"})", "a.0", false, ""}));

// A # that ends the path, or stands before a pipe, is the array's length; a # followed by a dot
// runs the rest on every element and drops those without a match. No match at all still gives a
// found, empty array. With f.#.a|0.b the mapping yields [{"b":1},{"b":2}], index 0 picks the first
// object, and b gives 1. In f.#|0 the value before the pipe is a count, which has no elements.
INSTANTIATE_TEST_SUITE_P(
    CountAndMapping, Lookup,
    testing::Values(
        Case{"[]", "#", true, "0"}, Case{"[1,[2,3],{}]", "#", true, "3"},
        Case{R"({"a":1})", "#", false, ""}, Case{R"({"a":"x"})", "a.#", false, ""},
        Case{R"([{"a":1},{"b":2},{"a":3}])", "#.a", true, "[1,3]"},
        Case{R"([{"b":2}])", "#.a", true, "[]"},
        Case{R"({"f":[{"n":[1,2,3]},{"n":[4]}]})", "f.#.n.#", true, "[3,1]"},
        Case{R"({"f":[{"n":[{"v":1},{"v":2}]},{"n":[{"v":3}]}]})", "f.#.n.#.v", true,
             "[[1,2],[3]]"},
        // After a mapping, '|' applies the rest to the mapped array as a whole.
        Case{R"({"f":[{"a":1},{"a":2},{"a":3}]})", "f.#.a|1", true, "2"},
        Case{R"({"f":[{"a":1},{"a":2},{"a":3}]})", "f.#.a|#", true, "3"},
        Case{R"({"f":[{"a":1},{"a":2},{"a":3}]})", "f.#|0", false, ""},
        Case{R"({"f":[{"a":{"b":1}},{"a":{"b":2}}]})", "f.#.a.b", true, "[1,2]"},
        Case{R"({"f":[{"a":{"b":1}},{"a":{"b":2}}]})", "f.#.a|0.b", true, "1"},
        Case{R"({"f":[{"a":{"b":1}},{"a":{"b":2}}]})", "f|#", true, "2"},
        // Outside mappings '.' and '|' are the same.
        Case{R"({"a":{"b":{"c":7}}})", "a|b|c", true, "7"},
        Case{R"({"a":{"b":{"c":7}}})", "a.b|c", true, "7"}));

// A malformed path ends just like a missing name, as not found with empty text. That covers an
// unclosed query or multipath, text after a closing bracket, a comparison without a valid right
// side, and a trailing dot. A blank document holds no value, so even @this misses on it.
INSTANTIATE_TEST_SUITE_P(
    NotFound, Lookup,
    testing::Values(Case{R"({"a":1})", "", false, ""}, Case{R"({"a":1})", "b", false, ""},
                    Case{R"({"a":1})", "a.b", false, ""}, Case{R"({"a":null})", "a.b", false, ""},
                    Case{"", "a", false, ""}, Case{"   ", "@this", false, ""},
                    Case{R"({"a":1})", "@nosuch", false, ""},
                    Case{R"({"a":1})", "@this.", false, ""},
                    Case{R"({"a":[1]})", "a.#(", false, ""},
                    Case{R"({"a":[1]})", "a.#(==1)x", false, ""},
                    Case{R"({"a":[1]})", "a.#(==)", false, ""},
                    Case{R"({"a":[1]})", "a.#(==one)", false, ""},
                    Case{R"({"a":[1]})", "a.#(!1)", false, ""},
                    Case{R"({"a":1})", "[a,b", false, ""},
                    Case{R"({"a":1})", "{a]", false, ""},
                    Case{R"({"a":1})", "[a]x", false, ""},
                    Case{R"({"a":1})", "@pretty:{", false, ""}));

TEST(Result, PlainValuesPointIntoTheInputAndBuiltOnesAreOwned) {
  std::string doc = R"({"a":{"b":[3,1,2]}})";
  Result plain = Get(doc, "a.b");
  ASSERT_TRUE(plain.exists);
  // The document has a single [, where the array under b begins, so equal pointers show that the
  // result is a view and not a copy. Such a result is usable only while the document's buffer is.
  EXPECT_EQ(plain.raw.data(), doc.data() + doc.find('['));
  EXPECT_EQ(plain.storage, nullptr);
  EXPECT_TRUE(plain.IsArray());
  EXPECT_EQ(plain.kind, Kind::kJson);

  Result built = Get(doc, "a.b.@reverse");
  ASSERT_NE(built.storage, nullptr);
  Result copy = built;
  // Resetting the first result and overwriting the document leave the copy's own share of the
  // storage as the only thing keeping its bytes alive.
  built = Result();
  doc.assign(doc.size(), 'x');
  EXPECT_EQ(copy.raw, "[2,1,3]");
}

TEST(Result, KindsAndNumbers) {
  constexpr std::string_view doc = R"({"n":-1.5,"s":"3","t":true,"f":false,"z":null,"o":{}})";
  struct {
    std::string_view path;
    Kind kind;
    double number;
  } cases[] = {{"n", Kind::kNumber, -1.5}, {"s", Kind::kString, 0}, {"t", Kind::kTrue, 1},
               {"f", Kind::kFalse, 0},     {"z", Kind::kNull, 0},   {"o", Kind::kJson, 0}};
  for (const auto& c : cases) {
    Result r = Get(doc, c.path);
    EXPECT_TRUE(r.exists) << c.path;
    EXPECT_EQ(r.kind, c.kind) << c.path;
    // Only numbers and true carry a nonzero number; the string "3" is not converted. Exact
    // comparison works because -1.5 has an exact binary form.
    EXPECT_EQ(r.number, c.number) << c.path;
  }
  EXPECT_TRUE(Get(doc, "o").IsObject());
  EXPECT_FALSE(Get(doc, "o").IsArray());
}

// These lengths press on any fixed-size formatting buffer. 5e-324, the smallest positive double,
// needs 323 zeros after the point before its 5, and 1.5e300 is 15 followed by 299 zeros.
TEST(Result, TinyNumbersKeepEveryDigitInPlainDecimal) {
  EXPECT_EQ(Get(R"({"n":5e-324})", "n").text, "0." + std::string(323, '0') + "5");
  EXPECT_EQ(Get(R"({"n":1.5e300})", "n").text, "15" + std::string(299, '0'));
}

TEST(Result, StringHoldingJsonGivesItsContentAsText) {
  // The framer reads the text form of a string-valued root as a JSON document of its own.
  constexpr std::string_view doc = R"({"payload":"[{\"x\":1}]"})";
  Result r = Get(doc, "payload");
  ASSERT_TRUE(r.exists);
  EXPECT_EQ(r.kind, Kind::kString);
  // The raw form keeps the quotes and escapes, so only the text form can be looked into as a
  // document.
  EXPECT_EQ(r.raw, R"("[{\"x\":1}]")");
  EXPECT_EQ(r.text, R"([{"x":1}])");
  EXPECT_EQ(Get(r.text, "0.x").text, "1");
}

// Both bad words begin like a real literal, so judging by the first letter would accept them. The
// last check shows that the complete word still passes.
TEST(Result, MalformedWordsAreNotValues) {
  EXPECT_FALSE(Get(R"({"a":tomato})", "a").exists);
  EXPECT_FALSE(Get(R"({"a":nul})", "a").exists);
  EXPECT_TRUE(Get(R"({"a":true})", "a").exists);
}

}  // namespace
}  // namespace jsonpath
