// Fuzzes the host-configuration readers: the input is the configuration map
// of a call, one "KEY=VALUE" pair a line (a line without "=" is a key with an
// empty value). The keys the readers look for are in hostconfig.dict. Besides
// the sanitizers it checks what must hold for any map:
//   - integer readers accept exactly an optional sign and decimal digits that
//     fit the type (checked against strtoll), and give that number;
//   - the toggle set holds exactly the comma-separated pieces;
//   - texts are handed on unchanged, and a copy compares equal.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "backend/vantorcfg.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

// The reference reading of a decimal integer: optional sign, digits, in range.
std::optional<int64_t> Decimal(const std::string& s, int64_t lo, int64_t hi) {
  size_t i = s.empty() || (s[0] != '+' && s[0] != '-') ? 0 : 1;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE || v < lo || v > hi) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<int64_t> IntKey(const backend::VantorCfg& cfg, const char* key) {
  auto it = cfg.Values().find(key);
  if (it == cfg.Values().end()) return std::nullopt;
  return Decimal(it->second, INT_MIN, INT_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  backend::VantorCfg::Map map;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    size_t eq = line.find('=');
    std::string key(line.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1));
    map.insert_or_assign(std::move(key), std::move(value));
  }
  const backend::VantorCfg cfg(map);
  const backend::VantorCfg copy = cfg;
  Check(cfg.Equal(copy) && cfg.Equal(backend::VantorCfg(map)), "equal maps compare equal");
  Check(!cfg.Equal(backend::VantorCfg()), "a present map differs from an absent one");
  for (const auto& [k, v] : map) Check(cfg.Get(k) == v, "a value reads as stored");

  auto count = cfg.ConcurrentQueryCount();
  auto expected_count = IntKey(cfg, "VT_CONCURRENT_QUERY_COUNT");
  Check(count.has_value() == expected_count.has_value(), "the query count reads as an int");
  if (count) Check(*count == *expected_count, "the query count is the number written");

  auto sql = cfg.SQL();
  auto open = IntKey(cfg, "VT_SQL_MAX_OPEN_CONNS_DEFAULT");
  auto idle = IntKey(cfg, "VT_SQL_MAX_IDLE_CONNS_DEFAULT");
  auto life = IntKey(cfg, "VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT");
  std::optional<int64_t> rows;
  if (auto it = map.find("VT_SQL_ROW_LIMIT"); it != map.end()) {
    rows = Decimal(it->second, INT64_MIN, INT64_MAX);
  }
  Check(sql.has_value() == (open && idle && life && rows), "the SQL settings read as integers");
  if (sql) {
    Check(sql->DefaultMaxOpenConns == *open && sql->DefaultMaxIdleConns == *idle &&
              sql->DefaultMaxConnLifetimeSeconds == *life && sql->RowLimit == *rows,
          "the SQL settings are the numbers written");
  }

  std::optional<int64_t> limit;
  if (auto it = map.find("VT_RESPONSE_LIMIT"); it != map.end()) {
    limit = Decimal(it->second, INT64_MIN, INT64_MAX);
  }
  Check(cfg.ResponseLimit() == limit.value_or(0), "the response limit is the number written or 0");

  const backend::FeatureToggles toggles = cfg.FeatureToggles();
  const std::string list = cfg.Get("VT_INSTANCE_FEATURE_TOGGLES_ENABLE");
  size_t pieces = 0;
  for (size_t start = 0; !list.empty();) {
    size_t comma = list.find(',', start);
    std::string piece = list.substr(start, comma == std::string::npos ? comma : comma - start);
    Check(toggles.IsEnabled(piece), "every listed toggle is enabled");
    ++pieces;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Check(toggles.size() <= pieces, "no toggle that is not listed");

  if (auto it = map.find("VT_APP_URL"); it != map.end()) {
    auto url = cfg.AppURL();
    Check(url.has_value() && *url == it->second, "the app URL is handed on");
  }
  if (auto it = map.find("VT_USER_FACING_DEFAULT_ERROR"); it != map.end()) {
    auto text = cfg.UserFacingDefaultError();
    Check(text.has_value() && *text == it->second, "the default error is handed on");
  }
  if (auto it = map.find("VT_PLUGIN_APP_CLIENT_SECRET"); it != map.end()) {
    auto secret = cfg.PluginAppClientSecret();
    Check(secret.has_value() && *secret == it->second, "the client secret is handed on");
  }
  return 0;
}
