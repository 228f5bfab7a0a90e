// The array functions: $append, $reverse, $shuffle, $distinct, $sort and $zip.
#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "jsonata/errors.h"
#include "jsonata/functions.h"
#include "jsonata/ops.h"

namespace jsonata::internal {
namespace {

// Builds the results of the array functions and lists them in a table that pairs each name with a
// signature string and a C++ function. Reverse, shuffle and sort hand back their argument
// unchanged when it has at most one element, and otherwise fill a fresh array, so the input is
// left as it was. Only $distinct collects into a sequence object, and an undefined input to it, as
// to those three, gives undefined.
Value FnAppend(Call&, Args& a) { return Append(a[0], a[1]); }

Value FnReverse(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  if (a[0].size() <= 1) return a[0];
  auto out = MakeRef<ArrayObj>();
  // The test reads i before decrementing it, so the body sees n-1 down to 0 and the unsigned index
  // never wraps inside the loop.
  for (size_t i = a[0].size(); i-- > 0;) out->Push(a[0].at(i));
  return Value::Array(std::move(out));
}

Value FnShuffle(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  if (a[0].size() <= 1) return a[0];
  std::vector<Value> items;
  for (size_t i = 0; i < a[0].size(); ++i) items.push_back(a[0].at(i));
  std::shuffle(items.begin(), items.end(), c.ev.Random());
  return MakeArray(std::move(items));
}

// A key for scalars, so that $distinct finds their duplicates in linear time.
bool ScalarKey(const Value& v, std::string& key) {
  // The leading letter keeps the types apart: the number 1 gives "n1" while the string "1" gives
  // "s1".
  switch (v.type()) {
    case Type::kNull: key = "l"; return true;
    case Type::kBool: key = v.boolean() ? "t" : "f"; return true;
    case Type::kNumber: key = "n" + FormatNumber(v.number()); return true;
    case Type::kString: key = "s"; key += v.str(); return true;
    default: return false;
  }
}

Value FnDistinct(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  if (!a[0].IsArray() || a[0].size() <= 1) return a[0];
  auto out = NewSequence();
  std::unordered_set<std::string> seen;
  // Kept values that have no scalar key. Each new one is compared with all of these, so arrays
  // with many different containers cost quadratic time.
  std::vector<Value> containers;
  std::string key;
  size_t n = a[0].size();
  for (size_t i = 0; i < n; ++i) {
    Value v = a[0].at(i);
    if (ScalarKey(v, key)) {
      // insert reports true only for a first sighting, so the first of several equals stays and
      // the order is kept.
      if (seen.insert(key).second) out->Push(std::move(v));
      continue;
    }
    bool dup = false;
    for (const Value& c : containers) {
      if (DeepEqual(c, v)) {
        dup = true;
        break;
      }
    }
    if (!dup) {
      containers.push_back(v);
      out->Push(std::move(v));
    }
  }
  return Value::Array(std::move(out));
}

Value FnSort(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  if (a[0].size() <= 1) return a[0];
  std::vector<Value> items;
  size_t n = a[0].size();
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.push_back(a[0].at(i));
  if (a[1].IsUndefined()) {
    // At least two items remain here, so both flags cannot end up true.
    bool numbers = true, strings = true;
    for (const Value& v : items) {
      numbers = numbers && v.IsNumber();
      strings = strings && v.IsString();
    }
    if (!numbers && !strings) Throw("D3070", c.position);
    // Both comparators answer whether x is greater than y, or belongs after it, and not whether it
    // is less.
    SortValues(items, [&](const Value& x, const Value& y) {
      return numbers ? x.number() > y.number() : x.str() > y.str();
    });
  } else {
    const Value& fn = a[1];
    SortValues(items, [&](const Value& x, const Value& y) { return Truthy(CallFn(c, fn, {x, y})); });
  }
  return MakeArray(std::move(items));
}

Value FnZip(Call&, Args& a) {
  auto out = MakeRef<ArrayObj>();
  size_t len = SIZE_MAX;
  // The shortest argument sets the length, and one that is not an array counts as length 0, which
  // makes the whole result empty.
  for (const Value& v : a) len = std::min(len, v.IsArray() ? v.size() : 0);
  // Without arguments len would still be SIZE_MAX and the loop below would push empty tuples
  // without end.
  if (a.empty()) len = 0;
  for (size_t i = 0; i < len; ++i) {
    auto tuple = MakeRef<ArrayObj>();
    for (const Value& v : a) tuple->Push(v.at(i));
    out->Push(Value::Array(std::move(tuple)));
  }
  return Value::Array(std::move(out));
}

constexpr BuiltinDef kArrayFunctions[] = {
    {"zip", "<a+>", FnZip},
    {"append", "<xx:a>", FnAppend},
    {"reverse", "<a:a>", FnReverse},
    {"sort", "<af?:a>", FnSort},
    {"shuffle", "<a:a>", FnShuffle},
    {"distinct", "<x:x>", FnDistinct},
};

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const BuiltinDef> ArrayFunctions() { return kArrayFunctions; }

}  // namespace jsonata::internal
