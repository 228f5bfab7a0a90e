// Value operations shared by the evaluator and the function library: the
// language's casts (to Boolean, to string), deep equality, sequence building
// and the conversion to and from core::json::Value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "jsonata/value.h"

namespace jsonata::internal {

// Containers made during evaluation may nest at most this deep; deeper ones
// fail with D1011 so that the recursive algorithms below stay within the stack.
inline constexpr uint32_t kMaxValueDepth = 1000;

// $boolean: the effective Boolean value. Undefined stays undefined (returned
// as nullopt).
std::optional<bool> ToBoolean(const Value& v);
// As ToBoolean with undefined taken as false.
inline bool Truthy(const Value& v) { return ToBoolean(v).value_or(false); }

// Deep equality of the "=" operator: same type and value, arrays in order,
// objects regardless of member order.
bool DeepEqual(const Value& a, const Value& b);

// Number to text as JavaScript's Number.prototype.toString does.
std::string FormatNumber(double d);
void AppendNumber(std::string& out, double d);
// Rounds to 15 significant digits (how $string shows numbers).
double RoundTo15(double d);

// $string's cast: strings as they are, functions as "", other values as JSON
// with numbers rounded to 15 significant digits (pretty-printed with an
// indent of 2 when `pretty`). Throws D3001 for a non-finite number.
std::string CastString(const Value& v, bool pretty = false);
// JSON text of a value as JSON.stringify writes it (functions as "").
void Stringify(std::string& out, const Value& v, bool pretty, int indent);
// A JSON string literal with JSON.stringify's escapes.
void QuoteString(std::string& out, std::string_view s);

// $append semantics: undefined operands vanish, non-arrays become one-item
// arrays, the result is a new array (flags of `a` are kept).
Value Append(const Value& a, const Value& b);
// Flattens nested arrays into `out`, depth first.
void FlattenInto(const Value& v, ArrayObj& out);

// A one-item or empty sequence.
Value SequenceOf(Value v);
// An array value made of `items`.
Value MakeArray(std::vector<Value> items);
// The value as an array: arrays as they are, others as a one-item sequence,
// undefined as an empty sequence.
Value AsArray(const Value& v);

// A copy of `v` whose arrays and objects are all owned by the evaluator, so
// that the transform operator can change them in place.
Value DeepClone(const Value& v);
// Recomputes the depth fields of an owned tree after in-place changes.
uint32_t RecomputeDepth(const Value& v);

// Conversions at the public boundary. FromJson borrows. ToJson copies, but
// takes apart the parts of `v` that no other value holds: it leaves them
// emptied, for `v` is only to be destroyed after.
std::optional<core::json::Value> ToJson(Value&& v);

// Type names of $type ("string", "number", ...).
std::string_view TypeName(const Value& v);

}  // namespace jsonata::internal
