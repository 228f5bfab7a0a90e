/*
 * Wraps a dialer so that its attempts are timed, logged on failure and reported to a metric under
 * a short result code. The wrapper passes the inner result through unchanged, so ownership of a
 * connected descriptor goes straight to the caller. Codes for failures are derived from the
 * error's text, which ties them to the wording used by the dialing code.
 */
#include "backend/proxy/instrumented.h"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "backend/metrics/defaults.h"
#include "backend/proxy/op_error.h"

namespace backend::proxy {
namespace {

// The SOCKS5 reply texts with their codes, in the order they are checked.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kReplyCodes = {{
    {"general SOCKS server failure", "1"},
    {"connection not allowed by ruleset", "2"},
    {"network unreachable", "3"},
    {"host unreachable", "4"},
    {"connection refused", "5"},
    {"TTL expired", "6"},
    {"command not supported", "7"},
    {"address type not supported", "8"},
}};

// The digits after the first "unknown code: " that has any.
std::string UnknownCodeDigits(std::string_view text) {
  constexpr std::string_view kMarker = "unknown code: ";
  for (size_t at = text.find(kMarker); at != std::string_view::npos;
       at = text.find(kMarker, at + 1)) {
    // In "unknown code: 91" the marker takes 14 characters, `end` moves from 14 to 16, and "91" is
    // returned. A marker with no digit after it sends the search on to the next one.
    size_t end = at + kMarker.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at + kMarker.size()) return std::string(text.substr(at + kMarker.size(), end - at - kMarker.size()));
  }
  return {};
}

}  // namespace

std::string DialCode(const core::Error& err) {
  if (!IsNetOpError(err)) return "dial_error";
  const std::string_view text = err.Text();
  // Reply phrases match anywhere in the text and win over the endings tested below, so a text with
  // "host unreachable" gives "4" even if it ends in "EOF".
  for (const auto& [reply, code] : kReplyCodes) {
    if (text.find(reply) != std::string_view::npos) return std::string(code);
  }
  if (text.ends_with("EOF")) return "eof_error";
  if (text.ends_with("i/o timeout")) return "io_timeout_error";
  if (text.ends_with("context canceled") || text.ends_with("operation was canceled")) {
    return "context_canceled_error";
  }
  // Reached only when no known phrase or ending matched, so a numeric code outside the table is
  // still reported by its own digits.
  if (std::string digits = UnknownCodeDigits(text); !digits.empty()) return digits;
  return "socks_unknown_error";
}

ContextDialer NewInstrumentedDialer(std::string datasource_name, std::string datasource_type,
                                    ContextDialer inner, log::LoggerPtr logger) {
  return [name = std::move(datasource_name), type = std::move(datasource_type),
          inner = std::move(inner), logger = std::move(logger)](
             const core::Context& ctx, std::string_view network,
             std::string_view address) -> core::Result<int> {
    // Without a fixed logger, one is derived from the context on each call.
    const log::LoggerPtr log = logger ? logger : log::Default()->FromContext(ctx);
    // Returning before the timer starts keeps calls that were already cancelled out of the metric.
    if (auto err = ctx.Err()) {
      log->Debug("context cancelled or deadline exceeded, returning context error");
      return core::Fail(*err);
    }
    const auto start = std::chrono::steady_clock::now();
    core::Result<int> conn = inner(ctx, network, address);
    // "0" stands for success and is replaced only if the dial fails.
    std::string code = "0";
    if (!conn) {
      code = DialCode(conn.error());
      if (IsNetOpError(conn.error())) {
        log->Error("received opErr from dialer", {"network", network, "addr", address, "opErr",
                                                  conn.error(), "code", code});
      } else {
        // DialCode gives "dial_error" for these; the metric receives it, but the log line leaves
        // it out.
        log->Error("received err from dialer",
                   {"network", network, "addr", address, "err", conn.error()});
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    metrics::ObserveSecureSocksDial(code, name, type, seconds);
    return conn;
  };
}

}  // namespace backend::proxy
