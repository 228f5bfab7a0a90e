#include "backend/httpclient/link_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/httpclient/url.h"

namespace backend::httpclient {
namespace {

TEST(ResolveReferenceTest, ExamplesOfRfc3986) {
  // Section 5.4: normal and abnormal examples against one base.
  auto base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const struct {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"http:g", "http:g"},
  };
  for (const auto& c : cases) {
    auto ref = ParseUrl(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref << ": " << ref.error().Text();
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.ref;
  }
  // A base with an authority and no path: a relative path starts at the root.
  auto bare = ParseUrl("http://h:8080");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(ResolveReference(*bare, *ParseUrl("x?p=2")).String(), "http://h:8080/x?p=2");
}

TEST(FindLinkTargetTest, PicksTheFirstLinkWithTheRelation) {
  const struct {
    std::vector<std::string> values;
    const char* want;  // nullptr: none
  } cases[] = {
      {{R"(<https://h/p?page=2>; rel="next")"}, "https://h/p?page=2"},
      {{R"(<a>; rel=next)"}, "a"},
      {{R"(<a>;rel="NEXT")"}, "a"},
      {{R"(<a> ; REL = "prev next")"}, "a"},
      {{R"(<a>; rel="prev", <b>; rel="next", <c>; rel="next")"}, "b"},
      {{R"(<a>; rel="last")", R"(<b>; rel="next")"}, "b"},
      {{R"(<a>; title="x, <y>; rel=next"; rel="prev", <b>; rel="next")"}, "b"},
      {{R"(<a>; title="q\"; rel=next", <b>; rel="next")"}, "b"},
      {{R"(<a,b>; rel="next")"}, "a,b"},
      // Only the first rel of a link counts; an anchored link is about another resource.
      {{R"(<a>; rel="prev"; rel="next", <b>; rel=next)"}, "b"},
      {{R"(<a>; anchor="#c"; rel="next")"}, nullptr},
      {{R"(<a>; rel="nextpage")"}, nullptr},
      {{R"(<a>; rel="next-ish next2")"}, nullptr},
      {{R"(a; rel="next")"}, nullptr},
      {{R"(<a; rel="next")"}, nullptr},
      {{R"(<a>; rel="next)"}, nullptr},
      {{R"(<a>; ; rel="next")"}, nullptr},
      {{R"(<a>; rel="next" junk, <b>; rel="next")"}, "b"},
      {{""}, nullptr},
      {{}, nullptr},
      {{",,, ,"}, nullptr},
  };
  for (const auto& c : cases) {
    std::string shown = c.values.empty() ? "<none>" : c.values[0];
    auto got = FindLinkTarget(c.values, "next");
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << shown << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.want) << shown;
    }
  }
}

TEST(FindLinkTargetTest, HostileHeadersAreScannedInOnePass) {
  // Long runs that a backtracking scanner would revisit: unclosed quotes,
  // many parameters, many empty elements. Each must simply find nothing.
  const size_t n = 200000;
  std::vector<std::string> hostile = {
      "<a>; title=\"" + std::string(n, ','),
      "<a>" + std::string(n, ';'),
      std::string(n, '<'),
      std::string(n, ','),
      "<" + std::string(n, 'a'),
  };
  std::string unclosed;
  for (size_t i = 0; i < 50000; ++i) unclosed += "<a, ";
  hostile.push_back(unclosed);
  for (const std::string& h : hostile) EXPECT_FALSE(FindLinkTarget({h}, "next").has_value());
  std::string many;
  for (size_t i = 0; i < 20000; ++i) many += "<x>; rel=\"prev\"; t=\"a,b\", ";
  many += "<end>; rel=next";
  EXPECT_EQ(FindLinkTarget({many}, "next").value_or(""), "end");
}

}  // namespace
}  // namespace backend::httpclient
