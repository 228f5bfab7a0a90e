/*
 * Drives the client's resource routes through Call and compares statuses, bodies and headers with
 * literal expectations, so member order, escaping and null against empty all count. The spec and
 * router tests build a client from a spec alone and read back what the routes say about it. The
 * option tests go further: their fixture starts a recording server, writes its URL into a spec and
 * loads a client from that, so a POST to an options route causes a real fetch. Those tests can
 * then check both the reply and the request that reached the server.
 */
#include "pluginclient/resources.h"

#include <gtest/gtest.h>

#include "httpclient/recording_server.h"
#include "queries/fixtures.h"

namespace pluginclient {
namespace {

using testing::Call;
using testing::Korimo;
using testing::MustLoad;
using testing::MustNew;
using testing::Reply;
using testing::Settings;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

// Expected on JSON replies and plain error replies alike; the match is exact, charset included.
constexpr const char* kPlainText = "text/plain; charset=utf-8";

// A spec that exercises the JSON form: escapes, absent lists (null) against
// present empty ones ([]), always-written records ({}), omitted members.
constexpr const char* kEditorSpec = R"({
  "$schema": "../schema.json",
  "name": "T<&>", "description": "d", "version": "1", "schemaVersion": "latest",
  "services": ["s"],
  "$defs": {
    "variables": {"v": {"name": "V", "default": "x"}},
    "services": {"s": {"type": "rest", "name": "S", "servers": ["srv"], "queries": ["q", "r"]}},
    "servers": {"srv": {"url": "http://h", "authMethods": ["m"]}},
    "authMethods": {"m": {"type": "bearer", "name": "M"}},
    "queries": {
      "q": {"name": "Q & A", "path": "/q/{id}", "method": "GET",
            "params": [{"key": "id", "in": "path", "required": true, "default": "one"}],
            "parsingOptions": {"rootSelector": "data"}},
      "r": {"path": "/r", "params": []}
    }
  }
})";

// The form of service "s" that both spec/config and spec/query must write, kept once so the two
// expectations cannot drift apart. The spec gives no description or health checks, so they appear
// as "" and null.
constexpr const char* kServiceJson =
    R"({"s":{"type":"rest","name":"S","description":"","servers":["srv"],"healthChecks":null,"queries":["q","r"]}})";

// Gives each test its own client; callers assert that it is not null before they dereference it.
std::shared_ptr<Client> EditorClient() {
  return MustNew(MustLoad(kEditorSpec), Settings("", {{"s.token", "t"}}));
}

TEST(ResourceRoutesTest, PingAndSpecRoutesReplyTheDocumentForm) {
  auto client = EditorClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    std::string path;
    std::string body;
  };
  // The list routes hold back detail that the single-query route gives. Query "q" has one
  // parameter and a rootSelector, yet spec/query shows "params":[] and "parsingOptions":{}, while
  // spec/query/q writes both in full. An unknown id still gets status 200 and differs from "r" by
  // "params":null instead of []. In the joined bodies, kServiceJson is wrapped in std::string
  // because + cannot join a literal to a bare character pointer.
  const std::vector<Case> cases = {
      {"ping", R"({"message":"pong from T\u003c\u0026\u003e"})"},
      {"spec/config",
       R"({"name":"T\u003c\u0026\u003e","description":"d","version":"1","schemaVersion":"latest",)"
       R"("services":["s"],"$defs":{)"
       R"("variables":{"v":{"name":"V","description":"","placeholder":"","default":"x","options":null}},)"
       R"("services":)" + std::string(kServiceJson) + ","
       R"("servers":{"srv":{"name":"","description":"","url":"http://h","variables":null,"authMethods":["m"]}},)"
       R"("authMethods":{"m":{"name":"M","type":"bearer","tokenUrl":"","clientId":"","scopes":null,)"
       R"("variables":null,"user":{},"password":{},"token":{}}},)"
       R"("queries":{}}})"},
      {"spec/query",
       R"({"services":["s"],"$defs":{"variables":null,"services":)" + std::string(kServiceJson) +
           R"(,"servers":null,"authMethods":null,"queries":{)"
           R"("q":{"name":"Q \u0026 A","path":"/q/{id}","method":"GET","params":[],"parsingOptions":{}},)"
           R"("r":{"path":"/r","params":[],"parsingOptions":{}}}}})"},
      {"spec/query/q",
       R"({"name":"Q \u0026 A","path":"/q/{id}","method":"GET","params":[{"name":"","description":"",)"
       R"("placeholder":"","key":"id","type":"","itemType":"","component":"","default":"one",)"
       R"("in":"path","required":true,"hidden":null,"options":null}],)"
       R"("parsingOptions":{"rootSelector":"data"}})"},
      {"spec/query/r", R"({"path":"/r","params":[],"parsingOptions":{}})"},
      {"spec/query/unknown", R"({"params":null,"parsingOptions":{}})"},
      // Ids that are not valid UTF-8, escaped or raw, are unknown ids too.
      {"spec/query/%FF", R"({"params":null,"parsingOptions":{}})"},
      {"spec/query/q%C3", R"({"params":null,"parsingOptions":{}})"},
      {"spec/query/\xfe", R"({"params":null,"parsingOptions":{}})"},
      {"spec/query/%FF%2e", R"({"params":null,"parsingOptions":{}})"},
  };
  // The checks in the loop are EXPECTs, so one bad route doesn't hide the rest, and the trace
  // names the path that failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Call(*client, "GET", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), kPlainText);  // JSON replies are labelled by sniffing
  }
}

