// Paths, their steps and tuple streams, and filters.
#include "jsonata/evaluator.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "jsonata/eval_values.h"
#include "jsonata/ops.h"
#include "jsonata/scratch_vector.h"

namespace jsonata::internal {

namespace {

bool IsArrayOfNumbers(const Value& v) {
  if (!v.IsArray()) return false;
  size_t n = v.size();
  for (size_t i = 0; i < n; ++i) {
    if (!v.at(i).IsNumber()) return false;
  }
  return true;
}

using ScratchDocValues = ScratchVector<const core::json::Value*>;

// Appends what LookupField gives for the document array `array`: the member
// `name` of each object in it (an array member's items in its place) and, for
// each nested array, what it gives in turn.
void AppendDocMembers(const core::json::Value& array, std::string_view name,
                      std::vector<const core::json::Value*>& out) {
  for (const core::json::Value& item : array.AsArray()) {
    if (item.IsObject()) {
      const core::json::Value* m = FindMember(item.AsObject(), name);
      if (!m) continue;
      if (m->IsArray()) {
        for (const core::json::Value& x : m->AsArray()) out.push_back(&x);
      } else {
        out.push_back(m);
      }
    } else if (item.IsArray()) {
      AppendDocMembers(item, name, out);
    }
  }
}

// The commonest step of all: a plain name on an object of the document. True
// when `step` is one and `v` such an object, with the member (or nullptr) in
// `member`.
inline bool DocumentMember(const Value& v, const Node& step, const core::json::Value*& member) {
  const core::json::Value* doc = v.json();
  if (!doc || !doc->IsObject() || step.type != NodeType::kName || !step.stages.empty()) return false;
  member = FindMember(doc->AsObject(), step.value);
  return true;
}

bool HasNameStepsOnly(const Node& path, size_t first, size_t count) {
  for (size_t s = first; s < count; ++s) {
    if (!path.items[s]->stages.empty()) return false;
  }
  return true;
}

}  // namespace

Value Evaluator::EvalPath(const Node& n, const Value& input, const Ref<Frame>& env) {
  if (n.simple_path) {
    const core::json::Value* member;
    if (n.items.size() == 1 && DocumentMember(input, *n.items[0], member)) {
      return member ? Value::Json(*member) : Value();
    }
    return EvalSimplePath(n, input, env);
  }
  const size_t count = n.items.size();
  Value seq;
  Value result;
  size_t i = 0;
  if (n.plain_prefix > 0 && input.json()) {
    // The leading steps of plain names over the document go as in a simple
    // path, to the sequence EvalStep would give; when that is empty, the path
    // ends there.
    i = n.plain_prefix;
    result = EvalDocumentPath(n, 0, i, *input.json(), true);
    if (result.IsUndefined()) {
      result = Value::Array(NewSequence());
      i = count;
    }
    seq = result;
  } else if (n.items.front()->type == NodeType::kVariable) {
    seq = Singleton(input);
  } else if (input.IsArray()) {
    seq = input;
  } else {
    seq = Singleton(input);
  }

  Value tuples;
  bool tuple_mode = false;
  for (; i < count; ++i) {
    const Node& step = *n.items[i];
    if (step.tuple) tuple_mode = true;
    if (i == 0 && step.cons_array) {
      result = Eval(step, seq, env);
      // A predicate on the constructed array may leave a single value.
      if (result.IsDefined() && !result.IsArray()) result = Singleton(result);
    } else if (tuple_mode) {
      tuples = EvalTupleStep(step, seq, std::move(tuples), env);
    } else {
      result = EvalStep(step, seq, env, i + 1 == count);
    }
    if (!tuple_mode && (result.IsUndefined() || (result.IsArray() && result.size() == 0))) break;
    if (step.focus.empty()) seq = result;
  }
  if (tuple_mode) {
    if (n.tuple) {
      result = tuples;
    } else {
      auto s = NewSequence();
      if (tuples.IsArray()) {
        size_t m = tuples.size();
        for (size_t i = 0; i < m; ++i) s->Push(tuples.at(i).tuple()->focus);
      }
      result = Value::Array(std::move(s));
    }
  }
  if (n.keep_singleton_array) {
    if (result.IsArray() && result.IsCons() && !result.IsSequence()) result = Singleton(result);
    if (result.IsArray()) {
      if (!result.arr()) {
        // A document array: wrap its items in a sequence that can carry the flag.
        auto s = NewSequence();
        size_t m = result.size();
        for (size_t i = 0; i < m; ++i) s->Push(result.at(i));
        result = Value::Array(std::move(s));
      }
      Mutable(result)->keep_singleton = true;
    }
  }
  if (n.group) result = EvalGroup(n.group->pairs, n.group->literal_keys, tuple_mode ? tuples : result, env);
  return result;
}

// A path of field names (optionally starting at a variable) without
// predicates, bindings or grouping: the same flattening rules as the general
// path, without building a sequence per step.
Value Evaluator::EvalSimplePath(const Node& n, const Value& input, const Ref<Frame>& env) {
  const size_t count = n.items.size();
  size_t first = 0;
  Value start = input;
  bool from_variable = n.items[0]->type == NodeType::kVariable;
  if (from_variable) {
    start = Eval(*n.items[0], input, env);
    if (start.IsUndefined() || count == 1) return start;
    const core::json::Value* member;
    if (count == 2 && DocumentMember(start, *n.items[1], member)) {
      return member ? Value::Json(*member) : Value();
    }
    first = 1;
  }
  if (const core::json::Value* doc = start.json(); doc && HasNameStepsOnly(n, first, count)) {
    return EvalDocumentPath(n, first, count, *doc, false);
  }
  // While every step yields one value that is not an array, no sequence is
  // needed at all.
  Value one;
  ScratchValues cur_scratch;
  std::vector<Value>& cur = cur_scratch.get();
  if (start.IsArray() && !(from_variable && start.IsCons())) {
    size_t m = start.size();
    cur.reserve(m);
    for (size_t i = 0; i < m; ++i) cur.push_back(start.at(i));
  } else {
    one = std::move(start);
  }
  bool single = one.IsDefined();
  ScratchValues next_scratch;
  std::vector<Value>& next = next_scratch.get();
  // Each step over several items usually gives a few values per item: room
  // for that without regrowth, made when the first such step comes.
  auto make_room = [&] {
    if (next.capacity() < 8) next.reserve(std::max<size_t>(8, 2 * cur.size()));
  };
  for (size_t s = first; s < count; ++s) {
    const Node& step = *n.items[s];
    const std::string& name = step.value;
    bool last = s + 1 == count;
    if (!step.stages.empty()) {
      // A step with constant index filters (Order[0]), as EvalStep with
      // EvalFilter's rule for a number: each item's field, indexed.
      make_room();
      next.clear();
      size_t collected = 0;
      Value only;  // the first item's result when it is an array kept whole
      auto take = [&](const Value& item) {
        Value picked = LookupField(item, name);
        bool is_array = picked.IsArray();
        bool empty = false;
        for (const Stage& st : step.stages) {
          size_t m = empty ? 0 : is_array ? picked.size() : 1;
          double idx = std::floor(st.expr->number);
          if (idx < 0) idx += static_cast<double>(m);
          if (!(idx >= 0 && idx < static_cast<double>(m))) {
            empty = true;
            continue;
          }
          Value at = is_array ? picked.at(static_cast<size_t>(idx)) : picked;
          if (at.IsUndefined()) {
            empty = true;
            continue;
          }
          is_array = at.IsArray();
          picked = std::move(at);
        }
        ++collected;
        if (empty) return;
        if (!is_array) {
          next.push_back(std::move(picked));
          return;
        }
        if (collected == 1) only = picked;
        if (picked.IsCons()) {
          next.push_back(std::move(picked));
          return;
        }
        size_t m = picked.size();
        CheckSequence(next.size() + m, step.position);
        for (size_t i = 0; i < m; ++i) next.push_back(picked.at(i));
      };
      if (single) {
        take(one);
      } else {
        for (const Value& item : cur) take(item);
      }
      if (last && collected == 1 && only.IsArray() && !only.IsSequence()) return only;
      if (next.empty()) return Value();
      single = false;
      cur.swap(next);
      continue;
    }
    if (single) {
      Value res = LookupField(one, name);
      if (res.IsUndefined()) return res;
      if (last) return res;
      if (res.IsArray() && !res.IsCons()) {
        single = false;
        cur.clear();
        size_t m = res.size();
        cur.reserve(m);
        for (size_t i = 0; i < m; ++i) cur.push_back(res.at(i));
        if (cur.empty()) return Value();
      } else {
        one = std::move(res);
      }
      continue;
    }
    make_room();
    next.clear();
    Value only;  // the single result of the last step, kept whole
    size_t results = 0;
    for (const Value& item : cur) {
      Value res = LookupField(item, name);
      if (res.IsUndefined()) continue;
      if (res.IsArray() && res.size() == 0) continue;
      ++results;
      if (last && results == 1) only = res;
      if (res.IsArray() && !res.IsCons()) {
        size_t m = res.size();
        CheckSequence(next.size() + m, n.position);
        for (size_t i = 0; i < m; ++i) next.push_back(res.at(i));
      } else {
        next.push_back(std::move(res));
      }
    }
    if (last && results == 1 && only.IsArray() && !only.IsSequence()) return only;
    if (next.empty()) return Value();
    cur.swap(next);
  }
  if (single) return one;
  if (cur.size() == 1) return cur[0];
  auto out = NewSequence();
  out->items.reserve(cur.size());
  for (Value& v : cur) out->Push(std::move(v));
  return Value::Array(std::move(out));
}

// The steps [first, count) of a path of names from a value of the document,
// whose steps can only reach the document's own values: they are walked as
// the document's nodes, without wrapping each in a Value. With EvalSimplePath's
// rules; or, when the steps are the `leading` ones of a longer path, with
// EvalStep's, to the sequence it would give the next step (never empty:
// undefined when there is nothing).
Value Evaluator::EvalDocumentPath(const Node& n, size_t first, size_t count,
                                  const core::json::Value& start, bool leading) {
  using Doc = core::json::Value;
  // While each step gives one value that is not an array, no list is needed.
  size_t s = first;
  const Doc* array = &start;
  if (!start.IsArray()) {
    for (const Doc* one = &start;; one = array) {
      const Doc* m = one->IsObject() ? FindMember(one->AsObject(), n.items[s]->value) : nullptr;
      if (!m) return Value();
      if (++s == count && !(leading && m->IsArray())) {
        return leading ? Singleton(Value::Json(*m)) : Value::Json(*m);
      }
      array = m;
      if (m->IsArray()) break;
    }
  }
  const core::json::Array& items = array->AsArray();
  if (items.empty()) return Value();
  ScratchDocValues cur_scratch;
  std::vector<const Doc*>& cur = cur_scratch.get();
  cur.reserve(items.size());
  for (const Doc& x : items) cur.push_back(&x);
  ScratchDocValues next_scratch;
  std::vector<const Doc*>& next = next_scratch.get();
  for (; s < count; ++s) {
    const std::string& name = n.items[s]->value;
    if (next.capacity() < 8) next.reserve(std::max<size_t>(8, 2 * cur.size()));
    next.clear();
    size_t results = 0;
    const Doc* whole = nullptr;  // the first result, when it is an array member
    for (const Doc* item : cur) {
      if (item->IsObject()) {
        const Doc* m = FindMember(item->AsObject(), name);
        if (!m) continue;
        if (!m->IsArray()) {
          ++results;
          next.push_back(m);
          continue;
        }
        const core::json::Array& members = m->AsArray();
        if (members.empty()) continue;
        if (++results == 1) whole = m;
        CheckSequence(next.size() + members.size(), n.position);
        for (const Doc& x : members) next.push_back(&x);
      } else if (item->IsArray()) {
        const size_t before = next.size();
        AppendDocMembers(*item, name, next);
        if (next.size() == before) continue;
        ++results;
        if (leading && next.size() == before + 1 && next.back()->IsArray()) {
          // EvalStep takes a step's single value as that value, and an
          // array's items join the sequence.
          const Doc* only = next.back();
          next.pop_back();
          for (const Doc& x : only->AsArray()) next.push_back(&x);
        }
        CheckSequence(next.size(), n.position);
      }
    }
    // A single array member at the end is the result as it stands.
    if (s + 1 == count && !leading && results == 1 && whole) return Value::Json(*whole);
    if (next.empty()) return Value();
    cur.swap(next);
  }
  if (cur.size() == 1 && !leading) return Value::Json(*cur[0]);
  auto out = NewSequence();
  out->items.reserve(cur.size());
  for (const Doc* v : cur) out->items.push_back(Value::Json(*v));
  // What Push gives: the document's values are one level deep.
  if (!cur.empty()) out->depth = 2;
  return Value::Array(std::move(out));
}

Value Evaluator::EvalStep(const Node& step, const Value& input, const Ref<Frame>& env, bool last) {
  if (step.type == NodeType::kSort) {
    Value result = EvalSort(step, input, env);
    if (!step.stages.empty()) result = EvalStages(step.stages, std::move(result), env);
    return result;
  }
  ScratchValues collected_scratch;
  std::vector<Value>& collected = collected_scratch.get();
  size_t n = input.size();
  collected.reserve(n);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    Value res = Eval(step, input.at(i), env);
    for (const Stage& s : step.stages) res = EvalFilter(*s.expr, res, env);
    if (res.IsUndefined()) continue;
    total += res.IsArray() ? res.size() : 1;
    CheckSequence(total, step.position);
    collected.push_back(std::move(res));
  }
  if (last && collected.size() == 1 && collected[0].IsArray() && !collected[0].IsSequence()) {
    return collected[0];
  }
  auto out = NewSequence();
  out->items.reserve(total);
  for (Value& res : collected) {
    if (!res.IsArray() || res.IsCons()) {
      out->Push(std::move(res));
    } else {
      size_t m = res.size();
      for (size_t j = 0; j < m; ++j) out->Push(res.at(j));
    }
  }
  return Value::Array(std::move(out));
}

