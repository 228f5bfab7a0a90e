// The instrumented dialer: wraps the SOCKS dialer of one data source, times
// every dial and counts it in the dial histogram
// (vantor_secure_socks_requests_duration) with a result code, and logs
// failed dials.
#pragma once

#include <string>

#include "backend/log/log.h"
#include "backend/proxy/dialer.h"
#include "core/error.h"

namespace backend::proxy {

// The result code of a failed dial: "1" to "8" for the SOCKS5 reply codes of
// RFC 1928 (found by their texts), "eof_error", "io_timeout_error",
// "context_canceled_error", the number of an "unknown code: <n>" reply, or
// "socks_unknown_error" for other network-operation errors; "dial_error" for
// errors that are not network-operation errors (see op_error.h). The checks
// run in this order and the first that matches wins. A successful dial has
// the code "0".
std::string DialCode(const core::Error& err);

// A dialer that, per dial: returns the context's error at once (logged at
// debug, not counted) when the context is already done; otherwise dials
// through `inner`, logs a failure at error ("received opErr from dialer" with
// network, addr, opErr and code, or "received err from dialer" with network,
// addr and err), observes the elapsed seconds in the dial histogram with the
// code and the data source's name and type, and returns inner's result
// unchanged. `logger` null: the default logger with the call's attributes.
// Safe for concurrent use when `inner` is.
ContextDialer NewInstrumentedDialer(std::string datasource_name, std::string datasource_type,
                                    ContextDialer inner, log::LoggerPtr logger = nullptr);

}  // namespace backend::proxy
