// The JSON value tree and object lookup.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/format.h"
#include "core/json.h"
#include "core/strings.h"

namespace core::json {

// Stores JSON values as a tree and looks up object members by name. An object keeps its members in
// a vector in insertion order; lookups go through FindPos, which scans small objects and otherwise
// asks GetIndex for a hash table built on first use. That table holds positions in the vector, so
// code that removes or replaces members must drop it, while Append extends it. Typed accessors
// check the kind and throw on a mismatch, and the destructor takes nested containers apart in a
// loop instead of recursing.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

// ---- Object index ----
//
// Objects up to kLinearLimit members are searched linearly. Larger ones get
// an open-addressing table of member positions keyed by SipHash-1-3 with a
// per-process random key, so that documents with crafted names cannot make
// lookups (and with them reading) quadratic.

namespace {

// FindPos and FromMembers both switch on this limit: 16 members are scanned, 17 use a table.
constexpr size_t kLinearLimit = 16;

struct SipKey {
  uint64_t k0, k1;
};

// The static is initialised once, even when threads race here. The key must stay fixed for the
// life of the process, because the slots of every existing index were chosen with it.
const SipKey& ProcessSipKey() {
  static const SipKey key = [] {
    std::random_device rd;
    uint64_t a = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    uint64_t b = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return SipKey{a, b};
  }();
  return key;
}

inline uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Each full 8-byte word gets one round, the last word another, and finalisation three. Words are
// read in host byte order, so hashes are meaningful only within the running process.
uint64_t SipHash13(std::string_view s) {
  const SipKey& key = ProcessSipKey();
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0;
  uint64_t v3 = 0x7465646279746573ULL ^ key.k1;
  auto round = [&] {
    v0 += v1; v1 = Rotl(v1, 13); v1 ^= v0; v0 = Rotl(v0, 32);
    v2 += v3; v3 = Rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = Rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = Rotl(v1, 17); v1 ^= v2; v2 = Rotl(v2, 32);
  };
  const size_t n = s.size();
  const char* p = s.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. An 11-byte name has one full word; its bytes 8 to 10 then fill bits 0 to 23, and 11
  // goes into bits 56 to 63.
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; i + j < n; ++j) b |= static_cast<uint64_t>(static_cast<unsigned char>(p[i + j])) << (8 * j);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}
}  // namespace

struct Object::Index {
  // slots hold member position + 1; 0 is empty. Capacity is a power of two,
  // at least twice the number of names.
  std::vector<uint32_t> slots;
  size_t used = 0;

  // Linear probing: returns the slot of `name`, or the empty slot where it would go. The table
  // must not be empty, and the loop ends only because some slot is free, which the half-full limit
  // guarantees. The mask works as a modulus because the capacity is a power of two.
  size_t Probe(const std::vector<Member>& members, std::string_view name) const {
    size_t mask = slots.size() - 1;
    size_t i = SipHash13(name) & mask;
    while (slots[i] != 0 && members[slots[i] - 1].first != name) i = (i + 1) & mask;
    return i;
  }
  // Records member `pos`; a later member with the same name takes the slot.
  void Insert(const std::vector<Member>& members, size_t pos) {
    // With 64 slots the 33rd distinct name triggers growth, as 33 * 2 exceeds 64; 33 members then
    // ask for 66, giving 256 slots. The new member is already in `members`, so the rebuild records
    // it too and the probe below simply finds it again.
    if ((used + 1) * 2 > slots.size()) Rebuild(members, members.size() * 2);
    size_t i = Probe(members, members[pos].first);
    if (slots[i] == 0) ++used;
    slots[i] = static_cast<uint32_t>(pos + 1);
  }
  // Positions are entered in ascending order and overwrite earlier ones, so a repeated name leads
  // to its last member, as in the linear scan of FindPos.
  void Rebuild(const std::vector<Member>& members, size_t want) {
    size_t cap = 32;
    while (cap < want * 2) cap <<= 1;
    slots.assign(cap, 0);
    used = 0;
    for (size_t pos = 0; pos < members.size(); ++pos) {
      size_t i = Probe(members, members[pos].first);
      if (slots[i] == 0) ++used;
      slots[i] = static_cast<uint32_t>(pos + 1);
    }
  }
};

