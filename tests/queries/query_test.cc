/*
 * Sends panel queries through a real client to loopback servers and checks both sides: the request
 * that went out and the response that came back. Most tests build a small spec around one service,
 * create a client from it and look up each answer by refId. A failure of one query is stored in
 * that query's response with an error frame, while a query that cannot be parsed or assigned to a
 * service ends the whole call. The last two tests skip the client and call the framing and
 * post-processing functions directly.
 */
#include "pluginclient/query.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/strings.h"
#include "framing/convert.h"
#include "httpclient/recording_server.h"
#include "pluginclient/errors.h"
#include "queries/fixtures.h"
#include "sample_api.h"

namespace pluginclient {
namespace {

using testing::Column;
using testing::ErrorText;
using testing::Executed;
using testing::FieldNames;
using testing::Korimo;
using testing::LogCapture;
using testing::MustLoad;
using testing::MustNew;
using testing::Panel;
using testing::Settings;
using testing_support::ClosedPort;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

// Service "s" (rest, server "srv" at `url`, no auth) with `service_members`
// (such as its "queries" list) and the query definitions `queries` (members
// of the `queries` map).
std::string OneService(const std::string& url, const std::string& service_members,
                       const std::string& queries) {
  // `service_members` follows a comma inside the service object, so it must hold at least one
  // member. `queries` is placed between the braces of the queries map and brings its own names.
  // The three final braces close that map, "$defs" and the document.
  return R"({"name":"T","services":["s"],"$defs":{"services":{"s":{"type":"rest","servers":["srv"],)" +
         service_members + R"(}},"servers":{"srv":{"url":")" + url +
         R"(","authMethods":[]}},"queries":{)" + queries + "}}}";
}

// Takes the list by value and moves it in, so callers can pass a braced list of panels.
backend::QueryDataRequest Request(std::vector<backend::DataQuery> queries) {
  backend::QueryDataRequest req;
  req.Queries = std::move(queries);
  return req;
}

// For calls expected to succeed as a whole. Single queries inside may still have failed, which
// callers check for each refId. Tests of whole-call failures use QueryData directly instead.
backend::QueryDataResponse RunQueries(Client& client, const backend::QueryDataRequest& req,
                                      const core::Context& ctx = core::Context::Background()) {
  auto result = client.QueryData(ctx, req);
  // The streamed text is evaluated only when the expectation fails, so the absent error is not
  // dereferenced in the good case.
  EXPECT_FALSE(result.error.has_value()) << result.error->Text();
  EXPECT_TRUE(result.response.has_value());
  // A missing response becomes an empty one, so the lookups that follow report failures instead of
  // reading an empty optional.
  return result.response.value_or(backend::QueryDataResponse());
}

// Returns a reference into `res`, so the response object must be kept in a variable while the
// result is used.
const backend::DataResponse& At(const backend::QueryDataResponse& res, const std::string& ref) {
  // Static, so the reference returned for an unknown refId stays valid after the call. The failed
  // expectation above the return names the refId, and the caller's checks then run on an empty
  // response.
  static const backend::DataResponse kMissing;
  auto it = res.Responses.find(ref);
  EXPECT_NE(it, res.Responses.end()) << "no response for " << ref;
  return it == res.Responses.end() ? kMissing : it->second;
}

// A failed query's shape: no status, exactly the one error frame (no name,
// no fields) carrying `executed`.
void ExpectErrorFrame(const backend::DataResponse& r, const std::string& executed) {
  // The HTTP status appears in the error text, if at all, and not here: a failed query leaves its
  // status at 0.
  EXPECT_EQ(r.Status.Code(), 0);
  ASSERT_EQ(r.Frames.size(), 1u);
  ASSERT_NE(r.Frames[0], nullptr);
  EXPECT_EQ(r.Frames[0]->Name, "");
  EXPECT_TRUE(r.Frames[0]->Fields.empty());
  EXPECT_EQ(Executed(*r.Frames[0]), executed);
}

