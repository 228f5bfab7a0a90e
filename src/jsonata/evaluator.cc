// The evaluator's set-up, limits and main switch. The node kinds with more
// to them are evaluated in files of their own: paths and filters
// (eval_paths.cc), sorting (eval_sort.cc), grouping and constructors
// (eval_construct.cc), operators (eval_operators.cc), and function calls,
// matchers and transforms (eval_calls.cc).
#include "jsonata/evaluator.h"

#include <time.h>

#include <chrono>
#include <string>
#include <utility>

#include "jsonata/errors.h"
#include "jsonata/eval_values.h"
#include "jsonata/ops.h"

namespace jsonata::internal {

// Unlinks the frame from its evaluation's list in constant time. A frame without an owner is in no
// list, which is how ~Evaluator releases frames it has already taken off.
Frame::~Frame() {
  if (!owner) return;
  if (prev) prev->next = next;
  else owner->frames = next;
  if (next) next->prev = prev;
}

namespace {

int64_t CoarseMonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t CoarseResolutionNanos() {
  // Asked once per process, as a static; if the query fails, 10 ms is assumed.
  static const int64_t resolution = [] {
    timespec ts{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &ts) != 0) return int64_t{10'000'000};
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }();
  return resolution;
}

// Collects the members of an object or the items of an array, flattening those that are arrays
// themselves. Other input gives an empty sequence, which Eval turns into undefined.
Value Wildcard(const Value& in) {
  auto seq = NewSequence();
  Value input = in;
  // Run wraps an array document in an outer sequence; stepping inside makes the wildcard range
  // over the document's items.
  if (input.IsOuterWrapper() && input.size() > 0) input = input.at(0);
  auto add = [&](const Value& v) {
    if (v.IsArray()) FlattenInto(v, *seq);
    else seq->Push(v);
  };
  if (input.IsObject()) {
    input.ForEachMember([&](std::string_view, const Value& v) { add(v); });
  } else if (input.IsArray()) {
    size_t n = input.size();
    for (size_t i = 0; i < n; ++i) add(input.at(i));
  }
  return Value::Array(std::move(seq));
}

// Walks in pre-order: an object comes before its members, while an array is passed through and
// never added itself. {"a": [1, {"b": 2}]} gives the whole object, 1, {"b": 2} and 2.
void RecurseDescendants(const Value& v, ArrayObj& out) {
  if (v.IsArray()) {
    size_t n = v.size();
    for (size_t i = 0; i < n; ++i) RecurseDescendants(v.at(i), out);
    return;
  }
  out.Push(v);
  if (v.IsObject()) {
    v.ForEachMember([&](std::string_view, const Value& m) { RecurseDescendants(m, out); });
  }
}

Value Descendants(const Value& input) {
  if (input.IsUndefined()) return Value();
  auto seq = NewSequence();
  RecurseDescendants(input, *seq);
  if (seq->items.size() == 1) return seq->items[0];
  return Value::Array(std::move(seq));
}

}  // namespace

std::string Describe(const Value& v) {
  if (v.IsUndefined()) return "undefined";
  if (v.IsString()) {
    std::string s;
    QuoteString(s, v.str());
    return s;
  }
  if (v.IsFunction()) return "function";
  std::string s;
  Stringify(s, v, false, 0);
  return s;
}

Value LookupMember(const Value& input, std::string_view key) { return LookupField(input, key); }

// ---- set-up ----

