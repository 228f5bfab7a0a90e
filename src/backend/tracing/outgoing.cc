#include "backend/tracing/outgoing.h"

#include "backend/tracing/propagation.h"
#include "core/format.h"

namespace backend::tracing {
namespace {

// "scheme://user:password@host/..." without "user:password@".
std::string WithoutUserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authority = scheme + 3;
  size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// The host of "host:port" or "[v6]:port": the name a lookup is made for.
std::string HostOf(std::string_view host_port) {
  size_t colon = host_port.rfind(':');
  if (colon != std::string_view::npos && host_port.find(']') == std::string_view::npos &&
      host_port.find(':') != colon) {
    return std::string(host_port);  // a bare IPv6 address
  }
  std::string_view host = colon == std::string_view::npos ? host_port : host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

const core::ContextKey<ClientTraceObserver> kClientTraceKey{"clientTraceObserver"};

}  // namespace

core::Context WithClientTraceObserver(const core::Context& ctx, ClientTraceObserver observer) {
  return ctx.WithValue(kClientTraceKey, std::move(observer));
}

const ClientTraceObserver* ClientTraceObserverFromContext(const core::Context& ctx) {
  return ctx.Value(kClientTraceKey);
}

std::string InterimHeaderText(const core::HttpHeader& header) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : header) {
    if (!first) out += ' ';
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += (i == 0 ? "" : " ") + values[i];
    out += ']';
  }
  return out + "]";
}

OutgoingRequest StartOutgoingRequest(Tracer& tracer, const core::Context& parent,
                                     const std::map<std::string, std::string>& labels,
                                     core::HttpHeader& headers) {
  StartOptions opts;
  opts.kind = SpanKind::kClient;
  auto [ctx, span] = tracer.StartSpan(parent, kOutgoingRequestSpanName, std::move(opts));
  if (span->IsRecording()) {
    ctx = WithClientTraceObserver(ctx, [span = span](const ClientTrace& t) { RecordClientTraceEvents(*span, t); });
    for (const auto& [key, value] : labels) span->SetAttribute(key, value);
  }
  HeaderCarrier carrier(headers);
  GlobalPropagator()->Inject(ctx, carrier);
  return OutgoingRequest{std::move(ctx), std::move(span)};
}

void FinishOutgoingRequest(Span& span, const OutgoingResult& result) {
  if (!span.IsRecording()) {
    span.End();
    return;
  }
  span.SetAttribute("http.url", WithoutUserInfo(result.url));
  span.SetAttribute("http.method", std::string(result.method));
  if (result.error != nullptr) {
    span.SetStatus(StatusCode::kError, "request failed");
    span.RecordError(*result.error);
  } else {
    if (result.content_length > 0) span.SetAttribute("http.content_length", result.content_length);
    span.SetAttribute("http.status_code", static_cast<int64_t>(result.status_code));
    if (result.status_code >= 400) {
      span.SetStatus(StatusCode::kError,
                     core::Sprintf("error with HTTP status code %s", std::to_string(result.status_code)));
    }
  }
  span.End();
}

void RecordClientTraceEvents(Span& span, const ClientTrace& t) {
  using Stage = ClientTrace::Stage;
  auto at = [&t](core::Duration d) {
    return t.start + std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  };
  // The done event of a stage: its attributes plus the error when it failed.
  auto done = [&](std::string prefix, Stage stage, std::vector<Attribute> attrs, core::Duration when) {
    if (t.failed == stage) attrs.push_back({prefix + ".error", t.error});
    span.AddEventAt(prefix + ".done", std::move(attrs), at(when));
  };
  core::Duration now{0};

  span.AddEventAt("http.getconn.start", {{"net.host.name", t.host_port}}, at(now));
  if (!t.reused) {
    if (t.dns_done || t.failed == Stage::kDNS) {
      span.AddEventAt("http.dns.start", {{"net.host.name", HostOf(t.host_port)}}, at(now));
      std::string addrs;
      for (const std::string& a : t.dns_addrs) addrs += (addrs.empty() ? "" : ",") + a;
      now = t.dns_done.value_or(now);
      done("http.dns", Stage::kDNS, {{"http.dns.addrs", addrs.empty() ? std::string("undefined") : addrs}}, now);
      if (t.failed == Stage::kDNS) return;
    }
    if (t.connect_done || t.failed == Stage::kConnect) {
      std::string prefix = "http.connect." + t.remote_addr;
      span.AddEventAt(prefix + ".start", {{"http.remote", t.remote_addr}, {"http.conn.start.network", t.network}},
                      at(now));
      now = t.connect_done.value_or(now);
      done(prefix, Stage::kConnect,
           {{"http.conn.done.addr", t.remote_addr}, {"http.conn.done.network", t.network}}, now);
      if (t.failed == Stage::kConnect) return;
    }
    if (t.tls && (t.tls_done || t.failed == Stage::kTLS)) {
      span.AddEventAt("http.tls.start", {}, at(now));
      now = t.tls_done.value_or(now);
      done("http.tls", Stage::kTLS, {}, now);
      if (t.failed == Stage::kTLS) return;
    }
  }
  std::vector<Attribute> conn{{"http.remote", t.remote_addr},
                              {"http.local", t.local_addr},
                              {"http.conn.reused", t.reused},
                              {"http.conn.wasidle", t.was_idle}};
  if (t.was_idle) conn.push_back({"http.conn.idletime", core::DurationText(t.idle_time)});
  done("http.getconn", Stage::kGetConn, std::move(conn), now);
  if (t.failed == Stage::kGetConn) return;

  if (t.headers_written || t.failed == Stage::kSend) {
    now = t.headers_written.value_or(now);
    span.AddEventAt("http.send.start", {}, at(now));
    if (t.waited_for_continue) span.AddEventAt("GOT 100 - Wait", {}, at(now));
    now = t.request_written.value_or(now);
    done("http.send", Stage::kSend, {}, now);
    if (t.failed == Stage::kSend) return;
  }
  for (const ClientTrace::Interim& interim : t.interim) {
    if (interim.code == 100) {
      span.AddEventAt("GOT 100 - Continue", {}, at(now));
    } else {
      span.AddEventAt("GOT 1xx", {{"http.status", static_cast<int64_t>(interim.code)}, {"http.mime", interim.mime}},
                      at(now));
    }
  }
  if (t.first_byte || t.failed == Stage::kReceive) {
    now = t.first_byte.value_or(now);
    span.AddEventAt("http.receive.start", {}, at(now));
    done("http.receive", Stage::kReceive, {}, t.done.value_or(now));
  }
}

}  // namespace backend::tracing