// Runs the built-in spec against a sample of the API in one call of four queries: defaults for
// empty JSON, a path parameter, an unknown project, and service and query both named. A second
// client then shows what happens without a token.
TEST(QueryDataTest, CompiledInSpecAgainstTheManagementApi) {
  sampleapi::SampleApi api(sampleapi::Options{.token = "tok-1"});
  ASSERT_TRUE(api.ok());
  // The sample API and the client's settings have to hold the same token, or the queries would be
  // turned away before the parts under test are reached.
  auto client = MustNew(Korimo(api.base_url()), Settings("", {{"mgmt.token", "tok-1"}}));
  ASSERT_NE(client, nullptr);
  const std::string functions = api.base_url() + "/v1/projects/aqmtqzvbxkwqhsyd/functions";

  // The third query fails on purpose between good ones, so the answer under "D" also shows that
  // the call carried on after a 404.
  auto res = RunQueries(*client,
                 Request({Panel("A", ""),
                          Panel("B", R"({"queryType":"functions","params":{"ref":"aqmtqzvbxkwqhsyd"}})"),
                          Panel("C", R"({"queryType":"functions","params":{"ref":"nosuch"}})"),
                          Panel("D", R"({"serviceId":"mgmt","queryType":"organizations"})")}));

  // Empty JSON: service mgmt, query projects, framed from the document root.
  const backend::DataResponse& a = At(res, "A");
  EXPECT_EQ(ErrorText(a), "<no error>");
  EXPECT_EQ(a.Status.Code(), 200);
  EXPECT_TRUE(a.ErrorSource.empty());
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_EQ(Executed(*a.Frames[0]), api.base_url() + "/v1/projects");
  EXPECT_EQ(Column(*a.Frames[0], "name"),
            (std::vector<std::string>{"billing-prod", "billing-staging", "sensor-ingest"}));
  EXPECT_EQ(a.Frames[0]->RefID, "");  // the serving layer fills it

  const backend::DataResponse& b = At(res, "B");
  ASSERT_EQ(b.Frames.size(), 1u);
  EXPECT_EQ(Executed(*b.Frames[0]), functions);
  EXPECT_EQ(Column(*b.Frames[0], "slug"),
            (std::vector<std::string>{"stripe-webhook", "invoice-pdf", "nightly-report"}));

  // An unknown project: the API's 404, with the generic message.
  const backend::DataResponse& c = At(res, "C");
  // The name in the message is the query definition's, "functions", and the number and reason come
  // from the HTTP answer. The panel's refId does not appear.
  EXPECT_EQ(ErrorText(c), "error for query functions with status 404 Not Found from server");
  EXPECT_EQ(c.ErrorSource, backend::ErrorSource::Downstream());
  ExpectErrorFrame(c, api.base_url() + "/v1/projects/nosuch/functions");

  const backend::DataResponse& d = At(res, "D");
  ASSERT_EQ(d.Frames.size(), 1u);
  EXPECT_EQ(Column(*d.Frames[0], "slug"),
            (std::vector<std::string>{"acme-analytics", "northwind-labs"}));

  // Without a stored token the request is built but never sent.
  auto no_token = MustNew(Korimo(api.base_url()), Settings(""));
  ASSERT_NE(no_token, nullptr);
  // The token is checked after the URL has been built, so the error frame can still name the URL.
  // The source stays empty because the server had no part in this failure.
  auto failed = RunQueries(*no_token, Request({Panel("A", "")}));
  const backend::DataResponse& e = At(failed, "A");
  EXPECT_EQ(ErrorText(e), "error executing query projects. error: invalid/empty bearer token");
  EXPECT_TRUE(e.ErrorSource.empty());
  ExpectErrorFrame(e, api.base_url() + "/v1/projects");
}

// Goes through the status codes with one client and one server, changing the server's reply before
// each query. Codes that complain about how the request was made, such as 405, 414 or 431, are put
// down to the plugin, and the others to the server behind it.
TEST(QueryDataTest, StatusesOtherThan200AreErrorsClassifiedByCode) {
  struct Case {
    int code;
    std::string status_text;
    backend::ErrorSource source;
  };
  const auto plugin = backend::ErrorSource::Plugin();
  const auto downstream = backend::ErrorSource::Downstream();
  // Even 201 and 204 are here, since a query accepts nothing but 200. The 4xx range is split: 404
  // and 429 are downstream while 406 and 413 are plugin. In the 5xx range, 501 stands apart from
  // 500 and 503.
  const std::vector<Case> cases = {
      {201, "201 Created", downstream},
      {204, "204 No Content", downstream},
      {400, "400 Bad Request", downstream},
      {401, "401 Unauthorized", downstream},
      {404, "404 Not Found", downstream},
      {405, "405 Method Not Allowed", plugin},
      {406, "406 Not Acceptable", plugin},
      {409, "409 Conflict", downstream},
      {412, "412 Precondition Failed", plugin},
      {413, "413 Payload Too Large", plugin},
      {414, "414 URI Too Long", plugin},
      {416, "416 Range Not Satisfiable", plugin},
      {417, "417 Expectation Failed", plugin},
      {426, "426 Upgrade Required", plugin},
      {429, "429 Too Many Requests", downstream},
      {431, "431 Request Header Fields Too Large", plugin},
      {500, "500 Internal Server Error", downstream},
      {501, "501 Not Implemented", plugin},
      {503, "503 Service Unavailable", downstream},
  };
  RecordingServer server;
  auto client = MustNew(Korimo(server.Url()), Settings("", {{"mgmt.token", "t"}}));
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // HTTP allows no body with a 204, so that reply is left empty. The "nope" in the other bodies
    // must not show up in the error text, which is made from the query name and the status alone.
    server.Reply(c.code, c.code == 204 ? "" : R"({"message":"nope"})");
    auto res = RunQueries(*client, Request({Panel("A", R"({"queryType":"functions","params":{"ref":"r1"}})")}));
    const backend::DataResponse& a = At(res, "A");
    EXPECT_EQ(ErrorText(a), "error for query functions with status " + c.status_text + " from server");
    EXPECT_EQ(a.ErrorSource, c.source);
    ExpectErrorFrame(a, server.Url() + "/v1/projects/r1/functions");
  }
}

