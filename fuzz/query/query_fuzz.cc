// Fuzzes what a data source's settings and a panel bring: input is a jsonData
// document, a line feed, and a panel query's JSON. The jsonData is decoded and
// a client built from it (over the fuzz spec, fuzz/common/fuzz_spec.h); the
// query is decoded and taken along the query road up to the request that
// would be sent (parameters prepared and placed, body composed, credentials
// added), without sending it. Besides the sanitizers it checks what must hold
// for any input:
//   - path parameters fill exactly one segment each: the placed path has the
//     definition's segments, and no query or fragment;
//   - the request goes to the chosen server: a panel value never changes the
//     scheme, host or port of the URL;
//   - a composed body is JSON.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "backend/httpclient/url.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "fuzz/common/fuzz_spec.h"
#include "pluginclient/client.h"
#include "pluginclient/params.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

backend::DataSourceInstanceSettings Settings(std::string json_data) {
  backend::DataSourceInstanceSettings s;
  s.ID = 7;
  s.UID = "fuzz";
  s.Name = "Fuzz";
  s.JSONData = std::move(json_data);
  s.DecryptedSecureJSONData = {{"api.password", "pw"},
                               {"api.token", "tok"},
                               {"api.clientSecret", "secret"},
                               {"api.apiKey.X-Api-Key", "k1"},
                               {"api.apiKey.token", "k2"},
                               {"other.token", "tok2"}};
  return s;
}

// The client of a fixed, valid configuration, for queries whose jsonData
// gives no client.
const pluginclient::Client& FallbackClient() {
  static const std::shared_ptr<pluginclient::Client> client = [] {
    auto c = pluginclient::New(
        fuzzspec::Spec(),
        Settings(R"({"services":{"api":{"server":{"id":"main"},"auth":{"id":"keys"}},)"
                 R"("other":{"server":{"id":"alt"},"auth":{"id":"bearer"}}},)"
                 R"("variables":{"tenant":"t1"}})"),
        {fuzzspec::FuzzOptions()});
    if (!c) {
      std::fprintf(stderr, "fallback client: %s\n", c.error().Text().c_str());
      std::abort();
    }
    return *std::move(c);
  }();
  return *client;
}

// `s` with its valid %XX escapes decoded (escaping differs between a parsed
// base URL and a built one; what the server sees is the same).
std::string Unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
        hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

size_t Segments(std::string_view path) { return std::count(path.begin(), path.end(), '/'); }

void RunQuery(const pluginclient::Client& client, std::string_view query_json) {
  backend::DataQuery panel;
  panel.JSON = std::string(query_json);
  auto query = pluginclient::DecodeQuery(panel);
  if (!query) return;
  std::string service_id = query->ServiceId;
  if (service_id.empty()) service_id = client.Spec().Services.front();
  const pluginclient::ServiceClient* service = client.FindService(service_id);
  if (!service) return;
  auto def = service->query_defs().find(query->QueryType);
  if (def == service->query_defs().end()) return;
  const pluginspec::Query& definition = def->second;

  const core::Time from = core::Time::FromUnixMilli(1700000000000);
  const core::Time to = core::Time::FromUnixMilli(1700003600000);
  const backend::User user{"login", "Name", "a@b.c", "Admin"};
  auto prepared = pluginclient::PrepareParams(query->Params, definition.Params, from, to, &user);
  if (!prepared) return;
  for (const auto& [key, value] : *prepared) (void)pluginclient::ValueText(value);
  query->Params = *prepared;
  if (!definition.Executor.empty()) return;

  auto placed = pluginclient::HandleQueryParams(*prepared, definition);
  if (!placed) return;
  Check(Segments(placed->path) == Segments(definition.Path), "path values add no segments");
  Check(placed->path.find_first_of("?#") == std::string::npos, "path values add no query");

  std::optional<std::string> body;
  std::string method = "GET";
  if (definition.Method == "POST") {
    const core::Context ctx = core::Context::Background();
    auto composed = pluginclient::ComposeBody(ctx, *service, client.Customizations(), *query,
                                              definition);
    if (!composed) return;
    Check(core::json::Parse(*composed).has_value(), "a composed body is JSON");
    body = std::move(*composed);
    method = "POST";
  }

  auto base = backend::httpclient::ParseUrl(service->base_url());
  pluginclient::RequestResult built = service->GetRequest(core::Context::Background(), method,
                                                          placed->path, body, placed->values);
  if (!built.request || !base) return;
  const backend::httpclient::Url& url = built.request->url;
  Check(url.scheme == base->scheme && url.host == base->host, "the request keeps its server");
  Check(Unescape(url.path).starts_with(Unescape(base->path)), "the request keeps the server's base path");
  (void)url.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view json_data = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view query_json = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  std::shared_ptr<pluginclient::Client> own;
  if (pluginclient::DecodeJsonData(json_data)) {
    auto c = pluginclient::New(fuzzspec::Spec(), Settings(std::string(json_data)),
                               {fuzzspec::FuzzOptions()});
    if (c) own = *std::move(c);
  }
  RunQuery(own ? *own : FallbackClient(), query_json);
  return 0;
}