TEST(ResourceRoutesTest, CompiledInSpecRoutes) {
  auto client = MustNew(Korimo("http://127.0.0.1:1"), Settings(""));
  ASSERT_NE(client, nullptr);
  // The path has a leading slash here and none in the other tests; both spellings must reach the
  // same route.
  EXPECT_EQ(Call(*client, "GET", "/ping").body, R"({"message":"pong from Korimo"})");

  // The compiled-in spec is checked by parsing the reply and probing a few members, not by
  // comparing the whole body as for the small editor spec.
  auto config = core::json::Parse(Call(*client, "GET", "spec/config").body);
  ASSERT_TRUE(config.has_value());
  const core::json::Value* defs = config->Find("$defs");
  ASSERT_NE(defs, nullptr);
  EXPECT_EQ(core::json::Write(*defs->Find("queries")), "{}");
  EXPECT_TRUE(defs->Find("variables")->IsNull());
  EXPECT_NE(defs->Find("authMethods")->Find("mgmt_bearer"), nullptr);

  auto query_spec = core::json::Parse(Call(*client, "GET", "spec/query").body);
  ASSERT_TRUE(query_spec.has_value());
  const core::json::Value* functions = query_spec->Find("$defs")->Find("queries")->Find("functions");
  ASSERT_NE(functions, nullptr);
  // In the listing the query's parameters are emptied; the single-query route below must return
  // the same query with its "ref" parameter filled in.
  EXPECT_EQ(core::json::Write(*functions),
            R"({"name":"List all functions","path":"/v1/projects/{ref}/functions","method":"GET",)"
            R"("params":[],"parsingOptions":{}})");

  EXPECT_EQ(Call(*client, "GET", "spec/query/functions").body,
            R"({"name":"List all functions","path":"/v1/projects/{ref}/functions","method":"GET",)"
            R"("params":[{"name":"Project Id","description":"Project ref","placeholder":"","key":"ref",)"
            R"("type":"string","itemType":"","component":"","in":"path","required":true,"hidden":null,)"
            R"("options":null}],"parsingOptions":{}})");

  // "ref" is a real parameter of this query but has no fetch options, so the request gets past the
  // service and query lookups and fails at the parameter.
  Reply options = Call(*client, "POST", "options/mgmt/functions/ref", R"({"params":{}})");
  EXPECT_EQ(options.status, 500);
  EXPECT_EQ(options.body, "fetch options definition not found for param `ref`\n");
}

