// One value read from a JSON answer with a selector of the root-selector
// syntax: a JSON path first and, when the path finds nothing, the text as a
// JSONata expression.
//
// A ValueSelector compiles its expression once, on first use, and keeps it:
// one selector serves a whole walk over many answers. It is used by one
// thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace framing {

class ValueSelector {
 public:
  // `what` names the value in error texts ("cursor": "error reading the cursor: ...").
  ValueSelector(std::string selector, std::string what);
  ~ValueSelector();
  ValueSelector(ValueSelector&&) noexcept;
  ValueSelector& operator=(ValueSelector&&) noexcept;

  // The selected value as text: a string as it is, any other value as its
  // JSON text. nullopt when the value is missing, null or an empty string.
  // Fails when the expression does not compile or cannot be evaluated.
  core::Result<std::optional<std::string>> SelectText(std::string_view body);

 private:
  struct Compiled;
  std::string selector_;
  std::string what_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace framing
