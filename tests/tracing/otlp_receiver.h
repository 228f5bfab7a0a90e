// A trace collector for tests: a gRPC TraceService on a loopback port that
// keeps every span it receives, flattened with its resource and scope. It can
// hold exports back (a slow collector) until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace testsupport {

namespace otlp = opentelemetry::proto;

struct ReceivedSpan {
  otlp::trace::v1::Span span;
  otlp::resource::v1::Resource resource;
  otlp::common::v1::InstrumentationScope scope;

  // Attribute values by key as text ("" when absent); ints in decimal, bools
  // as true/false.
  std::string Attr(std::string_view key) const { return AttrOf(span.attributes(), key); }
  bool HasAttr(std::string_view key) const { return FindIn(span.attributes(), key) != nullptr; }
  std::string ResourceAttr(std::string_view key) const { return AttrOf(resource.attributes(), key); }

  template <typename Field>
  static const otlp::common::v1::AnyValue* FindIn(const Field& attrs, std::string_view key) {
    for (const auto& kv : attrs)
      if (kv.key() == key) return &kv.value();
    return nullptr;
  }
  template <typename Field>
  static std::string AttrOf(const Field& attrs, std::string_view key) {
    const otlp::common::v1::AnyValue* v = FindIn(attrs, key);
    if (v == nullptr) return "";
    switch (v->value_case()) {
      case otlp::common::v1::AnyValue::kStringValue: return v->string_value();
      case otlp::common::v1::AnyValue::kIntValue: return std::to_string(v->int_value());
      case otlp::common::v1::AnyValue::kBoolValue: return v->bool_value() ? "true" : "false";
      case otlp::common::v1::AnyValue::kDoubleValue: return std::to_string(v->double_value());
      default: return "?";
    }
  }
};

inline std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

class OtlpReceiver final : public otlp::collector::trace::v1::TraceService::Service {
 public:
  OtlpReceiver() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~OtlpReceiver() override {
    Release();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  grpc::Status Export(grpc::ServerContext* sc,
                      const otlp::collector::trace::v1::ExportTraceServiceRequest* req,
                      otlp::collector::trace::v1::ExportTraceServiceResponse*) override {
    std::unique_lock lock(mu_);
    ++exports_;
    cv_.notify_all();
    while (hold_ && !sc->IsCancelled()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    if (sc->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    for (const auto& rs : req->resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) spans_.push_back(ReceivedSpan{s, rs.resource(), ss.scope()});
      }
    }
    cv_.notify_all();
    return grpc::Status::OK;
  }

  // Holds every export until Release (the collector is slow).
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  // Waits until `pred` holds for the spans received so far; returns them.
  std::vector<ReceivedSpan> WaitFor(const std::function<bool(const std::vector<ReceivedSpan>&)>& pred,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return pred(spans_); });
    return spans_;
  }
  // Waits until at least `n` export calls arrived.
  bool WaitForExports(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return exports_ >= n; });
  }
  std::vector<ReceivedSpan> spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }
  int exports() {
    std::lock_guard lock(mu_);
    return exports_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedSpan> spans_;
  int exports_ = 0;
  bool hold_ = false;
};

// The first span named `name`, or nullptr.
inline const ReceivedSpan* FindSpan(const std::vector<ReceivedSpan>& spans, std::string_view name) {
  for (const ReceivedSpan& s : spans)
    if (s.span.name() == name) return &s;
  return nullptr;
}

}  // namespace testsupport
