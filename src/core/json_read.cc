// The JSON reader: simdjson's on-demand parser builds the owned tree; when it
// rejects a document, a small checker finds the first fault again to give a
// precise message in the usual "invalid character ..." wording.

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

#include "core/format.h"
#include "core/json.h"
#include "core/utf8.h"

namespace core::json {
namespace {
// simdjson's on-demand number reader misreads some literals with more
// significant digits than a double holds (0.12399999999999999999994567890
// comes back as 1.7e-10). Such literals are read again exactly.
double PreciseNumber(double d, std::string_view raw) {
  size_t digits = 0;
  for (char c : raw) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') ++digits;
  }
  if (digits <= 17) return d;
  double exact = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), exact);
  if (ec == std::errc() && end == raw.data() + raw.size()) return exact;
  return d;
}
}  // namespace

namespace {

namespace od = simdjson::ondemand;

// ---- Error messages ----

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

struct SyntaxFault {
  size_t offset;
  std::string message;
};

// A checker of JSON syntax (RFC 8259). It runs only after simdjson has
// rejected a document, to say where and why. Open arrays and objects are kept
// on a stack of its own, so deep documents cost heap, not call stack.
class Checker {
 public:
  Checker(std::string_view s, size_t max_depth) : s_(s), max_depth_(max_depth) {}

  std::optional<SyntaxFault> Check() {
    SkipSpace();
    if (!ParseDocument()) return fault_;
    SkipSpace();
    if (i_ < s_.size()) Invalid("after top-level value");
    return fault_;
  }

 private:
  bool Fail(size_t at, std::string msg) {
    if (!fault_) fault_ = SyntaxFault{at, std::move(msg)};
    return false;
  }
  bool End() { return Fail(s_.size(), "unexpected end of JSON input"); }
  bool Invalid(std::string_view context) {
    if (i_ >= s_.size()) return End();
    return Fail(i_, "invalid character " + QuoteChar(static_cast<unsigned char>(s_[i_])) + " " +
                        std::string(context));
  }
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  // An object key and its colon, up to the start of the member's value.
  bool ParseKey() {
    SkipSpace();
    if (i_ >= s_.size()) return End();
    if (s_[i_] != '"') return Invalid("looking for beginning of object key string");
    if (!ParseString()) return false;
    SkipSpace();
    if (i_ >= s_.size()) return End();
    if (s_[i_] != ':') return Invalid("after object key");
    ++i_;
    SkipSpace();
    return true;
  }

