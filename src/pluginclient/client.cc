#include "pluginclient/client.h"

#include <algorithm>

#include "core/format.h"
#include "core/strings.h"
#include "core/json_decode.h"

namespace pluginclient {
namespace {

using core::Status;
using core::json::ObjectReader;

#define VK_READ(expr)                     \
  do {                                    \
    if (auto s_ = (expr); !s_) return s_; \
  } while (0)

Status DecodeAuthConfig(const ObjectReader& r, AuthConfig& a) {
  VK_READ(r.Read("id", a.Id));
  VK_READ(r.Read("username", a.UserName));
  VK_READ(r.Read("Password", a.Password));
  VK_READ(r.Read("Token", a.Token));
  VK_READ(r.Read("Keys", a.Keys));
  VK_READ(r.Read("TokenUrl", a.TokenUrl));
  VK_READ(r.Read("ClientId", a.ClientId));
  return r.Read("ClientSecret", a.ClientSecret);
}

Status DecodeServiceConfig(const ObjectReader& r, ServiceConfig& c) {
  VK_READ(r.Read("disabled", c.Disabled));
  VK_READ(r.ReadObject("server", "ServerConfig", c.Server,
                       [](const ObjectReader& r, ServerConfig& s) { return r.Read("id", s.Id); }));
  return r.ReadObject("auth", "AuthConfig", c.Auth, DecodeAuthConfig);
}

Status DecodeJsonDataRecord(const ObjectReader& r, JsonData& d) {
  if (const core::json::Value* services = r.Find("services")) {
    if (services->IsNull()) {
      d.Services.clear();
    } else if (!services->IsObject()) {
      return core::Fail("services is not an object");
    } else {
      for (const auto& [id, v] : services->AsObject()) {
        ServiceConfig cfg;
        VK_READ(core::json::DecodeObject(v, "ServiceConfig", cfg, DecodeServiceConfig));
        d.Services.insert_or_assign(id, std::move(cfg));
      }
    }
  }
  return r.Read("variables", d.Variables);
}

Status DecodeQueryRecord(const ObjectReader& r, Query& q) {
  VK_READ(r.Read("RefId", q.RefId));
  VK_READ(r.ReadObject("TimeRange", "TimeRange", q.TimeRange,
                       [](const ObjectReader& r, backend::TimeRange& t) -> Status {
                         VK_READ(r.Read("From", t.From));
                         return r.Read("To", t.To);
                       }));
  VK_READ(r.Read("Interval", q.Interval));
  VK_READ(r.Read("MaxDataPoints", q.MaxDataPoints));
  VK_READ(r.Read("queryType", q.QueryType));
  VK_READ(r.Read("serviceId", q.ServiceId));
  VK_READ(r.Read("params", q.Params));
  VK_READ(r.Read("fieldsFilter", q.FieldsFilter));
  return r.Read("emptyFields", q.EmptyFields);
}

#undef VK_READ

using core::ReplaceAll;

// Completes the auth record of one service from the spec's auth method and
// the secrets (the credential step of client construction).
core::Status CompleteCredentials(const std::string& service_id, ServiceConfig& cfg,
                                 const pluginspec::Spec& spec,
                                 const std::map<std::string, std::string>& secrets,
                                 const std::map<std::string, std::string>& variables) {
  auto secret = [&](const std::string& key) {
    auto it = secrets.find(key);
    return it == secrets.end() ? std::string() : it->second;
  };
  AuthConfig& auth = cfg.Auth;
  if (!auth.Id.empty()) {
    auto method = spec.Definitions.AuthMethods.find(auth.Id);
    if (method != spec.Definitions.AuthMethods.end()) {
      const pluginspec::AuthMethod& m = method->second;
      if (m.Type == pluginspec::kAuthTypeApiKeys) {
        for (const pluginspec::AuthMethodKey& key : m.Keys) {
          std::string value = secret(service_id + ".apiKey." + key.Key);
          if (!value.empty()) {
            if (!value.starts_with(key.Prefix)) value = key.Prefix + value;
            if (!value.ends_with(key.Suffix)) value += key.Suffix;
          }
          auth.Keys[key.Key] = std::move(value);
        }
      } else if (m.Type == pluginspec::kAuthTypeOAuth2ClientCredentials) {
        auth.TokenUrl = m.TokenUrl;
        if (!m.ClientId.empty()) auth.ClientId = m.ClientId;
      }
      for (const pluginspec::VariableRef& ref : m.Variables) {
        auto value = GetVariableValue(ref.Ref, spec.Definitions.Variables, variables);
        if (!value) return core::Fail(value.error());
        auth.TokenUrl = ApplyVariable(auth.TokenUrl, ref.Ref, *value);
        if (!m.ClientId.empty()) auth.ClientId = ApplyVariable(auth.ClientId, ref.Ref, *value);
      }
    }
  }
  auth.Password = secret(service_id + ".password");
  auth.Token = secret(service_id + ".token");
  auth.ClientSecret = secret(service_id + ".clientSecret");
  return {};
}

}  // namespace

core::Result<JsonData> DecodeJsonData(std::string_view json) {
  if (json.empty()) json = "{}";
  JsonData data;
  if (!core::json::DecodeJSON(json, "JsonData", data, DecodeJsonDataRecord)) {
    return core::Fail("error while parsing plugin configuration");
  }
  return data;
}

core::Result<Query> DecodeQuery(std::string_view json) {
  if (json.empty()) json = "{}";
  Query q;
  if (auto s = core::json::DecodeJSON(json, "Query", q, DecodeQueryRecord); !s) {
    return core::Fail(s.error());
  }
  return q;
}

core::Result<std::string> GetVariableValue(std::string_view id,
                                           const pluginspec::Map<pluginspec::Variable>& defs,
                                           const std::map<std::string, std::string>& values) {
  auto def = defs.find(std::string(id));
  if (def == defs.end()) {
    return core::Fail(core::Sprintf("definition not found for variable `%s`", id));
  }
  if (auto v = values.find(std::string(id)); v != values.end()) return v->second;
  return def->second.Default;
}

std::string ApplyVariable(std::string_view text, std::string_view id, std::string_view value) {
  const std::string placeholder = "{" + std::string(id) + "}";
  if (text.find(placeholder) == std::string_view::npos) return std::string(text);
  return ReplaceAll(text, placeholder, value);
}

// ---- ServiceClient ----

core::Result<std::string> ServiceClient::getBaseurl(
    const pluginspec::Map<pluginspec::Server>& servers,
    const pluginspec::Map<pluginspec::Variable>& vars,
    const std::map<std::string, std::string>& values, const ServiceConfig& config) {
  if (config.Server.Id.empty()) return std::string();
  auto server = servers.find(config.Server.Id);
  if (server == servers.end()) {
    return core::Fail(core::Sprintf("server definition not found for %s", config.Server.Id));
  }
  std::string url = server->second.URL;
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

  auto base = getBaseurl(spec.Definitions.Servers, spec.Definitions.Variables, variables,
                         sc->config_);
  if (!base) return core::Fail(base.error());
  sc->base_url_ = std::move(*base);

  auto auth = getAuth(spec.Definitions.AuthMethods, sc->config_);
  if (!auth) return core::Fail(auth.error());
  sc->auth_ = std::move(*auth);

  if (proxied != nullptr) sc->proxied_options_ = proxied->options;
  auto http = sc->GetHTTPClient(proxied != nullptr ? proxied->client : nullptr);
  if (!http) return core::Fail(core::Errorf("error creating http client. %w", http.error()));
  sc->http_client_ = std::move(*http);

  std::vector<std::string> ids(service.Queries.begin(), service.Queries.end());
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
      sc->query_defs_[fid] = fdef->second;
    }
  }
  return sc;
}

