/*
 * Builds the client of one service from the spec and its configuration, resolving in turn the base
 * URL, the auth method, the HTTP client and the runnable queries; the first step that fails ends
 * the build and no client is returned. The stored configuration feeds the first three steps, so it
 * is set before them. The variable and customisation getters read the owning client at each call
 * and give empty values while no owner is set.
 */
#include "pluginclient/serviceclient.h"

#include <algorithm>

#include "core/format.h"
#include "pluginclient/client.h"
#include "pluginclient/variables.h"

namespace pluginclient {

core::Result<std::string> ServiceClient::GetBaseUrl(
    const pluginspec::Map<pluginspec::Server>& servers,
    const pluginspec::Map<pluginspec::Variable>& vars,
    const std::map<std::string, std::string>& values, const ServiceConfig& config) {
  if (config.Server.Id.empty()) return std::string();
  auto server = servers.find(config.Server.Id);
  if (server == servers.end()) {
    return core::Fail(core::Sprintf("server definition not found for %s", config.Server.Id));
  }
  std::string url = server->second.URL;
  // Each substitution works on the result of the one before. A variable without a value fails the
  // whole URL, so no half-filled address is returned.
  for (const pluginspec::VariableRef& ref : server->second.Variables) {
    auto value = GetVariableValue(ref.Ref, vars, values);
    if (!value) return core::Fail(value.error());
    url = ApplyVariable(url, ref.Ref, *value);
  }
  return url;
}

core::Result<std::unique_ptr<ServiceClient>> ServiceClient::NewService(
    std::string id, const pluginspec::Spec& spec, const pluginspec::Service& service,
    ServiceConfig config, const std::map<std::string, std::string>& variables,
    const ProxiedHTTP* proxied) {
  std::unique_ptr<ServiceClient> sc(new ServiceClient());
  sc->id_ = std::move(id);
  sc->name_ = service.Name;
  sc->description_ = service.Description;
  sc->service_spec_ = service;
  sc->config_ = std::move(config);

  auto base = GetBaseUrl(spec.Definitions.Servers, spec.Definitions.Variables, variables,
                         sc->config_);
  if (!base) return core::Fail(base.error());
  sc->base_url_ = std::move(*base);

  auto auth = GetAuth(spec.Definitions.AuthMethods, sc->config_);
  if (!auth) return core::Fail(auth.error());
  sc->auth_ = std::move(*auth);

  // Has to come before GetHTTPClient, which builds the base of an OAuth2 client from these
  // options.
  if (proxied != nullptr) sc->proxied_options_ = proxied->options;
  auto http = sc->GetHTTPClient(proxied != nullptr ? proxied->client : nullptr);
  if (!http) return core::Fail(core::Errorf("error creating http client. %w", http.error()));
  sc->http_client_ = std::move(*http);

  std::vector<std::string> ids(service.Queries.begin(), service.Queries.end());
  // Health checks join the list once: queries a, b with checks b, c give a, b, c.
  for (const std::string& hc : service.HealthChecks) {
    if (std::find(ids.begin(), ids.end(), hc) == ids.end()) ids.push_back(hc);
  }
  for (const std::string& qid : ids) {
    auto def = spec.Definitions.Queries.find(qid);
    if (def == spec.Definitions.Queries.end()) {
      return core::Fail(
          core::Sprintf("query definition not found for query %s in service %s", qid, sc->id_));
    }
    sc->query_defs_[qid] = def->second;
    for (const pluginspec::QueryParam& p : def->second.Params) {
      if (!p.FetchOptions) continue;
      const std::string& fid = p.FetchOptions->Query;
      auto fdef = spec.Definitions.Queries.find(fid);
      if (fdef == spec.Definitions.Queries.end()) {
        return core::Fail(core::Sprintf(
            "fetch options query definition not found for query %s in service %s", fid, sc->id_));
      }
      // Fetch queries are followed one level deep: if a is the only id, a fetches options from b
      // and b from c, then b is added and c is not.
      sc->query_defs_[fid] = fdef->second;
    }
  }
  return sc;
}

std::map<std::string, std::string> ServiceClient::GetVariables() const {
  return owner_ ? owner_->json_data().Variables : std::map<std::string, std::string>();
}

ClientCustomizations ServiceClient::GetCustomizations() const {
  return owner_ ? owner_->Customizations() : ClientCustomizations();
}

}  // namespace pluginclient
