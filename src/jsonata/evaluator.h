// The tree-walking evaluator.
//
// One Evaluator runs one evaluation on one thread: it owns the evaluation's
// limits, clock, random source and the registry of variable frames. Function
// calls in tail position come back as thunks that Apply runs in a loop, so
// tail recursion does not deepen the native stack; all other nesting is
// counted against EvalLimits::max_depth and a native-stack budget.
#pragma once

#include <chrono>
#include <functional>
#include <unordered_map>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsonata/ast.h"
#include "jsonata/jsonata.h"
#include "jsonata/program.h"
#include "jsonata/regex.h"
#include "jsonata/signature.h"
#include "jsonata/value.h"

namespace jsonata::internal {

class Evaluator;

// What a native function sees of its call.
struct Call {
  Evaluator& ev;
  const Value& input;     // the context value
  const Ref<Frame>& env;  // the caller's scope
  int position;
};

using NativeFn = Value (*)(Call& call, std::vector<Value>& args);

struct Builtin {
  std::string_view name;
  std::string_view signature_text;
  NativeFn impl;
  std::unique_ptr<Signature> signature;
  FuncObj fn;  // the immortal function value
};

// The built-in function called `name` (without '$'), or nullptr.
const Builtin* FindBuiltin(std::string_view name);

struct EvalCtx {
  Frame* frames = nullptr;  // every live frame of this evaluation
};

class Evaluator {
 public:
  Evaluator(const Program& program, const Value& input, const Bindings& bindings,
            const EvalLimits& limits);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Evaluates the program. Throws Failure.
  Value Run();

  Value Eval(const Node& n, const Value& input, const Ref<Frame>& env);
  // As Eval, for operands, arguments and keys, which are often literals:
  // a literal string or number on its own is given without the rest of
  // Eval, of which only the level it adds and a string's size can fail.
  Value EvalOperand(const Node& n, const Value& input, const Ref<Frame>& env) {
    if ((n.type == NodeType::kString || n.type == NodeType::kNumber) && n.predicates.empty() &&
        !n.group && depth_ < max_depth_) {
      if (n.type == NodeType::kNumber) return Value::Number(n.number);
      CheckString(n.value.size(), n.position);
      return Value::StringRef(&n.value);
    }
    return Eval(n, input, env);
  }
  // Calls a function value with arguments; runs tail calls to completion.
  // The call may take `args` apart (values moved out, validated in place).
  Value Apply(const Value& fn, std::vector<Value>& args, const Value& input,
              const Ref<Frame>& env, int position);
  Value Apply(const Value& fn, std::vector<Value>&& args, const Value& input,
              const Ref<Frame>& env, int position) {
    return Apply(fn, args, input, env, position);
  }
  // The number of arguments a callback takes (higher-order functions pass
  // only that many of value, index, array).
  size_t Arity(const Value& fn) const;
  // $eval: compiles and evaluates `text` against `input`.
  Value EvalText(std::string_view text, const Value& input, const Ref<Frame>& env, int position);

  Ref<Frame> NewFrame(const Ref<Frame>& parent);
  // Fail with D2015 / D2016 when a sequence or string of this size is too long.
  void CheckSequence(size_t n, int position) const {
    if (n > max_sequence_) [[unlikely]] FailSequence(position);
  }
  void CheckString(size_t bytes, int position) const {
    if (bytes > max_string_) [[unlikely]] FailString(position);
  }
  // The evaluation's "now": read once, at the first use, and the same for
  // every later use in this evaluation.
  double NowMillis();
  // The evaluation's random source, seeded on first use.
  std::mt19937_64& Random();

 private:
  void Enter(const Node& n);
  void CheckClock();
  [[noreturn, gnu::cold, gnu::noinline]] void FailSequence(int position) const;
  [[noreturn, gnu::cold, gnu::noinline]] void FailString(int position) const;
  [[noreturn, gnu::cold, gnu::noinline]] void FailDepth(const Node& n) const;
  [[noreturn, gnu::cold, gnu::noinline]] void FailStack(const Node& n) const;
  [[noreturn, gnu::cold, gnu::noinline]] void FailValueDepth(const Node& n) const;

