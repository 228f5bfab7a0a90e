/*
 * Builds the attribute sets that describe the process and reads settings through a lookup
 * function, so a caller can supply variables from elsewhere than the process environment.
 * Additions here go through Resource::Set, which keeps keys unique when environment entries, the
 * service name or a second resource are laid over earlier values. Malformed attribute text comes
 * back as an error beside the result.
 */
#include "backend/tracing/resource.h"

#include <charconv>
#include <cstdlib>

#include "core/env.h"
#include "core/format.h"
#include "core/strings.h"

namespace backend::tracing {
namespace {

// Decodes "a%20b" to "a b" and leaves "+" alone. A "%" without two hex digits after it, as in
// "50%" or "%4", gives nullopt and clears ok; ok isn't set to true here, so the caller has to
// start with it true.
std::optional<std::string> PercentDecodeLenient(std::string_view s, bool& ok) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || core::HexDigitValue(s[i + 1]) < 0 || core::HexDigitValue(s[i + 2]) < 0) {
      ok = false;
      return std::nullopt;
    }
    out += static_cast<char>(core::HexDigitValue(s[i + 1]) << 4 | core::HexDigitValue(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

void Resource::Set(std::string key, AttributeValue value) {
  for (Attribute& a : attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attributes.push_back(Attribute{std::move(key), std::move(value)});
}

const AttributeValue* Resource::Find(std::string_view key) const {
  for (const Attribute& a : attributes)
    if (a.key == key) return &a.value;
  return nullptr;
}

Resource MergeResources(const Resource& base, const Resource& over) {
  Resource out = base;
  for (const Attribute& a : over.attributes) out.Set(a.key, a.value);
  return out;
}

EnvLookup ProcessEnv() {
  return [](std::string_view name) { return core::LookupEnv(name); };
}

std::optional<int64_t> PositiveIntFromEnv(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first non-digit, so "12ms" parses as 12 and is refused because end
  // falls short of the text's end; a number too big for int64_t is refused through ec.
  if (ec != std::errc() || end != v->data() + v->size() || n <= 0) return std::nullopt;
  return n;
}

EnvResource ResourceFromEnv(const EnvLookup& env) {
  EnvResource out;
  if (std::optional<std::string> attrs = env("OTEL_RESOURCE_ATTRIBUTES"); attrs && !attrs->empty()) {
    Resource parsed;
    std::string_view rest = *attrs;
    bool ok = true;
    while (ok) {
      size_t comma = rest.find(',');
      std::string_view item = core::TrimAsciiSpace(rest.substr(0, comma));
      if (!item.empty()) {
        // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". An empty value is
        // accepted, an empty key isn't.
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
          out.error = core::Errorf("invalid OTEL_RESOURCE_ATTRIBUTES entry %q: missing value", item);
          ok = false;
          break;
        }
        std::string_view key = core::TrimAsciiSpace(item.substr(0, eq));
        // Trimmed before decoding, so a blank written as %20 at either end of the value survives.
        std::string_view raw = core::TrimAsciiSpace(item.substr(eq + 1));
        if (key.empty()) {
          out.error = core::Errorf("invalid OTEL_RESOURCE_ATTRIBUTES entry %q: missing key", item);
          ok = false;
          break;
        }
        std::optional<std::string> value = PercentDecodeLenient(raw, ok);
        if (!ok) {
          out.error = core::Errorf("invalid OTEL_RESOURCE_ATTRIBUTES entry %q: bad percent-encoding", item);
          break;
        }
        parsed.Set(std::string(key), std::move(*value));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (ok) out.resource = std::move(parsed);
  }
  // Runs after the attribute list, so it replaces a service.name from there and still takes effect
  // when the list was malformed.
  if (std::optional<std::string> name = env("OTEL_SERVICE_NAME"); name && !name->empty()) {
    out.resource.Set("service.name", *name);
  }
  return out;
}

Resource SdkResource() {
  Resource r;
  r.Set("telemetry.sdk.name", std::string("vantor-plugin-sdk"));
  r.Set("telemetry.sdk.language", std::string("cpp"));
  r.Set("telemetry.sdk.version", std::string("1.0.0"));
  r.Set("process.runtime.name", std::string("libstdc++"));
#if defined(_GLIBCXX_RELEASE)
  r.Set("process.runtime.version", std::to_string(_GLIBCXX_RELEASE));
#else
  r.Set("process.runtime.version", std::string("unknown"));
#endif
  r.Set("process.runtime.description", std::string("g++ ") + __VERSION__ + ", __cplusplus " +
                                            std::to_string(__cplusplus));
  return r;
}

}  // namespace backend::tracing
