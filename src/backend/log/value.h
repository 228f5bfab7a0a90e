// Values of log records: the alternating key/value lists that callers hand to
// a logger, e.g.
//   logger->Info("request done", {"pluginID", id, "status", 200, "error", err});
// A `Value` holds text, a number, a boolean, an error (written as its text),
// a list, a map, a JSON value, an instant or null. Plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace backend::log {

// The longest a text, an error text or a JSON value is written in a log line
// (a process's own stack traces fit); longer ones are cut at a UTF-8
// boundary and end in "...(N bytes cut)" (core::BoundedText).
inline constexpr size_t kMaxValueBytes = 16 * 1024;

class Value {
 public:
  using List = std::vector<Value>;
  // Members sorted by name (as JSON maps are written).
  using Map = std::map<std::string, Value>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int n) : v_(static_cast<int64_t>(n)) {}
  Value(long n) : v_(static_cast<int64_t>(n)) {}
  Value(long long n) : v_(static_cast<int64_t>(n)) {}
  Value(unsigned n) : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long n) : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long long n) : v_(static_cast<uint64_t>(n)) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const core::Error& e) : v_(e) {}
  Value(core::json::Value j) : v_(std::move(j)) {}
  Value(const core::Time& t) : v_(t) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Map m) : v_(std::move(m)) {}
  template <typename T>
  Value(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Value(*o);
  }
  template <typename T>
    requires(!std::is_same_v<T, Value>)
  Value(const std::vector<T>& items) : v_(List(items.begin(), items.end())) {}
  template <typename T>
    requires(!std::is_same_v<T, Value>)
  Value(const std::map<std::string, T>& items) : v_(Map(items.begin(), items.end())) {}

  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  // The text of a text value (REQUIRES IsText()).
  const std::string& text() const { return std::get<std::string>(v_); }

  // The value's default text form (%v), used for keys that are not text.
  std::string Text() const;

  // Appends the JSON encoding, texts cut to kMaxValueBytes. Returns false, leaving `out` in an unspecified
  // state, when the value cannot be written as JSON (NaN or an infinity).
  bool AppendJSON(std::string& out) const;

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, core::Error,
               core::json::Value, core::Time, List, Map>
      v_;
};

// An alternating key/value list.
using KeyValues = std::vector<Value>;

// Appends `text` as JSON the way a text Value writes it (cut to
// kMaxValueBytes), without making a Value of it.
void AppendTextJSON(std::string& out, std::string_view text);

}  // namespace backend::log
