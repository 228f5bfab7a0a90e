// The client trace of one libcurl transfer, read from the easy handle after
// curl_easy_perform: the stage timings, the connection's addresses and
// whether it was reused, and the stage that failed. For the HTTP transport,
// which hands the result to the request's ClientTraceObserver (outgoing.h).
#pragma once

#include <chrono>
#include <string>

#include "backend/tracing/outgoing.h"

typedef void CURL;

namespace backend::tracing {

// `handle` is the easy handle of the finished transfer, `start` when the
// transfer began, `host_port` the host and port asked for, `result` the
// CURLcode curl_easy_perform returned and `error` its text (empty on success).
// `dialed` is the "ip:port" the caller opened a connection to, if it knows
// it: libcurl names no address for a connection that failed. libcurl
// reports no write-completion time, so the request counts as written when
// the transfer began sending; the name lookup reports the address used, and
// a host that is an IP address has no name lookup.
ClientTrace ClientTraceFromCurl(CURL* handle, std::chrono::system_clock::time_point start,
                                std::string host_port, int result, std::string error,
                                std::string dialed = "");

}  // namespace backend::tracing
