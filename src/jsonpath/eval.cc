/*
 * Walks a parsed path over raw JSON text and yields the result as a view of text, without building
 * a tree. Eval calls Run, which passes the value through the components from left to right;
 * counts, queries and multi-selections call Run again for their sub-paths. Slices of the input are
 * returned uncopied, while text that has to be built goes through Keep into arena_, and Truncate
 * later drops the intermediate pieces. Exceeding the depth cap or the output budget sets failed_,
 * which makes the whole evaluation find nothing instead of returning a partial result.
 */
#include "jsonpath/eval.h"

#include <cstring>

#include "core/strings.h"
#include "jsonpath/jsonpath.h"
#include "jsonpath/scan.h"
#include "jsonpath/text.h"

namespace jsonpath::internal {

namespace {

// Mapping and queries recurse once per nesting level of the path; the cap keeps hostile paths
// (thousands of "#." in a row) from exhausting the stack.
constexpr int kMaxDepth = 128;

// Room for what a path builds: every byte of output is charged, including what is discarded.
constexpr size_t kGrowthFactor = 64;
constexpr size_t kBaseBudget = size_t{16} << 20;

// Counts the active Run calls; the destructor restores the count on every return path. A copy
// would decrement twice for one increment, hence the deleted copy operations.
class DepthGuard {
 public:
  explicit DepthGuard(int* depth) : depth_(depth) { ++*depth_; }
  ~DepthGuard() { --*depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  int* depth_;
};

// Judges by the first byte alone, so callers that need an exact literal must also compare the
// whole text. Empty or unrecognised text comes back as kNull.
Kind KindOf(std::string_view raw) {
  Kind k = Kind::kNull;
  if (raw.empty() || !KindOfFirst(raw.front(), &k)) return Kind::kNull;
  return k;
}

// Nonzero numbers and the strings "1", "t" and "true" in either case count as true: "T" does,
// "yes" and 0 do not. Arrays, objects and null are false.
bool Truthy(std::string_view raw, std::string& scratch) {
  switch (KindOf(raw)) {
    case Kind::kTrue: return raw == "true";
    case Kind::kNumber: {
      double d = 0;
      return ReadNumber(raw, &d) && d != 0;
    }
    case Kind::kString: {
      std::string_view s = StringContent(raw, scratch);
      return s == "1" || core::EqualFoldAscii(s, "t") || core::EqualFoldAscii(s, "true");
    }
    default: return false;
  }
}

// The end of the stage that starts at `from`: the next component after a '|', or `to`.
size_t StageEnd(const Path& path, size_t from, size_t to) {
  for (size_t m = from; m < to; ++m) {
    if (m > from && path.comps[m].pipe) return m;
  }
  return to;
}

}  // namespace

// A 1 MiB document gets 64 MiB plus the 16 MiB base, 80 MiB in all.
Evaluator::Evaluator(std::string_view doc) : budget_(doc.size() * kGrowthFactor + kBaseBudget) {}

// Takes ownership of built text and returns a view that lasts until Truncate drops the entry. An
// empty view for non-empty input means the budget ran out.
std::string_view Evaluator::Keep(std::string s) {
  if (s.empty()) return {};
  produced_ += s.size();
  if (produced_ > budget_) {
    failed_ = true;
    return {};
  }
  arena_.push_back(std::move(s));
  return arena_.back();
}

// `mark` is an earlier arena_.size(). Views of the dropped strings dangle afterwards, so callers
// copy or finish reading a result first; produced_ is not lowered.
void Evaluator::Truncate(size_t mark) {
  while (arena_.size() > mark) arena_.pop_back();
}

// Rejecting empty input here lets the components call v.front() without a check.
bool Evaluator::Eval(const Path& path, std::string_view value, std::string_view* out) {
  if (value.empty()) return false;
  return Run(path, 0, path.comps.size(), value, out) && !failed_;
}

// Applies components [from, to) to `v`. `*out` is written only on success.
bool Evaluator::Run(const Path& path, size_t from, size_t to, std::string_view v,
                    std::string_view* out) {
  DepthGuard guard(&depth_);
  if (depth_ > kMaxDepth) {
    // Finding nothing here would only drop elements from an enclosing mapping; fail outright.
    failed_ = true;
    return false;
  }
  for (size_t k = from; k < to; ++k) {
    const Component& c = path.comps[k];
    // A following component joined by '.' (not '|') is applied to each element.
    bool maps = k + 1 < to && !path.comps[k + 1].pipe;
    switch (c.type) {
      case CompType::kName:
        if (!Member(v, c, &v)) return false;
        break;
      case CompType::kCount: {
        if (v.front() != '[') return false;
        if (maps) {
          size_t end = StageEnd(path, k + 1, to);
          if (!MapArray(v, nullptr, path, k + 1, end, &v)) return false;
          // MapArray has already applied the components up to `end`, so the loop resumes at the
          // '|'. With components a, #, b, |c, the count at k = 1 maps [2, 3), k becomes 2 and the
          // next pass handles c at 3.
          k = end - 1;
          break;
        }
        size_t n = 0;
        ForEach(v, [&n](const Element&) {
          ++n;
          return true;
        });
        v = Keep(std::to_string(n));
        break;
      }
      case CompType::kQuery: {
        if (v.front() != '[') return false;
        if (!c.all) {
          if (!FirstMatch(v, c.cond, &v)) return false;
          break;
        }
        // With nothing to map, the range [k + 1, k + 1) is empty and the matching elements are
        // collected unchanged.
        size_t end = maps ? StageEnd(path, k + 1, to) : k + 1;
        if (!MapArray(v, &c.cond, path, k + 1, end, &v)) return false;
        k = end - 1;
        break;
      }
      case CompType::kModifier:
        if (!ApplyModifier(c, v, &v)) return false;
        break;
      case CompType::kMulti:
        if (!Multi(c, v, &v)) return false;
        break;
      case CompType::kLiteral:
        v = c.literal_json;
        break;
    }
    // Keeps `v` non-empty for the next component's v.front(), and stops on a Keep that ran out of
    // budget.
    if (failed_ || v.empty()) return false;
  }
  *out = v;
  return true;
}

// The first match in document order wins, for repeated names and wildcards alike.
bool Evaluator::Member(std::string_view v, const Component& c, std::string_view* out) {
  if (v.front() == '{') {
    ElementReader reader(v);
    Element e;
    const NamePattern& pat = c.name;
    while (reader.Next(&e)) {
      std::string_view key = e.key.substr(1, e.key.size() - 2);
      bool escaped = std::memchr(key.data(), '\\', key.size()) != nullptr;
      if (!pat.wild && !escaped) {
        if (key.size() != pat.name.size() || key != pat.name) continue;
      } else {
        if (escaped) {
          scratch_.clear();
          AppendUnescaped(scratch_, key);
          key = scratch_;
        }
        if (!pat.Matches(key)) continue;
      }
      *out = e.raw;
      return true;
    }
    return false;
  }
  if (v.front() == '[' && c.is_index) {
    ElementReader reader(v);
    Element e;
    while (reader.Next(&e)) {
      if (e.index == c.index) {
        *out = e.raw;
        return true;
      }
    }
  }
  return false;
}

// Elements that fail the filter or yield nothing are left out, not replaced by null: mapping a
// over [{"a":1},{},{"a":2}] gives [1,2]. No survivors gives [], which still counts as found.
bool Evaluator::MapArray(std::string_view v, const Condition* filter, const Path& path,
                         size_t from, size_t to, std::string_view* out) {
  std::string acc = "[";
  bool first = true;
  ElementReader reader(v);
  Element e;
  while (reader.Next(&e)) {
    if (filter != nullptr && !Matches(*filter, e.raw)) {
      if (failed_) return false;
      continue;
    }
    size_t mark = arena_.size();
    std::string_view r = e.raw;
    if (from < to && !Run(path, from, to, e.raw, &r)) {
      Truncate(mark);
      if (failed_) return false;
      continue;
    }
    if (!first) acc.push_back(',');
    first = false;
    acc.append(r);
    // Only after the append, since `r` may point into the arena.
    Truncate(mark);
    // `acc` is not charged until Keep, so its growth is checked against the budget on each
    // element.
    if (acc.size() > Remaining()) {
      failed_ = true;
      return false;
    }
  }
  acc.push_back(']');
  *out = Keep(std::move(acc));
  return !out->empty();
}

bool Evaluator::FirstMatch(std::string_view v, const Condition& cond, std::string_view* out) {
  ElementReader reader(v);
  Element e;
  while (reader.Next(&e)) {
    if (Matches(cond, e.raw)) {
      *out = e.raw;
      return true;
    }
    if (failed_) return false;
  }
  return false;
}

// Without a path the condition tests the element itself. A false result may also mean failed_ was
// set, which callers check before moving on.
bool Evaluator::Matches(const Condition& cond, std::string_view elem) {
  size_t mark = arena_.size();
  std::string_view val = elem;
  bool found = true;
  if (cond.path != nullptr) {
    found = Run(*cond.path, 0, cond.path->comps.size(), elem, &val) && !failed_;
  }
  // Everything below reads `val` before the arena is truncated.
  struct TruncateAtEnd {
    Evaluator* ev;
    size_t mark;
    ~TruncateAtEnd() { ev->Truncate(mark); }
  } truncate_at_end{this, mark};

  if (cond.op == Op::kExists) return found;
  if (cond.literal == Literal::kTruthy || cond.literal == Literal::kFalsy) {
    // A missing value counts as not truthy, so it satisfies a comparison with kFalsy, unlike the
    // other literals below.
    bool t = found && Truthy(val, scratch_);
    bool want = cond.literal == Literal::kTruthy;
    if (cond.op == Op::kEq) return t == want;
    if (cond.op == Op::kNe) return t != want;
    return false;
  }
  if (!found) return false;

  Kind kind = KindOf(val);
  int cmp = 0;
  bool same_kind = false;
  bool ordered = false;
  switch (cond.literal) {
    case Literal::kString:
      if (kind == Kind::kString) {
        same_kind = true;
        ordered = true;
        std::string_view s = StringContent(val, scratch_);
        if (cond.op == Op::kLike) return WildcardMatch(s, cond.str);
        if (cond.op == Op::kNotLike) return !WildcardMatch(s, cond.str);
        // Strings order by bytes, so "10" sorts before "9".
        int c = s.compare(cond.str);
        cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
      }
      break;
    case Literal::kNumber: {
      double d = 0;
      if (kind == Kind::kNumber && ReadNumber(val, &d)) {
        same_kind = true;
        ordered = true;
        cmp = d < cond.num ? -1 : d > cond.num ? 1 : 0;
      }
      break;
    }
    // For true, false and null, cmp stays 0 and ordered stays false: equality works, and the four
    // ordering operators never hold.
    case Literal::kTrue: same_kind = kind == Kind::kTrue && val == "true"; break;
    case Literal::kFalse: same_kind = kind == Kind::kFalse && val == "false"; break;
    case Literal::kNull: same_kind = kind == Kind::kNull && val == "null"; break;
    default: break;
  }
  // A value of another kind satisfies only the negated operators: "x" != 5 holds, whereas a
  // missing value was already rejected above.
  if (!same_kind) return cond.op == Op::kNe || cond.op == Op::kNotLike;
  switch (cond.op) {
    case Op::kEq: return cmp == 0;
    case Op::kNe: return cmp != 0;
    case Op::kLt: return ordered && cmp < 0;
    case Op::kLe: return ordered && cmp <= 0;
    case Op::kGt: return ordered && cmp > 0;
    case Op::kGe: return ordered && cmp >= 0;
    case Op::kLike: return false;
    case Op::kNotLike: return true;
    default: return false;
  }
}

// Runs each item's path on the same `v` and skips those that find nothing, so array positions can
// shift: a, b and c over {"a":1,"c":3} give [1,3].
bool Evaluator::Multi(const Component& c, std::string_view v, std::string_view* out) {
  std::string acc(1, c.object ? '{' : '[');
  bool first = true;
  for (const MultiItem& item : c.items) {
    size_t mark = arena_.size();
    std::string_view r;
    if (!Run(*item.path, 0, item.path->comps.size(), v, &r) || failed_) {
      Truncate(mark);
      if (failed_) return false;
      continue;
    }
    if (!first) acc.push_back(',');
    first = false;
    if (c.object) {
      // Appended verbatim, so key_json must already be a quoted and escaped JSON string.
      acc.append(item.key_json);
      acc.push_back(':');
    }
    acc.append(r);
    Truncate(mark);
    if (acc.size() > Remaining()) {
      failed_ = true;
      return false;
    }
  }
  acc.push_back(c.object ? '}' : ']');
  *out = Keep(std::move(acc));
  return !out->empty();
}

}  // namespace jsonpath::internal