Object::Object() = default;
// The index is left behind; the copy builds its own when a lookup needs one.
Object::Object(const Object& o) : members_(o.members_) {}
// Moving, assigning and destroying need the object to themselves, so the
// index pointer is read and cleared without read-modify-write operations; only
// concurrent const lookups race to build it (GetIndex).
Object::Object(Object&& o) noexcept : members_(std::move(o.members_)) {
  // Slots hold positions rather than pointers, so the table remains right for the moved vector.
  // Clearing the source's pointer leaves a single owner to delete it.
  Index* idx = o.index_.load(std::memory_order_acquire);
  if (idx) {
    o.index_.store(nullptr, std::memory_order_relaxed);
    index_.store(idx, std::memory_order_release);
  }
}
Object& Object::operator=(const Object& o) {
  if (this != &o) {
    members_ = o.members_;
    InvalidateIndex();
  }
  return *this;
}
Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    members_ = std::move(o.members_);
    // The old table must be freed before the source's pointer is stored over it, or it would leak.
    InvalidateIndex();
    Index* idx = o.index_.load(std::memory_order_acquire);
    if (idx) {
      o.index_.store(nullptr, std::memory_order_relaxed);
      index_.store(idx, std::memory_order_release);
    }
  }
  return *this;
}
Object::~Object() { InvalidateIndex(); }

// Needed whenever members are removed or replaced, since stored positions would then point at the
// wrong member or past the end. No lookup may run at the same time, as the table is deleted at
// once.
void Object::InvalidateIndex() {
  if (Index* idx = index_.load(std::memory_order_acquire)) {
    index_.store(nullptr, std::memory_order_relaxed);
    delete idx;
  }
}

const Object::Index* Object::GetIndex() const {
  Index* idx = index_.load(std::memory_order_acquire);
  if (idx) return idx;
  auto fresh = std::make_unique<Index>();
  fresh->Rebuild(members_, members_.size());
  Index* expected = nullptr;
  // Publishing with release order lets a thread that loads the pointer with acquire see the filled
  // slots. On failure `expected` receives the winner's pointer, and `fresh` frees the losing table
  // on return.
  if (index_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();
  }
  return expected;  // another thread built it first
}

std::optional<size_t> Object::FindPos(std::string_view name) const {
  if (members_.size() <= kLinearLimit) {
    // Length and first byte rule out most members without a call to memcmp.
    const size_t len = name.size();
    const char first = len > 0 ? name[0] : '\0';
    // Scans from the back so that the last member of a repeated name wins, in agreement with the
    // index.
    for (size_t i = members_.size(); i-- > 0;) {
      const std::string& m = members_[i].first;
      if (m.size() != len || (len > 0 && m[0] != first)) continue;
      if (len == 0 || std::memcmp(m.data(), name.data(), len) == 0) return i;
    }
    return std::nullopt;
  }
  const Index* idx = GetIndex();
  size_t slot = idx->Probe(members_, name);
  if (idx->slots[slot] == 0) return std::nullopt;
  return idx->slots[slot] - 1;
}

const Value* Object::Find(std::string_view name) const {
  auto pos = FindPos(name);
  return pos ? &members_[*pos].second : nullptr;
}

Value* Object::FindMutable(std::string_view name) {
  auto pos = FindPos(name);
  return pos ? &members_[*pos].second : nullptr;
}

// An exact match wins wherever it stands. Otherwise the first member equal under ASCII case
// folding is taken: looking up "id" in {"ID":1,"Id":2} gives 1.
const Value* Object::FindLenient(std::string_view name) const {
  if (const Value* v = Find(name)) return v;
  for (const Member& m : members_) {
    if (core::EqualFoldAscii(m.first, name)) return &m.second;
  }
  return nullptr;
}

// An existing member keeps its position and only its value changes. The returned reference lasts
// until the member vector is reallocated or the member is moved.
Value& Object::Set(std::string name, Value v) {
  if (auto pos = FindPos(name)) {
    Value& slot = members_[*pos].second;
    slot = std::move(v);
    return slot;
  }
  return Append(std::move(name), std::move(v));
}

