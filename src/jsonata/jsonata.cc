/*
 * Puts the public Expression interface on top of the internal parser and evaluator. Compile parses
 * text into a shared constant program; each evaluating method then goes through Execute, which
 * builds a fresh Evaluator, runs it and lets a callback turn the internal result into the public
 * form. Internal code reports failures by throwing Failure, and this layer catches them and
 * returns them as core errors. Evaluations share only the program, as the evaluator and its values
 * are local to the call.
 */
#include "jsonata/jsonata.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "jsonata/errors.h"
#include "jsonata/evaluator.h"
#include "jsonata/ops.h"
#include "jsonata/program.h"

namespace jsonata {
namespace {

// Evaluates `program` and hands the result to `finish`, which gives the
// public form and may take the result apart; evaluation failures become
// errors.
template <typename Finish>
auto Execute(const internal::Program& program, const core::json::Value* input,
             const Bindings& bindings, const EvalLimits& limits, Finish&& finish)
    -> decltype(finish(std::declval<internal::Value&>())) {
  // The call to finish is inside the try as well, so a failure during conversion is reported like
  // one during evaluation. It also runs before the evaluator and the input value are destroyed.
  try {
    // A null input stands for no document and becomes the default Value, which differs from a JSON
    // null.
    internal::Value in = input ? internal::Value::Json(*input) : internal::Value();
    internal::Evaluator ev(program, in, bindings, limits);
    internal::Value result = ev.Run();
    return finish(result);
  } catch (const internal::Failure& f) {
    return core::Fail(internal::ToError(f));
  } catch (const std::bad_alloc&) {
    // Running out of memory is given a language error code too, so callers handle it like other
    // resource limits instead of seeing an exception.
    internal::Failure f;
    f.code = "D1011";
    f.args.value = "out of memory";
    return core::Fail(internal::ToError(f));
  }
}

// What in `v` JSON cannot hold, as the JSON writer names it; nullopt when
// nothing. Values nest boundedly (kMaxValueDepth, the reader's depth limit),
// which bounds the recursion.
std::optional<core::Error> Unencodable(const core::json::Value& v) {
  switch (v.kind()) {
    case core::json::Kind::kNumber:
      return core::json::UnsupportedNumberError(v.AsDouble());
    case core::json::Kind::kArray:
      for (const core::json::Value& item : v.AsArray()) {
        // The first problem found ends the search, so one error is reported even when several
        // values qualify.
        if (auto e = Unencodable(item)) return e;
      }
      return std::nullopt;
    case core::json::Kind::kObject:
      for (const auto& [name, member] : v.AsObject()) {
        if (auto e = Unencodable(member)) return e;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// A value that wraps a JSON node is handed to the overload above. Others are walked here, and
// their elements come back through this function because they may be of either sort.
std::optional<core::Error> Unencodable(const internal::Value& v) {
  if (const core::json::Value* j = v.json()) return Unencodable(*j);
  switch (v.type()) {
    case internal::Type::kFunction:
      // A wire text, as the number errors: it reaches the host inside query errors.
      return core::Error("json: unsupported type: function");
    case internal::Type::kNumber:
      return core::json::UnsupportedNumberError(v.number());
    case internal::Type::kArray: {
      const size_t n = v.size();
      for (size_t i = 0; i < n; ++i) {
        if (auto e = Unencodable(v.at(i))) return e;
      }
      return std::nullopt;
    }
    case internal::Type::kObject: {
      std::optional<core::Error> found;
      v.ForEachMember([&](std::string_view, const internal::Value& m) {
        // The walk cannot be stopped from the callback, so once something is found the remaining
        // members are skipped here, which keeps the first error.
        if (!found) found = Unencodable(m);
      });
      return found;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

core::Result<Expression> Compile(std::string_view text) {
  try {
    // The program is held as shared and const, which lets copies of an Expression use it together
    // without locking.
    std::shared_ptr<const internal::Program> prog = internal::ParseProgram(text);
    return Expression(std::move(prog));
  } catch (const internal::Failure& f) {
    return core::Fail(internal::ToError(f));
  }
}

// The reference points into the shared program and stays valid while some copy of the Expression
// holds it.
const std::string& Expression::Source() const { return program_->source; }

core::Result<std::optional<core::json::Value>> Expression::Evaluate(const core::json::Value& input,
                                                                    const Bindings& bindings,
                                                                    const EvalLimits& limits) const {
  return Run(&input, bindings, limits);
}

core::Result<std::optional<core::json::Value>> Expression::EvaluateWithoutInput(
    const Bindings& bindings, const EvalLimits& limits) const {
  return Run(nullptr, bindings, limits);
}

core::Result<JSONResult> Expression::EvaluateForJSON(const core::json::Value& input,
                                                     const Bindings& bindings,
                                                     const EvalLimits& limits) const {
  return Execute(*program_, &input, bindings, limits,
                 [](internal::Value& result) -> core::Result<JSONResult> {
                   JSONResult out;
                   // The check must come before ToJson, which drops or replaces functions and
                   // would hide them, and which also takes the result apart. A finding leaves
                   // `value` empty but is not a failure of the call: the Result succeeds, so
                   // callers have to look at `unencodable`.
                   out.unencodable = Unencodable(result);
                   if (!out.unencodable) out.value = internal::ToJson(std::move(result));
                   return out;
                 });
}

core::Result<std::optional<core::json::Value>> Expression::Run(const core::json::Value* input,
                                                               const Bindings& bindings,
                                                               const EvalLimits& limits) const {
  return Execute(*program_, input, bindings, limits,
                 [](internal::Value& result) -> core::Result<std::optional<core::json::Value>> {
                   // Moving is allowed because Execute owns the result and does not use it after
                   // finish returns.
                   return internal::ToJson(std::move(result));
                 });
}

}  // namespace jsonata
