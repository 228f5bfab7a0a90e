// Wire-to-record and record-to-wire conversions of the plugin protocol.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "backend.pb.h"
#include "backend/convert.h"
#include "backend/fault.h"
#include "backend/useragent.h"
#include "backend/vantorcfg.h"
#include "data/frame.h"
#include "data/frame_json.h"

namespace backend {
namespace {

// Shared fixture for the conversion tests, which each take their own copy and change or drop parts
// of it. It sets neither a user nor app instance settings, and the PluginContext test relies on
// that gap when it expects both to be absent after conversion.
pluginv2::PluginContext WirePluginContext() {
  pluginv2::PluginContext pc;
  pc.set_orgid(3);
  pc.set_pluginid("vantor-korimo-datasource");
  pc.set_pluginversion("1.0.0");
  pc.set_apiversion("v1");
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(42);
  ds->set_uid("uid-42");
  ds->set_name("Korimo");
  ds->set_jsondata(R"({"services":{}})");
  (*ds->mutable_decryptedsecurejsondata())["mgmt.token"] = "t0ken";
  // The odd 123 ms matters: a conversion that cut the time to whole seconds would come back as
  // 1700000000000 and fail the UnixMilli check.
  ds->set_lastupdatedms(1700000000123);
  (*pc.mutable_vantorconfig())["VT_APP_URL"] = "http://vantor";
  // The version needs three parts to parse. AbsentPartsStayAbsent uses the same string with "10.4"
  // and gets no user agent at all.
  pc.set_useragent("Vantor/10.4.2 (linux; amd64)");
  return pc;
}

TEST(ConvertFromProtobufTest, PluginContext) {
  PluginContext pc = ConvertFromProtobuf::PluginContext(WirePluginContext());
  EXPECT_EQ(pc.OrgID, 3);
  EXPECT_EQ(pc.PluginID, "vantor-korimo-datasource");
  EXPECT_FALSE(pc.User.has_value());
  EXPECT_FALSE(pc.AppInstanceSettings.has_value());
  // ASSERT rather than EXPECT, because the next line dereferences the optional and the test must
  // stop here if it is empty.
  ASSERT_TRUE(pc.DataSourceInstanceSettings.has_value());
  const DataSourceInstanceSettings& ds = *pc.DataSourceInstanceSettings;
  EXPECT_EQ(ds.ID, 42);
  EXPECT_EQ(ds.UID, "uid-42");
  // The expected value is the plugin ID from the enclosing context, so the type is filled from
  // there.
  EXPECT_EQ(ds.Type, "vantor-korimo-datasource");  // the wire message has no type
  EXPECT_EQ(ds.JSONData, R"({"services":{}})");
  EXPECT_EQ(ds.DecryptedSecureJSONData.at("mgmt.token"), "t0ken");
  EXPECT_EQ(ds.Updated.UnixMilli(), 1700000000123);
  ASSERT_TRUE(pc.VantorConfig);
  EXPECT_EQ(pc.VantorConfig->Get("VT_APP_URL"), "http://vantor");
  ASSERT_TRUE(pc.UserAgent);
  EXPECT_EQ(pc.UserAgent->VantorVersion(), "10.4.2");
}

// A default message has no data source submessage, and the record must show that as an empty
// optional, not as settings full of zeros. A user agent that fails to parse is not an error for
// the whole context. The config differs from both: its pointer is set even when the wire map is
// empty.
TEST(ConvertFromProtobufTest, AbsentPartsStayAbsent) {
  pluginv2::PluginContext wire;
  wire.set_useragent("Vantor/10.4 (linux; amd64)");  // does not parse: dropped
  PluginContext pc = ConvertFromProtobuf::PluginContext(wire);
  EXPECT_FALSE(pc.DataSourceInstanceSettings.has_value());
  EXPECT_FALSE(pc.UserAgent);
  ASSERT_TRUE(pc.VantorConfig);  // always present, possibly empty
  EXPECT_TRUE(pc.VantorConfig->Values().empty());
}

// A zero timestamp is converted like any other number and gives 1970-01-01, not "unset" or the
// current time. Two separately built messages are converted so that a result depending on the
// clock would make the final comparison fail.
TEST(ConvertFromProtobufTest, ZeroLastUpdatedIsTheEpoch) {
  pluginv2::PluginContext a = WirePluginContext(), b = WirePluginContext();
  a.mutable_datasourceinstancesettings()->set_lastupdatedms(0);
  b.mutable_datasourceinstancesettings()->set_lastupdatedms(0);
  core::Time ta = ConvertFromProtobuf::PluginContext(a).DataSourceInstanceSettings->Updated;
  core::Time tb = ConvertFromProtobuf::PluginContext(b).DataSourceInstanceSettings->Updated;
  EXPECT_EQ(ta.Unix(), 0);
  EXPECT_EQ(ta.Nanosecond(), 0);
  EXPECT_TRUE(ta == tb);
}

TEST(ConvertFromProtobufTest, QueryDataRequestKeepsQueryOrder) {
  pluginv2::QueryDataRequest wire;
  *wire.mutable_plugincontext() = WirePluginContext();
  (*wire.mutable_headers())["http_X-Custom"] = "1";
  // The refs are deliberately out of alphabetical order: a conversion that went through a sorted
  // container would put "A" at index 0 and fail below.
  for (const char* ref : {"B", "A", "C"}) {
    pluginv2::DataQuery* q = wire.add_queries();
    q->set_refid(ref);
    q->set_intervalms(250);
    q->set_maxdatapoints(100);
    q->set_json(R"({"queryType":"organizations"})");
    q->mutable_timerange()->set_fromepochms(1000);
    // 61000 - 1000 = 60000 ms, which is the 60 seconds expected of TimeRange.Duration().
    q->mutable_timerange()->set_toepochms(61000);
  }
  QueryDataRequest req = ConvertFromProtobuf::QueryDataRequest(wire);
  ASSERT_EQ(req.Queries.size(), 3u);
  EXPECT_EQ(req.Queries[0].RefID, "B");
  EXPECT_EQ(req.Queries[1].RefID, "A");
  EXPECT_EQ(req.Queries[0].Interval, std::chrono::milliseconds(250));
  EXPECT_EQ(req.Queries[0].MaxDataPoints, 100);
  EXPECT_EQ(req.Queries[0].TimeRange.Duration(), std::chrono::seconds(60));
  EXPECT_EQ(req.Queries[0].JSON, R"({"queryType":"organizations"})");
  EXPECT_EQ(req.Headers.at("http_X-Custom"), "1");

  // With a plugin context present, having no queries is valid and gives an empty list. Only the
  // missing context, tested in MalformedRequestsAreFaults, is refused.
  pluginv2::QueryDataRequest empty;
  *empty.mutable_plugincontext() = WirePluginContext();
  EXPECT_TRUE(ConvertFromProtobuf::QueryDataRequest(empty).Queries.empty());
}

// The wire carries milliseconds and the record holds nanoseconds, so the value is multiplied by
// 1,000,000 and can leave the int64 range. Such values must clamp to the nearest end of the range,
// since signed overflow is undefined behaviour in C++.
TEST(ConvertFromProtobufTest, IntervalSaturatesAtTheDurationRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Integer division gives 9223372036854, the largest millisecond count whose nanoseconds still
  // fit. One more, on either side of zero, has to saturate: to max() when positive, to min() when
  // negative.
  constexpr int64_t kLargestExact = kMax / 1'000'000;
  struct Case {
    int64_t interval_ms;
    core::Duration want;
  };
  const Case cases[] = {
      {0, core::Duration(0)},
      {-250, std::chrono::milliseconds(-250)},
      {kLargestExact, core::Duration(kLargestExact * 1'000'000)},
      {-kLargestExact, core::Duration(-kLargestExact * 1'000'000)},
      {kLargestExact + 1, core::Duration::max()},
      {kMax, core::Duration::max()},
      {-kLargestExact - 1, core::Duration::min()},
      {kMin, core::Duration::min()},
  };
  for (const Case& c : cases) {
    pluginv2::DataQuery q;
    q.set_intervalms(c.interval_ms);
    // Calling the mutable accessor is enough to make the submessage present. Without a time range
    // the query would be refused with a Fault before the interval could be compared.
    q.mutable_timerange();
    EXPECT_EQ(ConvertFromProtobuf::DataQuery(q).Interval, c.want) << c.interval_ms;
  }
}

TEST(ConvertFromProtobufTest, MalformedRequestsAreFaults) {
  pluginv2::QueryDataRequest no_context;
  EXPECT_THROW(ConvertFromProtobuf::QueryDataRequest(no_context), Fault);
  // This request has a valid context, so the fault can only come from the query that lacks a time
  // range.
  pluginv2::QueryDataRequest no_range;
  *no_range.mutable_plugincontext() = WirePluginContext();
  no_range.add_queries()->set_refid("A");
  EXPECT_THROW(ConvertFromProtobuf::QueryDataRequest(no_range), Fault);
  pluginv2::CallResourceRequest no_context_resource;
  EXPECT_THROW(ConvertFromProtobuf::CallResourceRequest(no_context_resource), Fault);
}

TEST(ConvertFromProtobufTest, CallResourceRequest) {
  pluginv2::CallResourceRequest wire;
  *wire.mutable_plugincontext() = WirePluginContext();
  wire.set_path("spec/query");
  wire.set_method("GET");
  wire.set_url("/api/plugins/x/resources/spec/query?a=1");
  wire.set_body("{}");
  // operator[] creates the map entry, and the reference then adds two values under one key. Both
  // must survive, in this order.
  auto& h = (*wire.mutable_headers())["accept"];
  h.add_values("a");
  h.add_values("b");
  CallResourceRequest req = ConvertFromProtobuf::CallResourceRequest(wire);
  EXPECT_EQ(req.Path, "spec/query");
  EXPECT_EQ(req.URL, "/api/plugins/x/resources/spec/query?a=1");
  EXPECT_EQ(req.Headers.at("accept"), (std::vector<std::string>{"a", "b"}));
  // The wire key is lower case and Headers keeps it so, while the lookup through GetHTTPHeaders
  // finds it as "Accept".
  EXPECT_EQ(req.GetHTTPHeaders().Values("Accept"), (std::vector<std::string>{"a", "b"}));
}

// An empty ref builds a frame with no RefID, which the response conversion is expected to fill in
// from the map key.
std::shared_ptr<data::Frame> FrameWithRef(std::string ref) {
  auto f = std::make_shared<data::Frame>("f", std::vector<data::Field>{});
  f->Fields.push_back(data::NewField<double>("v", std::nullopt, {1.5, 2.5}));
  f->RefID = std::move(ref);
  return f;
}

TEST(ConvertToProtobufTest, ResponseStatuses) {
  struct Case {
    const char* name;
    int status;
    std::optional<core::Error> error;
    int want_status;
    std::string want_error;
  };
  // Status 0 means unset: it becomes 200 without an error, or a code derived from the error's
  // kind, here 502 for a refused connection. An out-of-range status such as 700 becomes 0 without
  // an error and 500 with one. A valid status is kept whether or not there is an error.
  const Case cases[] = {
      {"no status, no error", 0, std::nullopt, 200, ""},
      {"no status, an error", 0, core::Error("bad").WithKinds(core::ErrorKind::kConnectionRefused), 502,
       "bad"},
      {"invalid status, no error", 700, std::nullopt, 0, ""},
      {"invalid status, an error", 700, core::Error("bad"), 500, "bad"},
      {"valid status, an error", 404, core::Error("nope"), 404, "nope"},
      {"valid status", 201, std::nullopt, 201, ""},
  };
  for (const Case& c : cases) {
    QueryDataResponse resp;
    DataResponse& r = resp.Responses["A"];
    r.Status = c.status;
    r.Error = c.error;
    r.ErrorSource = ErrorSource::Downstream();
    pluginv2::QueryDataResponse wire;
    ASSERT_TRUE(ConvertToProtobuf::QueryDataResponse(resp, &wire)) << c.name;
    const pluginv2::DataResponse& w = wire.responses().at("A");
    EXPECT_EQ(w.status(), c.want_status) << c.name;
    EXPECT_EQ(w.error(), c.want_error) << c.name;
    // The error source is written for every row, including those that carry no error.
    EXPECT_EQ(w.errorsource(), "downstream") << c.name;
    EXPECT_TRUE(w.jsonmeta().empty());
  }
}

// The conversion also writes to its input: a frame with an empty RefID takes the key of its map
// entry, while a frame that already names "B" keeps it even under "A".
TEST(ConvertToProtobufTest, FramesGetTheEntryRefIDAndAreEncoded) {
  QueryDataResponse resp;
  resp.Responses["A"].Frames = {FrameWithRef(""), FrameWithRef("B")};
  pluginv2::QueryDataResponse wire;
  ASSERT_TRUE(ConvertToProtobuf::QueryDataResponse(resp, &wire));
  EXPECT_EQ(resp.Responses["A"].Frames[0]->RefID, "A");
  EXPECT_EQ(resp.Responses["A"].Frames[1]->RefID, "B");
  const pluginv2::DataResponse& w = wire.responses().at("A");
  ASSERT_EQ(w.frames_size(), 2);
  // "ARROW1" is the magic string that opens an Arrow IPC file, so each frame was encoded in the
  // file format.
  for (const std::string& bytes : w.frames()) EXPECT_EQ(bytes.substr(0, 6), "ARROW1");
}

TEST(ConvertToProtobufTest, AbsentFrameFailsTheWholeResponse) {
  QueryDataResponse resp;
  resp.Responses["A"].Frames = {FrameWithRef("")};
  resp.Responses["B"].Frames = {nullptr};
  pluginv2::QueryDataResponse wire;
  core::Status s = ConvertToProtobuf::QueryDataResponse(resp, &wire);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "frame can not be nil");
  // Entry "A" is valid, yet it must not appear either: on failure the caller gets no half-filled
  // reply.
  EXPECT_EQ(wire.responses_size(), 0);
}

// Queries with 10, 1,000 and 3,000 numbers; `limit` bounds the reply.
core::Result<pluginv2::QueryDataResponse> ThreeSizes(QueryDataResponse& resp, size_t limit) {
  // At 8 bytes a double, the values alone take 80, 8,000 and 24,000 bytes, so the order by size is
  // clear whatever the encoding adds.
  for (auto [ref, rows] : {std::pair{"small", 10}, std::pair{"mid", 1000}, std::pair{"big", 3000}}) {
    resp.Responses[ref].Frames = {std::make_shared<data::Frame>(
        "f", std::vector<data::Field>{
                 data::NewField<double>("v", std::nullopt, std::vector<double>(static_cast<size_t>(rows), 1.5))})};
  }
  pluginv2::QueryDataResponse wire;
  if (core::Status s = ConvertToProtobuf::QueryDataResponse(resp, &wire, limit); !s) return core::Fail(s.error());
  return wire;
}

// The limit is inclusive, and queries are cut from the largest down until the reply fits. A cut
// query stays in the reply, with an error in place of its frames.
TEST(ConvertToProtobufTest, AReplyOverTheLimitLosesItsLargestQueriesFirst) {
  QueryDataResponse unlimited;
  // The limits are derived from measured sizes rather than fixed numbers, so the cases hold if the
  // encoding's overhead changes.
  const size_t full = ThreeSizes(unlimited, kMaxReplyBytes)->ByteSizeLong();
  const size_t small = ThreeSizes(unlimited, kMaxReplyBytes)->responses().at("small").ByteSizeLong();
  struct Case {
    const char* name;
    size_t limit;
    std::vector<std::string> cut;
  };
  // One byte over costs only "big", since dropping it frees far more than its error text needs.
  // With small + 400, "mid" cannot fit either, and the 400 bytes leave room for the two error
  // entries.
  const std::vector<Case> cases = {
      {"at the limit", full, {}},
      {"one byte over", full - 1, {"big"}},
      {"room for the small one", small + 400, {"big", "mid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh response for each case, because cutting empties the frames and sets the error in the
    // caller's record.
    QueryDataResponse resp;
    auto wire = ThreeSizes(resp, c.limit);
    ASSERT_TRUE(wire) << wire.error().Text();
    EXPECT_LE(wire->ByteSizeLong(), c.limit);
    for (const char* ref : {"small", "mid", "big"}) {
      const pluginv2::DataResponse& w = wire->responses().at(ref);
      const bool cut = std::find(c.cut.begin(), c.cut.end(), ref) != c.cut.end();
      EXPECT_EQ(w.frames_size(), cut ? 0 : 1) << ref;
      if (!cut) {
        EXPECT_EQ(w.error(), "") << ref;
        continue;
      }
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(w.error().rfind("response too large: ", 0), 0u) << w.error();
      EXPECT_NE(w.error().find(" bytes, limit " + std::to_string(c.limit)), std::string::npos) << w.error();
      EXPECT_EQ(w.errorsource(), "plugin");
      EXPECT_EQ(w.status(), 500);
      // The record the call's log and metric see says the same.
      ASSERT_TRUE(resp.Responses[ref].Error.has_value());
      EXPECT_EQ(resp.Responses[ref].Error->Text(), w.error());
      EXPECT_TRUE(resp.Responses[ref].Frames.empty());
    }
  }

  // Even errors alone do not fit: the whole reply fails.
  QueryDataResponse resp;
  // Ten bytes cannot hold even the three entries without frames, so the conversion returns an
  // error instead of a reply above the limit.
  auto wire = ThreeSizes(resp, 10);
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().Text().rfind("response too large: ", 0), 0u) << wire.error().Text();
  EXPECT_NE(wire.error().Text().find(", limit 10"), std::string::npos);
}

// No responses at all is a success with an empty map, not a failure.
TEST(ConvertToProtobufTest, EmptyResponseGivesEmptyMap) {
  QueryDataResponse resp;
  pluginv2::QueryDataResponse wire;
  ASSERT_TRUE(ConvertToProtobuf::QueryDataResponse(resp, &wire));
  EXPECT_EQ(wire.responses_size(), 0);
}

TEST(ConvertToProtobufTest, HealthStatuses) {
  pluginv2::CheckHealthResponse wire;
  ConvertToProtobuf::CheckHealthResponse({HealthStatus::kError, "down", "{}"}, &wire);
  EXPECT_EQ(wire.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(wire.message(), "down");
  EXPECT_EQ(wire.jsondetails(), "{}");
  // A try block instead of EXPECT_THROW lets the message be checked; FAIL covers the case where
  // nothing is thrown. The value 5 matches no wire status, and it raises a Fault rather than
  // returning a failed Status as an absent frame does.
  try {
    ConvertToProtobuf::CheckHealthResponse({static_cast<HealthStatus>(5), "", ""}, &wire);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "unsupported protobuf health status type in sdk");
  }
}

TEST(ConvertToProtobufTest, ResourceResponseHeaders) {
  CallResourceResponse r{200, {{"Content-Type", {"application/json"}}, {"X-Multi", {"1", "2"}}}, "{}"};
  pluginv2::CallResourceResponse wire;
  ConvertToProtobuf::CallResourceResponse(r, &wire);
  EXPECT_EQ(wire.code(), 200);
  EXPECT_EQ(wire.body(), "{}");
  ASSERT_EQ(wire.headers().at("X-Multi").values_size(), 2);
  EXPECT_EQ(wire.headers().at("X-Multi").values(1), "2");
}

}  // namespace
}  // namespace backend

namespace backend {
namespace {

TEST(StreamSenderTest, JSONIsCheckedBytesAreNot) {
  std::vector<std::string> sent;
  // The callback stands in for the transport and records each packet's data, so the test can tell
  // which sends got through.
  StreamSender s([&](const StreamPacket& p) -> core::Status {
    sent.push_back(p.Data);
    return {};
  });
  ASSERT_TRUE(s.SendJSON(R"({"a":1})"));
  core::Status bad = s.SendJSON("{not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid JSON data");
  ASSERT_TRUE(s.SendBytes("{not json"));
  data::Frame f("f", {data::NewField<double>("v", std::nullopt, {1})});
  ASSERT_TRUE(s.SendFrame(f, data::FrameIncludeSchemaOnly));
  // Four sends but three packets: the malformed JSON was refused before reaching the callback. The
  // same text is accepted by SendBytes, which does no check, and so sits at index 1.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], "{not json");
  EXPECT_NE(sent[2].find("\"schema\""), std::string::npos);
  // The frame does hold a value, so the missing "data" key is the effect of the schema-only
  // option.
  EXPECT_EQ(sent[2].find("\"data\""), std::string::npos);
}

}  // namespace
}  // namespace backend
