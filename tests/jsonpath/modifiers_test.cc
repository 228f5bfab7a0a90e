// Modifiers with and without arguments, multipaths and literals.

#include <gtest/gtest.h>

#include <string>

#include "jsonpath/jsonpath.h"
#include "lookup_case.h"

namespace jsonpath {
namespace {

using testing_cases::Case;

// Each row applies a path with modifiers, multipaths or literals to a document and compares the
// found flag and text, much as a plain lookup would be checked. These paths mostly build new JSON
// instead of selecting existing text, so the shared check also validates the raw result. The
// closing tests compare the exact layout of @pretty, whose line breaks depend on its arguments,
// and confirm that @ugly reverses it.
class Modify : public testing::TestWithParam<Case> {};

TEST_P(Modify, GivesTheText) {
  const Case& c = GetParam();
  Result r = Get(c.doc, c.path);
  EXPECT_EQ(r.exists, c.found);
  EXPECT_EQ(r.text, c.text);
  // Validity is asked of the raw form because the text of a string has lost its quotes and is
  // seldom JSON. Malformed documents are exempt, since a result may carry their text through.
  if (r.exists && Valid(c.doc)) {
    EXPECT_TRUE(Valid(r.raw)) << r.raw;
  }
}

// @reverse turns only the outermost level, so [2,3] keeps its order, and a scalar passes through
// unchanged. @this keeps inner spacing, while @ugly drops all whitespace outside strings.
INSTANTIATE_TEST_SUITE_P(
    ThisReverseUgly, Modify,
    testing::Values(
        Case{" [1, 2] ", "@this", true, "[1, 2]"},
        Case{R"({"a":{"b":1}})", "a.@this.b", true, "1"},
        Case{"[1,[2,3],{}]", "@reverse", true, "[{},[2,3],1]"},
        Case{R"({"a":1, "b" : [2]})", "@reverse", true, R"({"b":[2],"a":1})"},
        Case{R"({"a":"x"})", "a.@reverse", true, "x"}, Case{"[]", "@reverse", true, "[]"},
        Case{R"( { "a" : [ 1 , "x y" , { } ] } )", "@ugly", true, R"({"a":[1,"x y",{}]})"}));

// @valid judges only the value handed to it. The trailing comma fails the whole document, yet
// a.@valid receives just [1,2] and passes it on.
INSTANTIATE_TEST_SUITE_P(
    Valid, Modify,
    testing::Values(Case{R"({"a":[1,2]})", "@valid", true, R"({"a":[1,2]})"},
                    Case{R"({"a":[1,2],})", "@valid", false, ""},
                    Case{R"({"a":[1,2],})", "a.@valid", true, "[1,2]"},
                    Case{R"({"a":"\x"})", "@valid", false, ""}));

// Plain @flatten opens one level, so [2,[3,4]] leaves [3,4] whole, and empty arrays vanish. In
// @join a later value replaces an earlier one but keeps the first position, giving a as 3 ahead of
// b; elements that are not objects are skipped. With preserve, repeated names are all kept.
INSTANTIATE_TEST_SUITE_P(
    FlattenJoin, Modify,
    testing::Values(
        Case{"[1,[2,[3,4]],[],[5]]", "@flatten", true, "[1,2,[3,4],5]"},
        Case{"[1,[2,[3,[4]]],[[]],5]", R"(@flatten:{"deep":true})", true, "[1,2,3,4,5]"},
        Case{R"({"a":1})", "@flatten", true, R"({"a":1})"},
        Case{R"([{"a":1,"b":2},{"a":3},"x",{"c":4}])", "@join", true, R"({"a":3,"b":2,"c":4})"},
        Case{R"([{"a":1,"b":2},{"a":3},{"c":4}])", R"(@join:{"preserve":true})", true,
             R"({"a":1,"b":2,"a":3,"c":4})"},
        Case{"[]", "@join", true, "{}"}));

INSTANTIATE_TEST_SUITE_P(
    KeysValues, Modify,
    testing::Values(Case{R"({"a":1,"b\"c":[2]})", "@keys", true, R"(["a","b\"c"])"},
                    Case{R"({"a":1,"b":[2]})", "@values", true, "[1,[2]]"},
                    Case{"{}", "@keys", true, "[]"}, Case{"[1,2]", "@keys", false, ""},
                    Case{"[1,2]", "@values", true, "[1,2]"}, Case{"7", "@values", false, ""}));

// @tostr wraps the JSON in a string, and reading its text removes that one layer of escaping, so
// the original JSON shows again. @fromstr needs a string whose content is valid JSON; anything
// else finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Strings, Modify,
    testing::Values(
        Case{R"({"a":{"b":"x\n"}})", "a.@tostr", true, R"({"b":"x\n"})"},
        Case{R"({"s":"{\"a\":[1,2]}"})", "s.@fromstr", true, R"({"a":[1,2]})"},
        Case{R"({"s":"{\"a\":[1,2]}"})", "s.@fromstr.a.1", true, "2"},
        Case{R"({"s":" 42 "})", "s.@fromstr", true, "42"},
        Case{R"({"s":"{\"a\":"})", "s.@fromstr", false, ""},
        Case{R"({"s":5})", "s.@fromstr", false, ""},
        Case{R"({"a":[1,"b"]})", "a.@tostr.@fromstr.1", true, "b"}));

