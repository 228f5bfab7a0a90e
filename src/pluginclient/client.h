// The spec-driven REST client built per data source.
//
// `New` turns a plugin spec and a data source's instance settings (the
// jsonData object and the decrypted secrets) into a `Client`: one
// `ServiceClient` per enabled service, each with its chosen server and
// resolved base URL, its auth method and credentials, the HTTP client it sends
// with and the query definitions it may run. A service client builds and sends
// the requests of its queries (`Fetch`). The client is read-only after
// construction and shared by concurrent calls without locks; the only shared
// mutable state below it is an OAuth2 token cache, which guards itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/handlers.h"
#include "backend/httpclient/http.h"
#include "backend/instance.h"
#include "backend/log/log.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "data/frames_fwd.h"
#include "pluginclient/proxied_http.h"
#include "pluginspec/spec.h"

namespace pluginclient {

namespace httpclient = backend::httpclient;

// ---- Data-source configuration (the jsonData object) ----

// The chosen auth method and its credentials. Password, Token and
// ClientSecret always come from the secrets; never log or print this record.
struct AuthConfig {
  std::string Id;
  std::string UserName;
  std::string Password;
  std::string Token;
  std::map<std::string, std::string> Keys;  // API-key id -> key value
  std::string TokenUrl;
  std::string ClientId;
  std::string ClientSecret;
};

struct ServerConfig {
  std::string Id;
};

struct ServiceConfig {
  bool Disabled = false;
  ServerConfig Server;
  AuthConfig Auth;
};

struct JsonData {
  std::map<std::string, ServiceConfig> Services;
  std::map<std::string, std::string> Variables;
};

// Decodes a jsonData document; absent or empty text counts as "{}". Any
// failure is "error while parsing plugin configuration".
core::Result<JsonData> DecodeJsonData(std::string_view json);

// ---- The query model (a panel query) ----

struct Query {
  std::string RefId;
  backend::TimeRange TimeRange;
  core::Duration Interval{0};
  int64_t MaxDataPoints = 0;
  std::string QueryType;  // id of the query definition
  std::string ServiceId;
  // The panel's parameter values; after preparation, the typed values.
  std::map<std::string, core::json::Value> Params;
  std::vector<std::string> FieldsFilter;
  bool EmptyFields = false;
};

// Decodes a panel query's JSON (absent counts as "{}"); a failure gives the
// JSON reader's message.
core::Result<Query> DecodeQuery(std::string_view json);

// ---- Customisation hooks ----

struct MiddlewareParams {
  httpclient::Request* Req;  // the outgoing request; may be changed in place
  const pluginclient::Query* Query;
  const pluginclient::ServiceConfig* ServiceConfig;
  std::map<std::string, std::string> Variables;
};
using MiddlewareFunc = std::function<void(const core::Context&, MiddlewareParams&)>;

struct BodyComposerParams {
  core::json::Object DefaultBody;
  const pluginclient::Query* Query;
  const pluginclient::ServiceConfig* ServiceConfig;
  std::map<std::string, std::string> Variables;
};
using BodyComposerFunc =
    std::function<core::json::Object(const core::Context&, const BodyComposerParams&)>;

using CustomQueryExecutor = std::function<backend::DataResponse(
    const core::Context&, const pluginspec::Query& definition, const Query& query)>;
using CustomFramer = std::function<core::Result<data::Frames>(std::string_view response)>;

struct ClientCustomizations {
  std::map<std::string, CustomQueryExecutor> CustomQueryExecutors;
  std::map<std::string, CustomFramer> CustomFramers;
  std::vector<MiddlewareFunc> Middlewares;
  std::map<std::string, BodyComposerFunc> BodyComposers;
};

// ---- Variables ----

// The data source's value of a variable, else its default. Fails with
// "definition not found for variable `<id>`" when the spec does not define it.
core::Result<std::string> GetVariableValue(std::string_view id,
                                           const pluginspec::Map<pluginspec::Variable>& defs,
                                           const std::map<std::string, std::string>& values);

// `text` with every "{<id>}" replaced by `value` (inserted as it is).
std::string ApplyVariable(std::string_view text, std::string_view id, std::string_view value);

// ---- Requests ----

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
  const pluginspec::Service& serviceSpec() const { return service_spec_; }
  const std::string& baseUrl() const { return base_url_; }
  const pluginspec::AuthMethod& auth() const { return auth_; }
  const std::map<std::string, pluginspec::Query>& queryDefs() const { return query_defs_; }
  const ServiceConfig& config() const { return config_; }
  const std::shared_ptr<httpclient::Client>& HTTPClient() const { return http_client_; }

  // The data source's variable values and the owning client's customisations
  // at the time of the call.
  std::map<std::string, std::string> getVariables() const;
  ClientCustomizations getCustomizations() const;

  // The resolved base URL of the configured server ("" when none is chosen).
  static core::Result<std::string> getBaseurl(const pluginspec::Map<pluginspec::Server>& servers,
                                              const pluginspec::Map<pluginspec::Variable>& vars,
                                              const std::map<std::string, std::string>& values,
                                              const ServiceConfig& config);
  // The auth method to use: "none" when the configuration names none; fails
  // with "auth spec not found for <id>".
  static core::Result<pluginspec::AuthMethod> getAuth(
      const pluginspec::Map<pluginspec::AuthMethod>& methods, const ServiceConfig& config);

  // The HTTP client of this service: the OAuth2 token client for
  // "oauth2_client_credentials" (its base client built from the data
  // source's proxied options when it has them, else from empty options),
  // else `base` or the process-wide default.
  core::Result<std::shared_ptr<httpclient::Client>> GetHTTPClient(
      std::shared_ptr<httpclient::Client> base) const;

  // Adds the credentials of the auth method to `req`.
  core::Status applyCredentials(httpclient::Request& req) const;

  // Builds the request: base URL + path, the query string replaced by
  // `values`, the body, the credentials; it carries `ctx`, so it follows the
  // call's cancellation and deadline.
  RequestResult getRequest(const core::Context& ctx, std::string_view method,
                           std::string_view path, std::optional<std::string> body,
                           const httpclient::Values& values) const;

  // Builds the request, passes it through the client's middlewares and sends
  // it with the service's HTTP client.
  FetchResult Fetch(const core::Context& ctx, std::string_view method, std::string_view path,
                    std::optional<std::string> body, const httpclient::Values& values,
                    const pluginclient::Query& query) const;
  // The second half of Fetch: passes a built request through the client's
  // middlewares and sends it; a build error is returned without sending.
  FetchResult Send(const core::Context& ctx, RequestResult built,
                   const pluginclient::Query& query) const;

  // Runs one panel query of `req` (query.h): picks the definition, prepares
  // the parameters, sends the request and frames a 200 answer. Every failure
  // is inside the returned response. Safe for concurrent use.
  backend::DataResponse Query(const core::Context& ctx, const backend::QueryDataRequest& req,
                              pluginclient::Query query, const backend::DataQuery& panel,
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
  // answer is not a 200 (error handler and source rules of Query); nullopt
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
  const JsonData& jsonData() const { return json_data_; }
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
