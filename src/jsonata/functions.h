// The built-in function library, one file per group of functions
// (functions_*.cc), and the helpers those files share. Each function
// receives its arguments already checked against its signature (context
// value filled in, single values wrapped for array parameters). Internal to
// the evaluator.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonata/evaluator.h"
#include "jsonata/value.h"

namespace jsonata::internal {

using Args = std::vector<Value>;

// One built-in: its name (without '$'), its signature and its code.
struct BuiltinDef {
  std::string_view name;
  std::string_view sig;
  NativeFn fn;
};

// The built-ins of each group; FindBuiltin serves them all.
std::span<const BuiltinDef> StringFunctions();
std::span<const BuiltinDef> NumericFunctions();
std::span<const BuiltinDef> BooleanFunctions();
std::span<const BuiltinDef> ArrayFunctions();
std::span<const BuiltinDef> ObjectFunctions();
std::span<const BuiltinDef> HigherOrderFunctions();
std::span<const BuiltinDef> DateFunctions();

inline Value Str(std::string s) { return Value::String(std::move(s)); }
inline Value Num(double d) { return Value::Number(d); }

// The text of an argument in error messages: "undefined", else its JSON.
std::string DescribeValue(const Value& v);

inline Value CallFn(Call& c, const Value& fn, Args args) {
  return c.ev.Apply(fn, args, c.input, c.env, c.position);
}

// The function a higher-order function calls for each item: it receives the
// value, then the index and the whole array when it takes them, in one
// argument list kept from call to call.
class Callback {
 public:
  Callback(Call& c, const Value& fn) : c_(c), fn_(fn), arity_(c.ev.Arity(fn)) {}
  Value operator()(Value value, Value index, const Value& array) {
    args_.clear();
    args_.push_back(std::move(value));
    if (arity_ >= 2) args_.push_back(std::move(index));
    if (arity_ >= 3) args_.push_back(array);
    return c_.ev.Apply(fn_, args_, c_.input, c_.env, c_.position);
  }

 private:
  Call& c_;
  const Value& fn_;
  size_t arity_;
  Args args_;
};

// Calls a matcher (a regex or a function of the same contract) and checks
// the shape of what it returns (T1010).
Value RunMatcher(Call& c, const Value& matcher, Args args);

}  // namespace jsonata::internal
