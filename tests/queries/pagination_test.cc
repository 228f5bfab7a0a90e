// Queries whose definition declares pagination, against loopback servers that
// answer in pages: what each page's request carries, where each walk stops,
// and how failures, cancellation and mismatched pages end it.
#include "pluginclient/pagination.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "backend/httpclient/url.h"
#include "core/json.h"
#include "core/strings.h"
#include "data/frame.h"
#include "framing/framer.h"
#include "httpclient/recording_server.h"
#include "queries/fixtures.h"

namespace pluginclient {
namespace {

using testing::Column;
using testing::ErrorText;
using testing::Executed;
using testing::FieldNames;
using testing::MustLoad;
using testing::MustNew;
using testing::Panel;
using testing::Settings;
using testing_support::RecordedRequest;
using testing_support::RecordingServer;

// A spec with service "s" (server at `url`, no auth) and the one query
// definition "items" given by its JSON members.
std::string ItemsSpec(const std::string& url, const std::string& members) {
  // The text of `members` lands directly between the braces of "items", so it must be
  // comma-separated JSON members without outer braces. The four closing braces end "items",
  // "queries", "$defs" and the document, in that order.
  return R"({"name":"T","services":["s"],"$defs":{"services":{"s":{"type":"rest","servers":["srv"],)"
         R"("queries":["items"]}},"servers":{"srv":{"url":")" +
         url + R"("}},"queries":{"items":{)" + members + "}}}}";
}