// Compares three handlers: one inherited from the service, one that takes the body as text and one
// whose selector hits a number. When a handler finds no usable text, the query falls back to the
// generic status message and the log tells why.
TEST(QueryDataTest, ErrorHandlerExtractsTheMessage) {
  RecordingServer server;
  // The service's handler picks error.message from JSON; query "t" overrides
  // it with the whole body as text; query "n" selects a number.
  const std::string doc = OneService(
      server.Url(),
      R"("queries":["j","t","n"],"errorHandler":{"errorSelector":"error.message"})",
      R"("j":{"path":"/j"},)"
      R"("t":{"path":"/t","errorHandler":{"errorFormat":"text","errorSelector":"error.message"}},)"
      R"("n":{"path":"/n","errorHandler":{"errorSelector":"code"}})");
  LogCapture log;
  auto client = MustNew(MustLoad(doc), Settings(""), {log.Option()});
  ASSERT_NE(client, nullptr);

  struct Case {
    std::string query;
    std::string body;
    std::string message;
    std::string logged;  // a log message expected for the case, or ""
  };
  const std::string generic_j = "error for query j with status 500 Internal Server Error from server";
  // Selected JSON text is trimmed, so "  quota exceeded \n" becomes "quota exceeded", and text of
  // blanks alone counts as empty. Plain text is kept as received, blanks included, and its
  // selector is not used. The number 42 is not accepted as a message. For the body of 1048576
  // bytes the message keeps the first kQuotedValueLimit bytes and states how many were cut.
  const std::vector<Case> cases = {
      {"j", R"({"error":{"message":"  quota exceeded \n"}})", "quota exceeded", ""},
      {"j", R"({"error":{"message":"  "}})", generic_j,
       "ExtractErrorFromHttpResponse invalid/empty error message received"},
      {"j", "upstream exploded", generic_j, "error while un-marshaling the error message json"},
      {"j", R"({"other":1})", generic_j, "ExtractErrorFromHttpResponse invalid output from selector"},
      {"t", "  raw body, untrimmed \n", "  raw body, untrimmed \n", ""},
      // A huge body makes a bounded message.
      {"t", std::string(1 << 20, 'e'),
       std::string(core::kQuotedValueLimit, 'e') + "...(" +
           std::to_string((1 << 20) - core::kQuotedValueLimit) + " bytes cut)",
       ""},
      {"t", "", "error for query t with status 500 Internal Server Error from server", ""},
      {"n", R"({"code":42})", "error for query n with status 500 Internal Server Error from server",
       "ExtractErrorFromHttpResponse invalid output from selector"},
  };
  for (const Case& c : cases) {
    // The trace shows at most 100 bytes of the body, or the 1 MiB case would flood the output of a
    // failing run.
    SCOPED_TRACE(c.query + " " + c.body.substr(0, 100));
    // The JSON bodies are sent as text/plain too, which shows that the definition's format decides
    // how an error is read, not the Content-Type header.
    server.Reply(500, c.body, "text/plain");
    auto res = RunQueries(*client, Request({Panel("A", R"({"queryType":")" + c.query + R"("})")}));
    const backend::DataResponse& a = At(res, "A");
    EXPECT_EQ(ErrorText(a), c.message);
    EXPECT_EQ(a.ErrorSource, backend::ErrorSource::Downstream());
    ExpectErrorFrame(a, server.Url() + "/" + c.query);
    // The cases with an empty `logged` succeed or fall back without a log line being checked.
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.Has({"\"@level\":\"error\"", c.logged}));
    }
  }
}

// Puts one query of each failing kind between two good ones. Failures before the request have no
// URL in their error frame, and failures after it was built name the URL.
TEST(QueryDataTest, OneFailingQueryNeverStopsTheOthers) {
  RecordingServer server;
  // Two paths answer with broken data under status 200, so these queries fail while reading the
  // answer and not because of the status. Other paths get one good row.
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    res.status = 200;
    if (r.path == "/bad") {
      res.set_content("this is not json", "text/plain");
    } else if (r.path == "/mixed") {
      res.set_content(R"([{"a":1},{"a":"x"}])", "application/json");
    } else {
      res.set_content(R"([{"a":1,"b":"x"}])", "application/json");
    }
  });
  // Nothing listens on this port, so the connection is refused and the query fails in the
  // transport, without any HTTP answer.
  const std::string down = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // The second service lists "items" as its one query, so the "refused" panel can name the service
  // alone and get that query by default.
  const std::string doc =
      R"({"name":"T","services":["s","down"],"$defs":{"services":{)"
      R"("s":{"type":"rest","servers":["srv"],"queries":["items","needs","bad","mixed"]},)"
      R"("down":{"type":"rest","servers":["gone"],"queries":["items"]}},)"
      R"("servers":{"srv":{"url":")" + server.Url() + R"("},"gone":{"url":")" + down + R"("}},)"
      R"("queries":{"items":{"path":"/items"},"bad":{"path":"/bad"},"mixed":{"path":"/mixed"},)"
      R"("needs":{"path":"/needs/{id}","params":[{"key":"id","in":"path","required":true}]}}}})";
  auto client = MustNew(MustLoad(doc), Settings(""));
  ASSERT_NE(client, nullptr);

  auto res = RunQueries(*client, Request({
                              Panel("ok", R"({"queryType":"items"})"),
                              Panel("missing", R"({"queryType":"needs"})"),
                              Panel("emptyref", R"({"queryType":"needs","params":{"id":""}})"),
                              Panel("unknown", R"({"queryType":"nope"})"),
                              Panel("badjson", R"({"queryType":"bad"})"),
                              Panel("mixed", R"({"queryType":"mixed"})"),
                              Panel("refused", R"({"serviceId":"down"})"),
                              Panel("last", R"({"queryType":"needs","params":{"id":"a/b?c"}})"),
                          }));
  // Every query has an entry under its own refId, failed or not.
  EXPECT_EQ(res.Responses.size(), 8u);

  const backend::DataResponse& ok = At(res, "ok");
  EXPECT_EQ(ok.Status.Code(), 200);
  ASSERT_EQ(ok.Frames.size(), 1u);
  EXPECT_EQ(FieldNames(*ok.Frames[0]), (std::vector<std::string>{"a", "b"}));

  // A missing required value carries the marker: downstream, no URL yet.
  const backend::DataResponse& missing = At(res, "missing");
  // The message has two lines because the marker error is joined with the detail. Callers should
  // test for the marker with core::Is, as below, and not by the text.
  EXPECT_EQ(ErrorText(missing),
            "error while processing params: missing query parameter\n"
            "\"id\" parameter missing and no default provided");
  EXPECT_TRUE(core::Is(*missing.Error, kErrMissingParam));
  EXPECT_EQ(missing.ErrorSource, backend::ErrorSource::Downstream());
  ExpectErrorFrame(missing, "");

  // An empty value is a plain error: no source.
  const backend::DataResponse& emptyref = At(res, "emptyref");
  // Sending "" for the same parameter gives only the second line of the message above. Without the
  // marker the error is not classed as downstream, so absent and empty values are told apart by
  // the source.
  EXPECT_EQ(ErrorText(emptyref),
            "error while processing params: \"id\" parameter missing and no default provided");
  EXPECT_TRUE(emptyref.ErrorSource.empty());
  ExpectErrorFrame(emptyref, "");

  const backend::DataResponse& unknown = At(res, "unknown");
  // The service lists no such query, so the failure comes before a URL exists.
  EXPECT_EQ(ErrorText(unknown), "definition not found for query nope");
  EXPECT_TRUE(unknown.ErrorSource.empty());
  ExpectErrorFrame(unknown, "");

  const backend::DataResponse& badjson = At(res, "badjson");
  // The server did answer, so the error frame names the URL although the body could not be read.
  EXPECT_EQ(ErrorText(badjson), "invalid json response received\ninvalid/empty JSON");
  EXPECT_TRUE(badjson.ErrorSource.empty());
  ExpectErrorFrame(badjson, server.Url() + "/bad");

  // A column that mixes scalar kinds fails this query alone, source unset.
  const backend::DataResponse& mixed = At(res, "mixed");
  // The column "a" holds 1 in the first row and "x" in the second. Asserted first because the
  // error is dereferenced on the next line.
  ASSERT_TRUE(mixed.Error.has_value());
  EXPECT_TRUE(core::Is(*mixed.Error, framing::kErrMixedKinds)) << mixed.Error->Text();
  EXPECT_TRUE(mixed.ErrorSource.empty());
  ExpectErrorFrame(mixed, server.Url() + "/mixed");

  const backend::DataResponse& refused = At(res, "refused");
  // The rest of the text comes from the transport, so only the beginning is compared.
  EXPECT_TRUE(ErrorText(refused).starts_with("error executing query items. error: "))
      << ErrorText(refused);
  EXPECT_TRUE(refused.ErrorSource.empty());
  ExpectErrorFrame(refused, down + "/items");

  // The query after all the failures still ran; its value stayed one segment.
  const backend::DataResponse& last = At(res, "last");
  EXPECT_EQ(last.Status.Code(), 200);
  ASSERT_EQ(last.Frames.size(), 1u);
  // The value "a/b?c" goes into the path with "/" as %2F and "?" as %3F. Unescaped, it would add a
  // path segment and start a query string.
  EXPECT_EQ(Executed(*last.Frames[0]), server.Url() + "/needs/a%2Fb%3Fc");
}

