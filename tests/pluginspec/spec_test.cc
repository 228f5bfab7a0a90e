/*
 * Checks how a plugin spec travels from JSON text to a Spec through Load and back to text through
 * ToJSON. Load fails in two ways that the tests tell apart by message prefix: text that cannot be
 * decoded, and a decoded document whose references or pagination settings break a rule. Small
 * helpers splice JSON fragments into an otherwise valid document, so that a case shows little more
 * than the part under test. Writing is compared as exact text, since member order, escaping and
 * null versus left out all matter there. The tests share no mutable state and need no order.
 */
#include "pluginspec/spec.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace pluginspec {
namespace {

// A minimal valid document whose $defs can be replaced piecewise.
std::string Doc(std::string services, std::string defs) {
  // Both arguments are pasted in as raw JSON, so a list of ids must bring its own brackets and
  // quotes: Doc("[]", kDefs) has an empty service list, while an unquoted id would break the
  // document.
  return R"({"services":)" + services + R"(,"$defs":)" + defs + "}";
}

// A closed set of references: service a names server s and query q, and s names auth method m.
// With these definitions a failure can come only from the services list passed to Doc.
constexpr const char* kDefs = R"({
  "services": {"a": {"type": "rest", "servers": ["s"], "queries": ["q"]}},
  "servers": {"s": {"url": "http://x", "authMethods": ["m"]}},
  "authMethods": {"m": {"type": "bearer"}},
  "queries": {"q": {"path": "/q"}}
})";

// The texts are compared whole, so they pin the ids and the position as well as the kind of error.
// Positions count from zero: in ["a",""] the empty id is reported at index 1.
TEST(LoadTest, ValidationFailures) {
  // The rows leave out definitions that the check does not reach or need: those about queries give
  // service a no servers at all. The row for "gone" defines m, so that the first auth method
  // passes and the second one is reported.
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"$defs":{}})", "error while validating the spec. no services defined in the plugin"},
      {Doc("[]", kDefs), "error while validating the spec. no services defined in the plugin"},
      {Doc(R"(["a",""])", kDefs), "error while validating the spec. invalid/empty spec id found in index 1"},
      {Doc(R"(["b"])", kDefs), "error while validating the spec. definition not found for service id b"},
      {Doc(R"(["a"])", R"({"services":{"a":{"servers":[""]}}})"),
       "error while validating the spec. empty server id found in the service a"},
      {Doc(R"(["a"])", R"({"services":{"a":{"servers":["nope"]}}})"),
       "error while validating the spec. definition not found for server id nope in service a"},
      {Doc(R"(["a"])", R"({"services":{"a":{"servers":["s"]}},"servers":{"s":{"authMethods":[""]}}})"),
       "error while validating the spec. empty auth method id found in the service a, server s"},
      {Doc(R"(["a"])",
           R"({"services":{"a":{"servers":["s"]}},"servers":{"s":{"authMethods":["m","gone"]}},"authMethods":{"m":{}}})"),
       "error while validating the spec. definition not found for auth method id gone in service a, server s"},
      {Doc(R"(["a"])", R"({"services":{"a":{"queries":[""]}}})"),
       "error while validating the spec. empty query id found in the service a"},
      {Doc(R"(["a"])", R"({"services":{"a":{"queries":["x"]}}})"),
       "error while validating the spec. definition not found for query id x in service a"},
  };
  for (const auto& c : cases) {
    auto spec = Load(c.doc);
    // An ASSERT ends the whole test at the first document that loads, because error() below may be
    // read only when there is no value.
    ASSERT_FALSE(spec.has_value()) << c.doc;
    EXPECT_EQ(spec.error().Text(), c.want) << c.doc;
  }
}

