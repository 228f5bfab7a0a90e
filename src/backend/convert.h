// Conversions between the plugin protocol's wire messages (package pluginv2)
// and the call records that handlers see.
//
// Conversions are pure functions and keep no state. A request without its
// plugin context, or a query without its time range, is malformed: the
// conversion raises a `Fault` (fault.h), which the gRPC boundary turns into
// status Unknown. Only the adapters include this header (it names the
// generated wire types).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/admission.h"
#include "backend/records.h"
#include "backend/stream.h"
#include "core/error.h"

namespace pluginv2 {
class PluginContext;
class DataSourceInstanceSettings;
class TimeRange;
class DataQuery;
class QueryDataRequest;
class QueryDataResponse;
class CheckHealthRequest;
class CheckHealthResponse;
class CallResourceRequest;
class CallResourceResponse;
class SubscribeStreamRequest;
class SubscribeStreamResponse;
class PublishStreamRequest;
class PublishStreamResponse;
class RunStreamRequest;
class StreamPacket;
class AdmissionRequest;
class ValidationResponse;
class MutationResponse;
class ConversionRequest;
class ConversionResponse;
class CollectMetricsResponse;
}  // namespace pluginv2

namespace backend {

struct ConvertFromProtobuf {
  static ::backend::PluginContext PluginContext(const pluginv2::PluginContext& p);
  // Absent when `p` is null. `Type` is set to the plugin ID.
  static std::optional<::backend::DataSourceInstanceSettings> DataSourceInstanceSettings(
      const pluginv2::DataSourceInstanceSettings* p, std::string_view plugin_id);
  // Null when the text is empty or does not parse.
  static std::shared_ptr<const ::backend::UserAgent> UserAgent(std::string_view text);
  static ::backend::TimeRange TimeRange(const pluginv2::TimeRange& p);
  static ::backend::DataQuery DataQuery(const pluginv2::DataQuery& p);
  static ::backend::QueryDataRequest QueryDataRequest(const pluginv2::QueryDataRequest& p);
  static ::backend::CheckHealthRequest CheckHealthRequest(const pluginv2::CheckHealthRequest& p);
  static ::backend::CallResourceRequest CallResourceRequest(const pluginv2::CallResourceRequest& p);
  static ::backend::SubscribeStreamRequest SubscribeStreamRequest(
      const pluginv2::SubscribeStreamRequest& p);
  static ::backend::PublishStreamRequest PublishStreamRequest(
      const pluginv2::PublishStreamRequest& p);
  static ::backend::RunStreamRequest RunStreamRequest(const pluginv2::RunStreamRequest& p);
  static ::backend::AdmissionRequest AdmissionRequest(const pluginv2::AdmissionRequest& p);
  static ::backend::ConversionRequest ConversionRequest(const pluginv2::ConversionRequest& p);
};

// The largest message gRPC can send: a protobuf message is at most 2 GiB - 1.
inline constexpr size_t kMaxReplyBytes = 2147483647;

struct ConvertToProtobuf {
  // Encodes every frame as an Arrow IPC file and fills status and source.
  // Frames without a RefID get their entry's key (the records are changed).
  // Fails with "frame can not be nil" for an absent frame, or with the
  // encoder's error; nothing is produced then.
  //
  // A reply is never larger than `max_bytes`: while it would be, the query
  // with the largest entry loses its frames and fails alone with "response
  // too large: <reply bytes> bytes, limit <max_bytes>" (source plugin), in
  // the wire reply and in `resp`, so that the call's own records see the
  // failure. Only when the reply of errors alone is still too large does the
  // whole conversion fail with that text.
  static core::Status QueryDataResponse(::backend::QueryDataResponse& resp,
                                        pluginv2::QueryDataResponse* out,
                                        size_t max_bytes = kMaxReplyBytes);
  // Faults with "unsupported protobuf health status type in sdk" for a status
  // other than unknown, OK and error.
  static void CheckHealthResponse(const CheckHealthResult& r, pluginv2::CheckHealthResponse* out);
  static void CallResourceResponse(const ::backend::CallResourceResponse& r,
                                   pluginv2::CallResourceResponse* out);
  static void SubscribeStreamResponse(const ::backend::SubscribeStreamResponse& r,
                                      pluginv2::SubscribeStreamResponse* out);
  static void PublishStreamResponse(const ::backend::PublishStreamResponse& r,
                                    pluginv2::PublishStreamResponse* out);
  static void StreamPacket(const ::backend::StreamPacket& r, pluginv2::StreamPacket* out);
  static void ValidationResponse(const ::backend::ValidationResponse& r,
                                 pluginv2::ValidationResponse* out);
  static void MutationResponse(const ::backend::MutationResponse& r,
                               pluginv2::MutationResponse* out);
  static void ConversionResponse(const ::backend::ConversionResponse& r,
                                 pluginv2::ConversionResponse* out);
  static void CollectMetricsResult(const ::backend::CollectMetricsResult& r,
                                   pluginv2::CollectMetricsResponse* out);
};

}  // namespace backend
