// The generic JSON value, its reader and its writer.
//
// `json::Value` is an owned tree: null, boolean, number (a 64-bit float that
// also keeps the literal's text, so integers beyond 2^53 survive), string,
// array, or object (members in document order, with fast lookup by name).
// `Parse` reads a document with simdjson; `Write` writes compact JSON in the
// system's conventions (see WriteOptions). Values are plain data: copy or move
// them freely; a const Value is safe to read from many threads.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace core::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind k);

class Value;

struct Number {
  double value = 0;
  // The literal as written in the document ("12", "1.50", "1e3"); empty for
  // numbers made in code, whose text is then the shortest round-trip form.
  std::string raw;
};

using Array = std::vector<Value>;

// Object members keep their order. Lookup by name is linear for small objects
// and hashed for large ones (the index is built on first lookup, thread-safely).
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  const Member& at(size_t i) const;
  const std::vector<Member>& members() const;

  // The member with exactly this name (the last one, when a document repeats a
  // name). Safe to call from many threads on a const Object.
  const Value* Find(std::string_view name) const;
  Value* FindMutable(std::string_view name);
  // Exactly, or failing that without regard to ASCII letter case (the first such member).
  const Value* FindLenient(std::string_view name) const;
  // Sets a member: replaces the value of an existing member, else appends one.
  Value& Set(std::string name, Value v);
  // An object of these members in this order; a repeated name keeps its first
  // position and takes its last value.
  static Object FromMembers(std::vector<Member> members);
  // Appends without checking for an existing member (for readers that know names are unique).
  Value& Append(std::string name, Value v);
  bool Erase(std::string_view name);
  void Reserve(size_t n);

  // Same members in the same order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Value;  // takes nested containers apart in its destructor
  struct Index;
  void InvalidateIndex();
  const Index* GetIndex() const;
  std::optional<size_t> FindPos(std::string_view name) const;
  std::vector<Member> members_;
  // Built on the first lookup of a large object; readers race to install it.
  mutable std::atomic<Index*> index_{nullptr};
};

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(Number{static_cast<double>(n), std::to_string(n)}) {}
  Value(int64_t n) : v_(Number{static_cast<double>(n), std::to_string(n)}) {}
  Value(uint64_t n) : v_(Number{static_cast<double>(n), std::to_string(n)}) {}
  Value(unsigned n) : v_(Number{static_cast<double>(n), std::to_string(n)}) {}
  Value(long long n) : v_(Number{static_cast<double>(n), std::to_string(n)}) {}
  Value(unsigned long long n) : v_(Number{static_cast<double>(n), std::to_string(n)}) {}
  Value(double d) : v_(Number{d, {}}) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Takes nested arrays and objects apart level by level on the heap, so
  // that destroying a tree of any depth needs only a few frames of stack.
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Typed access. Asking for the wrong kind is a programming fault and throws
  // std::logic_error.
  bool AsBool() const;
  double AsDouble() const;
  const Number& AsNumber() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  Array& AsArray();
  const Object& AsObject() const;
  Object& AsObject();

  // Member lookup on objects; nullptr for other kinds or a missing member.
  const Value* Find(std::string_view name) const {
    return IsObject() ? std::get<Object>(v_).Find(name) : nullptr;
  }

  // The number's literal text if it has one, else its shortest round-trip form.
  std::string NumberText() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Moves every non-empty array or object directly inside this value to `out`.
  void TakeNestedContainers(std::vector<Value>& out);
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

// Object's small members, defined once Value is complete (some compilers
// instantiate vector members of an incomplete element type eagerly).
inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Object::Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Object::Member>::const_iterator Object::end() const { return members_.end(); }
inline const Object::Member& Object::at(size_t i) const { return members_[i]; }
inline const std::vector<Object::Member>& Object::members() const { return members_; }
inline void Object::Reserve(size_t n) { members_.reserve(n); }

// The %v text of a decoded JSON value: strings as they
// are, numbers as float64 (FormatFloatV), true/false, <nil>, lists as
// "[a b]", objects as "map[k:v ...]" with keys in ascending order. %T gives
// "string", "float64", "bool", "[]interface {}", "map[string]interface {}" or
// "<nil>". Templates so that no other type converts to Value on the way.
std::string FormatJSONValue(const Value& v);
std::string_view JSONValueTypeName(const Value& v);
template <std::same_as<Value> T>
std::string FormatValue(const T& v, bool) {
  return FormatJSONValue(v);
}
template <std::same_as<Value> T>
std::string_view FormatTypeName(const T& v) {
  return JSONValueTypeName(v);
}

// Reads one JSON document. Trailing non-space text, invalid UTF-8, escapes of
// unpaired surrogates, numbers beyond the float64 range and nesting deeper
// than `max_depth` (at most 10000) are errors followed by the byte offset
// ("invalid character ']' after object key at offset 7", "unexpected end of
// JSON input at offset 12"); their texts are wire texts (they reach the host
// in the errors of settings and queries) and keep that wording. A repeated member
// name keeps its first position and takes the last value. Runs in time linear
// in the input; safe to call from many threads (each thread reuses its own
// parser buffers).
Result<Value> Parse(std::string_view text, size_t max_depth = 1024);

// The text of a JSON document as a lenient reader of remote answers takes it:
// each byte that is not part of valid UTF-8 becomes U+FFFD, and each \u
// escape of a surrogate without its other half becomes \ufffd (so a high
// half followed by another escape loses only itself). Returns nullopt when
// `text` needs neither, which is checked at memory speed; nothing else
// changes, so invalid JSON stays invalid. Linear time; safe for concurrent use.
std::optional<std::string> ReplaceInvalidText(std::string_view text);

struct WriteOptions {
  // Write object members in ascending byte order of their names instead of
  // document order.
  bool sort_keys = false;
  // Escape "<", ">" and "&" as \u003c, \u003e and \u0026.
  bool escape_html = true;
};

// Compact JSON text. Numbers with a literal text are written as that text;
// others in the shortest form that reads back, exponent form only below 1e-6
// or from 1e21 in magnitude ("1e-7", "1e+21"). NaN and infinities, which JSON
// cannot hold, are written as null.
std::string Write(const Value& v, const WriteOptions& opts = {});
void WriteTo(std::string& out, const Value& v, const WriteOptions& opts = {});

// A JSON string literal with the standard escapes (and the HTML escapes when
// `escape_html`); invalid UTF-8 bytes become U+FFFD.
void WriteString(std::string& out, std::string_view s, bool escape_html = true);

// The character that the one-letter escape "\e" of a JSON string stands for
// (e is one of " \ / b f n r t); '\0' for any other letter, "\u" included.
inline char SimpleEscapeChar(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return '\0';
  }
}

// Float texts used across the system:
//   kJson      shortest round-trip; exponent form only when |f| < 1e-6 or
//              |f| >= 1e21, exponent's leading zeros dropped (1e-7, 1e+21)
//   kFrameData as kJson but with at least two exponent digits (1e-07, 1e+21)
//   kShort     the short float text of the frame model (1e+06, 123456, 1e-05)
enum class FloatForm { kJson, kFrameData, kShort };
std::string FormatFloat(double f, FloatForm form);
void AppendFloat(std::string& out, double f, FloatForm form);

// The error of a number that JSON cannot hold, where it must be written:
// "json: unsupported value: NaN" (or "+Inf", "-Inf"); nullopt for a finite
// number. A wire text: it reaches the host inside query errors.
std::optional<Error> UnsupportedNumberError(double f);

}  // namespace core::json