TEST(ResourceRoutesTest, RouterRepliesForOtherMethodsAndPaths) {
  auto client = EditorClient();
  ASSERT_NE(client, nullptr);
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;       // "*" when not compared
    std::string allow;      // the Allow header, "<none>" when absent
    std::string type;       // the Content-Type header
  };
  // A known path with the wrong method gives 405 and an Allow header, while an unknown path gives
  // 404 without one. HEAD is accepted where GET is. Paths must match segment for segment: "spec/"
  // is not "spec", and "options/s/q" lacks the parameter segment, so even POST gets 404.
  const std::vector<Case> cases = {
      {"GET", "spec", 501, "", "<none>", "<none>"},
      {"HEAD", "ping", 200, "*", "<none>", kPlainText},
      {"HEAD", "spec/query/q", 200, "*", "<none>", kPlainText},
      {"DELETE", "ping", 405, "Method Not Allowed\n", "GET, HEAD", kPlainText},
      {"POST", "spec", 405, "Method Not Allowed\n", "GET, HEAD", kPlainText},
      {"GET", "options/s/q/id", 405, "Method Not Allowed\n", "POST", kPlainText},
      {"GET", "nope", 404, "404 page not found\n", "<none>", kPlainText},
      {"GET", "spec/", 404, "404 page not found\n", "<none>", kPlainText},
      {"GET", "spec/query/q/extra", 404, "404 page not found\n", "<none>", kPlainText},
      {"POST", "options/s/q", 404, "404 page not found\n", "<none>", kPlainText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Call(*client, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
  }
}

// Service "s" whose query "pick" has parameters with fetch options; the
// queries they fetch from answer on the recording server.
std::string FetchOptionsSpec(const std::string& url) {
  // The URL is pasted in unescaped, so it must not contain quotes or backslashes. Each parameter
  // of "pick" sets up one outcome: no fetch options, a full mapping, a timestamp value with an
  // absent label field, an absent value field, an empty result and a failing query. "list"
  // declares "who" but not "extra", which lets a test tell forwarded body values from dropped
  // ones.
  return R"({"name":"F","services":["s"],"$defs":{"services":{"s":{"type":"rest","servers":["srv"],)"
         R"("queries":["pick"]}},"servers":{"srv":{"url":")" + url + R"("}},"queries":{)"
         R"("pick":{"path":"/pick","params":[)"
         R"({"key":"nofetch"},)"
         R"({"key":"proj","fetchOptions":{"query":"list","valueField":"id","labelField":"name",)"
         R"("descriptionField":"desc","params":{"kind":{"type":"const","value":"a"},)"
         R"("lim":{"type":"const","value":10},"skip":{"type":"other","value":"z"}}}},)"
         R"({"key":"when","fetchOptions":{"query":"list","valueField":"ts","labelField":"gone"}},)"
         R"({"key":"novalue","fetchOptions":{"query":"list","valueField":"missing"}},)"
         R"({"key":"empty","fetchOptions":{"query":"emptylist","valueField":"id"}},)"
         R"({"key":"broken","fetchOptions":{"query":"broken","valueField":"id"}}]},)"
         R"("list":{"path":"/list","parsingOptions":{"fieldOverrides":[{"name":"ts","format":"timestamp"}]},)"
         R"("params":[{"key":"kind","in":"query"},{"key":"lim","type":"number","in":"query"},)"
         R"({"key":"skip","in":"query"},{"key":"who","in":"query"}]},)"
         R"("emptylist":{"path":"/empty"},"broken":{"path":"/broken"}}}})";
}

// GoogleTest builds a new fixture for each test, so the recorded requests belong to that test
// alone.
class FetchOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
      res.status = 200;
      // The three rows cover a complete row, one with null name and desc, and one with a null id.
      // "/broken" has no branch of its own and gets its 500 from the final else.
      if (r.path == "/list") {
        res.set_content(
            R"([{"id":1,"name":"one","desc":"first","ts":"2024-01-02T03:04:05.5Z"},)"
            R"({"id":2,"name":null,"desc":null,"ts":"2024-01-02T03:04:06Z"},)"
            R"({"id":null,"name":"three <&>","desc":"third","ts":"2024-01-02T03:04:07Z"}])",
            "application/json");
      } else if (r.path == "/empty") {
        res.set_content("[]", "application/json");
      } else {
        res.status = 500;
        res.set_content("boom", "text/plain");
      }
    });
    // The server's URL becomes part of the spec text, so the server must exist before the client
    // is loaded.
    client_ = MustNew(MustLoad(FetchOptionsSpec(server_.Url())), Settings(""));
    ASSERT_NE(client_, nullptr);
  }

  // Declared before the client so that it is destroyed after it.
  RecordingServer server_;
  std::shared_ptr<Client> client_;
};