  Value EvalNode(const Node& n, const Value& input, const Ref<Frame>& env);
  Value EvalPath(const Node& n, const Value& input, const Ref<Frame>& env);
  Value EvalSimplePath(const Node& n, const Value& input, const Ref<Frame>& env);
  Value EvalDocumentPath(const Node& n, size_t first, size_t count, const core::json::Value& start,
                         bool leading);
  Value EvalStep(const Node& step, const Value& input, const Ref<Frame>& env, bool last);
  Value EvalTupleStep(const Node& step, const Value& input, Value tuples, const Ref<Frame>& env);
  Value EvalStages(const std::vector<Stage>& stages, Value input, const Ref<Frame>& env);
  Value EvalFilter(const Node& pred, const Value& input, const Ref<Frame>& env);
  Value EvalSort(const Node& sort, const Value& input, const Ref<Frame>& env);
  // `literal_keys`: the pairs' keys are distinct string literals
  // (Node::literal_keys).
  Value EvalGroup(const std::vector<std::pair<NodePtr, NodePtr>>& pairs, bool literal_keys,
                  const Value& input, const Ref<Frame>& env);
  Value EvalBinary(const Node& n, const Value& input, const Ref<Frame>& env);
  Value EvalCall(const Node& n, const Value& input, const Ref<Frame>& env, const Value* applyto);
  Value EvalPartial(const Node& n, const Value& input, const Ref<Frame>& env);
  Value EvalApply(const Node& n, const Value& input, const Ref<Frame>& env);
  Value EvalArray(const Node& n, const Value& input, const Ref<Frame>& env);
  Value Lookup(std::string_view name, const Ref<Frame>& env) const;
  // A named variable ($name): its binding in scope, else the built-in function of that name.
  Value LookupVariable(const Node& var, const Ref<Frame>& env) const;
  Value EvalProcedure(const Node& procedure, const Value& input, const Ref<Frame>& env);
  Ref<Frame> FrameFromTuple(const Ref<Frame>& env, const TupleObj& t);

  Value ApplyInner(const Value& fn, std::vector<Value>& args, const Value& input,
                   const Ref<Frame>& env, int position);
  Value CallMatcher(const FuncObj& f, std::vector<Value>& args);
  Value Transform(const FuncObj& f, const Value& obj);

  const Program& program_;
  Value root_;
  const Bindings& bindings_;
  // The outermost scope (the bindings): it lives as long as the evaluator,
  // so it is not counted.
  Frame global_frame_;
  Ref<Frame> global_;
  EvalCtx ctx_;

  size_t depth_ = 0;
  size_t max_depth_;
  const char* stack_base_;
  size_t max_stack_;
  size_t max_sequence_;
  size_t max_string_;
  bool has_deadline_ = false;
  int64_t deadline_ns_ = 0;  // on the coarse monotonic clock
  std::chrono::milliseconds timeout_;
  const std::atomic<bool>* cancelled_;
  uint32_t ticks_ = 0;

  std::optional<double> now_millis_;
  std::unique_ptr<std::mt19937_64> rng_;
  // The programs compiled by $eval, by text; made on its first use.
  struct EvalPrograms {
    std::vector<std::unique_ptr<Program>> programs;
    std::unordered_map<std::string, const Program*> by_text;
  };
  std::unique_ptr<EvalPrograms> eval_programs_;
};

// Stable sort; `after(a, b)` is true when a belongs after b.
void SortValues(std::vector<Value>& v, const std::function<bool(const Value&, const Value&)>& after);
// The member `key` of an object, or of each object in a (nested) array, as a sequence.
Value LookupMember(const Value& input, std::string_view key);

}  // namespace jsonata::internal