// Does not check for an existing name: a repeated one becomes a second member, and lookups then
// find the newer. The member must be in the vector before Insert, which reads its name from there.
Value& Object::Append(std::string name, Value v) {
  members_.emplace_back(std::move(name), std::move(v));
  if (Index* idx = index_.load(std::memory_order_relaxed)) {
    idx->Insert(members_, members_.size() - 1);
  }
  return members_.back().second;
}

// Merges repeated names in one pass, then closes the gaps: a:1, b:2, a:3 becomes a:3, b:2. The
// flags are allocated at the first repeat, so input without repeats does not pay for them.
Object Object::FromMembers(std::vector<Member> members) {
  Object o;
  o.members_ = std::move(members);
  std::vector<Member>& m = o.members_;
  const size_t n = m.size();
  // Positions of members that repeat an earlier name; their values moved forward.
  std::vector<bool> dropped;
  auto drop = [&](size_t first, size_t later) {
    if (dropped.empty()) dropped.assign(n, false);
    m[first].second = std::move(m[later].second);
    dropped[later] = true;
  };
  if (n <= kLinearLimit) {
    for (size_t i = 1; i < n; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if ((dropped.empty() || !dropped[j]) && m[j].first == m[i].first) {
          drop(j, i);
          break;
        }
      }
    }
  } else {
    auto idx = std::make_unique<Index>();
    // Sized for all n names up front, so the table stays at most half full without a growth check;
    // 17 members get 64 slots.
    size_t cap = 32;
    while (cap < n * 2) cap <<= 1;
    idx->slots.assign(cap, 0);
    for (size_t i = 0; i < n; ++i) {
      size_t slot = idx->Probe(m, m[i].first);
      if (idx->slots[slot] != 0) {
        // The slot keeps pointing at the first occurrence, so a third repeat also writes its value
        // there.
        drop(idx->slots[slot] - 1, i);
      } else {
        idx->slots[slot] = static_cast<uint32_t>(i + 1);
        ++idx->used;
      }
    }
    // Kept only if nothing was dropped, because the compaction below shifts positions.
    if (dropped.empty()) o.index_.store(idx.release(), std::memory_order_release);
  }
  if (!dropped.empty()) {
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      if (dropped[i]) continue;
      // Skipping w == i avoids moving a member onto itself, which could lose its contents.
      if (w != i) m[w] = std::move(m[i]);
      ++w;
    }
    m.resize(w);
  }
  return o;
}

// Removes one member, the last of that name. Those behind it shift down by one, so the index is
// discarded.
bool Object::Erase(std::string_view name) {
  auto pos = FindPos(name);
  if (!pos) return false;
  members_.erase(members_.begin() + static_cast<ptrdiff_t>(*pos));
  InvalidateIndex();
  return true;
}

// Member order counts: {"a":1,"b":2} differs from {"b":2,"a":1}.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// ---- Value ----

namespace {
[[noreturn]] void WrongKind(Kind have, std::string_view want) {
  throw std::logic_error("json: value is " + std::string(KindName(have)) + ", not " +
                         std::string(want));
}
}  // namespace

bool Value::AsBool() const {
  if (!IsBool()) WrongKind(kind(), "boolean");
  return std::get<bool>(v_);
}
double Value::AsDouble() const {
  if (!IsNumber()) WrongKind(kind(), "number");
  return std::get<Number>(v_).value;
}
const Number& Value::AsNumber() const {
  if (!IsNumber()) WrongKind(kind(), "number");
  return std::get<Number>(v_);
}
const std::string& Value::AsString() const {
  if (!IsString()) WrongKind(kind(), "string");
  return std::get<std::string>(v_);
}
const Array& Value::AsArray() const {
  if (!IsArray()) WrongKind(kind(), "array");
  return std::get<Array>(v_);
}
Array& Value::AsArray() {
  if (!IsArray()) WrongKind(kind(), "array");
  return std::get<Array>(v_);
}
const Object& Value::AsObject() const {
  if (!IsObject()) WrongKind(kind(), "object");
  return std::get<Object>(v_);
}
Object& Value::AsObject() {
  if (!IsObject()) WrongKind(kind(), "object");
  return std::get<Object>(v_);
}