  bool ParseScalar() {
    switch (s_[i_]) {
      case '"': return ParseString();
      case 't': return ParseLiteral("true");
      case 'f': return ParseLiteral("false");
      case 'n': return ParseLiteral("null");
      default:
        if (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9')) return ParseNumber();
        return Invalid("looking for beginning of value");
    }
  }

  // One value with everything nested in it. `open` holds '{' or '[' for
  // every container entered and not yet closed.
  bool ParseDocument() {
    std::vector<char> open;
    for (;;) {
      // A value starts at i_.
      if (i_ >= s_.size()) return End();
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (open.size() + 1 > max_depth_) return Fail(i_, "exceeded max depth");
        ++i_;
        SkipSpace();
        const char close = c == '{' ? '}' : ']';
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
        } else {
          open.push_back(c);
          if (c == '{' && !ParseKey()) return false;
          if (c == '[') SkipSpace();
          continue;
        }
      } else if (!ParseScalar()) {
        return false;
      }
      // A value ended: close what ends with it, then find the next value.
      for (;;) {
        if (open.empty()) return true;
        SkipSpace();
        if (i_ >= s_.size()) return End();
        const bool object = open.back() == '{';
        if (s_[i_] == ',') {
          ++i_;
          if (object) {
            if (!ParseKey()) return false;
          } else {
            SkipSpace();
          }
          break;
        }
        if (s_[i_] == (object ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        return Invalid(object ? "after object key:value pair" : "after array element");
      }
    }
  }

  bool ParseLiteral(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k, ++i_) {
      if (i_ >= s_.size()) return End();
      if (s_[i_] != word[k]) {
        return Invalid("in literal " + std::string(word) + " (expecting " +
                       QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    return true;
  }

  bool Hex4(unsigned& v) {
    v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (i_ >= s_.size()) return End();
      char c = s_[i_];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return Invalid("in \\u hexadecimal character escape");
      v = v * 16 + d;
    }
    return true;
  }

  bool ParseString() {
    ++i_;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return End();
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        utf8::Decoded d = utf8::DecodeRune(s_.substr(i_));
        if (!d.valid) return Fail(i_, "invalid UTF-8 in string");
        i_ += d.size;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      size_t escape_at = i_;
      ++i_;
      if (i_ >= s_.size()) return End();
      char e = s_[i_];
      if (e == 'u') {
        ++i_;
        unsigned v;
        if (!Hex4(v)) return false;
        if (v >= 0xDC00 && v <= 0xDFFF) return Fail(escape_at, "invalid surrogate in \\u escape");
        if (v >= 0xD800 && v <= 0xDBFF) {
          unsigned low = 0;
          if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            i_ += 2;
            if (!Hex4(low)) return false;
          }
          if (low < 0xDC00 || low > 0xDFFF) {
            return Fail(escape_at, "invalid surrogate in \\u escape");
          }
        }
        continue;
      }
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          continue;
        default:
          return Invalid("in string escape code");
      }
    }
  }

  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool ParseNumber() {
    size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
      if (i_ >= s_.size()) return End();
      if (!Digit()) return Invalid("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size()) return End();
      if (!Digit()) return Invalid("after decimal point in numeric literal");
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return End();
      if (!Digit()) return Invalid("in exponent of numeric literal");
      while (Digit()) ++i_;
    }
    std::string text(s_.substr(start, i_ - start));
    errno = 0;
    double v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return Fail(start, "number " + text + " out of range");
    return true;
  }

  std::string_view s_;
  size_t max_depth_;
  size_t i_ = 0;
  std::optional<SyntaxFault> fault_;
};

Error FaultError(const SyntaxFault& f) {
  return Error(f.message + " at offset " + std::to_string(f.offset));
}

// The error for a document simdjson refused with `code`.
Error ReadError(std::string_view text, simdjson::error_code code, size_t max_depth) {
  if (size_t bad = utf8::FirstInvalid(text); bad != text.size()) {
    return Error("invalid UTF-8 in JSON text at offset " + std::to_string(bad));
  }
  if (auto fault = Checker(text, max_depth).Check()) return FaultError(*fault);
  return Error(std::string("invalid JSON: ") + simdjson::error_message(code));
}

// ---- Building the tree ----

