// The host configuration that arrives with every call, with typed readers.
//
// `VantorCfg` wraps the `vantorConfig` map of a call's plugin context. It is a
// read-only value: copies share one map, so any number of threads may read it.
// A record without a map behaves like one with an empty map, but compares as
// "absent" (see `Equal`), which the instance cache uses to detect changes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "backend/proxy/options.h"
#include "core/error.h"

namespace backend {

// A set of enabled feature names. Membership is exact and case-sensitive.
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::unordered_set<std::string> enabled) : enabled_(std::move(enabled)) {}
  bool IsEnabled(std::string_view name) const { return enabled_.contains(std::string(name)); }
  size_t size() const { return enabled_.size(); }

 private:
  std::unordered_set<std::string> enabled_;
};

struct SQLConfig {
  int64_t RowLimit = 0;
  int DefaultMaxOpenConns = 0;
  int DefaultMaxIdleConns = 0;
  int DefaultMaxConnLifetimeSeconds = 0;
};

class VantorCfg {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  // An absent configuration.
  VantorCfg() = default;
  // A present configuration (possibly empty).
  explicit VantorCfg(Map config) : config_(std::make_shared<const Map>(std::move(config))) {}
  VantorCfg(std::initializer_list<Map::value_type> pairs) : VantorCfg(Map(pairs)) {}

  // True when the record wraps a map (even an empty one).
  bool Present() const { return config_ != nullptr; }
  // The wrapped map; an absent record gives an empty map.
  const Map& Values() const;

  // The value under `key`, or empty when the key is absent.
  std::string Get(std::string_view key) const;
  // Both absent, or both present with the same size and the same pairs.
  bool Equal(const VantorCfg& other) const;

  // The set named by VT_INSTANCE_FEATURE_TOGGLES_ENABLE, split at commas
  // (pieces are not trimmed); empty when the key is absent or empty.
  ::backend::FeatureToggles FeatureToggles() const;
  // VT_APP_URL when the key is present (even empty); else the environment
  // variable VT_APP_URL when non-empty; else an error.
  core::Result<std::string> AppURL() const;
  core::Result<int> ConcurrentQueryCount() const;
  // The four SQL keys in order; the first missing or malformed one fails.
  core::Result<SQLConfig> SQL() const;
  core::Result<std::string> UserFacingDefaultError() const;
  // VT_RESPONSE_LIMIT as a 64-bit integer; 0 when absent or malformed.
  int64_t ResponseLimit() const;
  // VT_PLUGIN_APP_CLIENT_SECRET when present; else the environment variable
  // when non-empty; else an error. The value is a secret: never log it.
  core::Result<std::string> PluginAppClientSecret() const;
  // The secure SOCKS proxy configuration: none unless
  // VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED is exactly "true"; fails
  // with "parsing <key>, value must be a boolean: ..." when the allow-insecure
  // key holds no boolean word. Holds secrets (the client key).
  core::Result<std::optional<proxy::ClientCfg>> Proxy() const;

 private:
  const std::string* Find(std::string_view key) const;
  std::shared_ptr<const Map> config_;
};

// The process-wide toggle set read from the environment variable
// VT_INSTANCE_FEATURE_TOGGLES_ENABLE on first use (empty pieces are kept, so an
// unset variable gives a set holding only the empty name). Thread-safe.
const FeatureToggles& ProcessFeatureToggles();

// Builds a toggle set from a comma-separated list exactly as the process-wide
// set does (empty pieces kept).
FeatureToggles FeatureTogglesFromList(std::string_view list);

}  // namespace backend
