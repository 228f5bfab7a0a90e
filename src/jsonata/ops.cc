/*
 * Implements what the evaluator's values mean: object lookup, truth, equality, number and JSON
 * text, sequences, cloning and conversion to core::json values. A container is either a view of a
 * JSON document or an evaluator object, and the functions here handle both, often with a shortcut
 * for one of them. Evaluator containers carry a depth of one more than their deepest child, so
 * code that fills members or items directly must update it. Objects find names through an index
 * that is built on demand.
 */
#include "jsonata/ops.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jsonata/errors.h"
#include "jsonata/utf8.h"

namespace jsonata::internal {

// ---- Value members that need the full set of types ----

size_t Value::ObjectSize() const {
  if (type_ != Type::kObject) return 0;
  if (st_ == Storage::kJson) {
    const core::json::Object& o = j_->AsObject();
    // A document object may repeat a name, so its raw size can be too large; in that case the
    // members that ForEachMember visits are counted instead.
    if (!HasRepeatedNames(o)) return o.size();
    size_t n = 0;
    ForEachMember([&](std::string_view, const Value&) { ++n; });
    return n;
  }
  return static_cast<ObjectObj*>(h_)->members.size();
}

bool HasRepeatedNames(const core::json::Object& o) {
  for (const auto& m : o) {
    // Compares addresses: if looking up a member's own name leads to a different member, the name
    // occurs more than once.
    if (o.Find(m.first) != &m.second) return true;
  }
  return false;
}

// ---- ObjectObj ----

namespace {
size_t HashKey(std::string_view s) { return std::hash<std::string_view>()(s); }
// Up to this many members, IndexOf compares names one by one and no index is needed.
constexpr size_t kLinearLimit = 8;
}  // namespace

// Open addressing with linear probing. A slot holds the member's position plus one, so that 0 can
// mean empty. The capacity is a power of two, which makes the mask work, and at least twice the
// member count, which guarantees that each probe reaches an empty slot: 20 members get 64 slots.
void ObjectObj::BuildIndex() const {
  size_t cap = 16;
  while (cap < members.size() * 2) cap *= 2;
  hash_.assign(cap, 0);
  for (size_t i = 0; i < members.size(); ++i) {
    size_t h = HashKey(members[i].first) & (cap - 1);
    while (hash_[h] != 0) h = (h + 1) & (cap - 1);
    hash_[h] = static_cast<uint32_t>(i + 1);
  }
  indexed_ = members.size();
}

ptrdiff_t ObjectObj::IndexOf(std::string_view key) const {
  if (members.size() <= kLinearLimit) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == key) return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }
  // The index is refreshed here, even though the method is const, whenever the member count
  // differs from the count it was built for. Code that pushes to members directly is therefore
  // covered, but renaming a key in place would go unnoticed.
  if (indexed_ != members.size() || hash_.size() < members.size() * 2) BuildIndex();
  size_t cap = hash_.size();
  size_t h = HashKey(key) & (cap - 1);
  while (hash_[h] != 0) {
    size_t i = hash_[h] - 1;
    if (members[i].first == key) return static_cast<ptrdiff_t>(i);
    h = (h + 1) & (cap - 1);
  }
  return -1;
}

// Replacing a value keeps the member's position. Depth is only ever raised, so after a deep value
// is overwritten it is an upper bound; RecomputeDepth gives the exact figure.
void ObjectObj::Set(std::string_view key, Value v) {
  ptrdiff_t i = IndexOf(key);
  if (i >= 0) {
    uint32_t d = v.Depth() + 1;
    if (d > depth) depth = d;
    members[i].second = std::move(v);
    return;
  }
  Append(key, std::move(v));
}

// Does not look for the key, so the caller must know that it is new. Depth is read first because v
// is moved away just after.
void ObjectObj::Append(std::string_view key, Value v) {
  uint32_t d = v.Depth() + 1;
  if (d > depth) depth = d;
  members.emplace_back(std::string(key), std::move(v));
  // Adds to the index only if it covered all earlier members and would still be at most half full;
  // otherwise it stays stale and the next IndexOf rebuilds it.
  if (members.size() > kLinearLimit && indexed_ == members.size() - 1 &&
      hash_.size() >= members.size() * 2) {
    size_t cap = hash_.size();
    size_t h = HashKey(members.back().first) & (cap - 1);
    while (hash_[h] != 0) h = (h + 1) & (cap - 1);
    hash_[h] = static_cast<uint32_t>(members.size());
    indexed_ = members.size();
  }
}


