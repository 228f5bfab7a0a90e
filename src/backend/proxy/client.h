// The secure SOCKS proxy as data-source code sees it: one `Client` over one
// data source's proxy options (possibly none), which says whether the proxy
// is used and hands out its dialer.
//
//   auto proxy = proxy::New(options.ProxyOptions);
//   if (auto st = proxy->ConfigureSecureSocksHTTPProxy(transport.dialer); !st) ...
#pragma once

#include <memory>
#include <optional>

#include "backend/proxy/dialer.h"
#include "backend/proxy/options.h"
#include "core/error.h"

namespace backend::proxy {

// Immutable; safe for concurrent use.
class Client {
 public:
  virtual ~Client() = default;

  // True when the options exist and enable the proxy.
  virtual bool SecureSocksProxyEnabled() const = 0;

  // Points a transport's connection opener (the `dialer` of its settings) at
  // the proxy. Without options, or when they do not enable the proxy, leaves
  // `transport_dialer` as it is and succeeds. Fails with the dialer's error
  // (NewSecureSocksProxyContextDialer), leaving `transport_dialer` as it is.
  virtual core::Status ConfigureSecureSocksHTTPProxy(ContextDialer& transport_dialer) const = 0;

  // The proxy dialer of the options (dialer.h); "proxy not enabled" without
  // options.
  virtual core::Result<ContextDialer> NewSecureSocksProxyContextDialer() const = 0;
};

// A client over `options` (none: a client that never uses the proxy).
std::shared_ptr<const Client> New(std::optional<Options> options);

}  // namespace backend::proxy
