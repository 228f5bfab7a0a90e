// The object functions: $keys, $lookup, $spread, $merge, $each, $sift,
// $error, $assert, $type and $clone.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "jsonata/errors.h"
#include "jsonata/functions.h"
#include "jsonata/ops.h"

namespace jsonata::internal {
namespace {

// Takes objects apart and builds new ones: key lists, single-member objects, merged or filtered
// copies. CollectKeys and SpreadInto append to a container owned by their caller, which lets
// several objects feed one result. The two functions with callbacks first copy the members into a
// local vector and only then call user code. $error and $assert report through exceptions instead
// of a result.
void CollectKeys(const Value& v, std::vector<std::string>& keys, std::unordered_set<std::string>& seen) {
  if (v.IsArray()) {
    size_t n = v.size();
    for (size_t i = 0; i < n; ++i) CollectKeys(v.at(i), keys, seen);
  } else if (v.IsObject()) {
    v.ForEachMember([&](std::string_view k, const Value&) {
      // The set filters repeats while the vector keeps the keys in the order they were first met.
      if (seen.insert(std::string(k)).second) keys.emplace_back(k);
    });
  }
}

Value FnKeys(Call&, Args& a) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  if (a[0].IsArray()) {
    size_t n = a[0].size();
    for (size_t i = 0; i < n; ++i) {
      // Only objects directly inside the array contribute: [{"a":1},[{"b":2}]] yields just "a".
      if (a[0].at(i).IsObject()) CollectKeys(a[0].at(i), keys, seen);
    }
  } else {
    CollectKeys(a[0], keys, seen);
  }
  auto out = NewSequence();
  for (auto& k : keys) out->Push(Str(std::move(k)));
  return Value::Array(std::move(out));
}

Value FnLookup(Call&, Args& a) { return LookupMember(a[0], a[1].IsString() ? a[1].str() : ""); }

// Splits each object into one object per member, so {"a":1,"b":2} adds {"a":1} and {"b":2}. Arrays
// are flattened at any depth, and other values are pushed as they are.
void SpreadInto(const Value& v, ArrayObj& out) {
  if (v.IsArray()) {
    size_t n = v.size();
    for (size_t i = 0; i < n; ++i) SpreadInto(v.at(i), out);
  } else if (v.IsObject()) {
    v.ForEachMember([&](std::string_view k, const Value& m) {
      auto o = MakeRef<ObjectObj>();
      o->Set(k, m);
      out.Push(Value::Object(std::move(o)));
    });
  } else {
    out.Push(v);
  }
}

Value FnSpread(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  if (!a[0].IsArray() && !a[0].IsObject()) return a[0];
  auto out = NewSequence();
  SpreadInto(a[0], *out);
  return Value::Array(std::move(out));
}

Value FnMerge(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  auto out = MakeRef<ObjectObj>();
  size_t n = a[0].size();
  for (size_t i = 0; i < n; ++i) {
    // Objects are applied in array order, so for a repeated key the later value is the last one
    // set.
    a[0].at(i).ForEachMember([&](std::string_view k, const Value& m) { out->Set(k, m); });
  }
  return Value::Object(std::move(out));
}

Value FnEach(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  auto out = NewSequence();
  Callback callback(c, a[1]);
  // Copies of the members, with keys as owned strings, so that the callbacks run after the walk
  // over the object has ended.
  std::vector<std::pair<std::string, Value>> members;
  a[0].ForEachMember([&](std::string_view k, const Value& m) { members.emplace_back(std::string(k), m); });
  for (auto& [k, m] : members) {
    Value r = callback(m, Str(k), a[0]);
    // Members whose callback gives undefined leave no gap in the result.
    if (r.IsDefined()) out->Push(std::move(r));
  }
  return Value::Array(std::move(out));
}

Value FnSift(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  auto out = MakeRef<ObjectObj>();
  Callback callback(c, a[1]);
  std::vector<std::pair<std::string, Value>> members;
  a[0].ForEachMember([&](std::string_view k, const Value& m) { members.emplace_back(std::string(k), m); });
  for (auto& [k, m] : members) {
    if (Truthy(callback(m, Str(k), a[0]))) out->Set(k, m);
  }
  // When no member passes, the result is undefined and not an empty object.
  if (out->members.empty()) return Value();
  return Value::Object(std::move(out));
}

Value FnError(Call& c, Args& a) {
  // Control leaves through the exception, which is why there is no return value. The fixed text
  // stands in when no string message is given.
  ThrowMessage("D3137", c.position, a[0].IsString() ? std::string(a[0].str()) : "$error() function evaluated");
}

Value FnAssert(Call& c, Args& a) {
  // Only the Boolean true passes; no truthiness conversion is applied. A passing assertion yields
  // undefined.
  if (!(a[0].IsBool() && a[0].boolean())) {
    ThrowMessage("D3141", c.position, a[1].IsString() ? std::string(a[1].str()) : "$assert() statement failed");
  }
  return Value();
}

Value FnType(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  return Str(std::string(TypeName(a[0])));
}

Value FnClone(Call&, Args& a) { return a[0].IsUndefined() ? Value() : DeepClone(a[0]); }

constexpr BuiltinDef kObjectFunctions[] = {
    {"sift", "<o-f?:o>", FnSift},
    {"keys", "<x-:a<s>>", FnKeys},
    {"lookup", "<x-s:x>", FnLookup},
    {"spread", "<x-:a<o>>", FnSpread},
    {"merge", "<a<o>:o>", FnMerge},
    {"each", "<o-f:a>", FnEach},
    {"error", "<s?:x>", FnError},
    {"assert", "<bs?:x>", FnAssert},
    {"type", "<x:s>", FnType},
    {"clone", "<(oa)-:o>", FnClone},
};

}  // namespace

std::span<const BuiltinDef> ObjectFunctions() { return kObjectFunctions; }

}  // namespace jsonata::internal
