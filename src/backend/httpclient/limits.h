// Process-wide bounds of outgoing HTTP: the most a response body may hold
// once decompressed, and the longest a request may run when its context
// carries no deadline of its own. Every transport applies both (a transport's
// own settings may replace them, see TransportOptions), so no remote answer
// can fill the memory or hold a thread, a connection and its descriptors
// forever.
//
// Both are read once, from the environment, when the process starts:
//   VT_KORIMO_HTTP_MAX_BODY_BYTES   bytes, a positive integer (default 268435456, 256 MiB)
//   VT_KORIMO_HTTP_REQUEST_TIMEOUT  a duration such as "90s" or "10m" (default 5m)
// A value that is not valid is reported in the log and the default is used.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/time.h"

namespace backend::httpclient {

inline constexpr char kMaxBodyBytesEnv[] = "VT_KORIMO_HTTP_MAX_BODY_BYTES";
inline constexpr char kRequestTimeoutEnv[] = "VT_KORIMO_HTTP_REQUEST_TIMEOUT";
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{256} << 20;
inline constexpr core::Duration kDefaultRequestTimeout = std::chrono::minutes(5);

struct RequestLimits {
  // A response whose body grows past this fails with "response body too
  // large"; the rest of it is not read.
  int64_t max_body_bytes = kDefaultMaxBodyBytes;
  // A request whose context has no deadline is stopped after this.
  core::Duration request_timeout = kDefaultRequestTimeout;
};

// The limits of the process, read from the environment at start. Safe for
// concurrent use; the record never changes.
const RequestLimits& ProcessRequestLimits();

// Reads the two variables now; invalid values give the defaults and a warning
// in the log. For the process's own record and for tests.
RequestLimits RequestLimitsFromEnvironment();

}  // namespace backend::httpclient
