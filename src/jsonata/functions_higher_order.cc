// The higher-order functions: $map, $filter, $single and $reduce.
#include <utility>

#include "jsonata/errors.h"
#include "jsonata/functions.h"
#include "jsonata/ops.h"

namespace jsonata::internal {
namespace {

// Runs a user function over the elements of an array. Map, filter and single build one Callback
// and offer it the element, its index and the whole array, while reduce applies the function
// itself because it must carry an accumulator. Map leaves out undefined results, so its output can
// be shorter than its input.
Value FnMap(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  auto out = NewSequence();
  Callback callback(c, a[1]);
  size_t n = a[0].size();
  out->items.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Value r = callback(a[0].at(i), Num(static_cast<double>(i)), a[0]);
    if (r.IsDefined()) out->Push(std::move(r));
  }
  return Value::Array(std::move(out));
}

Value FnFilter(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  auto out = NewSequence();
  Callback callback(c, a[1]);
  size_t n = a[0].size();
  for (size_t i = 0; i < n; ++i) {
    Value item = a[0].at(i);
    if (Truthy(callback(item, Num(static_cast<double>(i)), a[0]))) {
      out->Push(std::move(item));
    }
  }
  return Value::Array(std::move(out));
}

Value FnSingle(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  const Value& fn = a[1];
  Callback callback(c, fn);
  Value result;
  bool found = false;
  size_t n = a[0].size();
  for (size_t i = 0; i < n; ++i) {
    Value item = a[0].at(i);
    bool hit = true;
    // Without a function every element is a hit, so the array must then hold exactly one element.
    if (fn.IsDefined()) hit = Truthy(callback(item, Num(static_cast<double>(i)), a[0]));
    if (!hit) continue;
    // A second hit ends the search at once, and having none is a separate error after the loop.
    if (found) Throw("D3138", c.position);
    result = std::move(item);
    found = true;
  }
  if (!found) Throw("D3139", c.position);
  return result;
}

Value FnReduce(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  const Value& fn = a[1];
  size_t arity = c.ev.Arity(fn);
  // The function must take at least the accumulator and the current element.
  if (arity < 2) Throw("D3050", c.position, {.index = 1});
  size_t n = a[0].size();
  size_t i = 0;
  Value acc;
  // With no start value the first element takes its place: for [1,2,3] the first call gets 1 and
  // 2, with index 1. An empty array skips this and returns a[2] as it is, even when undefined.
  if (a[2].IsUndefined() && n > 0) {
    acc = a[0].at(0);
    i = 1;
  } else {
    acc = a[2];
  }
  Args args;
  for (; i < n; ++i) {
    args.clear();
    // acc is moved out here and filled again by the result of Apply, so it is not read in between.
    args.push_back(std::move(acc));
    args.push_back(a[0].at(i));
    // The index and the array are passed only to a function that declares room for them.
    if (arity >= 3) args.push_back(Num(static_cast<double>(i)));
    if (arity >= 4) args.push_back(a[0]);
    acc = c.ev.Apply(fn, args, c.input, c.env, c.position);
  }
  return acc;
}

constexpr BuiltinDef kHigherOrderFunctions[] = {
    {"map", "<af>", FnMap},
    {"filter", "<af>", FnFilter},
    {"single", "<af?>", FnSingle},
    {"reduce", "<afj?:j>", FnReduce},
};

}  // namespace

std::span<const BuiltinDef> HigherOrderFunctions() { return kHigherOrderFunctions; }

}  // namespace jsonata::internal