Value Evaluator::EvalTupleStep(const Node& step, const Value& input, Value tuples,
                               const Ref<Frame>& env) {
  if (step.type == NodeType::kSort) {
    Value result;
    if (tuples.IsDefined()) {
      result = EvalSort(step, tuples, env);
    } else {
      Value sorted = EvalSort(step, input, env);
      auto s = NewSequence();
      s->tuple_stream = true;
      Value arr = AsArray(sorted);
      size_t m = arr.size();
      for (size_t i = 0; i < m; ++i) {
        auto t = MakeRef<TupleObj>();
        t->focus = arr.at(i);
        if (!step.index_var.empty()) t->Bind(step.index_var, Value::Number(static_cast<double>(i)));
        s->Push(Value::Tuple(std::move(t)));
      }
      result = Value::Array(std::move(s));
    }
    if (!step.stages.empty()) result = EvalStages(step.stages, std::move(result), env);
    return result;
  }
  if (tuples.IsUndefined()) {
    auto s = NewSequence();
    s->tuple_stream = true;
    size_t m = input.IsArray() ? input.size() : 0;
    for (size_t i = 0; i < m; ++i) {
      auto t = MakeRef<TupleObj>();
      t->focus = input.at(i);
      s->Push(Value::Tuple(std::move(t)));
    }
    tuples = Value::Array(std::move(s));
  }
  auto result = NewSequence();
  result->tuple_stream = true;
  size_t m = tuples.size();
  for (size_t i = 0; i < m; ++i) {
    Value tv = tuples.at(i);
    const TupleObj& t = *tv.tuple();
    Ref<Frame> step_env = FrameFromTuple(env, t);
    Value res = Eval(step, t.focus, step_env);
    if (res.IsUndefined()) continue;
    Value arr = res.IsArray() ? res : Singleton(res);
    bool nested = res.IsTupleStream();
    size_t k = arr.size();
    for (size_t b = 0; b < k; ++b) {
      auto t2 = MakeRef<TupleObj>(t);
      Value item = arr.at(b);
      if (nested) {
        const TupleObj& inner = *item.tuple();
        t2->focus = inner.focus;
        for (const auto& [name, v] : inner.vars) t2->Bind(name, v);
      } else {
        if (!step.focus.empty()) {
          t2->Bind(step.focus, std::move(item));
          t2->focus = t.focus;
        } else {
          t2->focus = std::move(item);
        }
        if (!step.index_var.empty()) t2->Bind(step.index_var, Value::Number(static_cast<double>(b)));
        if (step.ancestor) t2->Bind(step.ancestor->label, t.focus);
      }
      result->Push(Value::Tuple(std::move(t2)));
    }
  }
  Value out = Value::Array(std::move(result));
  if (!step.stages.empty()) out = EvalStages(step.stages, std::move(out), env);
  return out;
}