std::map<std::string, std::string> ServiceClient::getVariables() const {
  return owner_ ? owner_->jsonData().Variables : std::map<std::string, std::string>();
}

ClientCustomizations ServiceClient::getCustomizations() const {
  return owner_ ? owner_->Customizations() : ClientCustomizations();
}

// ---- Client ----

const ServiceClient* Client::FindService(std::string_view id) const {
  auto it = services_.find(std::string(id));
  return it == services_.end() ? nullptr : it->second.get();
}

core::Status Client::Validate(const pluginspec::Spec& spec) const {
  for (const auto& [id, q] : spec.Definitions.Queries) {
    if (!q.Executor.empty() && !customizations_.CustomQueryExecutors.contains(q.Executor)) {
      return core::Fail(core::Sprintf(
          "custom query executor definition not found for query %s, executor %s", id, q.Executor));
    }
    const std::string& framer = q.ParsingOptions.Framer;
    if (!framer.empty() && !customizations_.CustomFramers.contains(framer)) {
      return core::Fail(core::Sprintf("custom framer definition not found for query %s, framer %s",
                                      id, framer));
    }
  }
  return {};
}

core::Result<std::shared_ptr<Client>> New(const core::Context& ctx, pluginspec::Spec spec,
                                          const backend::DataSourceInstanceSettings& settings,
                                          std::vector<ClientOption> options) {
  std::shared_ptr<Client> client(new Client());
  client->name_ = spec.Name;
  client->spec_ = std::move(spec);
  const pluginspec::Spec& s = client->spec_;

  auto data = DecodeJsonData(settings.JSONData);
  if (!data) return core::Fail(data.error());
  client->json_data_ = std::move(*data);
  JsonData& jd = client->json_data_;
  auto proxied = NewProxiedHTTP(settings, ctx);
  if (!proxied) return core::Fail(core::Errorf("error creating http client. %w", proxied.error()));

  for (const std::string& sid : s.Services) {
    ServiceConfig cfg;
    if (auto it = jd.Services.find(sid); it != jd.Services.end()) cfg = it->second;
    pluginspec::Service service;
    if (auto it = s.Definitions.Services.find(sid); it != s.Definitions.Services.end()) {
      service = it->second;
    }
    if (service.Type == pluginspec::kServiceTypeRest) {
      if (cfg.Server.Id.empty() && !service.Servers.empty()) cfg.Server.Id = service.Servers[0];
      if (cfg.Auth.Id.empty()) {
        auto server = s.Definitions.Servers.find(cfg.Server.Id);
        if (server != s.Definitions.Servers.end() && !server->second.AuthMethods.empty()) {
          cfg.Auth.Id = server->second.AuthMethods[0];
        }
      }
    }
    if (auto st = CompleteCredentials(sid, cfg, s, settings.DecryptedSecureJSONData, jd.Variables);
        !st) {
      return core::Fail(st.error());
    }
    jd.Services[sid] = cfg;
    if (cfg.Disabled) continue;
    auto sc = ServiceClient::NewService(sid, s, service, cfg, jd.Variables,
                                        *proxied ? &**proxied : nullptr);
    if (!sc) return core::Fail(sc.error());
    (*sc)->owner_ = client.get();
    client->services_[sid] = std::move(*sc);
  }
  for (const ClientOption& option : options) option(*client);
  if (auto st = client->Validate(s); !st) return core::Fail(st.error());
  return client;
}

}  // namespace pluginclient
