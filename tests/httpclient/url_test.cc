#include "backend/httpclient/url.h"

#include <gtest/gtest.h>

#include "backend/httpclient/proxy.h"
#include "core/strings.h"

namespace backend::httpclient {
namespace {

TEST(ParseUrlTest, Components) {
  auto u = ParseUrl("HTTPS://user:secret@Example.com:8443/a/b%2Fc?x=1&y=2#frag");
  ASSERT_TRUE(u.has_value()) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->Hostname(), "Example.com");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->user, "user");
  EXPECT_EQ(u->password.value_or(""), "secret");
  EXPECT_EQ(u->path, "/a/b%2Fc");
  EXPECT_EQ(u->raw_query, "x=1&y=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "https://user:secret@Example.com:8443/a/b%2Fc?x=1&y=2#frag");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@Example.com:8443/a/b%2Fc?x=1&y=2#frag");

  auto v6 = ParseUrl("http://[::1]:9090/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "9090");

  // A relative reference (a service without a base URL) parses with no scheme or host.
  auto rel = ParseUrl("/v1/projects");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(rel->scheme, "");
  EXPECT_EQ(rel->host, "");
  EXPECT_EQ(rel->String(), "/v1/projects");
}

TEST(ParseUrlTest, StringEscapesWhatAPathCannotHold) {
  auto u = ParseUrl("http://h/a b/\"q\"/é");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->String(), "http://h/a%20b/%22q%22/%C3%A9");
}

TEST(ParseUrlTest, Errors) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://h/\n", R"(parse "http://h/\n": invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"a:b/c", nullptr},  // opaque URL: valid
      {"x/a:b", nullptr},
      {"a:b:c/x", nullptr},
      {"1a:b/x", R"(parse "1a:b/x": first path segment in URL cannot contain colon)"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    if (c.want == nullptr) {
      EXPECT_TRUE(u.has_value()) << c.url;
      continue;
    }
    ASSERT_FALSE(u.has_value()) << c.url;
    EXPECT_EQ(u.error().Text(), c.want);
  }
  // A huge URL (it carries parameter values) is quoted cut, and so is the
  // part of it that the message names.
  const std::string port(1 << 20, 'p');
  auto huge = ParseUrl("http://h:" + port + "/");
  ASSERT_FALSE(huge.has_value());
  EXPECT_LT(huge.error().Text().size(), 3 * core::kQuotedValueLimit);
  EXPECT_EQ(huge.error().Text().substr(0, 16), "parse \"http://h:");
  EXPECT_NE(huge.error().Text().find("bytes cut)\": invalid port \":ppp"), std::string::npos);
}

TEST(EscapeTest, QueryAndPathSegment) {
  EXPECT_EQ(QueryEscape("a b,c/d?e#f&g=h~"), "a+b%2Cc%2Fd%3Fe%23f%26g%3Dh~");
  EXPECT_EQ(PathSegmentEscape("a b/c?d#e%f"), "a%20b%2Fc%3Fd%23e%25f");
  // Sub-delimiters, ":" and "@" stay literal inside a segment.
  EXPECT_EQ(PathSegmentEscape("!$&'()*+,;=:@-._~"), "!$&'()*+,;=:@-._~");
  EXPECT_EQ(PathSegmentEscape("\xc3\xa9"), "%C3%A9");
  auto un = QueryUnescape("a+b%2C");
  ASSERT_TRUE(un.has_value());
  EXPECT_EQ(*un, "a b,");
  EXPECT_FALSE(QueryUnescape("%g0").has_value());
}

TEST(ValuesTest, EncodesInKeyOrder) {
  Values v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("b", "1");
  v.Add("c d", "&");
  EXPECT_EQ(v.Encode(), "a=x+y&b=2&b=1&c+d=%26");
  EXPECT_EQ(Values().Encode(), "");
  Values parsed = ParseQuery("k=1&k=2&e=&bad=%zz&x+y=a+b");
  EXPECT_EQ(parsed.Encode(), "e=&k=1&k=2&x+y=a+b");
}

TEST(ProxyConfigTest, ChoosesByScheme) {
  ProxyConfig cfg("proxy.local:3128", "https://secure-proxy:8443",
                  "internal.example, .corp.example,10.0.0.0/8, 192.168.1.5, only.port:8080");
  const struct {
    const char* url;
    const char* want;  // nullptr: direct
  } cases[] = {
      {"http://api.example.com/x", "http://proxy.local:3128"},
      {"https://api.example.com/x", "https://secure-proxy:8443"},
      {"http://localhost:8080/x", nullptr},
      {"http://127.0.0.2/x", nullptr},
      {"http://[::1]:80/x", nullptr},
      {"http://internal.example/x", nullptr},
      {"http://a.internal.example/x", nullptr},
      {"http://corp.example/x", "http://proxy.local:3128"},
      {"http://a.corp.example/x", nullptr},
      {"http://10.1.2.3/x", nullptr},
      {"http://11.1.2.3/x", "http://proxy.local:3128"},
      {"http://192.168.1.5/x", nullptr},
      {"http://only.port:8080/x", nullptr},
      {"http://only.port/x", "http://proxy.local:3128"},
      {"ftp://api.example.com/x", nullptr},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u.has_value());
    auto p = cfg.ProxyFor(*u);
    ASSERT_TRUE(p.has_value()) << c.url;
    if (c.want == nullptr) {
      EXPECT_FALSE(p->has_value()) << c.url << " -> " << p->value_or("");
    } else {
      EXPECT_EQ(p->value_or("<direct>"), c.want) << c.url;
    }
  }
  ProxyConfig all("http://p:1", "", "*");
  EXPECT_FALSE(all.ProxyFor(*ParseUrl("http://x.example/")).value().has_value());
  ProxyConfig bad("http://p/%zz", "", "");
  auto err = bad.ProxyFor(*ParseUrl("http://x.example/"));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Text(),
            R"(invalid proxy address "http://p/%zz": parse "http://p/%zz": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace backend::httpclient
