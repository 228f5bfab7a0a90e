// Grouping and construction: object constructors (also as a group-by on a
// path) and array constructors.
#include "jsonata/evaluator.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jsonata/errors.h"
#include "jsonata/eval_values.h"
#include "jsonata/ops.h"
#include "jsonata/small_vector.h"

namespace jsonata::internal {

Value Evaluator::EvalGroup(const std::vector<std::pair<NodePtr, NodePtr>>& pairs, bool literal_keys,
                           const Value& input, const Ref<Frame>& env) {
  if (literal_keys && !input.IsArray() && depth_ < max_depth_) {
    // One item (an object constructor on each step of a path) under keys
    // that are distinct literals: each pair makes its own group of that item,
    // so the members follow the pairs. The keys are checked first, as their
    // evaluation comes before any value's.
    for (const auto& pair : pairs) CheckString(pair.first->value.size(), pair.first->position);
    auto result = MakeRef<ObjectObj>();
    result->members.reserve(pairs.size());
    for (const auto& [key, expr] : pairs) {
      Value value = Eval(*expr, input, env);
      if (value.IsDefined()) result->Append(key->value, std::move(value));
    }
    return Value::Object(std::move(result));
  }
  bool reduce = input.IsTupleStream();
  // The items grouped: the array's, else the value alone (undefined for an
  // empty array), without wrapping it in a sequence.
  const bool from_array = input.IsArray() && input.size() > 0;
  // A group: its key (a string value, which keeps the text that views of it
  // read), the items gathered under it and the pair that made it.
  struct Entry {
    Value key;
    Value data;
    size_t expr;
  };
  constexpr size_t kScanGroups = 16;
  SmallVector<Entry, 4> groups;
  std::unordered_map<std::string_view, size_t> index;
  size_t n = from_array ? input.size() : 1;
  for (size_t i = 0; i < n; ++i) {
    Value item = from_array ? input.at(i) : input.IsArray() ? Value() : input;
    // A tuple's keys are evaluated against its focus, with its variables.
    Ref<Frame> tuple_env;
    const Value* context = &item;
    const Ref<Frame>* e = &env;
    if (reduce && item.tuple()) {
      tuple_env = FrameFromTuple(env, *item.tuple());
      e = &tuple_env;
      context = &item.tuple()->focus;
    }
    for (size_t p = 0; p < pairs.size(); ++p) {
      Value key = EvalOperand(*pairs[p].first, *context, *e);
      if (key.IsUndefined()) continue;
      if (!key.IsString()) Throw("T1003", pairs[p].first->position, {.value = Describe(key)});
      std::string_view k = key.str();
      // Few groups (an object constructor per item) are found by a scan; the
      // index is built once there are many.
      size_t found = groups.size();
      if (groups.size() <= kScanGroups) {
        for (size_t g = 0; g < groups.size(); ++g) {
          if (groups[g].key.str() == k) {
            found = g;
            break;
          }
        }
      } else {
        if (index.empty()) {
          for (size_t g = 0; g < groups.size(); ++g) index.emplace(groups[g].key.str(), g);
        }
        if (auto it = index.find(k); it != index.end()) found = it->second;
      }
      if (found < groups.size()) {
        Entry& g = groups[found];
        if (g.expr != p) Throw("D1009", pairs[p].first->position, {.value = Describe(key)});
        g.data = Append(g.data, item);
      } else {
        if (!index.empty()) index.emplace(k, groups.size());
        groups.emplace_back(Entry{std::move(key), item, p});
      }
    }
  }
  auto result = MakeRef<ObjectObj>();
  result->members.reserve(groups.size());
  for (Entry& g : groups) {
    Value context = g.data;
    Ref<Frame> e = env;
    if (reduce) {
      // Merge the group's tuples: each variable collects the values of all.
      auto merged = MakeRef<TupleObj>();
      if (g.data.IsArray() && !g.data.tuple()) {
        size_t m = g.data.size();
        for (size_t i = 0; i < m; ++i) {
          Value tv = g.data.at(i);
          const TupleObj* t = tv.tuple();
          if (!t) continue;
          if (i == 0) {
            merged->focus = t->focus;
            merged->vars = t->vars;
            continue;
          }
          merged->focus = Append(merged->focus, t->focus);
          for (const auto& [name, v] : t->vars) {
            Value prev;
            for (const auto& [mn, mv] : merged->vars) {
              if (mn == name) prev = mv;
            }
            merged->Bind(name, Append(prev, v));
          }
        }
      } else if (const TupleObj* t = g.data.tuple()) {
        merged->focus = t->focus;
        merged->vars = t->vars;
      }
      context = merged->focus;
      e = FrameFromTuple(env, *merged);
    }
    Value value = Eval(*pairs[g.expr].second, context, e);
    // Keys of groups are distinct.
    if (value.IsDefined()) result->Append(g.key.str(), std::move(value));
  }
  return Value::Object(std::move(result));
}

Value Evaluator::EvalArray(const Node& n, const Value& input, const Ref<Frame>& env) {
  auto result = MakeRef<ArrayObj>();
  for (const auto& item : n.items) {
    Value v = Eval(*item, input, env);
    if (v.IsUndefined()) continue;
    if (item->type == NodeType::kArray || !v.IsArray()) {
      result->Push(std::move(v));
    } else {
      size_t m = v.size();
      CheckSequence(result->items.size() + m, n.position);
      for (size_t i = 0; i < m; ++i) result->Push(v.at(i));
    }
  }
  if (n.cons_array) result->cons = true;
  return Value::Array(std::move(result));
}

}  // namespace jsonata::internal