// Follows three rows through the mapping. Row 2 has no name, so its label is the number 2, not the
// string "2". Row 3 has a null id but keeps its entry, with label and description only. In the
// request, "extra" is dropped because "list" doesn't declare it.
TEST_F(FetchOptionsTest, RepliesOneChoicePerRowOfTheValueField) {
  Reply r = Call(*client_, "POST", "options/s/pick/proj",
                 R"({"params":{"who":"${__user.login}","extra":1},"ignored":true})",
                 testing::UserNamed("ann"));
  EXPECT_EQ(r.status, 200);
  // A null label falls back to the value; a null value and a null
  // description are left out.
  EXPECT_EQ(r.body,
            R"([{"label":"one","value":1,"description":"first"},{"label":2,"value":2},)"
            R"({"label":"three \u003c\u0026\u003e","description":"third"}])");
  EXPECT_EQ(r.Header("Content-Type"), kPlainText);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Constant fetch parameters fill in; other types are ignored; the calling
  // user reaches the macros.
  EXPECT_EQ(reqs[0].target, "/list?kind=a&lim=10&who=ann");
}

TEST_F(FetchOptionsTest, BodyValuesWinOverConstants) {
  Reply r = Call(*client_, "POST", "options/s/pick/proj", R"({"params":{"kind":"b","lim":"3"}})");
  EXPECT_EQ(r.status, 200);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The body's "b" and "3" replace the constants "a" and 10. "who" and "skip" have no value here
  // and are left out of the query string altogether, not sent empty.
  EXPECT_EQ(reqs[0].target, "/list?kind=b&lim=3");
}

// No row has a "gone" field, so the label falls back to the value, as it does for a null label.
// The instants keep their precision: .5 stays one digit and whole seconds gain no fraction.
TEST_F(FetchOptionsTest, InstantsAndAMissingLabelField) {
  Reply r = Call(*client_, "POST", "options/s/pick/when", R"({"params":{}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"([{"label":"2024-01-02T03:04:05.5Z","value":"2024-01-02T03:04:05.5Z"},)"
            R"({"label":"2024-01-02T03:04:06Z","value":"2024-01-02T03:04:06Z"},)"
            R"({"label":"2024-01-02T03:04:07Z","value":"2024-01-02T03:04:07Z"}])");
}

TEST_F(FetchOptionsTest, FailuresReplyPlainText) {
  struct Case {
    std::string path;
    std::string body;
    std::string reply;  // a reply ending in "..." is compared as a prefix
  };
  // An empty body, a list and a list under "params" all fail to parse, but "{}" is accepted, so
  // the later cases get as far as the lookups and the fetch. For "novalue" the fetch itself
  // succeeds and the rows simply lack the field.
  const std::vector<Case> cases = {
      {"options/s/pick/proj", "", "error while parsing request body: ..."},
      {"options/s/pick/proj", "nope", "error while parsing request body: ..."},
      {"options/s/pick/proj", "[]", "error while parsing request body: ..."},
      {"options/s/pick/proj", R"({"params":[1]})", "error while parsing request body: ..."},
      {"options/nosuch/pick/proj", "{}", "service client not found for service id `nosuch`\n"},
      {"options/s/zzz/proj", "{}", "definition not found for query `zzz`\n"},
      {"options/s/pick/nofetch", "{}", "fetch options definition not found for param `nofetch`\n"},
      {"options/s/pick/novalue", "{}",
       "no value field found in the fetch options response for param `novalue`\n"},
      {"options/s/pick/broken", "{}",
       "error for query broken with status 500 Internal Server Error from server\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Reply r = Call(*client_, "POST", c.path, c.body);
    EXPECT_EQ(r.status, 500);
    // Only the fixed prefix is compared, with the three dots cut off. That prefix is 34 characters
    // and the expected text 37, so the size check needs at least 38, meaning four or more
    // characters after the prefix.
    if (c.reply.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.reply.substr(0, c.reply.size() - 3))) << r.body;
      EXPECT_GT(r.body.size(), c.reply.size()) << "the decoder's message is missing";
    } else {
      EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_EQ(r.Header("Content-Type"), kPlainText);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

// A body of "null" is accepted, unlike "" or "[]". With no rows, the absent "id" field is not an
// error as it is for "novalue", and the reply is an empty list, not null.
TEST_F(FetchOptionsTest, NoFramesReplyAnEmptyList) {
  Reply r = Call(*client_, "POST", "options/s/pick/empty", "null");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

}  // namespace
}  // namespace pluginclient
