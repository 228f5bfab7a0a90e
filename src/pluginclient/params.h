// Query parameters: typing, defaults and checks against a query definition
// (`PrepareParams`), placing the values into the URL (`HandleQueryParams`)
// and into a JSON body (`ComposeBody`).
//
// Prepared values are JSON values of five kinds: string, number (a 64-bit
// float), boolean, object and array. Pure functions apart from the body
// composer hooks; safe for concurrent use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/httpclient/url.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "pluginclient/client.h"
#include "pluginspec/spec.h"

namespace pluginclient {

using ParamValues = std::map<std::string, core::json::Value>;

// Types, defaults and checks the panel's values against `defs` (in their
// order; the first error ends it) and expands macros in strings and numbers.
// Only declared keys appear in the result. A missing required value gives an
// error that holds kErrMissingParam.
core::Result<ParamValues> PrepareParams(const ParamValues& values,
                                        const pluginspec::List<pluginspec::QueryParam>& defs,
                                        const core::Time& from, const core::Time& to,
                                        const backend::User* user);

struct PlacedParams {
  std::string path;             // the definition's path with its placeholders filled
  httpclient::Values values;    // the query-string values
};

// Places the prepared "query" and "path" parameters. Path values are escaped
// as one path segment, so they can never add segments, a query or a fragment.
core::Result<PlacedParams> HandleQueryParams(const ParamValues& prepared,
                                             const pluginspec::Query& definition);

// The JSON body of a POST query: the prepared "body" parameters, passed
// through the definition's body composer when it names one; members in
// ascending key order.
core::Result<std::string> ComposeBody(const core::Context& ctx, const ServiceClient& service,
                                      const ClientCustomizations& customizations,
                                      const Query& query, const pluginspec::Query& definition);

// The default text form of a value, as messages show it: text
// as it is, numbers in their shortest form (1e+06 for a million), true/false,
// lists as "[a b]", objects as "map[k:v]", null as "<nil>".
std::string ValueText(const core::json::Value& v);

// The text of a prepared value as the URL carries it: as ValueText, except
// for numbers, which a remote API must read as numbers: integral values up to
// 2^53 in magnitude as plain integers (1000000, not 1e+06), others in the
// shortest text that reads back to the same double, in exponent form only
// below 1e-6 or from 1e21 in magnitude (1.5, 1e+21, 1e-7).
std::string PlacedText(const core::json::Value& v);

// Number parsing of parameter texts (booleans: core::ParseBool). Errors
// read like `"abc" is not a decimal number` and `"1e999" is out of the range
// of a 64-bit float`.
core::Result<double> ParseNumber(std::string_view text);

}  // namespace pluginclient