// Places a query that ends the call between two good ones. Queries run in order, so "Z" has an
// answer, "A" has none and "B" is not started.
TEST(QueryDataTest, WholeCallFailuresReturnTheResponsesGatheredSoFar) {
  RecordingServer server;
  server.Reply(200, R"([{"a":1}])");
  const std::string doc =
      R"({"name":"T","services":["s","off"],"$defs":{"services":{)"
      R"("s":{"type":"rest","servers":["srv"],"queries":["items"]},)"
      R"("off":{"type":"rest","servers":["srv"],"queries":["items"]}},)"
      R"("servers":{"srv":{"url":")" + server.Url() + R"("}},"queries":{"items":{"path":"/items"}}}})";
  struct Case {
    std::string name;
    std::string failing_json;
    std::string error;  // "" for the decoder's own message
  };
  // The disabled service is treated like an unknown one. The text names the query type, not the
  // service, so where the JSON gives no type there are two spaces in a row. The last two cases
  // fail while decoding, and their wording is left to the decoder.
  const std::vector<Case> cases = {
      {"disabled service", R"({"serviceId":"off","queryType":"items"})",
       "unknown service type items in query A"},
      {"unknown service", R"({"serviceId":"nosuch"})", "unknown service type  in query A"},
      {"undecodable JSON", R"({"queryType":)", ""},
      {"wrong member type", R"({"params":[1]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The settings switch "off" off although the spec lists it, so the same document serves all
    // four cases.
    auto client =
        MustNew(MustLoad(doc), Settings(R"({"services":{"off":{"disabled":true}}})"), {log.Option()});
    ASSERT_NE(client, nullptr);
    const size_t before = server.Count();
    auto result = client->QueryData(
        core::Context::Background(),
        Request({Panel("Z", ""), Panel("A", c.failing_json), Panel("B", "")}));
    // Error and response are both set here, which is why this test does not go through RunQueries:
    // callers must be ready to use the partial response next to the error.
    ASSERT_TRUE(result.error.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error->Text(), c.error);
    }
    ASSERT_TRUE(result.response.has_value());
    // The failing query gets no entry of its own; its refId appears in the error text instead.
    EXPECT_EQ(result.response->Responses.size(), 1u);
    EXPECT_TRUE(result.response->Responses.contains("Z"));
    EXPECT_EQ(server.Count() - before, 1u);  // B never ran
    EXPECT_TRUE(log.Has({"\"@level\":\"error\"", "\"@message\":\"error parsing query\"",
                         "\"err\":"}));
  }
}

