// Value helpers shared by the evaluator's files (evaluator.cc and eval_*.cc):
// the shapes of sequences that paths, filters and constructors build, and the
// text of a value in error messages. Internal to the evaluator.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "jsonata/value.h"

namespace jsonata::internal {

// A sequence holding exactly `v`, even when v is undefined: a path over an
// undefined context still evaluates its first step once.
inline Value Singleton(const Value& v) {
  auto s = NewSequence();
  s->items.push_back(v);
  s->depth = v.Depth() + 1;
  return Value::Array(std::move(s));
}

// The member `key` of an object, or of every object in a (nested) array.
inline Value LookupField(const Value& input, std::string_view key) {
  if (input.IsArray()) {
    auto seq = NewSequence();
    size_t n = input.size();
    for (size_t i = 0; i < n; ++i) {
      Value res = LookupField(input.at(i), key);
      if (res.IsUndefined()) continue;
      if (res.IsArray()) {
        size_t m = res.size();
        for (size_t j = 0; j < m; ++j) seq->Push(res.at(j));
      } else {
        seq->Push(std::move(res));
      }
    }
    return Value::Array(std::move(seq));
  }
  if (input.IsObject()) return input.Get(key);
  return Value();
}

// A copy of `v` that may be changed, when others share it.
inline ArrayObj* Mutable(Value& v) {
  ArrayObj* a = v.arr();
  if (a && a->refs > 1) {
    auto copy = MakeRef<ArrayObj>(*a);
    v = Value::Array(copy);
    a = copy.get();
  }
  return a;
}

// The text of `v` in error messages: "undefined", "function", strings quoted,
// other values as JSON.
std::string Describe(const Value& v);

}  // namespace jsonata::internal
