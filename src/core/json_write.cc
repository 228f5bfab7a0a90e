// The JSON writer and the float texts.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/float_text.h"
#include "core/format.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/utf8.h"

namespace core::json {

// ---- Floats ----

void AppendFloat(std::string& out, double f, FloatForm form) {
  if (form == FloatForm::kShort) {
    out += FormatFloatV(f);
    return;
  }
  if (!std::isfinite(f)) {
    // JSON has no text for these; callers that need one use kShort.
    out += "null";
    return;
  }
  if (std::signbit(f)) out.push_back('-');
  if (f == 0) {
    out.push_back('0');
    return;
  }
  double abs = std::fabs(f);
  internal::Digits d = internal::ShortestDigits(abs);
  if (abs < 1e-6 || abs >= 1e21) {
    internal::AppendExponentForm(out, d, form == FloatForm::kFrameData ? 2 : 1);
  } else {
    internal::AppendPlainForm(out, d);
  }
}

std::string FormatFloat(double f, FloatForm form) {
  std::string out;
  AppendFloat(out, f, form);
  return out;
}

// ---- Strings ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape or a check (controls, quote, backslash,
// HTML characters, non-ASCII).
struct EscapeTable {
  uint8_t plain[256];
  uint8_t html[256];
  constexpr EscapeTable() : plain(), html() {
    for (int c = 0; c < 256; ++c) {
      bool special = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
      plain[c] = special ? 1 : 0;
      html[c] = (special || c == '<' || c == '>' || c == '&') ? 1 : 0;
    }
  }
};
constexpr EscapeTable kEscapes;

// Eight bytes at a time: whether any of them is one that the tables above
// mark (a control, '"', '\\', a byte of a non-ASCII character, and with
// `html` '<', '>' and '&'). Each test is exact about whether some byte
// matches, which is all the copy loop needs.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr uint64_t HasZeroByte(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
constexpr uint64_t HasByte(uint64_t x, unsigned char b) { return HasZeroByte(x ^ (kOnes * b)); }
constexpr bool AnySpecial(uint64_t x, bool html) {
  uint64_t hit = (x & kHighs) | ((x - kOnes * 0x20) & ~x & kHighs) | HasByte(x, '"') | HasByte(x, '\\');
  if (html) hit |= HasByte(x, '<') | HasByte(x, '>') | HasByte(x, '&');
  return hit != 0;
}

void AppendUnicodeEscape(std::string& out, unsigned c) {
  out += "\\u";
  out.push_back(kHex[(c >> 12) & 15]);
  out.push_back(kHex[(c >> 8) & 15]);
  out.push_back(kHex[(c >> 4) & 15]);
  out.push_back(kHex[c & 15]);
}

// The length of the prefix of `s` that is copied as it stands.
size_t PlainPrefix(std::string_view s, const uint8_t* table, bool escape_html) {
  const size_t n = s.size();
  size_t i = 0;
  while (n - i >= 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (AnySpecial(word, escape_html)) break;
    i += 8;
  }
  while (i < n && !table[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void WriteString(std::string& out, std::string_view s, bool escape_html) {
  const uint8_t* table = escape_html ? kEscapes.html : kEscapes.plain;
  const size_t n = s.size();
  size_t i = PlainPrefix(s, table, escape_html);
  if (i == n) {
    // The usual case: the text and its quotes in one write. The end is
    // worked out here: libstdc++ 12 passes the operation the grown
    // capacity instead of the size asked for when it reallocates.
    const size_t old = out.size();
    out.resize_and_overwrite(old + n + 2, [&](char* p, size_t) {
      p[old] = '"';
      if (n > 0) std::memcpy(p + old + 1, s.data(), n);  // an empty view may have no data
      p[old + n + 1] = '"';
      return old + n + 2;
    });
    return;
  }
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t start = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!table[c]) {
      i += PlainPrefix(s.substr(i), table, escape_html);
      continue;
    }
    if (c >= 0x80) {
      utf8::Decoded d = utf8::DecodeRune(s.substr(i));
      if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
        i += d.size;
        continue;
      }
      out.append(s.data() + start, i - start);
      // U+2028 and U+2029 are escaped because JavaScript treats them as line ends.
      if (d.valid) AppendUnicodeEscape(out, static_cast<unsigned>(d.rune));
      else out += "\\ufffd";
      i += d.size;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: AppendUnicodeEscape(out, c); break;
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// ---- Values ----

namespace {

void WriteScalar(std::string& out, const Value& v, const WriteOptions& opts) {
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kNumber: {
      const Number& n = v.AsNumber();
      if (!n.raw.empty()) out += n.raw;
      else AppendFloat(out, n.value, FloatForm::kJson);
      return;
    }
    case Kind::kString:
      WriteString(out, v.AsString(), opts.escape_html);
      return;
    case Kind::kArray:
    case Kind::kObject:
      return;
  }
}

}  // namespace

// The open arrays and objects are frames of an explicit stack, so trees of
// any depth are written without deep recursion.
void WriteTo(std::string& out, const Value& root, const WriteOptions& opts) {
  struct Frame {
    const Value* container;
    size_t next = 0;  // the item to write next
    // Sorted objects: their members' positions in `sorted`.
    bool by_name = false;
    size_t sorted_begin = 0;
  };
  std::vector<Frame> open;
  // The sorted members of every open object written in name order.
  std::vector<const Object::Member*> sorted;
  const Value* v = &root;
  for (;;) {
    if (v->IsArray()) {
      out.push_back('[');
      open.push_back(Frame{v});
    } else if (v->IsObject()) {
      const Object& o = v->AsObject();
      out.push_back('{');
      Frame f{v};
      if (opts.sort_keys && o.size() > 1) {
        f.by_name = true;
        f.sorted_begin = sorted.size();
        for (const auto& m : o) sorted.push_back(&m);
        std::stable_sort(sorted.begin() + static_cast<ptrdiff_t>(f.sorted_begin), sorted.end(),
                         [](const Object::Member* a, const Object::Member* b) {
                           return a->first < b->first;
                         });
      }
      open.push_back(f);
    } else {
      WriteScalar(out, *v, opts);
    }
    // The next item of the innermost open container; containers without
    // items left are closed.
    for (;;) {
      if (open.empty()) return;
      Frame& f = open.back();
      if (f.container->IsArray()) {
        const Array& items = f.container->AsArray();
        if (f.next < items.size()) {
          if (f.next > 0) out.push_back(',');
          v = &items[f.next++];
          break;
        }
        out.push_back(']');
      } else {
        const Object& o = f.container->AsObject();
        if (f.next < o.size()) {
          if (f.next > 0) out.push_back(',');
          const Object::Member& m = f.by_name ? *sorted[f.sorted_begin + f.next] : o.at(f.next);
          ++f.next;
          WriteString(out, m.first, opts.escape_html);
          out.push_back(':');
          v = &m.second;
          break;
        }
        if (f.by_name) sorted.resize(f.sorted_begin);
        out.push_back('}');
      }
      open.pop_back();
    }
  }
}

std::string Write(const Value& v, const WriteOptions& opts) {
  std::string out;
  WriteTo(out, v, opts);
  return out;
}

// ---- Streaming writer ----

void JsonWriter::BeforeValue() {
  if (need_comma_) out_->push_back(',');
  need_comma_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_->push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_->push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  WriteString(*out_, name, escape_html_);
  out_->push_back(':');
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  WriteString(*out_, s, escape_html_);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Number(double f, FloatForm form) {
  BeforeValue();
  if (std::isfinite(f)) AppendFloat(*out_, f, form);
  else *out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  int w = sizeof(buf);
  uint64_t u = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) buf[--w] = '-';
  out_->append(buf + w, sizeof(buf) - w);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  int w = sizeof(buf);
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out_->append(buf + w, sizeof(buf) - w);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  *out_ += b ? "true" : "false";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  *out_ += "null";
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_->append(json);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::Value(const json::Value& v) {
  BeforeValue();
  WriteTo(*out_, v, WriteOptions{.sort_keys = sort_keys_, .escape_html = escape_html_});
  need_comma_ = true;
  return *this;
}

std::optional<Error> UnsupportedNumberError(double f) {
  if (std::isnan(f)) return Error("json: unsupported value: NaN");
  if (std::isinf(f)) return Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return std::nullopt;
}

}  // namespace core::json
