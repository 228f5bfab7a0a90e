// Function signatures: "<s-nn?:s>" and friends.
//
// A signature lists one type symbol per parameter (b n s l a o f j x u, or a
// choice "(sao)"), each optionally qualified: "?" optional, "+" one or more,
// "-" take the context value when the argument is missing; "a<s>" also types
// an array's items. Validate checks an argument list against it, fills in the
// context value and wraps single values given for array parameters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonata/value.h"

namespace jsonata::internal {

class Signature {
 public:
  // Parses `text` (with its angle brackets). Throws S0401/S0402 on bad forms.
  static std::unique_ptr<Signature> Parse(std::string_view text, int position);

  // Checks `args` and makes them, in place, the arguments the function
  // receives. Throws T0410, T0411 or T0412 (the caller adds the function's
  // name and position).
  void Validate(std::vector<Value>& args, const Value& context) const;

  // The number of parameters a callback with this signature takes when a
  // higher-order function decides how many arguments to pass.
  size_t Arity() const { return arity_; }
  size_t ParamCount() const { return params_.size(); }

 private:
  struct Param {
    uint16_t types = 0;  // bit set over the argument symbols
    uint16_t subtypes = 0;  // array item types (0: unchecked)
    std::string subtype_text;
    char type = 0;       // the symbol as written ('(' for a choice)
    bool optional = false;
    bool variadic = false;
    bool context = false;
  };
  // The value a parameter that takes the context receives for argument `ai`
  // (counted from 0), and the checks and wrapping of an array parameter's
  // argument.
  static Value ContextArgument(const Param& param, const Value& context, size_t ai);
  static void PrepareArgument(const Param& param, Value& arg, size_t ai);
  bool ValidateInOrder(std::vector<Value>& args, const Value& context) const;
  bool MatchFrom(size_t p, size_t a, std::span<const uint8_t> syms, size_t limit,
                 std::span<size_t> counts, bool anchored, std::span<uint8_t> failed) const;
  std::vector<Param> params_;
  size_t arity_ = 0;
};

// The symbol of a value's type in signatures: index into "bnslaofm".
inline uint8_t TypeSymbol(const Value& v) {
  switch (v.type()) {
    case Type::kBool: return 0;
    case Type::kNumber: return 1;
    case Type::kString: return 2;
    case Type::kNull: return 3;
    case Type::kArray: return 4;
    case Type::kObject: return 5;
    case Type::kFunction: return 6;
    default: return 7;
  }
}

}  // namespace jsonata::internal