TEST(QueryDataTest, AnswersWithBrokenTextAreFramed) {
  // A byte-order mark, a lone surrogate escape and a byte that is not UTF-8,
  // as real APIs send them.
  RecordingServer server;
  server.Reply(200, "\xef\xbb\xbf[{\"name\": \"a\\ud83d\", \"note\": \"b\xff\"}]");
  auto client = MustNew(MustLoad(OneService(server.Url(), R"("queries":["items"])",
                                            R"("items":{"path":"/items"})")),
                        Settings(""));
  ASSERT_NE(client, nullptr);
  auto res = RunQueries(*client, Request({Panel("A", "")}));
  const backend::DataResponse& a = At(res, "A");
  ASSERT_FALSE(a.Error.has_value()) << ErrorText(a);
  ASSERT_EQ(a.Frames.size(), 1u);
  // The mark at the start is skipped, and both the lone surrogate and the stray byte turn into
  // U+FFFD, whose UTF-8 bytes are EF BF BD. The text around them is kept.
  EXPECT_EQ(Column(*a.Frames[0], "name"), (std::vector<std::string>{"a\xef\xbf\xbd"}));
  EXPECT_EQ(Column(*a.Frames[0], "note"), (std::vector<std::string>{"b\xef\xbf\xbd"}));
}

// With an empty query list there is no first query to fall back on, so a panel without a type
// cannot be resolved. The document still defines "items", which shows that a definition alone does
// not make a query available to a service.
TEST(QueryDataTest, ServiceWithoutQueriesNeedsAQueryType) {
  RecordingServer server;
  const std::string doc = OneService(server.Url(), R"("queries":[])", R"("items":{"path":"/i"})");
  auto client = MustNew(MustLoad(doc), Settings(""));
  ASSERT_NE(client, nullptr);
  auto res = RunQueries(*client, Request({Panel("A", "{}"), Panel("B", R"({"queryType":"items"})")}));
  const backend::DataResponse& a = At(res, "A");
  // Two lines again: the marker's text and then the detail with the refId. The marker makes this
  // one count as downstream, while the unknown name in "B" is a plain error.
  EXPECT_EQ(ErrorText(a), "missing/invalid query type\ninvalid/empty query type for refId: A");
  EXPECT_TRUE(core::Is(*a.Error, kErrMissingQueryType));
  EXPECT_EQ(a.ErrorSource, backend::ErrorSource::Downstream());
  ExpectErrorFrame(a, "");
  // "items" is not among the service's queries, so it has no definition.
  EXPECT_EQ(ErrorText(At(res, "B")), "definition not found for query items");
  // Both failures happen before a request is made.
  EXPECT_EQ(server.Count(), 0u);
}

// The answer takes 1500 ms against a deadline of 100 ms. The call itself must still succeed, with
// the timeout recorded in the query's own response.
TEST(QueryDataTest, AnswerSlowerThanTheDeadlineFailsThatQuery) {
  RecordingServer server;
  server.SetHandler([](const RecordedRequest&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("[]", "application/json");
  });
  auto client = MustNew(MustLoad(OneService(server.Url(), R"("queries":["items"])",
                                            R"("items":{"path":"/items"})")),
                        Settings(""));
  ASSERT_NE(client, nullptr);
  // The deadline starts to run here, not in QueryData, so the context is made directly before the
  // call and after the client has been set up.
  core::Context ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto res = RunQueries(*client, Request({Panel("A", "")}), ctx);
  const backend::DataResponse& a = At(res, "A");
  EXPECT_TRUE(ErrorText(a).starts_with("error executing query items. error: ")) << ErrorText(a);
  // A timeout leaves the source empty, as the refused connection does: without an HTTP status
  // there is nothing to classify.
  EXPECT_TRUE(a.ErrorSource.empty());
  ExpectErrorFrame(a, server.Url() + "/items");
}

// Two queries share the same parameters and differ in the method. One is a POST written in mixed
// case and the other a PUT, which is sent as a GET without the body parameters.
TEST(QueryDataTest, PostSendsTheBodyParametersAndOtherMethodsSendGet) {
  RecordingServer server;
  server.Reply(200, "[]");
  // Two parameters go to the body and one, "q", to the query string with a default, so both
  // requests have something to show in the URL.
  const std::string params =
      R"([{"key":"n","in":"body","type":"number"},{"key":"s","in":"body"},)"
      R"({"key":"q","in":"query","default":"1"}])";
  const std::string doc = OneService(
      server.Url(), R"("queries":["post","put"])",
      R"("post":{"path":"/p","method":"pOsT","params":)" + params + "}," +
          R"("put":{"path":"/p?dropped=1","method":"put","params":)" + params + "}");
  auto client = MustNew(MustLoad(doc), Settings(""));
  ASSERT_NE(client, nullptr);
  // "n" is given as the text "5", and its declared type turns it into the JSON number 5 in the
  // body.
  const std::string values = R"("params":{"n":"5","s":"<x&y>"})";
  auto res = RunQueries(*client, Request({Panel("A", R"({"queryType":"post",)" + values + "}"),
                                   Panel("B", R"({"queryType":"put",)" + values + "}")}));
  EXPECT_EQ(At(res, "A").Status.Code(), 200);
  EXPECT_EQ(At(res, "B").Status.Code(), 200);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/p?q=1");
  EXPECT_EQ(reqs[0].body, R"({"n":5,"s":"\u003cx\u0026y\u003e"})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/p?q=1");
  EXPECT_EQ(reqs[1].body, "");
}