// Items start..end-1 of a list as JSON objects {"n":i}.
std::string Items(int start, int end) {
  // The range is half-open, and a start at or past the end gives "[]". The servers below rely on
  // this for a page beyond the list: Items(6, 6) and Items(9, 7) both come out as an empty array.
  std::string out = "[";
  for (int i = start; i < end; ++i) {
    out += (i > start ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + "}";
  }
  return out + "]";
}

// Parses the raw query string, so the value comes back decoded. An absent key has to read as empty
// text, because IntParam and the cursor walks take empty to mean that the parameter was not sent.
std::string Param(const RecordedRequest& r, const std::string& key) {
  return backend::httpclient::ParseQuery(r.query).Get(key);
}

// An absent or empty parameter gives the fallback, which is how handlers recognise a first request
// that names no page. Text that does not start with a number makes std::stoi throw.
int IntParam(const RecordedRequest& r, const std::string& key, int fallback) {
  std::string v = Param(r, key);
  return v.empty() ? fallback : std::stoi(v);
}

// Sets the answer a handler gives, with 200 unless a failing page asks for another status.
void Json(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The answer to query "A" together with what the server recorded. The requests cover the server's
// whole life, not one run, so tests that reuse a server compare Count() before and after instead.
struct Outcome {
  backend::DataResponse response;
  std::vector<RecordedRequest> requests;
};

// Runs one query through the whole client: spec text, loaded spec, client, QueryData, and then the
// response under refId "A". Tests override the panel JSON for filters, the context for
// cancellation and the options for custom framers.
Outcome RunItems(RecordingServer& server, const std::string& members,
                 const std::string& panel = R"({"queryType":"items"})",
                 const core::Context& ctx = core::Context::Background(),
                 std::vector<ClientOption> options = {}) {
  // Declared before the client so that it is destroyed after it, since the client is given an
  // option made from this capture.
  testing::LogCapture log;  // keeps the request log lines out of the test output
  options.push_back(log.Option());
  auto client = MustNew(MustLoad(ItemsSpec(server.Url(), members)), Settings(""), std::move(options));
  // Without a client the Outcome stays empty. It has no frames, so the callers' frame-count checks
  // fail instead of a null pointer being followed here.
  if (!client) return {};
  backend::QueryDataRequest req;
  req.Queries = {Panel("A", panel)};
  auto result = client->QueryData(ctx, req);
  // A failing page is reported inside the response for "A", not as an error of the call, so this
  // holds for the failure and cancellation tests as well.
  EXPECT_FALSE(result.error.has_value());
  Outcome out;
  if (result.response) out.response = result.response->Responses["A"];
  out.requests = server.Requests();
  return out;
}

// The values of field "n" of the only frame.
std::vector<std::string> Numbers(const backend::DataResponse& r) {
  // The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns
  // a value. The size is therefore tested a second time below, before the frame is indexed.
  EXPECT_EQ(ErrorText(r), "<no error>");
  EXPECT_EQ(r.Frames.size(), 1u);
  if (r.Frames.size() != 1) return {};
  return Column(*r.Frames[0], "n");
}

// Uses the same half-open bounds as Items, so Range(a, b) is the column expected from rows built
// by Items(a, b).
std::vector<std::string> Range(int start, int end) {
  std::vector<std::string> out;
  for (int i = start; i < end; ++i) out.push_back(std::to_string(i));
  return out;
}

// Returns -1 when the frame has no metadata or no such stat. No page count can equal it, so a
// missing stat fails the comparison instead of passing as zero.
double PagesFetched(const data::Frame& f) {
  if (!f.Meta) return -1;
  for (const data::QueryStat& s : f.Meta->Stats) {
    if (s.DisplayName == kPagesFetchedStat) return s.Value;
  }
  return -1;
}

// Keeps the notices in frame order. A frame without metadata counts as one without notices, so
// callers can compare against an empty list in both cases.
std::vector<std::string> Notices(const data::Frame& f) {
  std::vector<std::string> out;
  if (f.Meta) {
    for (const data::Notice& n : f.Meta->Notices) out.push_back(n.Text);
  }
  return out;
}

// A failed query: the error frame only, carrying `executed`.
void ExpectFailed(const backend::DataResponse& r, const std::string& executed) {
  // The status stays 0 even if the server answered 500, because a failed query reports no status
  // of its own. `executed` is the URL of the page that failed, which for later pages differs from
  // the first page's URL. The ASSERT leaves this helper only; the calling test goes on.
  EXPECT_TRUE(r.Error.has_value());
  EXPECT_EQ(r.Status.Code(), 0);
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_TRUE(r.Frames[0]->Fields.empty());
  EXPECT_EQ(Executed(*r.Frames[0]), executed);
}

// One handler serves the offset walks and the page walks by turning the request's parameters into
// a start index and a size. Comparing the exact list of targets then checks both the parameters
// placed and the page at which the walk stopped.
TEST(PaginationTest, OffsetAndPageWalksPlaceTheirParametersAndStopAtAShortPage) {
  struct Case {
    std::string name;
    int total;  // items the list holds
    std::string members;
    int first_page;   // the number of the first page, for page walks
    int server_size;  // items per page when the request names no size
    std::vector<std::string> targets;
  };
  const std::string offset3 =
      R"("path":"/items","pagination":{"type":"offset","limitParam":"limit","offsetParam":"offset","pageSize":3})";
  // With 7 items in pages of 3 the pages hold 3, 3 and 1 rows, and the short third page ends a
  // walk that knows its page size. The walk without a size reads that same one-row page as no
  // reason to stop, so it needs a fourth request. In the last case 4 items in pages of 2 give 2, 2
  // and 0 rows.
  const std::vector<Case> cases = {
      {"offset, short last page", 7, offset3, 0, 3,
       {"/items?limit=3&offset=0", "/items?limit=3&offset=3", "/items?limit=3&offset=6"}},
      // A full last page takes one more request, which answers [].
      {"offset, empty last page", 6, offset3, 0, 3,
       {"/items?limit=3&offset=0", "/items?limit=3&offset=3", "/items?limit=3&offset=6"}},
      {"page with size", 7,
       R"("path":"/items","pagination":{"type":"page","pageParam":"p","sizeParam":"size","pageSize":3})", 1, 3,
       {"/items?p=1&size=3", "/items?p=2&size=3", "/items?p=3&size=3"}},
      // Without a page size only an empty page ends the walk.
      {"page from 0 without size", 7,
       R"("path":"/items","pagination":{"type":"page","pageParam":"p","firstPage":0})", 0, 3,
       {"/items?p=0", "/items?p=1", "/items?p=2", "/items?p=3"}},
      // A page size without a size parameter: the server's own size.
      {"page with the server's size", 7,
       R"("path":"/items","pagination":{"type":"page","pageParam":"p","pageSize":3})", 1, 3,
       {"/items?p=1", "/items?p=2", "/items?p=3"}},
      // A declared parameter in the same location is overridden by the walk.
      {"declared parameter in the query", 4,
       R"("path":"/items","params":[{"key":"limit","in":"query","default":"50"},)"
       R"({"key":"kind","in":"query","default":"a b"}],)"
       R"("pagination":{"type":"offset","limitParam":"limit","offsetParam":"offset","pageSize":2})", 0, 2,
       {"/items?kind=a+b&limit=2&offset=0", "/items?kind=a+b&limit=2&offset=2",
        "/items?kind=a+b&limit=2&offset=4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps its recorded requests apart, so the targets can be compared
    // as a whole list.
    RecordingServer server;
    server.SetHandler([&c](const RecordedRequest& r, httplib::Response& res) {
      // The size comes from "limit" if sent, then from "size", and otherwise from the server's own
      // page size, as in the cases that declare no size parameter.
      const int size = IntParam(r, "limit", IntParam(r, "size", c.server_size));
      const bool by_offset = r.query.find("offset=") != std::string::npos;
      // Page numbers are counted from first_page: with first page 1 and size 3, p=2 starts at item
      // 3. With first page 0, p=2 starts at item 6.
      const int start = by_offset ? IntParam(r, "offset", 0) : (IntParam(r, "p", c.first_page) - c.first_page) * size;
      // The end is cut to the list's length. For p=3 counted from 0 the start is 9 and the end is
      // 7, which Items turns into the empty page that ends that walk.
      Json(res, Items(start, std::min(start + size, c.total)));
    });
    Outcome o = RunItems(server, c.members);
    EXPECT_EQ(Numbers(o.response), Range(0, c.total));
    std::vector<std::string> targets;
    for (const auto& r : o.requests) targets.push_back(r.target);
    // Order and encoding count too: "a b" has to arrive as "a+b", and the declared default of 50
    // for "limit" must not show up beside or instead of the walk's 2.
    EXPECT_EQ(targets, c.targets);
    ASSERT_EQ(o.response.Frames.size(), 1u);
    const data::Frame& f = *o.response.Frames[0];
    // The joined frame names the first page's URL, whereas a failed walk names the page it failed
    // on.
    EXPECT_EQ(Executed(f), server.Url() + c.targets[0]);
    // The stat counts requests, not pages with rows, so a final empty page is included. It is
    // stored as a double, hence the cast.
    EXPECT_EQ(PagesFetched(f), static_cast<double>(c.targets.size()));
    EXPECT_TRUE(Notices(f).empty());
  }
}

// Every case brings a cursor_of that reads the cursor back from the place the walk put it. The
// rest is shared: the handler turns the cursor into a start index and answers with the page that
// names the next cursor.
TEST(PaginationTest, CursorWalksReadTheCursorAndPlaceItInQueryHeaderOrBody) {
  // Six items, two per page; the cursor is the index of the next page's
  // first item, under "meta.next" (null on the last page).
  auto page = [](int start) {
    // From start 0 the next cursor is "c2" and from 2 it is "c4". From 4 the sum is 6, which is
    // not below 6, so the page carries null and the walk ends.
    std::string next = start + 2 < 6 ? "\"c" + std::to_string(start + 2) + "\"" : "null";
    return R"({"items":)" + Items(start, std::min(start + 2, 6)) + R"(,"meta":{"next":)" + next + "}}";
  };
  // No cursor means the first request and start 0. Otherwise the leading letter is skipped, so
  // "c4" gives 4.
  auto start_of = [](const std::string& cursor) { return cursor.empty() ? 0 : std::stoi(cursor.substr(1)); };
  struct Case {
    std::string name;
    std::string members;
    std::function<std::string(const RecordedRequest&)> cursor_of;
  };
  const std::vector<Case> cases = {
      {"query", R"("pagination":{"type":"cursor","cursorSelector":"meta.next","cursorParam":"after"})",
       [](const RecordedRequest& r) { return Param(r, "after"); }},
      {"header", R"("pagination":{"type":"cursor","cursorSelector":"meta.next","cursorParam":"X-Cursor","in":"header"})",
       [](const RecordedRequest& r) { return r.Header("X-Cursor"); }},
      // The cursor joins the body parameters; the rest of the body stays.
      {"body", R"("method":"POST","params":[{"key":"q","in":"body","default":"x"}],)"
               R"("pagination":{"type":"cursor","cursorSelector":"meta.next","cursorParam":"cursor","in":"body"})",
       [](const RecordedRequest& r) {
         auto doc = core::json::Parse(r.body);
         EXPECT_TRUE(doc && doc->Find("q") && doc->Find("q")->AsString() == "x") << r.body;
         // The pointer refers into `doc`, which ends with this lambda, so the text is returned as
         // a string of its own. A body without a cursor gives "", as the other two placements do.
         const core::json::Value* c = doc ? doc->Find("cursor") : nullptr;
         return c ? c->AsString() : std::string();
       }},
      // Not a JSON path: read as JSONata.
      {"JSONata selector", R"j("pagination":{"type":"cursor","cursorSelector":"$lookup(meta, 'next')","cursorParam":"after"})j",
       [](const RecordedRequest& r) { return Param(r, "after"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    // Records the cursor of each request in walk order. A request can follow only after the answer
    // that named its cursor, so the entries arrive one after another.
    std::vector<std::string> cursors;
    server.SetHandler([&](const RecordedRequest& r, httplib::Response& res) {
      std::string cursor = c.cursor_of(r);
      cursors.push_back(cursor);
      Json(res, page(start_of(cursor)));
    });
    // The rows are taken from "items", but the cursor selector has to see the whole document,
    // because "meta.next" lies outside the selected root.
    Outcome o = RunItems(server, R"("path":"/items","parsingOptions":{"rootSelector":"items"},)" + c.members);
    EXPECT_EQ(Numbers(o.response), Range(0, 6));
    // The first request carries no cursor at all, so the server needs no special start value. The
    // null in the third answer prevents a fourth request.
    EXPECT_EQ(cursors, (std::vector<std::string>{"", "c2", "c4"}));
    ASSERT_EQ(o.response.Frames.size(), 1u);
    // The first request had no cursor yet, so the recorded URL is the bare path even in the case
    // that places cursors in the query.
    EXPECT_EQ(Executed(*o.response.Frames[0]), server.Url() + "/items");
    EXPECT_EQ(PagesFetched(*o.response.Frames[0]), 3);
  }
}

// Each answer is picked by its place in the sequence, not by the cursor received. A walk that
// failed to stop would get the last answer again and show up as a higher request count.
TEST(PaginationTest, CursorWalksStopAtAMissingEmptyOrRepeatedCursor) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;  // the answers, in order; later requests get the last one
    size_t requests;
  };
  // In "repeated" the walk uses "a" and then "b", and the third answer names "a" again, so
  // comparing with the previous cursor alone would not be enough. In "same again" the second
  // answer names the cursor that was just used.
  const std::vector<Case> cases = {
      {"missing", {R"({"items":[{"n":0}],"next":"a"})", R"({"items":[{"n":1}]})"}, 2},
      {"null", {R"({"items":[{"n":0}],"next":null})"}, 1},
      {"empty", {R"({"items":[{"n":0}],"next":"a"})", R"({"items":[{"n":1}],"next":""})"}, 2},
      // The third answer would repeat the first cursor: a cycle.
      {"repeated", {R"({"items":[{"n":0}],"next":"a"})", R"({"items":[{"n":1}],"next":"b"})", R"({"items":[{"n":2}],"next":"a"})"}, 3},
      {"same again", {R"({"items":[{"n":0}],"next":"a"})", R"({"items":[{"n":1}],"next":"a"})"}, 2},
      // A page without rows does not end a cursor walk.
      {"empty page", {R"({"items":[],"next":"a"})", R"({"items":[{"n":0}],"next":null})"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    server.SetHandler([&c, &server](const RecordedRequest&, httplib::Response& res) {
      // The request being answered is already counted, so the first one sees a count of 1 and gets
      // index 0. The minimum holds later requests at the last page.
      size_t i = std::min(server.Count(), c.pages.size()) - 1;
      Json(res, c.pages[i]);
    });
    Outcome o = RunItems(server, R"("path":"/items","parsingOptions":{"rootSelector":"items"},)"
                                 R"("pagination":{"type":"cursor","cursorSelector":"next","cursorParam":"c"})");
    EXPECT_EQ(o.requests.size(), c.requests);
    ASSERT_EQ(o.response.Frames.size(), 1u);
    // Pages here carry one row each, so rows equal requests, including the page whose cursor
    // closed the cycle. In "empty page" the first of two pages has no rows, which leaves one.
    EXPECT_EQ(Column(*o.response.Frames[0], "n").size(), c.name == "empty page" ? 1u : c.requests);
    // Ending on a repeated cursor is a normal end of the walk and leaves no notice, unlike
    // reaching the page limit.
    EXPECT_TRUE(Notices(*o.response.Frames[0]).empty());
  }
}

// The handler tells the pages apart by the query string: without one it serves the first page and
// the Link header under test, with one it serves the last page. A followed link therefore gives
// two requests and an ignored one gives one.
TEST(PaginationTest, LinkWalksFollowNextOnTheServersOriginOnly) {
  struct Case {
    std::string name;
    std::string link;  // the Link header of the first answer; "<self>" stands for the server URL
    size_t requests;
    std::string second_target;
    bool left_origin;
  };
  // Links resolve against "/v1/items": "?page=2" keeps the path, "items?page=2" replaces its last
  // segment, and "/v1/x/../items" collapses. The rel value may list several words and its case
  // does not matter, and the first link with "next" wins, so page 3 is not used. Links that are
  // absent, malformed or anchored elsewhere end the walk silently; a different origin adds a
  // notice.
  const std::vector<Case> cases = {
      {"relative query", R"(<?page=2>; rel="next")", 2, "/v1/items?page=2", false},
      {"relative path", R"(<items?page=2>; rel=next)", 2, "/v1/items?page=2", false},
      {"dot segments", R"(</v1/x/../items?page=2>; rel="next")", 2, "/v1/items?page=2", false},
      {"absolute, same origin", R"(<self/v1/items?page=2>; rel="next last")", 2, "/v1/items?page=2", false},
      {"first of several", R"(<?page=9>; rel="last", <?page=2>; rel="NEXT", <?page=3>; rel="next")", 2,
       "/v1/items?page=2", false},
      {"quoted comma", R"(<?page=9>; title="a, b"; rel="prev", <?page=2>; rel="next")", 2, "/v1/items?page=2", false},
      {"anchored link is about another resource", R"(<?page=2>; rel="next"; anchor="#x")", 1, "", false},
      {"no next", R"(<?page=1>; rel="first")", 1, "", false},
      {"malformed", R"(?page=2; rel="next", <?page=3; rel="next")", 1, "", false},
      {"other host", R"(<http://localhost:PORT/v1/items?page=2>; rel="next")", 1, "", true},
      {"other port", R"(<http://127.0.0.1:1/v1/items?page=2>; rel="next")", 1, "", true},
      {"other scheme", R"(<https://127.0.0.1:PORT/v1/items?page=2>; rel="next")", 1, "", true},
      {"network path to another host", R"(<//127.0.0.2:PORT/v1/items?page=2>; rel="next")", 1, "", true},
      // A link back to the page already fetched ends the walk.
      {"loop", R"(</v1/items>; rel="next")", 1, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    // The server's address is known only once it runs, so the placeholder is filled in here.
    // "<self/v1/items" becomes an absolute link on the server's own origin.
    std::string link = core::ReplaceAll(c.link, "self", server.Url());
    // With the real port filled in, a link can differ from the server in host or scheme alone. The
    // "localhost" case also shows that another name for the same machine counts as another origin.
    link = core::ReplaceAll(link, "PORT", std::to_string(server.port()));
    server.SetHandler([&](const RecordedRequest& r, httplib::Response& res) {
      // In the "loop" case the link leads back to the URL without a query, which would answer with
      // the same link again. One request shows that the walk recognised it.
      if (r.query.empty()) {
        res.set_header("Link", link);
        Json(res, Items(0, 2));
      } else {
        Json(res, Items(2, 3));
      }
    });
    Outcome o = RunItems(server, R"("path":"/v1/items","pagination":{"type":"link"})");
    // An ASSERT, because the second request is indexed just below.
    ASSERT_EQ(o.requests.size(), c.requests);
    if (c.requests > 1) {
      EXPECT_EQ(o.requests[1].target, c.second_target);
    }
    // The first page has items 0 and 1 and the second has item 2, so one request gives 2 rows and
    // two give 3: the request count plus one.
    EXPECT_EQ(Numbers(o.response), Range(0, static_cast<int>(c.requests) + 1));
    ASSERT_EQ(o.response.Frames.size(), 1u);
    EXPECT_EQ(Notices(*o.response.Frames[0]),
              c.left_origin ? std::vector<std::string>{"next page not followed: link to another origin"}
                            : std::vector<std::string>{});
  }
}

// Both halves look at the page limit: first a list that would go on forever, then a list that ends
// exactly on the last page allowed. Only the first may carry the truncation notice.
TEST(PaginationTest, MaxPagesTruncatesWithANotice) {
  // An endless list: every page is full and links to the next one.
  RecordingServer server;
  // Page n holds items 2n-2 and 2n-1, so page 3 is 4 and 5. An unbroken column then proves that no
  // page was skipped or read twice.
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    int page = IntParam(r, "page", 1);
    res.set_header("Link", "<?page=" + std::to_string(page + 1) + ">; rel=\"next\"");
    Json(res, Items((page - 1) * 2, page * 2));
  });
  struct Case {
    std::string pagination;
    size_t pages;
  };
  // The first case sets no limit and so pins the default of 10 pages. The last one covers a page
  // walk with a limit of 1, where no second request may be sent.
  const std::vector<Case> cases = {
      {R"({"type":"link"})", 10},
      {R"({"type":"link","maxPages":3})", 3},
      {R"({"type":"page","pageParam":"page","maxPages":1})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pagination);
    // The server is shared by the cases and goes on counting, so each case looks at the
    // difference.
    const size_t before = server.Count();
    Outcome o = RunItems(server, R"("path":"/items","pagination":)" + c.pagination);
    EXPECT_EQ(server.Count() - before, c.pages);
    EXPECT_EQ(Numbers(o.response), Range(0, static_cast<int>(c.pages) * 2));
    ASSERT_EQ(o.response.Frames.size(), 1u);
    // The rows fetched before the limit are kept and the notice is added to them, so truncation is
    // not an error. The wording does not change for a single page: it stays "1 pages".
    EXPECT_EQ(Notices(*o.response.Frames[0]),
              std::vector<std::string>{"results truncated after " + std::to_string(c.pages) + " pages"});
    EXPECT_EQ(o.response.Frames[0]->Meta->Notices[0].Severity, data::NoticeSeverityWarning);
    EXPECT_EQ(PagesFetched(*o.response.Frames[0]), static_cast<double>(c.pages));
  }

  // A walk that ends on its own at the last allowed page is not truncated.
  RecordingServer exact;
  // Five items in pages of two give 2, 2 and 1 rows. The short third page ends the walk at the
  // same moment as maxPages is reached, and the short page takes precedence.
  exact.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    int page = IntParam(r, "page", 1);
    Json(res, Items((page - 1) * 2, std::min(page * 2, 5)));
  });
  Outcome o = RunItems(exact, R"("path":"/items","pagination":{"type":"page","pageParam":"page","pageSize":2,"maxPages":3})");
  EXPECT_EQ(Numbers(o.response), Range(0, 5));
  EXPECT_TRUE(Notices(*o.response.Frames[0]).empty());
}

// Page one succeeds with two rows and page two fails in a different way per case. The query must
// then give up the rows it already has instead of returning a partial list.
TEST(PaginationTest, AFailingPageFailsTheWholeQuery) {
  const std::string offset =
      R"("path":"/items","pagination":{"type":"offset","limitParam":"limit","offsetParam":"offset","pageSize":2})";
  struct Case {
    std::string name;
    std::string members;
    int status;
    std::string body;  // the second page's answer
    std::string error;
    backend::ErrorSource source;
  };
  // An HTTP failure is marked downstream, while an unreadable body or different fields leave the
  // source unset ({}). The second case shows that the query's error handler applies to later pages
  // too. The last case's status and body are not served, since its walk stops at page one.
  const std::vector<Case> cases = {
      {"server error", offset, 500, R"({"message":"boom"})",
       "error for query items with status 500 Internal Server Error from server", backend::ErrorSource::Downstream()},
      {"error handler", offset + R"(,"errorHandler":{"errorSelector":"message"})", 503, R"({"message":"try later"})",
       "try later", backend::ErrorSource::Downstream()},
      {"not JSON", offset, 200, "<html>", "invalid json response received\ninvalid/empty JSON", {}},
      {"other fields", offset, 200, R"([{"m":2},{"m":3}])",
       R"(page 2 of query items does not match page 1: field "m" in place of "n")", {}},
      {"cursor selector", R"("path":"/items","pagination":{"type":"cursor","cursorSelector":"$nope(","cursorParam":"c"})",
       200, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server;
    server.SetHandler([&c](const RecordedRequest& r, httplib::Response& res) {
      // The first page is a request with offset 0 or none and no cursor parameter. Anything else
      // gets the case's failing answer.
      if (IntParam(r, "offset", 0) == 0 && r.query.find("c=") == std::string::npos) {
        Json(res, Items(0, 2));
      } else {
        Json(res, c.body, c.status);
      }
    });
    Outcome o = RunItems(server, c.members);
    // The end of this message comes from the selector's compiler, so only the beginning is
    // compared.
    if (c.name == "cursor selector") {
      // A selector that is no JSON path and no JSONata fails on the first page.
      EXPECT_TRUE(ErrorText(o.response).starts_with("page 1 of query items: error compiling the cursor selector: "))
          << ErrorText(o.response);
      ExpectFailed(o.response, server.Url() + "/items");
      continue;
    }
    EXPECT_EQ(ErrorText(o.response), c.error);
    EXPECT_EQ(o.response.ErrorSource, c.source);
    // No page after the failing one, and no rows of the pages before it.
    EXPECT_EQ(o.requests.size(), 2u);
    // The frame names the second page's URL with offset=2, so a reader can see which request
    // failed.
    ExpectFailed(o.response, server.Url() + "/items?limit=2&offset=2");
  }
}

// Page three varies while the first two stay fixed with the string columns "n" and "s". It is
// compared with page one field by field, and the first difference is the one reported.
TEST(PaginationTest, PagesWithOtherFieldsAreRefusedNamingThePageAndTheField) {
  struct Case {
    std::string third_page;
    std::string error;
  };
  const std::string prefix = "page 3 of query items does not match page 1: ";
  // The first case keeps the names but sends a number for "n", so the types differ. With "r" the
  // second position holds another name, which reads as a replacement, not as one missing and one
  // extra field. The nested arrays frame as two frames, and pages can be joined only when they
  // have one.
  const std::vector<Case> cases = {
      {R"([{"n":4,"s":"x"}])", prefix + R"(field "n" is *float64, not *string)"},
      {R"([{"n":"4"}])", prefix + R"(field "s" is missing)"},
      {R"([{"n":"4","s":"x","t":true}])", prefix + R"(field "t" is extra)"},
      {R"([{"n":"4","r":"x"}])", prefix + R"(field "r" in place of "s")"},
      {R"([[{"n":"4","s":"x"}],[{"n":"5","s":"y"}]])", prefix + "2 frames, not 1"},
      // The same fields in the same order join; an empty page adds nothing.
      {R"([{"n":"4","s":"x"}])", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.third_page);
    RecordingServer server;
    server.SetHandler([&c](const RecordedRequest& r, httplib::Response& res) {
      int page = IntParam(r, "page", 1);
      // The null in "s" on page two is accepted because the column is still a nullable string, so
      // a null alone does not count as another type.
      if (page == 1) Json(res, R"([{"n":"0","s":"a"},{"n":"1","s":"b"}])");
      else if (page == 2) Json(res, R"([{"n":"2","s":"c"},{"n":"3","s":null}])");
      else Json(res, c.third_page);
    });
    // With a page size of 2, a third page of one row or none is short and ends the walk in the two
    // successful cases.
    Outcome o = RunItems(server, R"("path":"/items","pagination":{"type":"page","pageParam":"page","pageSize":2})");
    if (c.error.empty()) {
      ASSERT_EQ(o.response.Frames.size(), 1u) << ErrorText(o.response);
      const data::Frame& f = *o.response.Frames[0];
      EXPECT_EQ(FieldNames(f), (std::vector<std::string>{"n", "s"}));
      std::vector<std::string> want = {"0", "1", "2", "3"};
      if (c.third_page != "[]") want.push_back("4");
      EXPECT_EQ(Column(f, "n"), want);
      continue;
    }
    EXPECT_EQ(ErrorText(o.response), c.error);
    // The error frame points at page 3, although pages 1 and 2 had been read without trouble.
    ExpectFailed(o.response, server.Url() + "/items?page=3");
  }
}

// Runs an offset walk whose parameters travel in a POST body. The handler reads the offset from
// the JSON, so a walk that failed to update the body would get the wrong rows.
TEST(PaginationTest, NumbersInTheBodyAreJSONNumbers) {
  RecordingServer server;
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    auto doc = core::json::Parse(r.body);
    // A body without an offset gives -1. The rows would then start at -1 and no longer match the
    // expected range.
    int offset = doc && doc->Find("offset") ? static_cast<int>(doc->Find("offset")->AsDouble()) : -1;
    Json(res, Items(offset, std::min(offset + 2, 3)));
  });
  Outcome o = RunItems(server, R"("path":"/items","method":"post","params":[{"key":"q","in":"body","default":"x"}],)"
                               R"("pagination":{"type":"offset","limitParam":"limit","offsetParam":"offset","pageSize":2,"in":"body"})");
  EXPECT_EQ(Numbers(o.response), Range(0, 3));
  ASSERT_EQ(o.requests.size(), 2u);
  // The walk's numbers are unquoted while the declared "q" stays a string. The second body differs
  // in the offset alone, so the earlier parameters are carried along from page to page.
  EXPECT_EQ(o.requests[0].body, R"({"limit":2,"offset":0,"q":"x"})");
  EXPECT_EQ(o.requests[1].body, R"({"limit":2,"offset":2,"q":"x"})");
  // With "in" set to "body", nothing may be added to the URL.
  EXPECT_EQ(o.requests[1].target, "/items");
}

// This query declares no parameters, so there is no body to extend, and the walk has to create the
// object that holds its limit and offset.
TEST(PaginationTest, BodyWalksWithoutBodyParametersStartFromAnEmptyObject) {
  RecordingServer server;
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    auto doc = core::json::Parse(r.body);
    int offset = doc && doc->Find("offset") ? static_cast<int>(doc->Find("offset")->AsDouble()) : -1;
    // A request without an offset gets the full first page again. A walk that sent no body would
    // thus repeat items 0 and 1 until maxPages stops it after three requests, and the test would
    // fail instead of running on.
    Json(res, offset < 0 ? Items(0, 2) : Items(offset, std::min(offset + 2, 3)));
  });
  Outcome o = RunItems(server, R"("path":"/items","method":"POST",)"
                               R"("pagination":{"type":"offset","limitParam":"limit","offsetParam":"offset","pageSize":2,"in":"body","maxPages":3})");
  EXPECT_EQ(Numbers(o.response), Range(0, 3)) << ErrorText(o.response);
  ASSERT_EQ(o.requests.size(), 2u);
  EXPECT_EQ(o.requests[0].body, R"({"limit":2,"offset":0})");
  EXPECT_EQ(o.requests[1].body, R"({"limit":2,"offset":2})");
}

// The same two pages are read with a filter, without one and with emptyFields. The filter has to
// run before the pages are compared, or the additional column on page two would end the query.
TEST(PaginationTest, FieldsFilterAppliesToEachPageAndEmptyFieldsFetchesOnePage) {
  RecordingServer server;
  server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
    // The second page has a field the first lacks; the filter drops it.
    if (IntParam(r, "page", 1) == 1) Json(res, R"([{"n":0,"s":"a"},{"n":1,"s":"b"}])");
    else Json(res, R"([{"n":2,"s":"c","extra":true}])");
  });
  const std::string members = R"("path":"/items","pagination":{"type":"page","pageParam":"page","pageSize":2})";
  // Filtered to "n", both pages have the same single column and join to the rows 0, 1 and 2.
  Outcome filtered = RunItems(server, members, R"({"queryType":"items","fieldsFilter":["n"]})");
  ASSERT_EQ(filtered.response.Frames.size(), 1u) << ErrorText(filtered.response);
  EXPECT_EQ(FieldNames(*filtered.response.Frames[0]), std::vector<std::string>{"n"});
  EXPECT_EQ(Column(*filtered.response.Frames[0], "n"), Range(0, 3));

  Outcome unfiltered = RunItems(server, members);
  // Fields are ordered by name, so "extra" comes ahead of "n" and the mismatch shows at the first
  // position, although the object lists it last.
  EXPECT_EQ(ErrorText(unfiltered.response),
            R"(page 2 of query items does not match page 1: field "extra" in place of "n")");

  // Page one is full, with two rows at a page size of 2, so an ordinary walk would go on. With
  // emptyFields the first page already gives the field names and types that are wanted.
  const size_t before = server.Count();
  Outcome empty = RunItems(server, members, R"({"queryType":"items","emptyFields":true})");
  EXPECT_EQ(server.Count() - before, 1u);
  ASSERT_EQ(empty.response.Frames.size(), 1u);
  EXPECT_EQ(FieldNames(*empty.response.Frames[0]), (std::vector<std::string>{"n", "s"}));
  EXPECT_EQ(empty.response.Frames[0]->Rows(), 0u);
}

// Three moments are covered: during the first request, between two requests and during the second.
// In each one the error frame names the last request that was sent.
TEST(PaginationTest, CancellationAndDeadlineEndTheWalk) {
  const std::string members = R"("path":"/items","pagination":{"type":"page","pageParam":"page","pageSize":2})";
  {
    // Cancelled while the first page is answered: the transport gives up.
    auto [ctx, cancel] = core::Context::Background().WithCancel();
    RecordingServer server;
    // The handler cancels before it answers, so the client's context has ended while it is still
    // waiting. The init-capture gives the handler its own copy of the cancel function from the
    // structured binding.
    server.SetHandler([cancel = cancel](const RecordedRequest&, httplib::Response& res) {
      cancel();
      Json(res, Items(0, 2));
    });
    Outcome o = RunItems(server, members, R"({"queryType":"items"})", ctx);
    EXPECT_EQ(o.requests.size(), 1u);
    EXPECT_NE(ErrorText(o.response).find("context canceled"), std::string::npos) << ErrorText(o.response);
    ExpectFailed(o.response, server.Url() + "/items?page=1");
  }
  {
    // Cancelled between two pages (while the first is framed): no second request.
    auto [ctx, cancel] = core::Context::Background().WithCancel();
    RecordingServer server;
    server.SetHandler([](const RecordedRequest&, httplib::Response& res) { Json(res, Items(0, 2)); });
    // A custom framer runs after the answer has arrived and before the next page is requested,
    // which makes it a dependable place to cancel between pages.
    ClientOption framer = [cancel = cancel](Client& c) {
      c.MutableCustomizations().CustomFramers["cancelling"] = [cancel](std::string_view body) {
        cancel();
        // The page is still framed normally after the cancel. Its two rows fill the page, so only
        // a look at the context before the next request can end this walk.
        return framing::ToFrames(body, framing::FramerOptions());
      };
    };
    Outcome o = RunItems(server, R"("parsingOptions":{"framer":"cancelling"},)" + members, R"({"queryType":"items"})",
                         ctx, {framer});
    EXPECT_EQ(o.requests.size(), 1u);
    EXPECT_EQ(ErrorText(o.response), "error executing query items. error: context canceled");
    // Page 2 was not requested, so the frame still names page 1.
    ExpectFailed(o.response, server.Url() + "/items?page=1");
  }
  {
    // The deadline passes while the second page is on its way. The first
    // page has most of a second, so a loaded machine (sanitizer builds
    // beside other jobs) still gets it in before the deadline.
    RecordingServer server;
    server.SetHandler([](const RecordedRequest& r, httplib::Response& res) {
      // The second answer takes 2000 ms and the deadline is at 1000 ms, so the wait for page two
      // has to be cut short.
      if (IntParam(r, "page", 1) > 1) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      Json(res, Items(0, 2));
    });
    auto ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(1000));
    Outcome o = RunItems(server, members, R"({"queryType":"items"})", ctx);
    // The second request did reach the server, unlike in the case above, so it is counted and
    // named in the error frame.
    EXPECT_EQ(o.requests.size(), 2u);
    // How the transport words a timeout is left open; only the query's own prefix is fixed.
    EXPECT_TRUE(ErrorText(o.response).starts_with("error executing query items. error: "))
        << ErrorText(o.response);
    ExpectFailed(o.response, server.Url() + "/items?page=2");
  }
}

}  // namespace
}  // namespace pluginclient