Evaluator::Evaluator(const Program& program, const Value& input, const Bindings& bindings,
                     const EvalLimits& limits)
    : program_(program),
      root_(input),
      bindings_(bindings),
      max_depth_(limits.max_depth ? limits.max_depth : kDefaultMaxDepth),
      stack_base_(static_cast<const char*>(__builtin_frame_address(0))),
      max_stack_(limits.max_stack_bytes ? limits.max_stack_bytes : kDefaultMaxStackBytes),
      max_sequence_(limits.max_sequence ? limits.max_sequence : kDefaultMaxSequence),
      max_string_(limits.max_string_bytes ? limits.max_string_bytes : kDefaultMaxStringBytes),
      timeout_(limits.timeout),
      cancelled_(limits.cancelled) {
  // A timeout of zero or less sets no deadline.
  if (limits.timeout.count() > 0) {
    // The coarse clock is read from memory, without asking the clock source;
    // one step of its resolution more keeps the deadline from coming early.
    has_deadline_ = true;
    // With a clock step of 4 ms, a timeout of 100 ms puts the deadline 104 ms after the reading.
    deadline_ns_ = CoarseMonotonicNanos() + CoarseResolutionNanos() +
                   std::chrono::duration_cast<std::chrono::nanoseconds>(limits.timeout).count();
  }
  // The frame is a member of the evaluator, not a heap object, so it must be marked immortal
  // before the first Ref to it is made.
  global_frame_.immortal = true;
  global_ = Ref<Frame>(&global_frame_);
  for (const auto& [name, value] : bindings_) global_->Bind(name, Value::Json(value));
}

Evaluator::~Evaluator() {
  // Closures stored in variables keep their own frames alive (a cycle);
  // emptying every frame that is still alive breaks all such cycles.
  root_ = Value();
  global_.reset();
  // The variables are moved out before they are destroyed: dropping a closure can free frames,
  // whose destructors edit ctx_.frames, and nothing should then meet a half-destroyed vector.
  auto globals = std::move(global_frame_.vars);
  global_frame_.vars.clear();
  globals.clear();
  while (ctx_.frames) {
    // This reference keeps the frame alive while its variables go, since a closure among them may
    // hold the last other one.
    Ref<Frame> f(ctx_.frames);
    ctx_.frames = f->next;
    if (ctx_.frames) ctx_.frames->prev = nullptr;
    // Without this, ~Frame would unlink a second time and, with prev and next now null, set
    // ctx_.frames to null, losing the frames still to be emptied.
    f->owner = nullptr;
    f->prev = f->next = nullptr;
    auto vars = std::move(f->vars);
    f->vars.clear();
    Ref<Frame> parent = std::move(f->parent);
    f->parent.reset();
    vars.clear();
    parent.reset();
  }
}