// Each definition breaks at another step of building: an object value for a query parameter, a
// body composer that was not registered, and a parameter type that does not exist. Such
// definitions load without complaint and fail only when they are run.
TEST(QueryDataTest, RequestBuildingErrorsFailTheQueryBeforeAnythingIsSent) {
  RecordingServer server;
  const std::string doc = OneService(
      server.Url(), R"("queries":["obj","composer","kind"])",
      R"("obj":{"path":"/o","params":[{"key":"o","type":"object","in":"query"}]},)"
      R"("composer":{"path":"/c","method":"POST","bodyComposer":"nope"},)"
      R"("kind":{"path":"/k","params":[{"key":"k","type":"date","in":"query"}]})");
  auto client = MustNew(MustLoad(doc), Settings(""));
  ASSERT_NE(client, nullptr);
  auto res = RunQueries(*client, Request({
                                     Panel("obj", R"({"queryType":"obj","params":{"o":{"a":1}}})"),
                                     Panel("composer", R"({"queryType":"composer"})"),
                                     Panel("kind", R"({"queryType":"kind","params":{"k":"x"}})"),
                                 }));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"obj", "handling parameter \"o\" as object not supported yet"},
      {"composer", "custom body composer `nope` not defined"},
      {"kind", "error while processing params: unknown parameter type \"date\" for parameter \"k\""},
  };
  for (const auto& [ref, text] : cases) {
    SCOPED_TRACE(ref);
    const backend::DataResponse& r = At(res, ref);
    EXPECT_EQ(ErrorText(r), text);
    EXPECT_TRUE(r.ErrorSource.empty());
    // The URL is still empty in all three cases, in contrast to the missing token, where it was
    // already known.
    ExpectErrorFrame(r, "");
  }
  EXPECT_EQ(server.Count(), 0u);
}

// Responses are keyed by refId, so two panels named "A" share one entry. The later one wins even
// though it failed and the earlier one had rows.
TEST(QueryDataTest, LaterQueryWithTheSameRefIdReplacesTheEarlier) {
  RecordingServer server;
  server.Reply(200, R"([{"a":1}])");
  auto client = MustNew(MustLoad(OneService(server.Url(), R"("queries":["items"])",
                                            R"("items":{"path":"/items"})")),
                        Settings(""));
  ASSERT_NE(client, nullptr);
  auto res = RunQueries(*client, Request({Panel("A", ""), Panel("A", R"({"queryType":"zzz"})")}));
  ASSERT_EQ(res.Responses.size(), 1u);
  EXPECT_EQ(ErrorText(At(res, "A")), "definition not found for query zzz");
}

