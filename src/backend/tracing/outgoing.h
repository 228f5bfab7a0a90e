// The client span of one outgoing HTTP request, for the tracing middleware of
// the HTTP clients:
//
//   OutgoingRequest out = StartOutgoingRequest(*tracer, req.context, options.Labels, req.header);
//   req.context = out.context;  // the span and its client-trace observer
//   core::Result<Response> r = next->RoundTrip(req);
//   FinishOutgoingRequest(*out.span, {.url = req.url.String(), .method = req.method,
//                                     .error = r ? nullptr : &r.error(),
//                                     .status_code = r ? r->status_code : 0,
//                                     .content_length = r ? r->content_length : -1});
//
// Safe for concurrent use; each request has its own span.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/tracing/tracing.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"
#include "core/time.h"

namespace backend::tracing {

inline constexpr char kOutgoingRequestSpanName[] = "HTTP Outgoing Request";

struct OutgoingRequest {
  // `parent` with the client span active; the request continues with it.
  core::Context context;
  std::shared_ptr<Span> span;
};

// Starts "HTTP Outgoing Request" (kind client) with `tracer` as a child of
// the span in `parent`, attaches a client-trace observer that records what
// the transport reports as events of the span (only when the span records),
// sets one text attribute per label, and writes the new span's trace context
// into `headers` with the process-wide propagator (nothing when none was set
// up).
OutgoingRequest StartOutgoingRequest(Tracer& tracer, const core::Context& parent,
                                     const std::map<std::string, std::string>& labels,
                                     core::HttpHeader& headers);

struct OutgoingResult {
  // The request URL; a user name and password in it are left out of the span.
  std::string_view url;
  std::string_view method;
  // The next stage's failure; null when a response came back.
  const core::Error* error = nullptr;
  int status_code = 0;
  // The response's declared length; -1 when unknown.
  int64_t content_length = -1;
};

// Sets "http.url" and "http.method"; for a failure the status error "request
// failed" and the recorded error; for a response "http.content_length" (when
// greater than 0), "http.status_code", and for a status of 400 or more the
// status error "error with HTTP status code <code>". Then ends the span.
// A span that does not record is only ended.
void FinishOutgoingRequest(Span& span, const OutgoingResult& result);

// What a transport observed of one exchange's connection, as offsets from
// `start` (the moment a connection was asked for). A stage whose offsets are
// absent did not happen; `failed` names the stage that failed, if any.
struct ClientTrace {
  enum class Stage { kNone, kGetConn, kDNS, kConnect, kTLS, kSend, kReceive };

  std::chrono::system_clock::time_point start;
  std::string host_port;  // the host and port asked for
  bool reused = false;
  bool was_idle = false;
  core::Duration idle_time{};
  std::string remote_addr;  // "ip:port"
  std::string local_addr;
  std::vector<std::string> dns_addrs;
  std::string network = "tcp";
  bool tls = false;

  std::optional<core::Duration> dns_done;
  std::optional<core::Duration> connect_done;
  std::optional<core::Duration> tls_done;
  std::optional<core::Duration> headers_written;
  std::optional<core::Duration> request_written;
  std::optional<core::Duration> first_byte;
  std::optional<core::Duration> done;
  // Interim (1xx) responses received, in order: 100 adds "GOT 100 -
  // Continue", others "GOT 1xx" with "http.status" and "http.mime" (the
  // interim response's headers as text); `waited_for_continue` (the request
  // asked for a 100 answer before its body) adds "GOT 100 - Wait".
  struct Interim {
    int code = 0;
    std::string mime;
  };
  std::vector<Interim> interim;
  bool waited_for_continue = false;

  Stage failed = Stage::kNone;
  std::string error;
};

// The "http.mime" text of an interim response's headers: the header set in
// its default text form, "map[Link:[</a.css>; rel=preload] X-Id:[1 2]]".
std::string InterimHeaderText(const core::HttpHeader& header);

// What a transport calls, once per exchange, with what it observed; carried
// in the request context.
using ClientTraceObserver = std::function<void(const ClientTrace&)>;
core::Context WithClientTraceObserver(const core::Context& ctx, ClientTraceObserver observer);
// Null when the context carries none.
const ClientTraceObserver* ClientTraceObserverFromContext(const core::Context& ctx);

// Adds the events of `trace` to `span`: "http.getconn", "http.dns",
// "http.connect.<address>", "http.tls", "http.send" and "http.receive", each
// as a ".start" and a ".done" event (the failed stage's done event carrying
// "<stage>.error"), plus the interim-response events.
void RecordClientTraceEvents(Span& span, const ClientTrace& trace);

}  // namespace backend::tracing
