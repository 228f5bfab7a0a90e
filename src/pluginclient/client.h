// The spec-driven REST client built per data source.
//
// `New` turns a plugin spec and a data source's instance settings (the
// jsonData object and the decrypted secrets) into a `Client`: one
// `ServiceClient` per enabled service (serviceclient.h), with the
// configuration records of config.h and the customisation hooks of
// customizations.h. The client answers the host's data, health and resource
// calls. It is read-only after construction and shared by concurrent calls
// without locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/handlers.h"
#include "backend/instance.h"
#include "backend/log/log.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "pluginclient/config.h"
#include "pluginclient/customizations.h"
#include "pluginclient/querymodel.h"
#include "pluginclient/serviceclient.h"
#include "pluginspec/spec.h"

namespace pluginclient {

class Client : public backend::Instance,
               public backend::QueryDataHandler,
               public backend::CheckHealthHandler,
               public backend::CallResourceHandler {
 public:
  // The host's calls (query.h, health.h, resources.h). Safe for concurrent use.
  backend::HandlerResult<backend::QueryDataResponse> QueryData(
      const core::Context& ctx, const backend::QueryDataRequest& req) override;
  backend::HandlerResult<backend::CheckHealthResult> CheckHealth(
      const core::Context& ctx, const backend::CheckHealthRequest& req) override;
  core::Status CallResource(const core::Context& ctx, const backend::CallResourceRequest& req,
                            backend::CallResourceResponseSender& sender) override;

  const std::string& Name() const { return name_; }
  const pluginspec::Spec& Spec() const { return spec_; }
  const std::map<std::string, std::unique_ptr<ServiceClient>>& Services() const {
    return services_;
  }
  // The enabled service of that id, or nullptr.
  const ServiceClient* FindService(std::string_view id) const;
  const ClientCustomizations& Customizations() const { return customizations_; }
  const JsonData& json_data() const { return json_data_; }
  const backend::log::LoggerPtr& logger() const { return logger_; }

  // Checks that every custom executor and framer that a query definition of
  // `spec` names is registered.
  core::Status Validate(const pluginspec::Spec& spec) const;

  // For client options, which run once while the client is built.
  ClientCustomizations& MutableCustomizations() { return customizations_; }
  void SetLogger(backend::log::LoggerPtr logger) { logger_ = std::move(logger); }

 private:
  friend core::Result<std::shared_ptr<Client>> New(const core::Context&, pluginspec::Spec,
                                                  const backend::DataSourceInstanceSettings&,
                                                  std::vector<std::function<void(Client&)>>);
  std::string name_;
  pluginspec::Spec spec_;
  std::map<std::string, std::unique_ptr<ServiceClient>> services_;
  ClientCustomizations customizations_;
  JsonData json_data_;
  backend::log::LoggerPtr logger_ = backend::log::Default();
};

// A client option: receives the new client after its services were built.
using ClientOption = std::function<void(Client&)>;

// Builds the client of one data source. Fails with the first construction
// error (configuration, variables, servers, auth methods, HTTP clients, query
// definitions) or the message of the final Validate. `ctx` is the call that
// asks for the client: a data source that sends through the secure SOCKS
// proxy (proxied_http.h) takes the proxy configuration from its host
// configuration.
core::Result<std::shared_ptr<Client>> New(const core::Context& ctx, pluginspec::Spec spec,
                                          const backend::DataSourceInstanceSettings& settings,
                                          std::vector<ClientOption> options = {});
// New for a call without a host configuration.
inline core::Result<std::shared_ptr<Client>> New(
    pluginspec::Spec spec, const backend::DataSourceInstanceSettings& settings,
    std::vector<ClientOption> options = {}) {
  return New(core::Context::Background(), std::move(spec), settings, std::move(options));
}

}  // namespace pluginclient
