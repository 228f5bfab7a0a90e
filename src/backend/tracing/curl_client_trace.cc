#include "backend/tracing/curl_client_trace.h"

#include <curl/curl.h>

namespace backend::tracing {
namespace {

// A stage offset in microseconds; absent when curl reports none (0).
std::optional<core::Duration> Offset(CURL* h, CURLINFO info) {
  curl_off_t us = 0;
  if (curl_easy_getinfo(h, info, &us) != CURLE_OK || us <= 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

std::string Address(CURL* h, CURLINFO ip_info, CURLINFO port_info) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(h, ip_info, &ip) != CURLE_OK || ip == nullptr || *ip == '\0') return "";
  curl_easy_getinfo(h, port_info, &port);
  std::string s(ip);
  if (s.find(':') != std::string::npos) s = "[" + s + "]";
  return s + ":" + std::to_string(port);
}

}  // namespace

ClientTrace ClientTraceFromCurl(CURL* h, std::chrono::system_clock::time_point start, std::string host_port,
                                int result, std::string error) {
  ClientTrace t;
  t.start = start;
  t.host_port = std::move(host_port);
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  t.reused = connects == 0 && result == CURLE_OK;
  t.remote_addr = Address(h, CURLINFO_PRIMARY_IP, CURLINFO_PRIMARY_PORT);
  t.local_addr = Address(h, CURLINFO_LOCAL_IP, CURLINFO_LOCAL_PORT);
  char* ip = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0') {
    t.dns_addrs.push_back(ip);
  }
  char* scheme = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr) {
    t.tls = std::string(scheme) == "HTTPS" || std::string(scheme) == "https";
  }
  t.dns_done = Offset(h, CURLINFO_NAMELOOKUP_TIME_T);
  t.connect_done = Offset(h, CURLINFO_CONNECT_TIME_T);
  t.tls_done = Offset(h, CURLINFO_APPCONNECT_TIME_T);
  t.headers_written = Offset(h, CURLINFO_PRETRANSFER_TIME_T);
  t.request_written = t.headers_written;
  t.first_byte = Offset(h, CURLINFO_STARTTRANSFER_TIME_T);
  t.done = Offset(h, CURLINFO_TOTAL_TIME_T);
  if (t.reused) t.dns_done = t.connect_done = t.tls_done = std::nullopt;
  if (result != CURLE_OK) {
    t.error = std::move(error);
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        t.failed = ClientTrace::Stage::kDNS;
        break;
      case CURLE_COULDNT_CONNECT:
        t.failed = ClientTrace::Stage::kConnect;
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
        t.failed = ClientTrace::Stage::kTLS;
        break;
      case CURLE_SEND_ERROR:
        t.failed = ClientTrace::Stage::kSend;
        break;
      default:
        // By how far the transfer got.
        if (!t.dns_done && !t.connect_done) t.failed = ClientTrace::Stage::kDNS;
        else if (!t.connect_done) t.failed = ClientTrace::Stage::kConnect;
        else if (t.tls && !t.tls_done) t.failed = ClientTrace::Stage::kTLS;
        else if (!t.headers_written) t.failed = ClientTrace::Stage::kSend;
        else t.failed = ClientTrace::Stage::kReceive;
    }
  }
  return t;
}

}  // namespace backend::tracing