// Covers text that is no complete JSON, a root of the wrong kind, and wrong types at several
// depths of the document.
TEST(LoadTest, DecodingFailuresNameTheReader) {
  const char* bad[] = {
      "",
      "{",
      "[]",
      R"({"name": 5})",
      R"({"services": "a"})",
      R"({"$defs": {"queries": {"q": {"params": [{"required": "yes"}]}}}})",
      R"({"$defs": {"servers": []}})",
      R"({"$defs": {"services": {"a": {"errorHandler": 1}}}})",
  };
  const std::string prefix = "error parsing the plugin spec. ";
  for (const char* doc : bad) {
    auto spec = Load(doc);
    ASSERT_FALSE(spec.has_value()) << doc;
    // The rest of the message depends on what the decoder found, so only the prefix is compared.
    // Taking substr from position 0 cannot throw, even when the message is shorter than the
    // prefix; the comparison then simply fails.
    EXPECT_EQ(spec.error().Text().substr(0, prefix.size()), prefix) << spec.error().Text();
    // Requires some detail after the prefix, so that a bare "error parsing the plugin spec. " does
    // not pass.
    EXPECT_GT(spec.error().Text().size(), prefix.size()) << doc;
  }
}

TEST(LoadTest, LenientKeysAndUncheckedReferences) {
  // Unknown keys (the schema pointer among them) are ignored, keys match
  // without regard to case, and health checks are not checked here.
  auto spec = Load(R"({
    "$schema": "./schema.json", "Name": "Demo", "SERVICES": ["a"], "extra": {"x": 1},
    "$defs": {
      "services": {"a": {"TYPE": "rest", "healthChecks": ["missing"], "queries": ["q"]}},
      "queries": {"q": {"Path": "/q", "params": [{"key": "k", "default": {"b": 1, "a": [true]}}]}}
    }})");
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  EXPECT_EQ(spec->Name, "Demo");
  EXPECT_EQ(spec->Services, (std::vector<std::string>{"a"}));
  EXPECT_EQ(spec->Definitions.Services.at("a").Type, "rest");
  // The id "missing" has no query definition, yet the load succeeds and keeps it as written. An
  // unknown id in queries, by contrast, makes Load fail.
  EXPECT_EQ(spec->Definitions.Services.at("a").HealthChecks.at(0), "missing");
  const Query& q = spec->Definitions.Queries.at("q");
  EXPECT_EQ(q.Path, "/q");
  // Stops the test before Params[0] is read from an empty list.
  ASSERT_EQ(q.Params.size(), 1u);
  // A parameter's default may be any JSON value; here an object is kept as an object and not
  // turned into text.
  EXPECT_TRUE(q.Params[0].Default.IsObject());
}

TEST(CompiledInSpecTest, LoadsWithTheBuildBaseUrl) {
  auto spec = Load(CompiledInSpec());
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  EXPECT_EQ(spec->Name, "Korimo");
  EXPECT_EQ(spec->Version, "0.0.1");
  EXPECT_EQ(spec->SchemaVersion, "latest");
  EXPECT_EQ(spec->Services, (std::vector<std::string>{"mgmt"}));
  const Service& mgmt = spec->Definitions.Services.at("mgmt");
  EXPECT_EQ(mgmt.Name, "Korimo Management APIs");
  // Vectors compare element by element, so the order of the ids in the spec is checked too.
  EXPECT_EQ(mgmt.Queries, (std::vector<std::string>{"projects", "organizations", "functions"}));
  EXPECT_EQ(mgmt.HealthChecks, (std::vector<std::string>{"organizations"}));
  // Compared with the build's constant instead of a literal, so the test still holds when the base
  // URL is set to another value.
  EXPECT_EQ(spec->Definitions.Servers.at("mgmt").URL, VK_KORIMO_BASE_URL);
  EXPECT_EQ(spec->Definitions.AuthMethods.at("mgmt_bearer").Type, "bearer");
  const Query& functions = spec->Definitions.Queries.at("functions");
  EXPECT_EQ(functions.Path, "/v1/projects/{ref}/functions");
  ASSERT_EQ(functions.Params.size(), 1u);
  EXPECT_EQ(functions.Params[0].Key, "ref");
  EXPECT_TRUE(functions.Params[0].Required);
  EXPECT_EQ(functions.Params[0].In, "path");
}