// Runs one answer of three columns and two rows through different panel options, then checks the
// columns left, the row count and whether the metadata survives.
TEST(QueryDataTest, FieldsFilterAndEmptyFields) {
  RecordingServer server;
  server.Reply(200, R"([{"a":1,"b":"x","c":true},{"a":2,"b":"y","c":false}])");
  auto client = MustNew(MustLoad(OneService(server.Url(), R"("queries":["items"])",
                                            R"("items":{"path":"/items"})")),
                        Settings(""));
  ASSERT_NE(client, nullptr);
  struct Case {
    std::string json;
    std::vector<std::string> fields;
    size_t rows;
    bool meta;
  };
  // The filter selects but does not reorder, so ["c","a"] gives "a" and "c". Repeated and unknown
  // names have no effect. If nothing matches, a frame remains with no fields, no rows and its
  // metadata. With emptyFields the columns stay, but the rows and the metadata go.
  const std::vector<Case> cases = {
      {"{}", {"a", "b", "c"}, 2, true},
      {R"({"fieldsFilter":["c","a"]})", {"a", "c"}, 2, true},
      {R"({"fieldsFilter":["b","zzz","b"]})", {"b"}, 2, true},
      {R"({"fieldsFilter":["zzz"]})", {}, 0, true},
      {R"({"emptyFields":true})", {"a", "b", "c"}, 0, false},
      {R"({"fieldsFilter":["c"],"emptyFields":true})", {"c"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto res = RunQueries(*client, Request({Panel("A", c.json)}));
    const backend::DataResponse& a = At(res, "A");
    EXPECT_EQ(a.Status.Code(), 200);
    ASSERT_EQ(a.Frames.size(), 1u);
    const data::Frame& f = *a.Frames[0];
    EXPECT_EQ(FieldNames(f), c.fields);
    EXPECT_EQ(f.Rows(), c.rows);
    EXPECT_EQ(f.Meta != nullptr, c.meta);
    if (c.meta) {
      EXPECT_EQ(Executed(f), server.Url() + "/items");
    }
    // The pointer is null in the cases where "b" was filtered out, so the type is checked only
    // where the column exists. It must stay a nullable string even when its rows were removed.
    if (auto [b, i] = f.FieldByName("b"); b) {
      EXPECT_EQ(b->Type(), data::FieldTypeNullableString);
    }
  }
}

// Checks that the format, the root selector and the field overrides from the spec all reach the
// framer, and that variables in the selector are filled in per request.
TEST(QueryDataTest, ParsingOptionsConfigureTheFramer) {
  RecordingServer server;
  server.Reply(200, R"({"data":{"bob":[{"n":1,"ts":"2024-01-02T03:04:05Z"}],"eve":[{"n":2}]}})");
  const std::string doc = OneService(
      server.Url(), R"("queries":["items"])",
      R"("items":{"path":"/items","parsingOptions":{"format":"timeseries",)"
      R"("rootSelector":"data.${__user.login}",)"
      R"("fieldOverrides":[{"name":"n","format":"string"},{"name":"ts","format":"timestamp"}]}})");
  auto client = MustNew(MustLoad(doc), Settings(""));
  ASSERT_NE(client, nullptr);
  backend::QueryDataRequest req = Request({Panel("A", "")});
  // The login comes from the request's plugin context, so it has to be set before the query runs.
  // The same client can serve other users with other requests.
  req.PluginContext.User = testing::UserNamed("bob");
  auto res = RunQueries(*client, req);
  const backend::DataResponse& a = At(res, "A");
  ASSERT_EQ(a.Frames.size(), 1u) << ErrorText(a);
  const data::Frame& f = *a.Frames[0];
  EXPECT_EQ(Column(f, "n"), std::vector<std::string>{"1"});
  // The answer holds the number 1; the override makes the column text, so the value above is "1".
  // Likewise "ts" was a string in the JSON and is now a time.
  EXPECT_EQ(f.FieldByName("n").first->Type(), data::FieldTypeNullableString);
  EXPECT_EQ(f.FieldByName("ts").first->Type(), data::FieldTypeNullableTime);
  ASSERT_NE(f.Meta, nullptr);
  EXPECT_EQ(f.Meta->Type, "timeseries-wide");
  EXPECT_EQ(Executed(f), server.Url() + "/items");
}

TEST(QueryDataTest, InstantsArrowCannotHoldInANonNullableFieldFailThatQuery) {
  // Wide time series have a non-nullable time field; a 0001-01-01 sentinel in
  // it cannot be sent as a nanosecond timestamp.
  RecordingServer server;
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    // The path decides whether the first instant is the sentinel or an ordinary date. The second
    // row is the same for both queries, so this one value accounts for the different results.
    const char* first = r.path == "/sentinel" ? "0001-01-01T00:00:00Z" : "2024-01-01T00:00:00Z";
    res.set_content(std::string(R"([[{"ts":")") + first +
                        R"(","host":"a","v":1},{"ts":"2024-01-02T03:04:05Z","host":"a","v":2}]])",
                    "application/json");
  });
  // Both queries use the same parsing options, which rules out the configuration as the reason for
  // the failure.
  const std::string parsing =
      R"("parsingOptions":{"format":"timeseries","fieldOverrides":[{"name":"ts","format":"timestamp"}]})";
  const std::string doc = OneService(
      server.Url(), R"("queries":["sentinel","fine"])",
      R"("sentinel":{"path":"/sentinel",)" + parsing + R"(},"fine":{"path":"/fine",)" + parsing + "}");
  auto client = MustNew(MustLoad(doc), Settings(""));
  ASSERT_NE(client, nullptr);
  auto res = RunQueries(*client, Request({Panel("A", R"({"queryType":"sentinel"})"),
                                          Panel("B", R"({"queryType":"fine"})")}));
  const backend::DataResponse& a = At(res, "A");
  // The error names the field, the row and the permitted range, so the offending record can be
  // found. Without this check at query level, one old date would be met only when the frame is
  // encoded.
  EXPECT_EQ(ErrorText(a),
            "time field \"ts\" row 0 holds 0001-01-01T00:00:00Z, outside the range of nanosecond timestamps "
            "(1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)");
  ExpectErrorFrame(a, server.Url() + "/sentinel");
  const backend::DataResponse& b = At(res, "B");
  ASSERT_FALSE(b.Error.has_value()) << ErrorText(b);
  ASSERT_EQ(b.Frames.size(), 1u);
  // The good series shows the field type that matters here: a plain time field, which has no null
  // to put in place of a value that does not fit.
  EXPECT_EQ(b.Frames[0]->Fields[0].Type(), data::FieldTypeTime);
}

// Registers an executor, which replaces the HTTP request entirely, and a framer, which replaces
// only the reading of the answer. The names in the spec must equal the keys in the customization
// maps.
TEST(QueryDataTest, CustomExecutorAndFramer) {
  RecordingServer server;
  // This body is not JSON, so the built-in framer would refuse it, and frames can come only from
  // the custom one.
  server.Reply(200, "x;y");
  const std::string doc = OneService(
      server.Url(), R"("queries":["exec","framed"])",
      R"("exec":{"executor":"mine","params":[{"key":"k","type":"number","default":3}]},)"
      R"("framed":{"path":"/f","parsingOptions":{"framer":"semicolons"}})");
  auto option = [](Client& c) {
    c.MutableCustomizations().CustomQueryExecutors["mine"] =
        [](const core::Context&, const pluginspec::Query& def, const pluginclient::Query& q) {
          backend::DataResponse r;
          r.Status = 299;
          // The declared default is filled in before the executor is called, so "k" arrives as the
          // number 3 although the panel sent nothing. A missing or non-numeric value would put "?"
          // into the frame's name.
          const core::json::Value* k = q.Params.contains("k") ? &q.Params.at("k") : nullptr;
          r.Frames.push_back(data::NewFrame(
              def.Executor + ":" + (k && k->IsNumber() ? k->NumberText() : "?"), {}));
          return r;
        };
    c.MutableCustomizations().CustomFramers["semicolons"] =
        [](std::string_view text) -> core::Result<data::Frames> {
      // Starts with a null entry on purpose, to show that post-processing removes it.
      data::Frames frames{nullptr};
      // For "x;y" the first round takes "x" and moves to 2. The next search finds no separator, is
      // cut to the length 3 and takes "y", and position 4 ends the loop. The comparison is <=, so
      // text ending in ";" still gives a last, empty piece.
      for (size_t pos = 0; pos <= text.size();) {
        size_t end = std::min(text.find(';', pos), text.size());
        frames.push_back(data::NewFrame(std::string(text.substr(pos, end - pos)), {}));
        pos = end + 1;
      }
      return frames;
    };
  };
  auto client = MustNew(MustLoad(doc), Settings(""), {option});
  ASSERT_NE(client, nullptr);
  auto res = RunQueries(*client, Request({Panel("A", ""), Panel("B", R"({"queryType":"framed"})")}));

  // The executor's response comes back as it made it, after the parameters
  // were prepared.
  const backend::DataResponse& a = At(res, "A");
  // The unusual status 299 and the missing metadata show that nothing is added to or checked in an
  // executor's response.
  EXPECT_EQ(a.Status.Code(), 299);
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_EQ(a.Frames[0]->Name, "mine:3");
  EXPECT_EQ(a.Frames[0]->Meta, nullptr);

  // Custom frames are post-processed; the absent entry is dropped.
  const backend::DataResponse& b = At(res, "B");
  // Here the query path sets the status and the executed URL itself. Three entries went in and two
  // come out, in their original order.
  EXPECT_EQ(b.Status.Code(), 200);
  ASSERT_EQ(b.Frames.size(), 2u);
  EXPECT_EQ(b.Frames[0]->Name, "x");
  EXPECT_EQ(b.Frames[1]->Name, "y");
  EXPECT_EQ(Executed(*b.Frames[1]), server.Url() + "/f");
}