class Builder {
 public:
  Builder(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

  simdjson::error_code error() const { return error_; }
  std::optional<SyntaxFault> depth_fault() const { return depth_fault_; }

  // Builds the array or object `root` and everything in it. The containers
  // being filled are frames of an explicit stack, so the depth of a document
  // costs heap, not call stack; their finished items gather on the shared
  // stacks values_ and members_, so that each container is allocated once, at
  // its size.
  bool Build(od::value root, Value& out) {
    struct Frame {
      bool is_array;
      od::array_iterator array_at, array_end;
      od::object_iterator object_at, object_end;
      size_t base;       // where the container's items start in values_ or members_
      std::string name;  // the member whose value is being built
    };
    std::vector<Frame> open;
    od::value v = root;
    Value done;
    for (;;) {
      // Start the value `v`: a scalar is done at once, a container is opened.
      od::json_type type;
      if (!Ok(v.type().get(type))) return false;
      if (type == od::json_type::array || type == od::json_type::object) {
        if (open.size() + 1 > max_depth_) return DepthFault(v);
        Frame f;
        f.is_array = type == od::json_type::array;
        if (f.is_array) {
          od::array arr;
          if (!Ok(v.get_array().get(arr))) return false;
          if (!Ok(arr.begin().get(f.array_at)) || !Ok(arr.end().get(f.array_end))) return false;
          f.base = values_.size();
        } else {
          od::object obj;
          if (!Ok(v.get_object().get(obj))) return false;
          if (!Ok(obj.begin().get(f.object_at)) || !Ok(obj.end().get(f.object_end))) return false;
          f.base = members_.size();
        }
        open.push_back(std::move(f));
      } else if (!Scalar(v, type, done)) {
        return false;
      } else if (open.empty()) {
        out = std::move(done);
        return true;
      } else {
        Attach(open.back(), std::move(done));
      }
      // Find the next value to start, closing every container that has no
      // items left.
      for (;;) {
        Frame& top = open.back();
        if (top.is_array && top.array_at != top.array_end) {
          if (!Ok((*top.array_at).get(v))) return false;
          break;
        }
        if (!top.is_array && top.object_at != top.object_end) {
          od::field field;
          if (!Ok((*top.object_at).get(field))) return false;
          std::string_view key;
          if (!Ok(field.unescaped_key().get(key))) return false;
          top.name.assign(key);
          v = field.value();
          break;
        }
        done = Close(top);
        open.pop_back();
        if (open.empty()) {
          out = std::move(done);
          return true;
        }
        Attach(open.back(), std::move(done));
      }
    }
  }

  bool BuildRoot(od::document& doc, Value& out) {
    od::json_type type;
    if (!Ok(doc.type().get(type))) return false;
    switch (type) {
      case od::json_type::array:
      case od::json_type::object: {
        od::value v;
        if (!Ok(doc.get_value().get(v))) return false;
        if (!Build(v, out)) return false;
        break;
      }
      case od::json_type::number: {
        std::string_view raw;
        if (!Ok(doc.raw_json_token().get(raw))) return false;
        double d;
        if (!Ok(doc.get_double().get(d))) return false;  // also rejects trailing text
        raw = TrimRight(raw);
        out = Value(Number{PreciseNumber(d, raw), std::string(raw)});
        return true;
      }
      case od::json_type::string: {
        std::string_view s;
        if (!Ok(doc.get_string().get(s))) return false;
        out = Value(std::string(s));
        break;
      }
      // simdjson reads a root literal that runs on into more characters
      // ("falsex", "false1") as the literal; the whole token must be the word.
      case od::json_type::boolean: {
        std::string_view raw;
        if (!Ok(doc.raw_json_token().get(raw))) return false;
        bool b;
        if (!Ok(doc.get_bool().get(b))) return false;
        if (TrimRight(raw) != (b ? "true" : "false")) return Ok(simdjson::T_ATOM_ERROR);
        out = Value(b);
        break;
      }
      case od::json_type::null: {
        std::string_view raw;
        if (!Ok(doc.raw_json_token().get(raw))) return false;
        bool is_null;
        if (!Ok(doc.is_null().get(is_null))) return false;
        if (!is_null || TrimRight(raw) != "null") return Ok(simdjson::N_ATOM_ERROR);
        out = Value(nullptr);
        break;
      }
    }
    // Anything after the root value is an error.
    const char* loc;
    if (doc.current_location().get(loc) == simdjson::SUCCESS) {
      return Ok(simdjson::TRAILING_CONTENT);
    }
    return true;
  }

 private:
  // The finished item of a container, stored and the container moved on.
  template <typename Frame>
  void Attach(Frame& f, Value item) {
    if (f.is_array) {
      values_.push_back(std::move(item));
      ++f.array_at;
    } else {
      members_.emplace_back(std::move(f.name), std::move(item));
      ++f.object_at;
    }
  }

  // The value of a container whose items are all read.
  template <typename Frame>
  Value Close(const Frame& f) {
    if (f.is_array) {
      Array items;
      items.reserve(values_.size() - f.base);
      std::move(values_.begin() + static_cast<ptrdiff_t>(f.base), values_.end(),
                std::back_inserter(items));
      values_.resize(f.base);
      return Value(std::move(items));
    }
    std::vector<Object::Member> members;
    members.reserve(members_.size() - f.base);
    std::move(members_.begin() + static_cast<ptrdiff_t>(f.base), members_.end(),
              std::back_inserter(members));
    members_.resize(f.base);
    // A repeated name keeps its first position and takes the last value.
    return Value(Object::FromMembers(std::move(members)));
  }

  bool Scalar(od::value& v, od::json_type type, Value& out) {
    switch (type) {
      case od::json_type::number: {
        std::string_view raw = TrimRight(v.raw_json_token());
        double d;
        if (!Ok(v.get_double().get(d))) return false;
        out = Value(Number{PreciseNumber(d, raw), std::string(raw)});
        return true;
      }
      case od::json_type::string: {
        std::string_view s;
        if (!Ok(v.get_string().get(s))) return false;
        out = Value(std::string(s));
        return true;
      }
      case od::json_type::boolean: {
        bool b;
        if (!Ok(v.get_bool().get(b))) return false;
        out = Value(b);
        return true;
      }
      case od::json_type::null: {
        bool is_null;
        if (!Ok(v.is_null().get(is_null))) return false;
        if (!is_null) return Ok(simdjson::INCORRECT_TYPE);
        out = Value(nullptr);
        return true;
      }
      default:
        return Ok(simdjson::INCORRECT_TYPE);
    }
  }

  static std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\t')) {
      s.remove_suffix(1);
    }
    return s;
  }
  bool Ok(simdjson::error_code e) {
    if (e == simdjson::SUCCESS) return true;
    error_ = e;
    return false;
  }
  bool DepthFault(od::value& v) {
    size_t at = static_cast<size_t>(v.raw_json_token().data() - text_.data());
    depth_fault_ = SyntaxFault{at, "exceeded max depth"};
    error_ = simdjson::DEPTH_ERROR;
    return false;
  }

  std::string_view text_;
  size_t max_depth_;
  std::vector<Value> values_;
  std::vector<Object::Member> members_;
  simdjson::error_code error_ = simdjson::SUCCESS;
  std::optional<SyntaxFault> depth_fault_;
};