// Keeps the order of the remaining members and leaves depth as it was, possibly too high.
void ObjectObj::EraseAll(const std::unordered_set<std::string_view>& keys) {
  if (keys.empty()) return;
  decltype(members) kept;
  kept.reserve(members.size());
  for (auto& m : members) {
    if (!keys.count(m.first)) kept.push_back(std::move(m));
  }
  members = std::move(kept);
  // Matches no real count, so a rebuild is forced. Keeping the old count would fail when 12
  // members lose 2 and gain 2: the count would agree while the positions were wrong.
  indexed_ = static_cast<size_t>(-1);
}

// ---- casts ----

std::optional<bool> ToBoolean(const Value& v) {
  switch (v.type()) {
    // Undefined has no truth value; callers get nullopt and decide for themselves.
    case Type::kUndefined: return std::nullopt;
    case Type::kNull: return false;
    case Type::kBool: return v.boolean();
    case Type::kNumber: return v.number() != 0;
    case Type::kString: return !v.str().empty();
    case Type::kArray: {
      size_t n = v.size();
      // A single item decides by its own value, through any nesting, so [[0]] is false; an
      // undefined item counts as false. Longer arrays need one true item, and empty ones are
      // false.
      if (n == 1) return ToBoolean(v.at(0)).value_or(false);
      for (size_t i = 0; i < n; ++i) {
        if (Truthy(v.at(i))) return true;
      }
      return false;
    }
    case Type::kObject: return v.ObjectSize() > 0;
    default: return false;
  }
}

namespace {
// Each pointer is tested for null first, because two values that both lack that storage would
// otherwise compare as the same container.
bool SameContainer(const Value& a, const Value& b) {
  if (a.json() && a.json() == b.json()) return true;
  if (a.arr() && a.arr() == b.arr()) return true;
  if (a.obj() && a.obj() == b.obj()) return true;
  return false;
}
}  // namespace

bool DeepEqual(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::kUndefined:
    case Type::kNull: return true;
    case Type::kBool: return a.boolean() == b.boolean();
    case Type::kNumber: return a.number() == b.number();
    case Type::kString: return a.str() == b.str();
    case Type::kArray: {
      // Identity saves walking a shared tree. It also means that an array holding NaN equals
      // itself, although NaN does not equal NaN item by item.
      if (SameContainer(a, b)) return true;
      size_t n = a.size();
      if (n != b.size()) return false;
      for (size_t i = 0; i < n; ++i) {
        if (!DeepEqual(a.at(i), b.at(i))) return false;
      }
      return true;
    }
    case Type::kObject: {
      if (SameContainer(a, b)) return true;
      // With equal counts, finding each member of a in b is enough, and the order of members does
      // not matter.
      if (a.ObjectSize() != b.ObjectSize()) return false;
      bool eq = true;
      a.ForEachMember([&](std::string_view k, const Value& v) {
        // The visit cannot be stopped early, so eq turns the remaining comparisons into no-ops.
        if (eq && !DeepEqual(v, b.Get(k))) eq = false;
      });
      return eq;
    }
    case Type::kFunction: return a.fn() == b.fn();
    default: return false;
  }
}

// ---- numbers ----

void AppendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  if (d == 0) {
    out += '0';
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  // sci: [-]d[.ddd]e[+-]xx
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int k = static_cast<int>(digits.size());
  int n = exp + 1;  // value = 0.digits * 10^n
  if (neg) out += '-';
  // Whole numbers of up to 21 digits: 1200 has digits "12" and n = 4, so two zeros are added.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n);
    out += '.';
    out += digits.substr(n);
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.00012 has digits "12" and n = -3, so three zeros follow the point. 1e-7
    // has n = -6 and falls through to exponent form.
    out += "0.";
    out.append(-n, '0');
    out += digits;
  } else {
    // Everything else takes an exponent with an explicit sign and no padding: 1e21 has n = 22 and
    // prints as 1e+21.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += (n - 1 >= 0) ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

std::string FormatNumber(double d) {
  std::string s;
  AppendNumber(s, d);
  return s;
}

// One digit before the point and 14 after it make 15 significant digits, which hides binary noise:
// 0.1 + 0.2 comes back as 0.3.
double RoundTo15(double d) {
  if (!std::isfinite(d) || d == 0) return d;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", d);
  return std::strtod(buf, nullptr);
}

// ---- JSON text ----

void QuoteString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else if (c == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
          // A lone surrogate kept from a \u escape.
          size_t j = i;
          uint32_t cp = DecodeUtf8(s, j);
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
          // j is just past the three bytes, and the loop's own increment brings i there.
          i = j - 1;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

namespace {
void Newline(std::string& out, bool pretty, int indent) {
  if (!pretty) return;
  out += '\n';
  out.append(static_cast<size_t>(indent) * 2, ' ');
}
}  // namespace

// Undefined is written as null on its own or in an array but is left out of objects, and a
// function becomes an empty string. Infinite and NaN numbers throw D1001 at any depth.
void Stringify(std::string& out, const Value& v, bool pretty, int indent) {
  switch (v.type()) {
    case Type::kUndefined:
    case Type::kNull: out += "null"; return;
    case Type::kBool: out += v.boolean() ? "true" : "false"; return;
    case Type::kNumber: {
      double d = v.number();
      if (!std::isfinite(d)) Throw("D1001", -1, {.value = FormatNumber(d)});
      // Integers keep all their digits; fractions show 15 significant ones.
      AppendNumber(out, std::floor(d) == d ? d : RoundTo15(d));
      return;
    }
    case Type::kString: QuoteString(out, v.str()); return;
    case Type::kFunction: out += "\"\""; return;
    case Type::kArray: {
      size_t n = v.size();
      if (n == 0) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        Newline(out, pretty, indent + 1);
        Value item = v.at(i);
        Stringify(out, item, pretty, indent + 1);
      }
      Newline(out, pretty, indent);
      out += ']';
      return;
    }
    case Type::kObject: {
      bool first = true;
      out += '{';
      v.ForEachMember([&](std::string_view k, const Value& m) {
        if (m.IsUndefined()) return;
        if (!first) out += ',';
        first = false;
        Newline(out, pretty, indent + 1);
        QuoteString(out, k);
        out += pretty ? ": " : ":";
        Stringify(out, m, pretty, indent + 1);
      });
      // Skipped when nothing was written, so an object without visible members prints as "{}" even
      // in pretty mode.
      if (!first) Newline(out, pretty, indent);
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

// A string is returned without quotes and a function as empty text. A non-finite number throws
// D3001 here, while one nested in a container reaches Stringify and throws D1001.
std::string CastString(const Value& v, bool pretty) {
  if (v.IsString()) return std::string(v.str());
  if (v.IsFunction()) return "";
  if (v.IsNumber() && !std::isfinite(v.number())) Throw("D3001", -1);
  std::string out;
  Stringify(out, v, pretty, 0);
  return out;
}

// ---- sequences ----

Value Append(const Value& a, const Value& b) {
  if (a.IsUndefined()) return b;
  if (b.IsUndefined()) return a;
  auto out = MakeRef<ArrayObj>();
  if (a.IsArray()) {
    if (const ArrayObj* src = a.arr()) {
      // The result takes its sequence flags from the left side; when the left side is a single
      // value, the result is marked as a sequence.
      out->sequence = src->sequence;
      out->keep_singleton = src->keep_singleton;
      out->items.reserve(src->items.size() + (b.IsArray() ? b.size() : 1));
      out->items = src->items;
      // The items were copied in bulk and not through Push, so their depth has to be carried over
      // by hand.
      out->depth = src->depth;
    } else {
      size_t n = a.size();
      for (size_t i = 0; i < n; ++i) out->Push(a.at(i));
    }
  } else {
    out->sequence = true;
    out->Push(a);
  }
  if (b.IsArray()) {
    size_t n = b.size();
    for (size_t i = 0; i < n; ++i) out->Push(b.at(i));
  } else {
    out->Push(b);
  }
  return Value::Array(std::move(out));
}

// Removes every level of nesting: [1,[2,[3]]] adds 1, 2 and 3.
void FlattenInto(const Value& v, ArrayObj& out) {
  if (v.IsArray()) {
    size_t n = v.size();
    for (size_t i = 0; i < n; ++i) FlattenInto(v.at(i), out);
  } else {
    out.Push(v);
  }
}

// Undefined gives an empty sequence. An array is pushed as one item, not spread; AsArray is the
// one that leaves arrays unwrapped.
Value SequenceOf(Value v) {
  auto s = NewSequence();
  if (v.IsDefined()) s->Push(std::move(v));
  return Value::Array(std::move(s));
}

Value MakeArray(std::vector<Value> items) {
  auto a = MakeRef<ArrayObj>();
  a->items.reserve(items.size());
  for (auto& v : items) a->Push(std::move(v));
  return Value::Array(std::move(a));
}

Value AsArray(const Value& v) {
  if (v.IsArray()) return v;
  return SequenceOf(v);
}

// ---- cloning ----

Value DeepClone(const Value& v) {
  if (v.IsArray()) {
    auto a = MakeRef<ArrayObj>();
    if (const ArrayObj* src = v.arr()) {
      a->sequence = src->sequence;
      a->keep_singleton = src->keep_singleton;
      a->cons = src->cons;
    }
    size_t n = v.size();
    a->items.reserve(n);
    for (size_t i = 0; i < n; ++i) a->Push(DeepClone(v.at(i)));
    return Value::Array(std::move(a));
  }
  if (v.IsObject()) {
    auto o = MakeRef<ObjectObj>();
    o->members.reserve(v.ObjectSize());
    v.ForEachMember([&](std::string_view k, const Value& m) {
      Value c = DeepClone(m);
      uint32_t d = c.Depth() + 1;
      // Members are pushed directly, without the lookup in Set, so depth is kept here; the index
      // is left for IndexOf to build.
      if (d > o->depth) o->depth = d;
      o->members.emplace_back(std::string(k), std::move(c));
    });
    return Value::Object(std::move(o));
  }
  return v;
}

// Works from the leaves up and stores the exact depth in every evaluator container it passes; an
// empty one has depth 1. Document values report their own depth.
uint32_t RecomputeDepth(const Value& v) {
  if (ArrayObj* a = v.arr()) {
    uint32_t d = 1;
    for (const Value& item : a->items) d = std::max(d, RecomputeDepth(item) + 1);
    a->depth = d;
    return d;
  }
  if (ObjectObj* o = v.obj()) {
    uint32_t d = 1;
    for (const auto& [k, m] : o->members) d = std::max(d, RecomputeDepth(m) + 1);
    o->depth = d;
    return d;
  }
  return v.Depth();
}

// ---- boundary ----

namespace {

// Declared ahead because JsonOf and AppendMembers call each other.
core::json::Value JsonOf(const Value& v, bool owned);

// The members of the object `v` that JSON keeps, appended to `out`; with
// JsonOf's `owned`.
void AppendMembers(const Value& v, bool owned, core::json::Object& out) {
  out.Reserve(v.ObjectSize());
  // Ownership has to hold at each step down: once a container is shared, everything below it is
  // copied, since another holder can still reach it.
  if (ObjectObj* o = v.obj(); o && owned && Sole(*o)) {
    for (auto& [k, m] : o->members) {
      if (m.IsFunction() || m.IsUndefined()) continue;
      // Moving the name out leaves the source object unusable, which is acceptable only because
      // nothing else holds it.
      out.Append(std::move(k), JsonOf(m, true));
    }
    return;
  }
  v.ForEachMember([&](std::string_view k, const Value& m) {
    if (m.IsFunction() || m.IsUndefined()) return;
    out.Append(std::string(k), JsonOf(m, false));
  });
}

// The JSON form of a defined value; a function is the empty string. When
// `owned`, nothing but the path down to `v` holds it, and strings of the
// evaluator that only `v` holds are moved out instead of copied.
core::json::Value JsonOf(const Value& v, bool owned) {
  // Document values are copied whole, so the array case below can rely on arr() being set.
  if (const core::json::Value* j = v.json()) return *j;
  switch (v.type()) {
    case Type::kBool: return core::json::Value(v.boolean());
    case Type::kNumber: {
      double d = v.number();
      // Negative zero compares equal to 0 and is overwritten with plain zero.
      if (d == 0) d = 0;  // no negative zero in JSON text
      return core::json::Value(d);
    }
    case Type::kString:
      if (StringObj* s = v.heap_string(); owned && s && Sole(*s)) return core::json::Value(std::move(s->s));
      return core::json::Value(std::string(v.str()));
    case Type::kFunction: return core::json::Value(std::string());
    case Type::kArray: {
      // Not the document's: that is copied whole above.
      const ArrayObj& a = *v.arr();
      const bool items_owned = owned && Sole(a);
      core::json::Array out;
      out.reserve(a.items.size());
      for (const Value& item : a.items) {
        if (const core::json::Value* j = item.json()) {
          out.push_back(*j);
        } else if (item.IsFunction() || item.IsUndefined()) {
          // Becomes null rather than being dropped, so that later items keep their positions; in
          // objects such members are left out.
          out.emplace_back(nullptr);
        } else if (item.IsObject()) {
          // Filled where it stands, not moved there.
          AppendMembers(item, items_owned, out.emplace_back(core::json::Object()).AsObject());
        } else {
          out.push_back(JsonOf(item, items_owned));
        }
      }
      return core::json::Value(std::move(out));
    }
    case Type::kObject: {
      core::json::Object out;
      AppendMembers(v, owned, out);
      return core::json::Value(std::move(out));
    }
    default: return core::json::Value(nullptr);
  }
}

}  // namespace

// Takes an rvalue because strings and names may be moved out of v, so the caller must not use its
// contents afterwards. Undefined and tuples have no JSON form and give nullopt.
std::optional<core::json::Value> ToJson(Value&& v) {
  if (v.IsUndefined() || v.IsTuple()) return std::nullopt;
  return JsonOf(v, true);
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Type::kNull: return "null";
    case Type::kBool: return "boolean";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
    case Type::kFunction: return "function";
    default: return "undefined";
  }
}

}  // namespace jsonata::internal
