// Network-operation errors of the proxy dialer: a failure of one operation
// ("socks connect", "dial", ...) on a network path, recognisable in an error
// chain so that the dial instrumentation can tell failures of the network
// from failures of the caller's input.
//
//   core::Error e = NetOpError("socks connect", "tcp", "10.0.0.1:1080", "api:443", inner);
//   e.Text();                       // "socks connect tcp 10.0.0.1:1080->api:443: <inner>"
//   core::As<OpErrorInfo>(e);       // found
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace backend::proxy {

// The payload that marks a network-operation error.
struct OpErrorInfo {
  std::string op;      // "socks connect"
  std::string net;     // "tcp"
  std::string source;  // the proxy's address; may be empty
  std::string addr;    // the address the operation was for
};

// "<op> <net> <source>-><addr>: <inner>" (without "<source>->" when `source`
// is empty), wrapping `inner` and carrying its kinds plus kNetwork.
core::Error NetOpError(std::string_view op, std::string_view net, std::string_view source,
                       std::string_view addr, const core::Error& inner);

// True when `err` or an error it wraps is a network-operation error.
bool IsNetOpError(const core::Error& err);

}  // namespace backend::proxy