double Evaluator::NowMillis() {
  if (!now_millis_) {
    now_millis_ = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
  return *now_millis_;
}

std::mt19937_64& Evaluator::Random() {
  if (!rng_) {
    std::random_device rd;
    rng_ = std::make_unique<std::mt19937_64>((static_cast<uint64_t>(rd()) << 32) ^ rd());
  }
  return *rng_;
}

// Puts the new frame at the head of the evaluation's list. The list holds plain pointers and keeps
// no frame alive; ~Frame takes the entry out again.
Ref<Frame> Evaluator::NewFrame(const Ref<Frame>& parent) {
  auto f = MakeRef<Frame>();
  f->parent = parent;
  f->owner = &ctx_;
  f->next = ctx_.frames;
  if (ctx_.frames) ctx_.frames->prev = f.get();
  ctx_.frames = f.get();
  return f;
}

// An array document becomes the single item of a wrapper sequence, so that it is one context value
// and not a series of them. root_ stays unwrapped, and that is what the variable named "$"
// returns.
Value Evaluator::Run() {
  Value input = root_;
  if (input.IsArray()) {
    auto wrapper = NewSequence();
    wrapper->outer_wrapper = true;
    wrapper->Push(input);
    input = Value::Array(std::move(wrapper));
  }
  return Eval(*program_.root, input, global_);
}

// ---- limits ----

void Evaluator::FailSequence(int position) const {
  Throw("D2015", position, {.value = std::to_string(max_sequence_)});
}

void Evaluator::FailString(int position) const {
  Throw("D2016", position, {.value = std::to_string(max_string_)});
}

void Evaluator::CheckClock() {
  // Relaxed order is enough, because only the flag itself is read and no other data depends on it.
  if (cancelled_ && cancelled_->load(std::memory_order_relaxed)) Throw("D1013", -1);
  if (has_deadline_ && CoarseMonotonicNanos() > deadline_ns_) {
    Throw("D1012", -1, {.value = std::to_string(timeout_.count())});
  }
}

namespace {
// Counts one level of Eval for as long as it lives; the destructor also runs when a Failure passes
// through, so depth_ stays balanced.
struct DepthGuard {
  size_t& depth;
  explicit DepthGuard(size_t& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
};
}  // namespace

void Evaluator::FailDepth(const Node& n) const {
  Throw("D1011", n.position, {.value = "more than " + std::to_string(max_depth_) + " levels"});
}

void Evaluator::FailStack(const Node& n) const {
  Throw("D1011", n.position, {.value = "native stack budget exhausted"});
}

void Evaluator::FailValueDepth(const Node& n) const {
  Throw("D1011", n.position, {.value = "a value nested more than " + std::to_string(kMaxValueDepth) + " levels"});
}

// Inline in Eval, with the failures out of the way: it runs for every node.
inline void Evaluator::Enter(const Node& n) {
  // Eval has already counted this level, so with max_depth_ at 3 three nested calls pass and the
  // fourth fails.
  if (depth_ > max_depth_) [[unlikely]] FailDepth(n);
  // Measures native stack use as the distance down from the frame that constructed the evaluator.
  // If the current frame lies above that base, the first test skips the check and avoids a wrapped
  // subtraction.
  const char* sp = static_cast<const char*>(__builtin_frame_address(0));
  if (stack_base_ > sp && static_cast<size_t>(stack_base_ - sp) > max_stack_) [[unlikely]] FailStack(n);
  // The clock and the cancel flag are looked at on every 256th node. The counter may wrap freely,
  // as 256 divides its range.
  if ((++ticks_ & 255) == 0) [[unlikely]] CheckClock();
}

// ---- the main switch ----

// The value of `n` itself, before Eval applies its predicates and grouping
// and checks the result. Inline in Eval: each case gives its value straight
// to Eval's result.
[[gnu::always_inline]] inline Value Evaluator::EvalNode(const Node& n, const Value& input,
                                                        const Ref<Frame>& env) {
  switch (n.type) {
    case NodeType::kPath: return EvalPath(n, input, env);
    case NodeType::kBinary: return EvalBinary(n, input, env);
    case NodeType::kNegate: {
      Value v = Eval(*n.lhs, input, env);
      if (v.IsUndefined()) return v;
      if (!v.IsNumber()) Throw("D1002", n.position, {.token = "-", .value = Describe(v)});
      return Value::Number(-v.number());
    }
    case NodeType::kName: return LookupField(input, n.value);
    case NodeType::kString: return Value::StringRef(&n.value);
    case NodeType::kNumber: return Value::Number(n.number);
    case NodeType::kValue:
      return n.literal == Node::kNull ? Value::Null() : Value::Bool(n.literal == Node::kTrue);
    case NodeType::kWildcard: return Wildcard(input);
    case NodeType::kDescendant: return Descendants(input);
    case NodeType::kParent: return Lookup(n.slot->label, env);
    case NodeType::kCondition: {
      Value c = Eval(*n.condition, input, env);
      if (Truthy(c)) return Eval(*n.then, input, env);
      if (n.otherwise) return Eval(*n.otherwise, input, env);
      // A false condition without an else branch gives undefined.
      return Value();
    }
    case NodeType::kElvis: {
      Value l = Eval(*n.lhs, input, env);
      if (Truthy(l)) return l;
      return Eval(*n.rhs, input, env);
    }
    case NodeType::kCoalesce: {
      Value l = Eval(*n.lhs, input, env);
      // Only undefined falls through to the right side here, whereas kElvis tests truth: with
      // false on the left and 5 on the right, this gives false and kElvis gives 5.
      if (l.IsDefined()) return l;
      return Eval(*n.rhs, input, env);
    }
    case NodeType::kBlock: {
      // A block without a scope of its own binds its variables in the surrounding frame. The value
      // is that of the last item, or undefined for an empty block.
      Ref<Frame> frame = n.scope ? NewFrame(env) : env;
      Value result;
      for (const auto& item : n.items) result = Eval(*item, input, frame);
      return result;
    }
    case NodeType::kBind: {
      Value result = Eval(*n.rhs, input, env);
      // The right side is evaluated before the name is bound, so it still sees an earlier binding.
      // A lambda made there holds this same frame and so finds itself by name when called later;
      // that is also the cycle ~Evaluator has to break.
      env->Bind(n.lhs->value, result);
      return result;
    }
    case NodeType::kRegex: return Value::Function(Ref<FuncObj>(n.matcher.get()));
    case NodeType::kCall: return EvalCall(n, input, env, nullptr);
    case NodeType::kVariable:
      if (n.value.empty()) return input.IsOuterWrapper() && input.size() > 0 ? input.at(0) : input;
      if (n.value == "$") return root_;
      return LookupVariable(n, env);
    case NodeType::kLambda:
    case NodeType::kTransform: {
      auto f = MakeRef<FuncObj>();
      f->kind = n.type == NodeType::kLambda ? FuncKind::kLambda : FuncKind::kTransform;
      // The function keeps a plain pointer into the syntax tree, so the program must outlive every
      // closure made from it.
      f->node = &n;
      f->env = env;
      f->input = input;
      f->thunk = n.thunk;
      return Value::Function(std::move(f));
    }
    case NodeType::kPartial: return EvalPartial(n, input, env);
    case NodeType::kApply: return EvalApply(n, input, env);
    case NodeType::kArray: return EvalArray(n, input, env);
    case NodeType::kObject: return EvalGroup(n.pairs, n.literal_keys, input, env);
    case NodeType::kSort: return EvalSort(n, input, env);
    default: Throw("S0206", n.position, {.token = n.value});
  }
}

// Evaluates a node in a fixed order: its own value, its predicates, its grouping, then the
// reduction of sequences and the size limits. Grouping on a kPath node is not applied here.
Value Evaluator::Eval(const Node& n, const Value& input, const Ref<Frame>& env) {
  DepthGuard guard(depth_);
  Enter(n);
  Value result = EvalNode(n, input, env);
  for (const Stage& p : n.predicates) result = EvalFilter(*p.expr, result, env);
  if (n.type != NodeType::kPath && n.group) result = EvalGroup(n.group->pairs, n.group->literal_keys, result, env);

  // Only sequences are reduced: an empty one becomes undefined and a single item stands for
  // itself, unless keep_singleton is set. An ordinary array such as [1] keeps its brackets, and a
  // tuple stream is left whole.
  if (ArrayObj* a = result.arr(); a && a->sequence && !a->tuple_stream) {
    if (n.keep_array && !a->keep_singleton) Mutable(result)->keep_singleton = true;
    // Mutable may have put a copy in place of a shared array, so the pointer is read again.
    a = result.arr();
    if (a->items.empty()) {
      result = Value();
    } else if (a->items.size() == 1 && !a->keep_singleton) {
      // The item is first copied out, because assigning to `result` can free the array that holds
      // it.
      Value only = a->items[0];
      result = std::move(only);
    }
  }
  if (result.Depth() > kMaxValueDepth) [[unlikely]] FailValueDepth(n);
  if (result.arr()) CheckSequence(result.arr()->items.size(), n.position);
  else if (result.IsString()) CheckString(result.str().size(), n.position);
  return result;
}

// Scope comes first, so a binding hides a built-in function of the same name. The node's own
// `builtin` pointer, when set, saves the search by name; a name found nowhere gives undefined.
Value Evaluator::LookupVariable(const Node& var, const Ref<Frame>& env) const {
  if (const Value* v = env->Lookup(var.value)) return *v;
  if (const Builtin* b = var.builtin ? var.builtin : FindBuiltin(var.value)) {
    return Value::Function(Ref<FuncObj>(const_cast<FuncObj*>(&b->fn)));
  }
  return Value();
}

Value Evaluator::Lookup(std::string_view name, const Ref<Frame>& env) const {
  if (const Value* v = env->Lookup(name)) return *v;
  if (const Builtin* b = FindBuiltin(name)) {
    return Value::Function(Ref<FuncObj>(const_cast<FuncObj*>(&b->fn)));
  }
  return Value();
}

// Gives the tuple's variables a new frame under `env`, so they hide outer names without changing
// the caller's scope.
Ref<Frame> Evaluator::FrameFromTuple(const Ref<Frame>& env, const TupleObj& t) {
  Ref<Frame> f = NewFrame(env);
  f->vars.reserve(t.vars.size());
  for (const auto& [name, v] : t.vars) f->vars.emplace_back(name, v);
  return f;
}

}  // namespace jsonata::internal
