/*
 * Resolves a variable id through two maps and fills its placeholder in a text, in two independent
 * functions that keep no state.
 */
#include "pluginclient/variables.h"

#include "core/format.h"
#include "core/strings.h"

namespace pluginclient {

core::Result<std::string> GetVariableValue(std::string_view id,
                                           const pluginspec::Map<pluginspec::Variable>& defs,
                                           const std::map<std::string, std::string>& values) {
  auto def = defs.find(std::string(id));
  if (def == defs.end()) {
    return core::Fail(core::Sprintf("definition not found for variable `%s`", id));
  }
  // A stored value wins even when it is empty; the default serves only defined ids with no entry
  // here.
  if (auto v = values.find(std::string(id)); v != values.end()) return v->second;
  return def->second.Default;
}

std::string ApplyVariable(std::string_view text, std::string_view id, std::string_view value) {
  const std::string placeholder = "{" + std::string(id) + "}";
  if (text.find(placeholder) == std::string_view::npos) return std::string(text);
  return core::ReplaceAll(text, placeholder, value);
}

}  // namespace pluginclient
