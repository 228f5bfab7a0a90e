// Authenticating HTTP clients: clients whose transport obtains an OAuth2
// access token by itself and puts it on every request.
//
// `New` returns a plain client, or for AuthMethod "oauth2" a client for the
// client-credentials grant ("client_credentials") or the JWT bearer grant
// ("jwt", RFC 7523). Token requests go to the token URL through the base
// client; the token is cached per client and reused until 10 seconds before it
// expires; concurrent requests share one fetch. A token request follows the
// cancellation and deadline of the request that needed the token, and a
// request waiting for another one's fetch gives up when its own context is
// done. Clients are safe for concurrent use. Client secrets and tokens never
// appear in errors or logs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/httpclient/http.h"
#include "backend/httpclient/options.h"
#include "core/error.h"
#include "core/time.h"

namespace authclient {

namespace httpclient = backend::httpclient;

inline constexpr std::string_view kOAuth2TypeClientCredentials = "client_credentials";
inline constexpr std::string_view kOAuth2TypeJWT = "jwt";

// The time limit of one token request when the base client has no overall
// limit of its own (a base client with one keeps it).
inline constexpr core::Duration kDefaultTokenRequestTimeout = std::chrono::seconds(30);

struct OAuth2ClientOptions {
  std::string OAuth2Type;  // "client_credentials" or "jwt"
  std::string TokenURL;
  std::vector<std::string> Scopes;
  std::string ClientID;
  std::string ClientSecret;
  // Extra form fields of the token request.
  std::map<std::string, std::string> EndpointParams;
  // The JWT bearer grant only.
  std::string Subject;
  std::string Email;
  std::string PrivateKey;  // PEM
  std::string PrivateKeyID;
};

struct AuthClientOptions {
  std::string AuthMethod;  // "oauth2" selects OAuth2; anything else a plain client
  std::optional<OAuth2ClientOptions> OAuth2;
};

// Builds the base client with the HTTP client factory from `http_options`
// (a factory error is returned as it is), then the client below over it.
// Empty options give OAuth2 token requests the factory's default time limit
// and middleware chain.
core::Result<std::shared_ptr<httpclient::Client>> New(const httpclient::Options& http_options,
                                                      const AuthClientOptions& options);

// Builds a client over `base` (null: the process-wide default client). Fails
// with "invalid options for OAuth2 client" (no OAuth2 options) or
// "invalid/empty oauth2 type (<type>)". The returned client sends data
// requests through the base client's transport without its overall time
// limit; token requests go through the base client itself, with its limit or
// kDefaultTokenRequestTimeout.
core::Result<std::shared_ptr<httpclient::Client>> New(
    const AuthClientOptions& options, std::shared_ptr<httpclient::Client> base = nullptr);

// Scopes without empty entries, each trimmed of surrounding white space.
std::vector<std::string> CleanScopes(const std::vector<std::string>& scopes);
// Endpoint parameters without entries whose key or value is empty, trimmed.
std::map<std::string, std::string> CleanEndpointParams(
    const std::map<std::string, std::string>& params);

}  // namespace authclient