Value Evaluator::EvalStages(const std::vector<Stage>& stages, Value input, const Ref<Frame>& env) {
  Value result = std::move(input);
  for (const Stage& s : stages) {
    if (s.kind == Stage::kFilter) {
      result = EvalFilter(*s.expr, result, env);
    } else if (result.IsArray()) {
      size_t n = result.size();
      for (size_t i = 0; i < n; ++i) {
        Value t = result.at(i);
        if (TupleObj* tp = t.tuple()) tp->Bind(s.var, Value::Number(static_cast<double>(i)));
      }
    }
  }
  return result;
}

Value Evaluator::EvalFilter(const Node& pred, const Value& input, const Ref<Frame>& env) {
  auto results = NewSequence();
  bool tuples = input.IsTupleStream();
  if (tuples) results->tuple_stream = true;
  Value in = input.IsArray() ? input : Singleton(input);
  size_t n = in.size();
  if (pred.type == NodeType::kNumber && pred.predicates.empty() && !pred.group) {
    double idx = std::floor(pred.number);
    if (idx < 0) idx += static_cast<double>(n);
    if (idx >= 0 && idx < static_cast<double>(n)) {
      Value item = in.at(static_cast<size_t>(idx));
      if (item.IsArray()) return item;
      if (item.IsDefined()) results->Push(std::move(item));
    }
    return Value::Array(std::move(results));
  }
  for (size_t i = 0; i < n; ++i) {
    Value item = in.at(i);
    Value res;
    if (tuples && item.tuple()) {
      Ref<Frame> e = FrameFromTuple(env, *item.tuple());
      res = Eval(pred, item.tuple()->focus, e);
    } else {
      res = Eval(pred, item, env);
    }
    if (res.IsNumber()) res = Singleton(res);
    if (IsArrayOfNumbers(res)) {
      size_t m = res.size();
      for (size_t j = 0; j < m; ++j) {
        double ii = std::floor(res.at(j).number());
        if (ii < 0) ii += static_cast<double>(n);
        if (ii == static_cast<double>(i)) results->Push(item);
      }
    } else if (Truthy(res)) {
      results->Push(std::move(item));
    }
  }
  return Value::Array(std::move(results));
}

}  // namespace jsonata::internal
