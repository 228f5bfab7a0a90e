// The evaluator's own values.
//
// A Value is 16 bytes: a type, a storage tag and one word. Scalars are held
// inline; strings, arrays and objects of the input document are borrowed from
// the core::json::Value tree (never copied); strings, arrays, objects and
// functions made during evaluation live on the heap with an intrusive,
// non-atomic reference count. One evaluation runs on one thread, so values are
// never shared between threads; the only values reachable from several threads
// are the immortal ones (built-in functions, regular expressions and literals
// of a compiled expression), which carry no count.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "jsonata/heap_blocks.h"
#include "jsonata/small_vector.h"

namespace jsonata::internal {

struct Node;
struct Frame;
struct EvalCtx;
struct Builtin;
class Signature;
class Regex;

enum class Type : uint8_t {
  kUndefined,
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
  kFunction,
  kTuple,  // an element of a tuple stream (internal only)
};

// Objects with an intrusive reference count.
struct HeapObj {
  uint32_t refs = 0;
  // Immortal objects (owned by a compiled expression or static) are never counted.
  bool immortal = false;
  HeapObj() = default;
  // A copy starts with no references of its own.
  HeapObj(const HeapObj&) {}
  HeapObj& operator=(const HeapObj&) { return *this; }
  virtual ~HeapObj() = default;
  // From the per-thread blocks of heap_blocks.h.
  static void* operator new(size_t size) { return AllocateHeapBlock(size); }
  static void operator delete(void* p, size_t size) noexcept { FreeHeapBlock(p, size); }
};

template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(T* p) : p_(p) { Retain(); }
  Ref(const Ref& o) : p_(o.p_) { Retain(); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(const Ref& o) {
    if (p_ != o.p_) {
      Ref tmp(o);
      std::swap(p_, tmp.p_);
    }
    return *this;
  }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Ref tmp(std::move(o));
      std::swap(p_, tmp.p_);
    }
    return *this;
  }
  ~Ref() { Release(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { Ref().swap(*this); }
  void swap(Ref& o) { std::swap(p_, o.p_); }

 private:
  void Retain() {
    if (p_ && !p_->immortal) ++p_->refs;
  }
  void Release() {
    if (p_ && !p_->immortal && --p_->refs == 0) delete p_;
    p_ = nullptr;
  }
  T* p_ = nullptr;
};

// True when one reference holds `h` and none other can see it.
inline bool Sole(const HeapObj& h) { return !h.immortal && h.refs == 1; }

template <typename T, typename... Args>
Ref<T> MakeRef(Args&&... args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

struct StringObj;
struct ArrayObj;
struct ObjectObj;
struct FuncObj;
struct TupleObj;

class Value {
 public:
  enum class Storage : uint8_t { kInline, kBorrowed, kHeap, kJson };

  Value() : type_(Type::kUndefined), st_(Storage::kInline), n_(0) {}
  Value(const Value& o) : type_(o.type_), st_(o.st_), n_(o.n_) { Retain(); }
  Value(Value&& o) noexcept : type_(o.type_), st_(o.st_), n_(o.n_) {
    o.type_ = Type::kUndefined;
    o.st_ = Storage::kInline;
  }
  Value& operator=(const Value& o) {
    Value tmp(o);
    Swap(tmp);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value tmp(std::move(o));
    Swap(tmp);
    return *this;
  }
  ~Value() { Release(); }
  void Swap(Value& o) noexcept {
    std::swap(type_, o.type_);
    std::swap(st_, o.st_);
    std::swap(n_, o.n_);
  }

  static Value Null() { return Value(Type::kNull); }
  static Value Bool(bool b) {
    Value v(Type::kBool);
    v.b_ = b;
    return v;
  }
  static Value Number(double d) {
    Value v(Type::kNumber);
    v.n_ = d;
    return v;
  }
  static Value String(std::string s);
  static Value StringRef(const std::string* s) {
    Value v(Type::kString);
    v.st_ = Storage::kBorrowed;
    v.sref_ = s;
    return v;
  }
  // A value of the input document: scalars are read out, strings, arrays and
  // objects are borrowed.
  static Value Json(const core::json::Value& j);
  static Value Array(Ref<ArrayObj> a);
  static Value Object(Ref<ObjectObj> o);
  static Value Function(Ref<FuncObj> f);
  static Value Tuple(Ref<TupleObj> t);

  Type type() const { return type_; }
  bool IsUndefined() const { return type_ == Type::kUndefined; }
  bool IsDefined() const { return type_ != Type::kUndefined; }
  bool IsNull() const { return type_ == Type::kNull; }
  bool IsBool() const { return type_ == Type::kBool; }
  bool IsNumber() const { return type_ == Type::kNumber; }
  bool IsString() const { return type_ == Type::kString; }
  bool IsArray() const { return type_ == Type::kArray; }
  bool IsObject() const { return type_ == Type::kObject; }
  bool IsFunction() const { return type_ == Type::kFunction; }
  bool IsTuple() const { return type_ == Type::kTuple; }

  bool boolean() const { return b_; }
  double number() const { return n_; }
  std::string_view str() const;

  // Arrays: the document's arrays (json()) and the evaluator's (arr()). Other
  // values have no items.
  size_t size() const;
  Value at(size_t i) const;
  // nullptr for arrays/objects borrowed from the document.
  ArrayObj* arr() const { return st_ == Storage::kHeap && type_ == Type::kArray ? reinterpret_cast<ArrayObj*>(h_) : nullptr; }
  ObjectObj* obj() const { return st_ == Storage::kHeap && type_ == Type::kObject ? reinterpret_cast<ObjectObj*>(h_) : nullptr; }
  FuncObj* fn() const { return type_ == Type::kFunction ? reinterpret_cast<FuncObj*>(h_) : nullptr; }
  TupleObj* tuple() const { return type_ == Type::kTuple ? reinterpret_cast<TupleObj*>(h_) : nullptr; }
  const core::json::Value* json() const { return st_ == Storage::kJson ? j_ : nullptr; }
  // The evaluator's own string, or nullptr (literals, the document's strings).
  StringObj* heap_string() const { return st_ == Storage::kHeap && type_ == Type::kString ? reinterpret_cast<StringObj*>(h_) : nullptr; }

  // Array flags (false for document arrays).
  bool IsSequence() const;
  bool KeepSingleton() const;
  bool IsCons() const;
  bool IsOuterWrapper() const;
  bool IsTupleStream() const;

  // Calls fn(const Value& item) for each item of an array, in order.
  template <typename Fn>
  void ForEachItem(Fn&& fn) const;

  // Objects: the member's value, undefined when absent.
  Value Get(std::string_view key) const;
  size_t ObjectSize() const;
  // Calls fn(std::string_view key, const Value& value) for each member in order.
  template <typename Fn>
  void ForEachMember(Fn&& fn) const;

  // Nesting depth of containers made by the evaluator (document values count 1).
  uint32_t Depth() const;

 private:
  explicit Value(Type t) : type_(t), st_(Storage::kInline), n_(0) {}
  // A value of type `t` that shares the heap object `h`.
  static Value Shared(Type t, HeapObj* h);
  void Retain() const;
  void Release();
  friend struct ValueAccess;

  Type type_;
  Storage st_;
  union {
    bool b_;
    double n_;
    const std::string* sref_;
    const core::json::Value* j_;
    HeapObj* h_;
  };
};

struct StringObj : HeapObj {
  explicit StringObj(std::string v) : s(std::move(v)) {}
  std::string s;
};

struct ArrayObj : HeapObj {
  // Most sequences are short: one value, or a few.
  SmallVector<Value, 4> items;
  bool sequence = false;        // a result sequence (flattened, collapsed to one value)
  bool keep_singleton = false;  // a one-item sequence stays an array ("[]" on a step)
  bool cons = false;            // made by an array constructor: not flattened into a path
  bool outer_wrapper = false;   // the wrapper around a context array at a path's start
  bool tuple_stream = false;    // items are tuples of a path with variable bindings
  uint32_t depth = 1;

  void Push(Value v) {
    uint32_t d = v.Depth() + 1;
    if (d > depth) depth = d;
    items.push_back(std::move(v));
  }
};

struct ObjectObj : HeapObj {
  // Objects made by constructors mostly have a member or two.
  SmallVector<std::pair<std::string, Value>, 2> members;
  uint32_t depth = 1;

  // The member's index or -1.
  ptrdiff_t IndexOf(std::string_view key) const;
  const Value* Find(std::string_view key) const {
    ptrdiff_t i = IndexOf(key);
    return i < 0 ? nullptr : &members[i].second;
  }
  // Replaces an existing member's value or appends a member.
  void Set(std::string_view key, Value v);
  // Appends a member. REQUIRES: no member is named `key`.
  void Append(std::string_view key, Value v);
  // Removes every member whose name is in `keys`, in one pass.
  void EraseAll(const std::unordered_set<std::string_view>& keys);

 private:
  void BuildIndex() const;
  mutable std::vector<uint32_t> hash_;  // open addressing over members, built when large
  mutable size_t indexed_ = 0;
};

// Variables bound in a scope or a tuple. Names point into the compiled
// expression. Most scopes bind one or two (a lambda's parameters, a step's
// focus and index), which then need no allocation of their own.
using VarList = SmallVector<std::pair<std::string_view, Value>, 2>;

// A tuple of a path with variable bindings: the context value ('@') and the
// variables bound so far. Names point into the compiled expression.
struct TupleObj : HeapObj {
  Value focus;
  VarList vars;
  void Bind(std::string_view name, Value v) {
    for (auto& [n, val] : vars) {
      if (n == name) {
        val = std::move(v);
        return;
      }
    }
    vars.emplace_back(name, std::move(v));
  }
};

// A variable scope. Frames form a tree through `parent`; closures keep theirs
// alive. The evaluation that made a frame lists it (prev/next) so that cycles
// through closures can be broken when the evaluation ends.
struct Frame : HeapObj {
  Ref<Frame> parent;
  VarList vars;
  EvalCtx* owner = nullptr;
  Frame* prev = nullptr;
  Frame* next = nullptr;

  ~Frame() override;
  void Bind(std::string_view name, Value v) {
    for (auto& [n, val] : vars) {
      if (n == name) {
        val = std::move(v);
        return;
      }
    }
    vars.emplace_back(name, std::move(v));
  }
  // The innermost binding of `name`, or nullptr.
  const Value* Lookup(std::string_view name) const {
    for (const Frame* f = this; f; f = f->parent.get()) {
      for (const auto& [n, val] : f->vars) {
        if (SameName(n, name)) return &val;
      }
    }
    return nullptr;
  }

 private:
  // Variable names are short: compared here rather than by a call to memcmp.
  static bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
};

enum class FuncKind : uint8_t {
  kLambda,     // function($x){...}: node = lambda, env, input
  kBuiltin,    // builtin
  kPartial,    // target with args, Placeholder() marking the open slots
  kRegex,      // regex: a matcher of the regular expression
  kMatchNext,  // the `next` of a regex match: regex, args[0] = string, index = offset
  kCompose,    // args[0] then args[1] (f ~> g)
  kTransform,  // node = transform, env, input
};

struct FuncObj : HeapObj {
  FuncKind kind = FuncKind::kLambda;
  bool thunk = false;       // a tail call waiting to be made by the trampoline
  const Node* node = nullptr;
  Ref<Frame> env;
  Value input;
  const Builtin* builtin = nullptr;
  const Regex* regex = nullptr;
  Value target;
  std::vector<Value> args;
  std::vector<bool> open;  // kPartial: which of args are placeholders
  size_t index = 0;
};

// ---- inline definitions ----

inline void Value::Retain() const {
  if (st_ == Storage::kHeap && !h_->immortal) ++h_->refs;
}
inline void Value::Release() {
  if (st_ == Storage::kHeap && !h_->immortal && --h_->refs == 0) delete h_;
  st_ = Storage::kInline;
}

inline Value Value::String(std::string s) {
  Value v(Type::kString);
  v.st_ = Storage::kHeap;
  v.h_ = new StringObj(std::move(s));
  v.h_->refs = 1;
  return v;
}
inline Value Value::Shared(Type t, HeapObj* h) {
  Value v(t);
  v.st_ = Storage::kHeap;
  v.h_ = h;
  v.Retain();
  return v;
}
inline Value Value::Array(Ref<ArrayObj> a) { return Shared(Type::kArray, a.get()); }
inline Value Value::Object(Ref<ObjectObj> o) { return Shared(Type::kObject, o.get()); }
inline Value Value::Function(Ref<FuncObj> f) { return Shared(Type::kFunction, f.get()); }
inline Value Value::Tuple(Ref<TupleObj> t) { return Shared(Type::kTuple, t.get()); }

inline std::string_view Value::str() const {
  switch (st_) {
    case Storage::kBorrowed: return *sref_;
    case Storage::kHeap: return static_cast<StringObj*>(h_)->s;
    case Storage::kJson: return j_->AsString();
    default: return {};
  }
}

inline size_t Value::size() const {
  if (type_ != Type::kArray) return 0;
  if (st_ == Storage::kJson) return j_->AsArray().size();
  return static_cast<ArrayObj*>(h_)->items.size();
}
// Inline: every step over the document wraps its values.
inline Value Value::Json(const core::json::Value& j) {
  switch (j.kind()) {
    case core::json::Kind::kNull: return Null();
    case core::json::Kind::kBool: return Bool(j.AsBool());
    case core::json::Kind::kNumber: return Number(j.AsDouble());
    case core::json::Kind::kString: {
      Value v(Type::kString);
      v.st_ = Storage::kJson;
      v.j_ = &j;
      return v;
    }
    case core::json::Kind::kArray: {
      Value v(Type::kArray);
      v.st_ = Storage::kJson;
      v.j_ = &j;
      return v;
    }
    case core::json::Kind::kObject: {
      Value v(Type::kObject);
      v.st_ = Storage::kJson;
      v.j_ = &j;
      return v;
    }
  }
  return Value();
}

inline Value Value::at(size_t i) const {
  if (type_ != Type::kArray) return Value();
  if (st_ == Storage::kJson) return Json(j_->AsArray()[i]);
  return static_cast<ArrayObj*>(h_)->items[i];
}
inline bool Value::IsSequence() const { const ArrayObj* a = arr(); return a && a->sequence; }
inline bool Value::KeepSingleton() const { const ArrayObj* a = arr(); return a && a->keep_singleton; }
inline bool Value::IsCons() const { const ArrayObj* a = arr(); return a && a->cons; }
inline bool Value::IsOuterWrapper() const { const ArrayObj* a = arr(); return a && a->outer_wrapper; }
inline bool Value::IsTupleStream() const { const ArrayObj* a = arr(); return a && a->tuple_stream; }

inline uint32_t Value::Depth() const {
  if (st_ != Storage::kHeap) return st_ == Storage::kJson ? 1 : 0;
  if (type_ == Type::kArray) return static_cast<ArrayObj*>(h_)->depth;
  if (type_ == Type::kObject) return static_cast<ObjectObj*>(h_)->depth;
  return 0;
}

// True when a document object repeats a member name.
bool HasRepeatedNames(const core::json::Object& o);

// The member `name` of a document object, or nullptr: the last member of that
// name, as core::json::Object::Find gives it. Small objects, the usual ones
// of a step, are scanned here from the end, ruling names out by length and
// first byte; large ones use the object's own hashed index.
inline const core::json::Value* FindMember(const core::json::Object& o, std::string_view name) {
  constexpr size_t kScanLimit = 16;
  const auto& members = o.members();
  if (members.size() > kScanLimit) return o.Find(name);
  const size_t len = name.size();
  for (size_t i = members.size(); i-- > 0;) {
    const std::string& m = members[i].first;
    if (m.size() != len) continue;
    if (len == 0 || (m[0] == name[0] && std::memcmp(m.data(), name.data(), len) == 0)) {
      return &members[i].second;
    }
  }
  return nullptr;
}

inline Value Value::Get(std::string_view key) const {
  if (type_ != Type::kObject) return Value();
  if (st_ == Storage::kJson) {
    const core::json::Value* m = FindMember(j_->AsObject(), key);
    return m ? Json(*m) : Value();
  }
  const Value* m = static_cast<ObjectObj*>(h_)->Find(key);
  return m ? *m : Value();
}

template <typename Fn>
void Value::ForEachMember(Fn&& fn) const {
  if (st_ == Storage::kJson) {
    const core::json::Object& o = j_->AsObject();
    if (!HasRepeatedNames(o)) {
      for (const auto& m : o) fn(std::string_view(m.first), Json(m.second));
      return;
    }
    // A repeated name makes one member, holding the last value, at the place
    // of the first (as JSON.parse does).
    std::unordered_set<std::string_view> seen;
    for (const auto& m : o) {
      if (!seen.insert(m.first).second) continue;
      fn(std::string_view(m.first), Json(*o.Find(m.first)));
    }
    return;
  }
  for (const auto& [k, v] : static_cast<ObjectObj*>(h_)->members) fn(std::string_view(k), v);
}

template <typename Fn>
void Value::ForEachItem(Fn&& fn) const {
  if (type_ != Type::kArray) return;
  if (st_ == Storage::kJson) {
    for (const core::json::Value& item : j_->AsArray()) fn(Json(item));
    return;
  }
  for (const Value& item : static_cast<ArrayObj*>(h_)->items) fn(item);
}

// A fresh, empty sequence.
inline Ref<ArrayObj> NewSequence() {
  auto a = MakeRef<ArrayObj>();
  a->sequence = true;
  return a;
}

}  // namespace jsonata::internal