// @group pairs elements by index: a shorter array leaves its name out of later objects, and
// members that are not arrays are ignored. @dig reports a match and then searches inside it, which
// is why {"k":3} is followed by 3.
INSTANTIATE_TEST_SUITE_P(
    GroupDig, Modify,
    testing::Values(
        Case{R"({"a":[1,2],"b":[3,4]})", "@group", true, R"([{"a":1,"b":3},{"a":2,"b":4}])"},
        Case{R"({"a":[1,2],"b":[3],"c":5})", "@group", true, R"([{"a":1,"b":3},{"a":2}])"},
        Case{"[1]", "@group", false, ""},
        Case{R"({"a":{"k":1,"b":[{"k":2},{"x":{"k":{"k":3}}}]},"k":4})", "@dig:k", true,
             R"([1,2,{"k":3},3,4])"},
        Case{R"({"ka":1,"b":{"kb":2,"c":3}})", "@dig:k*", true, "[1,2]"},
        Case{R"({"a":1})", "@dig:z", true, "[]"}, Case{R"({"a":1})", "@dig", false, ""}));

// After a dot in a mapping the modifier runs once per element; after a pipe it runs once on the
// collected [[1,2],[3,4]].
INSTANTIATE_TEST_SUITE_P(
    Chaining, Modify,
    testing::Values(
        Case{R"({"c":[1,2,3]})", "c|@reverse|0", true, "3"},
        Case{R"({"f":[{"n":[1,2]},{"n":[3,4]}]})", "f.#.n.@reverse", true, "[[2,1],[4,3]]"},
        Case{R"({"f":[{"n":[1,2]},{"n":[3,4]}]})", "f.#.n|@flatten", true, "[1,2,3,4]"},
        Case{R"({"a":1,"b":2})", "[@keys,@values]", true, R"([["a","b"],[1,2]])"}));

