// Fuzzes the resource road: resource calls as the host sends them, served by
// the router. The first input byte picks the mode:
//   even: the editor routes of a client over the fuzz spec
//         (fuzz/common/fuzz_spec.h); the rest is "METHOD\nPATH\nURL\nBODY";
//   odd:  a router of its own; the rest is patterns, one a line, an empty
//         line, then "METHOD\nPATH\nBODY" of one call, whose handler writes
//         the body back (so the content sniffer sees it).
// Besides the sanitizers it checks what must hold for any call:
//   - a call that forms a request gets exactly one reply, first with a
//     status between 100 and 599;
//   - a 405 names the methods the path takes in "Allow", not the one asked;
//   - a body written without a type is labelled by sniffing;
//   - the handler of a route sees a value for each of its wildcards;
//   - what the editor routes answer with 200 is JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "backend/records.h"
#include "backend/resource/httpadapter.h"
#include "backend/resource/router.h"
#include "core/context.h"
#include "core/json.h"
#include "fuzz/common/fuzz_spec.h"
#include "pluginclient/client.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

// Splits off the text up to the next line feed.
std::string_view Line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

const pluginclient::Client& FuzzClient() {
  static const std::shared_ptr<pluginclient::Client> client = [] {
    backend::DataSourceInstanceSettings s;
    s.ID = 1;
    s.Name = "Fuzz";
    s.JSONData = R"({"services":{"api":{"server":{"id":"main"},"auth":{"id":"bearer"}},)"
                 R"("other":{"server":{"id":"alt"}}},"variables":{"tenant":"t"}})";
    s.DecryptedSecureJSONData = {{"api.token", "tok"}};
    auto c = pluginclient::New(fuzzspec::Spec(), s, {fuzzspec::FuzzOptions()});
    if (!c) {
      std::fprintf(stderr, "fuzz client: %s\n", c.error().Text().c_str());
      std::abort();
    }
    return *std::move(c);
  }();
  return *client;
}

std::string HeaderValue(const backend::CallResourceResponse& r, const std::string& name) {
  auto it = r.Headers.find(name);
  return it == r.Headers.end() || it->second.empty() ? std::string() : it->second.front();
}

// Serves `req` with `serve` and checks the replies; returns the first one.
template <typename Serve>
std::optional<backend::CallResourceResponse> Call(const backend::CallResourceRequest& req,
                                                  Serve serve) {
  std::vector<backend::CallResourceResponse> sent;
  backend::CallResourceResponseSenderFunc sender([&sent](const backend::CallResourceResponse& r) {
    sent.push_back(r);
    return core::Status();
  });
  core::Status st = serve(sender);
  if (!st) {
    Check(sent.empty(), "a call that forms no request gets no reply");
    return std::nullopt;
  }
  Check(sent.size() == 1, "one reply per call");
  const backend::CallResourceResponse& first = sent.front();
  Check(first.Status >= 100 && first.Status < 600, "the reply's status is valid");
  if (first.Status == 405) {
    std::string allow = HeaderValue(first, "Allow");
    Check(!allow.empty(), "a 405 names the methods it takes");
    std::string method = req.Method.empty() ? "GET" : req.Method;
    bool listed = false;
    for (size_t start = 0; start <= allow.size();) {
      size_t comma = allow.find(", ", start);
      std::string_view m = std::string_view(allow).substr(start, comma - start);
      if (m == method) listed = true;
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
    Check(!listed, "a 405 does not list the method asked");
  }
  if (!first.Body.empty()) Check(!HeaderValue(first, "Content-Type").empty(), "a body has a type");
  return first;
}

void EditorRoutes(std::string_view in) {
  backend::CallResourceRequest req;
  req.Method = std::string(Line(in));
  req.Path = std::string(Line(in));
  req.URL = std::string(Line(in));
  req.Body = std::string(in);
  req.PluginContext.OrgID = 1;
  auto& client = const_cast<pluginclient::Client&>(FuzzClient());
  auto first = Call(req, [&](backend::CallResourceResponseSender& sender) {
    return client.CallResource(core::Context::Background(), req, sender);
  });
  if (first && first->Status == 200 && !first->Body.empty()) {
    Check(core::json::Parse(first->Body).has_value(), "an editor route answers JSON");
  }
}

// The wildcards of an accepted pattern: braces can only open whole segments
// of its path (the part after the method and its blank).
size_t Wildcards(std::string_view pattern) {
  size_t blank = pattern.find_first_of(" \t");
  if (blank != std::string_view::npos) pattern.remove_prefix(blank);
  size_t n = 0;
  for (char c : pattern) n += c == '{';
  return n;
}

void OwnRouter(std::string_view in) {
  backend::resource::Router router;
  std::vector<std::string> patterns;
  bool routed = false;
  size_t wildcards = 0;
  size_t values = 0;
  while (!in.empty()) {
    std::string_view line = Line(in);
    if (line.empty()) break;
    std::string pattern(line);
    size_t n = Wildcards(pattern);
    try {
      router.Handle(pattern, [&routed, &wildcards, &values, n](
                                 backend::resource::ResponseWriter& w,
                                 const backend::resource::Request& r) {
        routed = true;
        wildcards = n;
        values = r.path_values.size();
        if (r.body) (void)w.Write(*r.body);
      });
    } catch (const std::invalid_argument&) {
      // A malformed or repeated pattern is refused; the router stays as it was.
    }
  }
  backend::CallResourceRequest req;
  req.Method = std::string(Line(in));
  req.Path = std::string(Line(in));
  req.Body = std::string(in);
  Call(req, [&](backend::CallResourceResponseSender& sender) {
    return backend::resource::ServeResourceCall(core::Context::Background(), req, sender,
                                                std::cref(router), fuzzspec::QuietLogger());
  });
  if (routed) Check(values == wildcards, "a handler sees every wildcard of its route");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    EditorRoutes(in);
  } else {
    OwnRouter(in);
  }
  return 0;
}
