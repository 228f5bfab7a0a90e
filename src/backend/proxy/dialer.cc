#include "backend/proxy/dialer.h"

namespace backend::proxy {

// The SOCKS5-over-TLS client is not part of this build yet. An enabled proxy
// therefore fails the construction of the transport: connecting directly
// would bypass a proxy that the host requires.
core::Result<ContextDialer> NewSecureSocksProxyContextDialer(const Options& options) {
  return core::Fail("secure socks proxy: no proxy dialer in this build");
}

}  // namespace backend::proxy