// A selector that finds nothing is left out, but a bad literal such as !bogus voids the whole
// multipath. Without an explicit key, b.c is named c, a.# is named a, and a literal is named _.
// Commas inside strings, nested brackets or queries do not separate selectors.
INSTANTIATE_TEST_SUITE_P(
    Multipaths, Modify,
    testing::Values(
        Case{R"({"a":1,"b":{"c":2}})", "[a,nosuch,b.c]", true, "[1,2]"},
        Case{R"({"a":1,"b":{"c":2}})", R"({a,b.c,"x":b})", true, R"({"a":1,"c":2,"x":{"c":2}})"},
        Case{R"({"a":1})", R"({a,"employed":!true})", true, R"({"a":1,"employed":true})"},
        Case{R"({"a":1})", R"([!null,!-1.5e2,!"s,t",![1,{"k":2}],!false])", true,
             R"([null,-1.5e2,"s,t",[1,{"k":2}],false])"},
        Case{R"({"a":[1,2]})", "{!true,a.#}", true, R"({"_":true,"a":2})"},
        Case{R"({"a":1})", R"({"q\"k":a})", true, R"({"q\"k":1})"},
        Case{R"({"a":1,"b":2})", R"({a,"in":[b,{a}]})", true, R"({"a":1,"in":[2,{"a":1}]})"},
        Case{R"({"a":1,"b":"x"})", "{a,b}.b", true, "x"},
        Case{R"({"a":1,"b":"x"})", "[a,b]|1", true, "x"},
        Case{R"({"a":1,"b":"x"})", "[a,b].#", true, "2"},
        Case{R"({"f":[{"a":1,"b":2},{"a":3}]})", "f.#.{a,b}", true, R"([{"a":1,"b":2},{"a":3}])"},
        Case{R"({"c":["x,y","z"]})", R"([c.#(%"*,*"),c.1])", true, R"(["x,y","z"])"},
        Case{"{}", "[]", true, "[]"}, Case{"{}", "{}", true, "{}"},
        Case{R"({"a":1})", "[!bogus]", false, ""},
        Case{R"({"a":1})", "!true", false, ""}));

TEST(Pretty, IndentsObjectsAndKeepsShortArraysOnOneLine) {
  EXPECT_EQ(Get(R"({"a":1,"b":[1,2],"c":{"d":true},"e":[],"f":{}})", "@pretty").text,
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [1, 2],\n"
            "  \"c\": {\n"
            "    \"d\": true\n"
            "  },\n"
            "  \"e\": [],\n"
            "  \"f\": {}\n"
            "}");
  // Objects normally break across lines, but inside an array that fits on one line they stay
  // inline.
  EXPECT_EQ(Get(R"([{"a":1},{"b":[2,3]}])", "@pretty").text, R"([{"a": 1}, {"b": [2, 3]}])");
  EXPECT_EQ(Get("\"s\"", "@pretty").text, "s");
}

TEST(Pretty, ArgumentsSetWidthIndentPrefixAndKeyOrder) {
  // On one line the array would take 20 characters, over the width of 10, so it breaks; each
  // object is 8 characters plus 2 of indent and still fits.
  EXPECT_EQ(Get(R"([{"a":1},{"b":2}])", R"(@pretty:{"width":10})").text,
            "[\n  {\"a\": 1},\n  {\"b\": 2}\n]");
  // The prefix starts every line except the first.
  EXPECT_EQ(Get(R"({"a":[1,2]})", R"(@pretty:{"indent":"\t","prefix":"> "})").text,
            "{\n> \t\"a\": [1, 2]\n> }");
  // Sorting reaches nested objects, including those inside arrays.
  EXPECT_EQ(Get(R"({"b":1,"a":{"d":1,"c":2},"l":[{"z":1,"y":2}]})",
                R"(@pretty:{"sortKeys":true})")
                .text,
            "{\n"
            "  \"a\": {\n"
            "    \"c\": 2,\n"
            "    \"d\": 1\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"l\": [{\"y\": 2, \"z\": 1}]\n"
            "}");
  // Width 0 puts every non-empty array on lines of its own.
  EXPECT_EQ(Get("[1,[2]]", R"(@pretty:{"width":0})").text, "[\n  1,\n  [\n    2\n  ]\n]");
}

// A width of 1 forces the non-empty arrays apart. The round trip can be exact only because the
// document has no whitespace outside its strings.
TEST(Pretty, UglyUndoesPretty) {
  constexpr std::string_view doc = R"({"a":[1,{"b":"x y"}],"c":{"d":[[]]}})";
  EXPECT_EQ(Get(doc, R"(@pretty:{"width":1}|@ugly)").text, doc);
}

}  // namespace
}  // namespace jsonpath
