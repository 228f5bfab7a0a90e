// Service authentication: the auth method of a service, the HTTP client it
// sends with, and the credentials on each request.
#include "authclient/authclient.h"
#include "core/format.h"
#include "pluginclient/client.h"

namespace pluginclient {

core::Result<pluginspec::AuthMethod> ServiceClient::GetAuth(
    const pluginspec::Map<pluginspec::AuthMethod>& methods, const ServiceConfig& config) {
  if (config.Auth.Id.empty()) {
    pluginspec::AuthMethod none;
    none.Type = std::string(pluginspec::kAuthTypeNone);
    return none;
  }
  auto it = methods.find(config.Auth.Id);
  if (it == methods.end()) {
    return core::Fail(core::Sprintf("auth spec not found for %s", config.Auth.Id));
  }
  return it->second;
}

core::Result<std::shared_ptr<httpclient::Client>> ServiceClient::GetHTTPClient(
    std::shared_ptr<httpclient::Client> base) const {
  if (auth_.Type != pluginspec::kAuthTypeOAuth2ClientCredentials) {
    return base ? base : httpclient::DefaultClient();
  }
  authclient::OAuth2ClientOptions oauth;
  oauth.OAuth2Type = std::string(authclient::kOAuth2TypeClientCredentials);
  oauth.TokenURL = config_.Auth.TokenUrl;
  oauth.Scopes.assign(auth_.Scopes.begin(), auth_.Scopes.end());
  oauth.ClientID = config_.Auth.ClientId;
  oauth.ClientSecret = config_.Auth.ClientSecret;
  authclient::AuthClientOptions options;
  options.AuthMethod = "oauth2";
  options.OAuth2 = std::move(oauth);
  // The factory's empty options: token requests get its time limit and
  // default middleware chain. A data source behind the secure SOCKS proxy
  // gives its own options, so that token requests take the proxy as well.
  return authclient::New(proxied_options_.value_or(httpclient::Options{}), options);
}

core::Status ServiceClient::ApplyCredentials(httpclient::Request& req) const {
  const AuthConfig& creds = config_.Auth;
  const std::string& type = auth_.Type;
  if (type == pluginspec::kAuthTypeBasic) {
    if (creds.Password.empty()) return core::Fail("invalid/empty password");
    req.header.Set("Authorization", httpclient::BasicAuthValue(creds.UserName, creds.Password));
  } else if (type == pluginspec::kAuthTypeBearer) {
    if (creds.Token.empty()) return core::Fail("invalid/empty bearer token");
    req.header.Set("Authorization", "Bearer " + creds.Token);
  } else if (type == pluginspec::kAuthTypeApiKeys) {
    // Every key travels as a header, whatever its `in` says.
    for (const pluginspec::AuthMethodKey& key : auth_.Keys) {
      auto it = creds.Keys.find(key.Key);
      if (it == creds.Keys.end() || it->second.empty()) {
        return core::Fail(core::Sprintf("invalid/empty api key %s", key.Key));
      }
      req.header.Add(key.Key, it->second);
    }
  } else if (type == pluginspec::kAuthTypeOAuth2ClientCredentials) {
    // The token itself is added by the service's HTTP client.
    if (creds.ClientId.empty()) return core::Fail("invalid/empty client id");
    if (creds.ClientSecret.empty()) return core::Fail("invalid/empty client secret");
  }
  return {};
}

}  // namespace pluginclient
