/*
 * Wraps one data source's optional proxy settings in an immutable client that forwards to the free
 * functions for options and dialers and handles absent options itself.
 */
#include "backend/proxy/client.h"

namespace backend::proxy {
namespace {

class OptionsClient final : public Client {
 public:
  explicit OptionsClient(std::optional<Options> options) : options_(std::move(options)) {}

  // The `proxy::` qualifier is needed: unqualified, the name would find this member, which takes
  // no argument.
  bool SecureSocksProxyEnabled() const override { return proxy::SecureSocksProxyEnabled(options_); }

  core::Status ConfigureSecureSocksHTTPProxy(ContextDialer& transport_dialer) const override {
    if (!SecureSocksProxyEnabled()) return {};
    auto dialer = NewSecureSocksProxyContextDialer();
    if (!dialer) return core::Fail(dialer.error());
    transport_dialer = std::move(*dialer);
    return {};
  }

  core::Result<ContextDialer> NewSecureSocksProxyContextDialer() const override {
    // Only absent options are caught here; present but disabled ones get the same message from the
    // factory.
    if (!options_) return core::Fail("proxy not enabled");
    return proxy::NewSecureSocksProxyContextDialer(*options_);
  }

 private:
  const std::optional<Options> options_;
};

}  // namespace

std::shared_ptr<const Client> New(std::optional<Options> options) {
  return std::make_shared<const OptionsClient>(std::move(options));
}

}  // namespace backend::proxy