// Per-thread parser and padded copy of the input, reused across calls; both
// are dropped after a very large document so that a thread does not hold
// the memory for good.
constexpr size_t kKeepBufferBytes = 16 << 20;
constexpr size_t kMaxDepthCap = 10000;

struct ThreadState {
  od::parser parser;
  std::string buffer;
};

}  // namespace

Result<Value> Parse(std::string_view text, size_t max_depth) {
  // The cap bounds the parser's per-level bookkeeping.
  max_depth = std::clamp<size_t>(max_depth, 1, kMaxDepthCap);
  thread_local ThreadState state;
  std::string& buffer = state.buffer;
  buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(buffer.data(), text.data(), text.size());
  std::memset(buffer.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);

  od::parser& parser = state.parser;
  // One more level than ours so that our own limit, with its offset, is hit first.
  if (parser.max_depth() < max_depth + 1 || parser.capacity() < text.size()) {
    if (auto e = parser.allocate(std::max(text.size(), parser.capacity()), max_depth + 1)) {
      return Fail(std::string("json: cannot allocate parser: ") + simdjson::error_message(e));
    }
  }

  Result<Value> result = [&]() -> Result<Value> {
    od::document doc;
    if (auto e = parser.iterate(buffer.data(), text.size(), buffer.size()).get(doc)) {
      return Fail(ReadError(text, e, max_depth));
    }
    Builder builder(std::string_view(buffer.data(), text.size()), max_depth);
    Value out;
    if (!builder.BuildRoot(doc, out)) {
      if (auto fault = builder.depth_fault()) return Fail(FaultError(*fault));
      return Fail(ReadError(text, builder.error(), max_depth));
    }
    return out;
  }();

  if (buffer.capacity() > kKeepBufferBytes) std::string().swap(buffer);
  if (parser.capacity() > kKeepBufferBytes) parser = od::parser();
  return result;
}

}  // namespace core::json
