// The client of one remote service of the spec.
//
// A `ServiceClient` is built per enabled service when the data source's
// client is built (client.h): with its chosen server and resolved base URL,
// its auth method and credentials, the HTTP client it sends with and the
// query definitions it may run. It builds and sends the requests of its
// queries (`Fetch`), runs panel queries (`RunQuery`, query.h) and health
// checks (`CheckHealth`, health.h). Read-only after construction and safe for
// concurrent use; the only shared mutable state below it is an OAuth2 token
// cache, which guards itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/httpclient/http.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "pluginclient/config.h"
#include "pluginclient/customizations.h"
#include "pluginclient/proxied_http.h"
#include "pluginclient/querymodel.h"
#include "pluginspec/spec.h"

namespace pluginclient {

namespace httpclient = backend::httpclient;

// What building a request gives: the request when one was made, and the
// error of a step that failed. A credential error comes with the request, so
// callers can still report its URL.
struct RequestResult {
  std::optional<httpclient::Request> request;
  std::optional<core::Error> error;
};

// What sending gives: the request that was built (when one was), and the
// response or the error.
struct FetchResult {
  std::optional<httpclient::Request> request;
  core::Result<httpclient::Response> response = core::Fail("unable to create request");
};

class Client;
struct PagedQuery;

class ServiceClient {
 public:
  // Builds a service client: resolves the base URL, the auth method and the
  // HTTP client, and collects the query definitions it may run (its queries,
  // its health checks, and the queries their parameters fetch options from).
  // With `proxied` (a data source that sends through the secure SOCKS
  // proxy) the service sends with its client, or an OAuth2 client built from
  // its options; without it, as GetHTTPClient(nullptr) says.
  static core::Result<std::unique_ptr<ServiceClient>> NewService(
      std::string id, const pluginspec::Spec& spec, const pluginspec::Service& service,
      ServiceConfig config, const std::map<std::string, std::string>& variables,
      const ProxiedHTTP* proxied = nullptr);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const pluginspec::Service& service_spec() const { return service_spec_; }
  const std::string& base_url() const { return base_url_; }
  const pluginspec::AuthMethod& auth() const { return auth_; }
  const std::map<std::string, pluginspec::Query>& query_defs() const { return query_defs_; }
  const ServiceConfig& config() const { return config_; }
  const std::shared_ptr<httpclient::Client>& HTTPClient() const { return http_client_; }

  // The data source's variable values and the owning client's customisations
  // at the time of the call.
  std::map<std::string, std::string> GetVariables() const;
  ClientCustomizations GetCustomizations() const;

  // The resolved base URL of the configured server ("" when none is chosen).
  static core::Result<std::string> GetBaseUrl(const pluginspec::Map<pluginspec::Server>& servers,
                                              const pluginspec::Map<pluginspec::Variable>& vars,
                                              const std::map<std::string, std::string>& values,
                                              const ServiceConfig& config);
  // The auth method to use: "none" when the configuration names none; fails
  // with "auth spec not found for <id>".
  static core::Result<pluginspec::AuthMethod> GetAuth(
      const pluginspec::Map<pluginspec::AuthMethod>& methods, const ServiceConfig& config);

  // The HTTP client of this service: the OAuth2 token client for
  // "oauth2_client_credentials" (its base client built from the data
  // source's proxied options when it has them, else from empty options),
  // else `base` or the process-wide default.
  core::Result<std::shared_ptr<httpclient::Client>> GetHTTPClient(
      std::shared_ptr<httpclient::Client> base) const;

  // Adds the credentials of the auth method to `req`.
  core::Status ApplyCredentials(httpclient::Request& req) const;

  // Builds the request: base URL + path, the query string replaced by
  // `values`, the body, the credentials; it carries `ctx`, so it follows the
  // call's cancellation and deadline.
  RequestResult GetRequest(const core::Context& ctx, std::string_view method,
                           std::string_view path, std::optional<std::string> body,
                           const httpclient::Values& values) const;

  // Builds the request, passes it through the client's middlewares and sends
  // it with the service's HTTP client.
  FetchResult Fetch(const core::Context& ctx, std::string_view method, std::string_view path,
                    std::optional<std::string> body, const httpclient::Values& values,
                    const Query& query) const;
  // The second half of Fetch: passes a built request through the client's
  // middlewares and sends it; a build error is returned without sending.
  FetchResult Send(const core::Context& ctx, RequestResult built,
                   const Query& query) const;

  // Runs one panel query of `req` (query.h): picks the definition, prepares
  // the parameters, sends the request and frames a 200 answer. Every failure
  // is inside the returned response. Safe for concurrent use.
  backend::DataResponse RunQuery(const core::Context& ctx, const backend::QueryDataRequest& req,
                                 Query query, const backend::DataQuery& panel,
                                 const ClientCustomizations& customizations) const;

  // Runs the service's health checks (health.h). Safe for concurrent use.
  backend::CheckHealthResult CheckHealth(const core::Context& ctx,
                                         const backend::CheckHealthRequest& req) const;

 private:
  friend class Client;
  friend core::Result<std::shared_ptr<Client>> New(const core::Context&, pluginspec::Spec,
                                                  const backend::DataSourceInstanceSettings&,
                                                  std::vector<std::function<void(Client&)>>);
  ServiceClient() = default;

  // The failed query's response when the request could not be sent or its
  // answer is not a 200 (error handler and source rules of RunQuery); nullopt
  // for a 200 answer. Defined in query.cc.
  std::optional<backend::DataResponse> FailedAnswer(const core::Context& ctx,
                                                    const std::string& query_id,
                                                    const pluginspec::Query& definition,
                                                    const FetchResult& fetched) const;
  // Runs a definition that declares pagination from its first request
  // (pagination.h). Defined in pagination.cc.
  backend::DataResponse QueryPages(const core::Context& ctx, PagedQuery paged) const;

  std::string id_;
  std::string name_;
  std::string description_;
  pluginspec::Service service_spec_;
  std::string base_url_;
  pluginspec::AuthMethod auth_;
  std::map<std::string, pluginspec::Query> query_defs_;
  ServiceConfig config_;
  std::shared_ptr<httpclient::Client> http_client_;
  // The data source's factory options when it sends through the proxy.
  std::optional<httpclient::Options> proxied_options_;
  const Client* owner_ = nullptr;  // set by New; gives variables and customisations
};

}  // namespace pluginclient
