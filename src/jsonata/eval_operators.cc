// The binary operators: arithmetic, comparison, equality, "and"/"or",
// concatenation, "in" and ranges.
#include "jsonata/evaluator.h"

#include <cmath>
#include <string>
#include <utility>

#include "jsonata/errors.h"
#include "jsonata/eval_values.h"
#include "jsonata/ops.h"

namespace jsonata::internal {

namespace {

// A numeric operand: true for finite numbers; infinities fail (D1001).
bool IsNumeric(const Value& v) {
  // A value that is not a number gives false rather than an error, so the caller can raise the
  // code for its own side. NaN takes the throwing path too, since it is not finite.
  if (!v.IsNumber()) return false;
  if (!std::isfinite(v.number())) Throw("D1001", -1, {.value = FormatNumber(v.number())});
  return true;
}

}  // namespace

// Handles "and" and "or" before touching the operands, as their right side may not be evaluated at
// all. For the rest both sides are evaluated, left first, and then the operator picks a branch.
// Each branch has its own rule for an undefined operand.
Value Evaluator::EvalBinary(const Node& n, const Value& input, const Ref<Frame>& env) {
  const std::string& op = n.value;
  const BinOp code = static_cast<BinOp>(n.op);
  if (code == BinOp::kAnd) {
    if (!Truthy(Eval(*n.lhs, input, env))) return Value::Bool(false);
    return Value::Bool(Truthy(Eval(*n.rhs, input, env)));
  }
  if (code == BinOp::kOr) {
    if (Truthy(Eval(*n.lhs, input, env))) return Value::Bool(true);
    return Value::Bool(Truthy(Eval(*n.rhs, input, env)));
  }
  Value lhs = EvalOperand(*n.lhs, input, env);
  Value rhs = EvalOperand(*n.rhs, input, env);
  // Depends on the order of BinOp: whatever is still here and not above kMod must be arithmetic.
  if (code <= BinOp::kMod) {
    // Types are checked before the undefined test, so an undefined left side with a string on the
    // right raises T2002 instead of giving undefined.
    if (lhs.IsDefined() && !IsNumeric(lhs)) Throw("T2001", n.position, {.token = op, .value = Describe(lhs)});
    if (rhs.IsDefined() && !IsNumeric(rhs)) Throw("T2002", n.position, {.token = op, .value = Describe(rhs)});
    if (lhs.IsUndefined() || rhs.IsUndefined()) return Value();
    double a = lhs.number(), b = rhs.number();
    switch (code) {
      case BinOp::kAdd: return Value::Number(a + b);
      case BinOp::kSub: return Value::Number(a - b);
      case BinOp::kMul: return Value::Number(a * b);
      case BinOp::kDiv: return Value::Number(a / b);
      // The remainder takes the sign of the dividend: -5 % 3 gives -2.
      default: return Value::Number(std::fmod(a, b));
    }
  }
  if (code == BinOp::kEq || code == BinOp::kNe) {
    // An undefined side makes both operators false, so "!=" is not simply the negation of "="
    // here.
    if (lhs.IsUndefined() || rhs.IsUndefined()) return Value::Bool(false);
    bool eq = DeepEqual(lhs, rhs);
    return Value::Bool(code == BinOp::kEq ? eq : !eq);
  }
  if (code >= BinOp::kLt && code <= BinOp::kGe) {
    bool lok = lhs.IsUndefined() || lhs.IsString() || lhs.IsNumber();
    bool rok = rhs.IsUndefined() || rhs.IsString() || rhs.IsNumber();
    // When both sides are unfit, the left one is reported.
    if (!lok || !rok) Throw("T2010", n.position, {.token = op, .value = Describe(lok ? rhs : lhs)});
    if (lhs.IsUndefined() || rhs.IsUndefined()) return Value();
    if (lhs.type() != rhs.type()) {
      Throw("T2009", n.position, {.token = op, .value = Describe(lhs), .value2 = Describe(rhs)});
    }
    int c;
    if (lhs.IsNumber()) {
      c = lhs.number() < rhs.number() ? -1 : lhs.number() > rhs.number() ? 1 : 0;
    } else {
      int r = lhs.str().compare(rhs.str());
      c = r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    if (code == BinOp::kLt) return Value::Bool(c < 0);
    if (code == BinOp::kLe) return Value::Bool(c <= 0);
    if (code == BinOp::kGt) return Value::Bool(c > 0);
    return Value::Bool(c >= 0);
  }
  if (code == BinOp::kConcat) {
    std::string s;
    // An undefined side counts as empty text, so concatenation always yields a string.
    if (lhs.IsDefined()) s = CastString(lhs);
    std::string r;
    if (rhs.IsDefined()) r = CastString(rhs);
    CheckString(s.size() + r.size(), n.position);
    s += r;
    return Value::String(std::move(s));
  }
  if (code == BinOp::kIn) {
    if (lhs.IsUndefined() || rhs.IsUndefined()) return Value::Bool(false);
    Value arr = AsArray(rhs);
    size_t m = arr.size();
    for (size_t i = 0; i < m; ++i) {
      Value item = arr.at(i);
      if (item.IsArray() || item.IsObject()) {
        // Arrays and objects match by identity as well as content: both must share the same
        // underlying node. Hence [1] in [[1]] is false, as the two inner arrays are built
        // separately.
        if (item.IsArray() == lhs.IsArray() && DeepEqual(item, lhs) &&
            ((item.json() && item.json() == lhs.json()) || (item.arr() && item.arr() == lhs.arr()) ||
             (item.obj() && item.obj() == lhs.obj()))) {
          return Value::Bool(true);
        }
        continue;
      }
      if (DeepEqual(item, lhs)) return Value::Bool(true);
    }
    return Value::Bool(false);
  }
  if (code == BinOp::kRange) {
    // The finite test is needed because infinity equals its own floor.
    auto is_int = [](const Value& v) { return v.IsNumber() && std::floor(v.number()) == v.number() && std::isfinite(v.number()); };
    if (lhs.IsDefined() && !is_int(lhs)) Throw("T2003", n.position, {.value = Describe(lhs)});
    if (rhs.IsDefined() && !is_int(rhs)) Throw("T2004", n.position, {.value = Describe(rhs)});
    if (lhs.IsUndefined() || rhs.IsUndefined()) return Value();
    double a = lhs.number(), b = rhs.number();
    // A descending range such as 5..3 is undefined, which EvalArray skips.
    if (a > b) return Value();
    // Both ends are included: 2..5 has 5 - 2 + 1 = 4 items.
    double size = b - a + 1;
    // Tested while still a double, before the casts to size_t and the allocation below.
    if (size > 1e7) Throw("D2014", n.position, {.value = FormatNumber(size)});
    CheckSequence(static_cast<size_t>(size), n.position);
    auto seq = NewSequence();
    seq->items.reserve(static_cast<size_t>(size));
    for (double v = a; v <= b; v += 1) seq->items.push_back(Value::Number(v));
    return Value::Array(std::move(seq));
  }
  Throw("S0204", n.position, {.token = op});
}

}  // namespace jsonata::internal