// Eight threads make ten calls each through one client. Every request has a path of its own and
// the server echoes it, so an answer that reached the wrong caller would be noticed.
TEST(QueryDataTest, ConcurrentCallsShareOneClient) {
  RecordingServer server(/*keep_alive=*/true);
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    res.set_content(R"([{"path":")" + r.path + R"("}])", "application/json");
  });
  auto client = MustNew(MustLoad(OneService(
                            server.Url(), R"("queries":["items"])",
                            R"("items":{"path":"/items/{n}","params":[{"key":"n","in":"path"}]})")),
                        Settings(""));
  ASSERT_NE(client, nullptr);
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start. Each thread writes its own element, so
  // no lock is needed.
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // With ten calls per thread the numbers cannot overlap: thread 3 uses 300 to 309 and
        // thread 4 starts at 400.
        const std::string n = std::to_string(t * 100 + i);
        auto result = client->QueryData(
            core::Context::Background(),
            Request({Panel("A", R"({"params":{"n":")" + n + R"("}})")}));
        // A failed call is skipped, and the thread's count then falls short of kCalls. The total
        // is judged after the join, with the thread number in the message.
        if (!result.response || result.error) continue;
        const backend::DataResponse& a = result.response->Responses["A"];
        if (a.Frames.size() == 1 && Column(*a.Frames[0], "path") ==
                                        std::vector<std::string>{"/items/" + n}) {
          ++good[t];
        }
      }
    });
  }
  // The counters may be read only after the join, when no thread writes to them.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], kCalls) << "thread " << t;
}

// Calls the framing step without a client or a server. The context holds plain pointers to the
// definition, the query and the customizations, so these locals must live until the call returns.
TEST(FramesFromResponseTest, UnregisteredCustomFramer) {
  pluginspec::Query def;
  def.ParsingOptions.Framer = "csv";
  pluginclient::Query query;
  ClientCustomizations none;
  QueryContext qc{.url = "http://x", .definition = &def, .query = &query, .customizations = &none};
  // The body "[]" is valid JSON, so the error can only come from the framer's name. A named framer
  // that is not registered does not fall back to the built-in one.
  auto frames = FramesFromResponse(core::Context::Background(), "[]", qc);
  ASSERT_FALSE(frames.has_value());
  EXPECT_EQ(frames.error().Text(), "custom framer definition not found for csv");
}

// Passes a frame that has a label, rows and old metadata, plus a null entry, so that one call
// shows what an empty copy keeps and what it leaves behind.
TEST(PostProcessFramesTest, EmptyCopyKeepsTypesAndLabelsButNoMeta) {
  // The length of 2 gives the field rows to lose; a field that was empty from the start would
  // prove nothing.
  data::Field labelled = data::NewFieldFromFieldType(data::FieldTypeNullableFloat64, 2);
  labelled.Name = "v";
  labelled.Labels = data::Labels{{"host", "a"}};
  auto frame = data::NewFrame("f", {});
  frame->Fields.push_back(std::move(labelled));
  frame->RefID = "A";
  frame->SetMeta(data::FrameMeta{.ExecutedQueryString = "old"});
  // The last argument asks for empty copies. In this mode a null entry keeps its place, so the
  // output has the same length as the input, whereas the custom framer's null entry in the test
  // above was removed.
  data::Frames out = PostProcessFrames({frame, nullptr}, "http://x", {}, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], nullptr);
  ASSERT_NE(out[0], nullptr);
  EXPECT_EQ(out[0]->Name, "f");
  EXPECT_EQ(out[0]->RefID, "A");
  // Neither the old query string nor the URL passed in shows up, because an empty copy has no
  // metadata at all. Name and refId do carry over.
  EXPECT_EQ(out[0]->Meta, nullptr);
  ASSERT_EQ(out[0]->Fields.size(), 1u);
  EXPECT_EQ(out[0]->Fields[0].Type(), data::FieldTypeNullableFloat64);
  EXPECT_EQ(out[0]->Fields[0].Len(), 0u);
  ASSERT_TRUE(out[0]->Fields[0].Labels.has_value());
  EXPECT_EQ(out[0]->Fields[0].Labels->String(), "host=a");

  // With no frames there is nothing to copy, so filter names and a request for empty fields do not
  // create a frame.
  EXPECT_TRUE(PostProcessFrames({}, "http://x", {"a"}, true).empty());
}

}  // namespace
}  // namespace pluginclient