TEST(CompiledInSpecTest, WritesBackInDocumentForm) {
  auto spec = Load(CompiledInSpec());
  ASSERT_TRUE(spec.has_value());
  const std::string json = ToJSON(*spec);
  auto v = core::json::Parse(json);
  ASSERT_TRUE(v.has_value()) << json;
  const auto* defs = v->Find("$defs");
  ASSERT_NE(defs, nullptr);
  // Find gives a null pointer for a member that is not there, so this line needs "variables" to be
  // written out as null, not dropped.
  EXPECT_TRUE(defs->Find("variables")->IsNull());
  for (const auto& [id, q] : defs->Find("queries")->AsObject()) {
    EXPECT_TRUE(q.Find("parsingOptions")->IsObject()) << id;
    EXPECT_TRUE(q.Find("parsingOptions")->AsObject().empty()) << id;
    EXPECT_TRUE(q.Find("params")->IsArray()) << id;
    // Unlike params and parsingOptions, which are written even when empty, links disappears from a
    // query that has none.
    EXPECT_EQ(q.Find("links"), nullptr) << id;
  }
  const auto* bearer = defs->Find("authMethods")->Find("mgmt_bearer");
  // These three are written as empty objects when unset, while scopes becomes null and keys is
  // left out. The differences are part of the output format.
  for (const char* field : {"user", "password", "token"}) {
    ASSERT_NE(bearer->Find(field), nullptr) << field;
    EXPECT_TRUE(bearer->Find(field)->AsObject().empty()) << field;
  }
  EXPECT_TRUE(bearer->Find("scopes")->IsNull());
  EXPECT_EQ(bearer->Find("keys"), nullptr);
  // Omitted-when-empty members of the root are left out.
  EXPECT_EQ(v->Find("description"), nullptr);
  // Writing what was read gives the same text again.
  auto again = Load(json);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  // The second text is compared with the first output, not with the compiled-in document, whose
  // spacing and defaults may differ. What must hold is that one more round of reading and writing
  // changes nothing.
  EXPECT_EQ(ToJSON(*again), json);
}

// Builds the Spec in memory instead of loading it, so the output shows what the writer does with
// fields that were never set.
TEST(ToJSONTest, OmittedAndNullMembers) {
  Spec s;
  s.Services = {"a"};
  Query q;
  q.Name = "Q";
  QueryParam p;
  p.Key = "k";
  p.Default = core::json::Value(core::json::Object());
  // Set in the order z, a on purpose: the expected text has a before z, so the writer sorts the
  // keys of a default value.
  p.Default.AsObject().Set("z", 1);
  p.Default.AsObject().Set("a", "<x>");
  q.Params.push_back(p);
  // The empty second field is left out, which gives {"errorFormat":"text"}.
  q.ErrorHandler = ErrorHandler{"text", ""};
  s.Definitions.Queries["q"] = q;
  Query empty_params;
  // Marks the empty list as present, so it is written as [] and not treated like a list that was
  // never given.
  empty_params.Params.SetPresent();
  s.Definitions.Queries["e"] = empty_params;
  EXPECT_EQ(ToJSON(s),
            R"({"services":["a"],"$defs":{"variables":null,"services":null,"servers":null,)"
            R"("authMethods":null,"queries":{"e":{"params":[],"parsingOptions":{}},)"
            R"("q":{"name":"Q","params":[{"name":"","description":"","placeholder":"","key":"k",)"
            R"("type":"","itemType":"","component":"","default":{"a":"\u003cx\u003e","z":1},)"
            R"("in":"","required":false,"hidden":null,"options":null}],"parsingOptions":{},)"
            R"("errorHandler":{"errorFormat":"text"}}}}})");
}