namespace {
bool IsNonEmptyContainer(const Value& v) {
  return (v.IsArray() && !v.AsArray().empty()) || (v.IsObject() && !v.AsObject().empty());
}
}  // namespace

// Moves out only non-empty containers; scalars and empty containers stay, as destroying them
// cannot recurse. The value is left gutted, which suits its use in the destructor.
void Value::TakeNestedContainers(std::vector<Value>& out) {
  if (Array* items = std::get_if<Array>(&v_)) {
    for (Value& item : *items) {
      if (IsNonEmptyContainer(item)) out.push_back(std::move(item));
    }
  } else if (Object* object = std::get_if<Object>(&v_)) {
    for (Object::Member& member : object->members_) {
      if (IsNonEmptyContainer(member.second)) out.push_back(std::move(member.second));
    }
  }
}

// Keeps nesting depth off the call stack. For [[[1]]], the outer array hands [[1]] to `pending`;
// that is popped and hands over [1], and each is then destroyed flat.
Value::~Value() {
  bool deep = false;
  if (const Array* items = std::get_if<Array>(&v_)) {
    deep = std::any_of(items->begin(), items->end(), IsNonEmptyContainer);
  } else if (const Object* object = std::get_if<Object>(&v_)) {
    deep = std::any_of(object->members_.begin(), object->members_.end(),
                       [](const Object::Member& m) { return IsNonEmptyContainer(m.second); });
  }
  if (!deep) return;  // scalars and flat containers: their items need no care
  // Every container taken out is emptied of its own nested containers before
  // it is destroyed, so no destructor below this one finds any.
  std::vector<Value> pending;
  TakeNestedContainers(pending);
  while (!pending.empty()) {
    // Moved into a local before the pop, because TakeNestedContainers pushes onto the same vector
    // and may reallocate it.
    Value v = std::move(pending.back());
    pending.pop_back();
    v.TakeNestedContainers(pending);
  }
}

// A number that carries its source literal returns it unchanged, so 1.0 stays "1.0"; only one
// without a literal is formatted from the double.
std::string Value::NumberText() const {
  const Number& n = AsNumber();
  if (!n.raw.empty()) return n.raw;
  return FormatFloat(n.value, FloatForm::kJson);
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.AsBool() == b.AsBool();
    case Kind::kNumber: {
      const Number& x = a.AsNumber();
      const Number& y = b.AsNumber();
      // Identical literals settle it early; differing ones such as 1.0 and 1e0 are compared as
      // doubles and are equal.
      if (!x.raw.empty() && !y.raw.empty() && x.raw == y.raw) return true;
      return x.value == y.value;
    }
    case Kind::kString: return a.AsString() == b.AsString();
    case Kind::kArray: return a.AsArray() == b.AsArray();
    case Kind::kObject: return a.AsObject() == b.AsObject();
  }
  return false;
}

// Produces display text, not JSON: strings are unquoted and members sorted by name.
// {"b":[true,"x"],"a":null} gives map[a:<nil> b:[true x]]. It recurses once per nesting level.
std::string FormatJSONValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return v.AsBool() ? "true" : "false";
    case Kind::kNumber: return FormatFloatV(v.AsDouble());
    case Kind::kString: return v.AsString();
    case Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out.push_back(' ');
        first = false;
        out += FormatJSONValue(e);
      }
      out.push_back(']');
      return out;
    }
    case Kind::kObject: {
      // Sorting pointers leaves the object's own order untouched and copies no values; the stable
      // sort keeps repeated names in insertion order.
      std::vector<const Object::Member*> members;
      for (const auto& m : v.AsObject()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(' ');
        out += members[i]->first;
        out.push_back(':');
        out += FormatJSONValue(members[i]->second);
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

// The names are Go type spellings; every number is float64, even one written as an integer.
std::string_view JSONValueTypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "float64";
    case Kind::kString: return "string";
    case Kind::kArray: return "[]interface {}";
    case Kind::kObject: return "map[string]interface {}";
  }
  return "<nil>";
}

}  // namespace core::json
