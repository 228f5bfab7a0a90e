// The data source's variables: user-settable values that the spec defines
// with defaults and that base URLs, token URLs and client ids name as
// "{<id>}". Pure functions, safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pluginspec/spec.h"

namespace pluginclient {

// The data source's value of a variable, else its default. Fails with
// "definition not found for variable `<id>`" when the spec does not define it.
core::Result<std::string> GetVariableValue(std::string_view id,
                                           const pluginspec::Map<pluginspec::Variable>& defs,
                                           const std::map<std::string, std::string>& values);

// `text` with every "{<id>}" replaced by `value` (inserted as it is).
std::string ApplyVariable(std::string_view text, std::string_view id, std::string_view value);

}  // namespace pluginclient