// The `params` map of fetch options is left out only when the document has
// none (absent or null); a present empty map is written as {}.
TEST(ToJSONTest, FetchOptionsParamsKeepTheirPresence) {
  struct Case {
    std::string in;    // the fetchOptions object as read
    std::string want;  // as written back
  };
  // The last row also shows that entries are sorted by key, b and a coming back as a and b, and
  // that an entry without a type gets "type":"".
  const Case cases[] = {
      {R"({"query":"q"})", R"({"query":"q"})"},
      {R"({"query":"q","params":null})", R"({"query":"q"})"},
      {R"({"query":"q","params":{}})", R"({"query":"q","params":{}})"},
      {R"({"params":{"b":{"type":"const","value":2},"a":{"value":"x"}},"valueField":"id"})",
       R"({"params":{"a":{"type":"","value":"x"},"b":{"type":"const","value":2}},"valueField":"id"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The fetch options sit inside a complete document because Load checks references before it
    // returns a spec.
    const std::string defs =
        R"({"services":{"a":{"type":"rest","queries":["q"]}},"queries":{"q":{"params":[)"
        R"({"key":"k","fetchOptions":)" + c.in + "}]}}}";
    auto spec = Load(Doc(R"(["a"])", defs));
    ASSERT_TRUE(spec.has_value()) << spec.error().Text();
    auto doc = core::json::Parse(ToJSON(*spec));
    ASSERT_TRUE(doc.has_value());
    // Refers into doc, which must stay alive until the comparison below is done.
    const core::json::Value& param =
        doc->Find("$defs")->Find("queries")->Find("q")->Find("params")->AsArray().at(0);
    ASSERT_NE(param.Find("fetchOptions"), nullptr);
    EXPECT_EQ(core::json::Write(*param.Find("fetchOptions")), c.want);
  }
}

}  // namespace
}  // namespace pluginspec

