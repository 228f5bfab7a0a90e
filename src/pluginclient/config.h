// The data source's own configuration: the jsonData object of its instance
// settings, decoded into records, per service its server, its auth method and
// credentials, and the variable values. Plain value types; a const record is
// safe to read from many threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pluginclient {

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

}  // namespace pluginclient
