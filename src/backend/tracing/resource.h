// The trace resource: attributes describing the process that produces the
// spans (service name and version, the telemetry SDK, the runtime), sent
// once with every export.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/tracing/tracing.h"
#include "core/error.h"

namespace backend::tracing {

// Attributes with unique keys, in the order they were first set.
struct Resource {
  std::vector<Attribute> attributes;

  // Adds or replaces an attribute.
  void Set(std::string key, AttributeValue value);
  const AttributeValue* Find(std::string_view key) const;
};

// `base` with every attribute of `over` added, `over` winning on conflicts.
Resource MergeResources(const Resource& base, const Resource& over);

// Reads an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup ProcessEnv();

// The variable `name` as a positive decimal integer; nullopt when it is
// unset, empty, not a decimal integer or not above zero.
std::optional<int64_t> PositiveIntFromEnv(const EnvLookup& env, std::string_view name);

// The resource of the standard OpenTelemetry variables: OTEL_RESOURCE_ATTRIBUTES
// ("key=value,key2=value2", values percent-decoded, blanks around keys and
// values trimmed) and OTEL_SERVICE_NAME, which takes precedence for
// "service.name". A malformed OTEL_RESOURCE_ATTRIBUTES is ignored whole and
// reported as the error next to the rest of the resource.
struct EnvResource {
  Resource resource;
  std::optional<core::Error> error;
};
EnvResource ResourceFromEnv(const EnvLookup& env);

// "telemetry.sdk.name", "telemetry.sdk.language", "telemetry.sdk.version",
// "process.runtime.name", "process.runtime.version" and
// "process.runtime.description" of this build.
Resource SdkResource();

}  // namespace backend::tracing
