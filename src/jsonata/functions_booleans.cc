// The Boolean functions: $boolean, $not and $exists.
#include "jsonata/functions.h"
#include "jsonata/ops.h"

namespace jsonata::internal {
namespace {

// Turns a value into a Boolean: $boolean and $not share ToBoolean, whose empty result becomes
// undefined rather than false, while $exists asks only whether its argument is defined and so
// always yields true or false.
Value FnBoolean(Call&, Args& a) {
  auto b = ToBoolean(a[0]);
  return b ? Value::Bool(*b) : Value();
}

Value FnNot(Call&, Args& a) {
  auto b = ToBoolean(a[0]);
  return b ? Value::Bool(!*b) : Value();
}

Value FnExists(Call&, Args& a) { return Value::Bool(a[0].IsDefined()); }

constexpr BuiltinDef kBooleanFunctions[] = {
    {"boolean", "<x-:b>", FnBoolean},
    {"not", "<x-:b>", FnNot},
    {"exists", "<x:b>", FnExists},
};

}  // namespace

std::span<const BuiltinDef> BooleanFunctions() { return kBooleanFunctions; }

}  // namespace jsonata::internal
