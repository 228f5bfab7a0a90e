// #(...) and #(...)# queries: every operator on strings and numbers, truthiness, kinds that
// never compare equal, nesting, and malformed conditions.

#include <gtest/gtest.h>

#include <string>

#include "jsonpath/jsonpath.h"

namespace jsonpath::query_tests {
namespace {

// Each element has a name; the queries below list the names of the elements they select.
constexpr std::string_view kItems = R"({"items":[
  {"n":"a","v":1,"s":"apple","f":true},
  {"n":"b","v":2.5,"s":"Banana","f":"t"},
  {"n":"c","v":-3,"s":"cherry","f":0},
  {"n":"d","v":"2.5","s":"date","f":"TRUE"},
  {"n":"e","s":"e\"q","f":"yes","z":null},
  {"n":"f","v":10,"s":"\u00e9clair","f":1,"t":[1,2]}
]})";

struct Case {
  std::string_view query;  // inside #(...)#
  std::string_view names;  // names of the selected elements, as a JSON array
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.query; }

class Query : public testing::TestWithParam<Case> {};

TEST_P(Query, SelectsTheListedElements) {
  std::string path = "items.#(" + std::string(GetParam().query) + ")#.n";
  Result r = Get(kItems, path);
  ASSERT_TRUE(r.exists);
  EXPECT_EQ(r.text, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, Query,
    testing::Values(Case{"v==1", R"(["a"])"}, Case{"v=1", R"(["a"])"},
                    Case{"v==2.5", R"(["b"])"}, Case{"v==25e-1", R"(["b"])"},
                    Case{"v<2.5", R"(["a","c"])"}, Case{"v<=2.5", R"(["a","b","c"])"},
                    Case{"v>2.5", R"(["f"])"}, Case{"v>=2.5", R"(["b","f"])"},
                    Case{"v>-10", R"(["a","b","c","f"])"},
                    // A string never equals a number; != holds across kinds, a missing value
                    // satisfies nothing.
                    Case{"v!=1", R"(["b","c","d","f"])"},
                    Case{R"(v=="2.5")", R"(["d"])"}, Case{R"(v!="2.5")", R"(["a","b","c","f"])"},
                    Case{" v  >=  2.5 ", R"(["b","f"])"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, Query,
    testing::Values(Case{R"(s=="apple")", R"(["a"])"}, Case{R"(s!="apple")", R"(["b","c","d","e","f"])"},
                    // Bytes compare: upper case sorts before lower case, é after ASCII.
                    Case{R"(s<"b")", R"(["a","b"])"}, Case{R"(s>="date")", R"(["d","e","f"])"},
                    Case{R"(s>"d")", R"(["d","e","f"])"},
                    Case{R"(s%"*an*")", R"(["b"])"}, Case{R"(s%"?a*")", R"(["b","d"])"},
                    Case{R"(s%"*")", R"(["a","b","c","d","e","f"])"},
                    Case{R"(s!%"*e*")", R"(["b","f"])"},
                    Case{R"(s%"?clair")", R"(["f"])"},
                    Case{R"(s=="e\"q")", R"(["e"])"}, Case{R"(s=="\u00e9clair")", R"(["f"])"},
                    Case{R"(s%"e\\*")", R"([])"}));

INSTANTIATE_TEST_SUITE_P(
    Literals, Query,
    testing::Values(Case{"f==true", R"(["a"])"}, Case{"f!=true", R"(["b","c","d","e","f"])"},
                    Case{"z==null", R"(["e"])"}, Case{"f==false", R"([])"},
                    // ~true: true, non-zero numbers, "1", "t", "true" in any case.
                    Case{"f==~true", R"(["a","b","d","f"])"},
                    Case{"f==~false", R"(["c","e"])"},
                    Case{"f!=~true", R"(["c","e"])"},
                    Case{"nosuch==~false", R"(["a","b","c","d","e","f"])"},
                    Case{"nosuch==~true", R"([])"}));

INSTANTIATE_TEST_SUITE_P(
    PathsAndExistence, Query,
    testing::Values(Case{"z", R"(["e"])"}, Case{"t", R"(["f"])"},
                    Case{"t.#==2", R"(["f"])"}, Case{"t.#(==2)", R"(["f"])"},
                    Case{"t.1==2", R"(["f"])"}, Case{"t.#(==3)", R"([])"},
                    Case{R"(@this.s=="date")", R"(["d"])"}));

TEST(Query, ElementItselfWhenThereIsNoPath) {
  constexpr std::string_view doc = R"({"a":[1,"x",2,null,"y"]})";
  EXPECT_EQ(Get(doc, "a.#(>1)").text, "2");
  EXPECT_EQ(Get(doc, R"(a.#(=="y"))").text, "y");
  EXPECT_EQ(Get(doc, "a.#(==null)#").text, "[null]");
  EXPECT_EQ(Get(doc, R"(a.#(%"*")#)").text, R"(["x","y"])");
}

TEST(Query, NoMatchFindsNothingForTheFirstAndAnEmptyArrayForAll) {
  EXPECT_FALSE(Get(kItems, "items.#(v>100)").exists);
  Result all = Get(kItems, "items.#(v>100)#");
  EXPECT_TRUE(all.exists);
  EXPECT_EQ(all.text, "[]");
  EXPECT_FALSE(Get(R"({"items":{"v":1}})", "items.#(v==1)").exists);
}

TEST(Query, FollowingComponentsApplyToTheMatches) {
  EXPECT_EQ(Get(kItems, R"(items.#(n=="f").t.1)").text, "2");
  EXPECT_EQ(Get(kItems, R"(items.#(n=="f")|t|0)").text, "1");
  EXPECT_EQ(Get(kItems, "items.#(v>2)#|1.n").text, "f");
  EXPECT_EQ(Get(kItems, "items.#(v>2)#.t.#").text, "[2]");
}

TEST(Query, NestedQueries) {
  constexpr std::string_view doc =
      R"({"g":[{"id":1,"m":[{"k":"x","v":[1,2]}]},{"id":2,"m":[{"k":"y","v":[3]}]},)"
      R"({"id":3,"m":[{"k":"x","v":[3]}]}]})";
  EXPECT_EQ(Get(doc, R"(g.#(m.#(k=="x"))#.id)").text, "[1,3]");
  EXPECT_EQ(Get(doc, R"(g.#(m.#(v.#(==3)))#.id)").text, "[2,3]");
  // A #(...)# result always exists, even when empty; counting it says whether anything matched.
  EXPECT_EQ(Get(doc, R"(g.#(m.#(k=="y")#)#.id)").text, "[1,2,3]");
  EXPECT_EQ(Get(doc, R"(g.#(m.#(k=="y")#|#>0)#.id)").text, "[2]");
  EXPECT_EQ(Get(doc, R"(g.#(m.0.v.#>1).id)").text, "1");
  // Operators inside nested parentheses and strings do not split the outer condition.
  EXPECT_EQ(Get(R"({"a":[{"k":"a=b"},{"k":"c"}]})", R"(a.#(k=="a=b")#)").text,
            R"([{"k":"a=b"}])");
}

TEST(Query, EscapedOperatorsBelongToThePath) {
  constexpr std::string_view doc = R"({"a":[{"x=y":1},{"x=y":2}]})";
  EXPECT_EQ(Get(doc, R"(a.#(x\=y==2))").text, R"({"x=y":2})");
}

}  // namespace
}  // namespace jsonpath::query_tests