namespace pluginspec {
namespace {

// A valid document whose query "q" has the members `query` (JSON members
// without braces).
std::string WithQuery(const std::string& query) {
  // The fragment lands between the braces of "q", so it may hold several members separated by
  // commas, but no outer braces.
  return R"({"services":["a"],"$defs":{"services":{"a":{"servers":["s"],"queries":["q"]}},)"
         R"("servers":{"s":{"url":"http://x"}},"queries":{"q":{)" +
         query + "}}}}";
}

// The rows include the allowed edges: maxPages 1 and 1000, and firstPage 0. A pageSize without a
// sizeParam is accepted for type page.
TEST(PaginationTest, LoadAcceptsEachTypeAndWritesItBack) {
  const std::vector<std::string> accepted = {
      R"({"type":"offset","limitParam":"limit","offsetParam":"offset","pageSize":50})",
      R"({"type":"page","pageParam":"page"})",
      R"({"type":"page","pageParam":"page","firstPage":0,"sizeParam":"per_page","pageSize":100,"maxPages":1000})",
      R"({"type":"page","pageParam":"page","pageSize":20})",
      R"({"type":"cursor","cursorSelector":"meta.next","cursorParam":"X-Next","in":"header","maxPages":1})",
      R"({"type":"link"})",
  };
  for (const std::string& pagination : accepted) {
    SCOPED_TRACE(pagination);
    auto spec = Load(WithQuery(R"("path":"/q","pagination":)" + pagination));
    ASSERT_TRUE(spec.has_value()) << spec.error().Text();
    ASSERT_TRUE(spec->Definitions.Queries.at("q").Pagination.has_value());
    // The member comes back as written (same order, nothing added).
    auto doc = core::json::Parse(ToJSON(*spec));
    ASSERT_TRUE(doc);
    const core::json::Value* written = doc->Find("$defs")->Find("queries")->Find("q")->Find("pagination");
    ASSERT_NE(written, nullptr);
    // This compares text, so the rows above must be written without spaces, as the writer does.
    EXPECT_EQ(core::json::Write(*written), pagination);
  }
  auto plain = Load(WithQuery(R"("path":"/q")"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Definitions.Queries.at("q").Pagination.has_value());
  EXPECT_EQ(ToJSON(*plain).find("pagination"), std::string::npos);

  // Copies the Pagination out, because the loaded spec is a temporary that is gone after this
  // statement; a reference into it would dangle. Only type is given, so the values below are the
  // fallbacks: 10 pages, parameters in the query.
  const Pagination defaults = *Load(WithQuery(R"("pagination":{"type":"link"})"))->Definitions.Queries.at("q").Pagination;
  EXPECT_EQ(defaults.MaxPagesOrDefault(), 10);
  EXPECT_EQ(defaults.Location(), "query");
}

// Each row adds one query to a valid document. Numbers just outside the limits, such as maxPages 0
// and 1001, are paired with the accepted edges in the test above.
TEST(PaginationTest, LoadReportsWhatIsWrong) {
  const std::string prefix = "error while validating the spec. pagination of query q: ";
  const struct {
    std::string query;
    // Holds the text after the prefix; an empty string means that the document must load.
    std::string want;
  } cases[] = {
      {R"("pagination":{})", "missing member type"},
      {R"("pagination":{"type":"pages"})", R"(unknown type "pages" (known: offset, page, cursor, link))"},
      {R"("pagination":{"type":"offset","offsetParam":"o","pageSize":5})", "type offset needs member limitParam"},
      {R"("pagination":{"type":"offset","limitParam":"l","pageSize":5})", "type offset needs member offsetParam"},
      {R"("pagination":{"type":"offset","limitParam":"l","offsetParam":"o"})", "type offset needs member pageSize"},
      {R"("pagination":{"type":"page","pageSize":5})", "type page needs member pageParam"},
      {R"("pagination":{"type":"page","pageParam":"p","sizeParam":"s"})", "type page with sizeParam needs member pageSize"},
      {R"("pagination":{"type":"cursor","cursorParam":"c"})", "type cursor needs member cursorSelector"},
      {R"("pagination":{"type":"cursor","cursorSelector":"next"})", "type cursor needs member cursorParam"},
      {R"("pagination":{"type":"link","maxPages":0})", "maxPages 0 is not between 1 and 1000"},
      {R"("pagination":{"type":"link","maxPages":1001})", "maxPages 1001 is not between 1 and 1000"},
      {R"("pagination":{"type":"page","pageParam":"p","pageSize":0})", "pageSize 0 is less than 1"},
      {R"("pagination":{"type":"page","pageParam":"p","firstPage":-1})", "firstPage -1 is negative"},
      {R"("pagination":{"type":"page","pageParam":"p","in":"cookie"})",
       R"(unknown location "cookie" in member in (known: query, header, body))"},
      {R"("pagination":{"type":"page","pageParam":"p","in":"body"})", "parameters in the body need method POST"},
      {R"("pagination":{"type":"page","pageParam":"p","in":"header"})", ""},
      {R"("pagination":{"type":"cursor","cursorSelector":"n","cursorParam":"bad name","in":"header"})",
       R"(cursorParam "bad name" is not a header name)"},
      {R"("pagination":{"type":"offset","limitParam":"n","offsetParam":"n","pageSize":5})",
       R"(limitParam and offsetParam are both "n")"},
      // A parameter the walk sets may also be declared, but only where the walk puts it.
      {R"("params":[{"key":"page","in":"path"}],"pagination":{"type":"page","pageParam":"page"})",
       R"(parameter "page" is declared in "path", pageParam places it in "query")"},
      {R"("params":[{"key":"cursor","in":"query"}],"pagination":{"type":"cursor","cursorSelector":"n","cursorParam":"cursor","in":"header"})",
       R"(parameter "cursor" is declared in "query", cursorParam places it in "header")"},
      {R"("method":"POST","params":[{"key":"size","in":"query"}],)"
       R"("pagination":{"type":"page","pageParam":"p","sizeParam":"size","pageSize":5,"in":"body"})",
       R"(parameter "size" is declared in "query", sizeParam places it in "body")"},
      {R"("params":[{"key":"page","in":"query"}],"pagination":{"type":"page","pageParam":"page"})", ""},
      // A link walk sets no parameters: its `in` is not looked at.
      {R"("params":[{"key":"page","in":"path"}],"pagination":{"type":"link","in":"cookie"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto spec = Load(WithQuery(c.query));
    if (c.want.empty()) {
      EXPECT_TRUE(spec.has_value()) << spec.error().Text();
      continue;
    }
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().Text(), prefix + c.want);
  }

  // Wrong JSON types are decoding errors, as for any member.
  for (const char* bad : {R"("pagination":"offset")", R"("pagination":{"pageSize":2.5})",
                          R"("pagination":{"maxPages":"10"})"}) {
    auto spec = Load(WithQuery(bad));
    ASSERT_FALSE(spec.has_value()) << bad;
    // A wrong type stops the load while decoding, before the pagination rules run, so the message
    // has the parsing prefix and not the one that names query q.
    EXPECT_TRUE(spec.error().Text().starts_with("error parsing the plugin spec. ")) << spec.error().Text();
  }
}

}  // namespace
}  // namespace pluginspec
