// Sorting: the order-by step and the stable sort behind $sort.
#include "jsonata/evaluator.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "jsonata/errors.h"
#include "jsonata/eval_values.h"

namespace jsonata::internal {

namespace {

// Stable merge sort; `after(a, b)` says a belongs after b.
template <typename After>
void MergeSort(std::vector<Value>& v, After&& after) {
  if (v.size() < 2) return;
  std::vector<Value> tmp(v.size());
  // Bottom-up merging: each pass joins neighbouring sorted runs of `width` items. Five items take
  // passes of width 1, 2 and 4, the last joining items 0 to 3 with item 4; the std::min calls cut
  // short the runs that would pass the end.
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      size_t mid = std::min(lo + width, v.size());
      size_t hi = std::min(lo + 2 * width, v.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // The right-hand item goes first only when the left one belongs strictly after it, so ties
        // keep their input order.
        if (after(v[i], v[j])) tmp[k++] = v[j++];
        else tmp[k++] = v[i++];
      }
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    v.swap(tmp);
  }
}

}  // namespace

void SortValues(std::vector<Value>& v, const std::function<bool(const Value&, const Value&)>& after) {
  MergeSort(v, after);
}

Value Evaluator::EvalSort(const Node& sort, const Value& input, const Ref<Frame>& env) {
  if (input.IsUndefined()) return input;
  // With fewer than two items no sort term is evaluated, so a key of an unsortable type raises no
  // error here.
  if (!input.IsArray() || input.size() <= 1) return input;
  bool tuples = input.IsTupleStream();
  const size_t n = input.size();
  const size_t terms = sort.terms.size();
  // The sort keys of every item, evaluated once each.
  std::vector<Value> items;
  items.reserve(n);
  std::vector<Value> keys;
  keys.reserve(n * terms);
  for (size_t i = 0; i < n; ++i) {
    items.push_back(input.at(i));
    const Value& item = items.back();
    for (const SortTerm& term : sort.terms) {
      // For a tuple, the key expression sees the tuple's variables through a frame of its own and
      // takes the tuple's focus as its context.
      if (tuples && item.tuple()) {
        Ref<Frame> e = FrameFromTuple(env, *item.tuple());
        keys.push_back(Eval(*term.expr, item.tuple()->focus, e));
      } else {
        keys.push_back(Eval(*term.expr, item, env));
      }
    }
  }
  // Compares two items by index. The keys lie item by item, so with two terms the second key of
  // item 3 is keys[3 * 2 + 1]. A later term counts only while the earlier ones tie.
  auto after = [&](size_t a, size_t b) {
    int comp = 0;
    for (size_t t = 0; comp == 0 && t < terms; ++t) {
      const Value& aa = keys[a * terms + t];
      const Value& bb = keys[b * terms + t];
      if (aa.IsUndefined()) {
        // An undefined key sorts last. The `continue` skips the flip for descending terms, so it
        // stays last in either direction.
        comp = bb.IsUndefined() ? 0 : 1;
        continue;
      }
      if (bb.IsUndefined()) {
        comp = -1;
        continue;
      }
      bool acmp = aa.IsNumber() || aa.IsString();
      bool bcmp = bb.IsNumber() || bb.IsString();
      if (!acmp || !bcmp) Throw("T2008", sort.position, {.value = Describe(acmp ? bb : aa)});
      if (aa.type() != bb.type()) {
        Throw("T2007", sort.position, {.value = Describe(aa), .value2 = Describe(bb)});
      }
      if (aa.IsNumber()) {
        if (aa.number() == bb.number()) continue;
        comp = aa.number() < bb.number() ? -1 : 1;
      } else {
        int c = aa.str().compare(bb.str());
        if (c == 0) continue;
        comp = c < 0 ? -1 : 1;
      }
      if (sort.terms[t].descending) comp = -comp;
    }
    return comp == 1;
  };
  // Indices are merged instead of values, which keeps `keys` addressable by original position
  // while the order changes.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<size_t> tmp(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = after(order[i], order[j]) ? order[j++] : order[i++];
      while (i < mid) tmp[k++] = order[i++];
      while (j < hi) tmp[k++] = order[j++];
    }
    order.swap(tmp);
  }
  auto out = MakeRef<ArrayObj>();
  out->tuple_stream = tuples;
  out->items.reserve(n);
  // `order` is a permutation of 0 to n - 1, so each item is moved from exactly once.
  for (size_t i : order) out->Push(std::move(items[i]));
  return Value::Array(std::move(out));
}

}  // namespace jsonata::internal
