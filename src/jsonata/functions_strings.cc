// The string functions: $string, $length, $substring and its relatives,
// case, $trim, $pad, $contains, $split, $join, $match, $replace, $eval,
// Base64 and URL encoding.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/strings.h"
#include "jsonata/errors.h"
#include "jsonata/functions.h"
#include "jsonata/ops.h"
#include "jsonata/utf8.h"

namespace jsonata::internal {
namespace {

// Works on UTF-8 text held as bytes. Length, substring and padding count code points, while
// matchers report UTF-16 offsets that are converted to byte offsets before the text is cut.
// Contains, split and replace accept a plain string or a matcher function, and match takes the
// function alone; a matcher result is an object whose "next" function yields the following match
// until there is none. The loops that grow a result from matches check its size with the evaluator
// as they go.
Value FnString(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  return Str(CastString(a[0], Truthy(a[1])));
}

Value FnLength(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  return Num(static_cast<double>(CodepointCount(a[0].str())));
}

// JavaScript's Array.prototype.slice index rules.
size_t SliceIndex(double x, size_t len) {
  // NaN has no integer value to cast, so it counts as 0.
  if (std::isnan(x)) return 0;
  double t = std::trunc(x);
  // Negative indexes count from the end and stop at 0: with len 5, -2 gives 3 and -9 gives 0. The
  // bounds are compared as doubles because casting an out-of-range double to size_t is undefined.
  if (t < 0) return t + static_cast<double>(len) < 0 ? 0 : static_cast<size_t>(t + static_cast<double>(len));
  return t > static_cast<double>(len) ? len : static_cast<size_t>(t);
}

Value FnSubstring(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  // Indexing an array of code points makes a multi-byte character count as one position.
  std::vector<uint32_t> cps = ToCodepoints(a[0].str());
  double len = static_cast<double>(cps.size());
  double start = a[1].number();
  // A start before the beginning is moved to 0 first, so the length below counts from there:
  // "hello" with -10 and 2 gives "he".
  if (len + start < 0) start = 0;
  size_t from = SliceIndex(start, cps.size());
  size_t to = cps.size();
  if (a[2].IsDefined()) {
    double length = a[2].number();
    if (length <= 0) return Str("");
    // A negative start is made absolute before the length is added. For "hello" with -3 and 3 the
    // end is 5 - 3 + 3 = 5, giving "llo"; -3 + 3 alone would be 0 and give nothing.
    double end = start >= 0 ? start + length : len + start + length;
    to = SliceIndex(end, cps.size());
  }
  // Also keeps the unsigned subtraction below from wrapping.
  if (to <= from) return Str("");
  return Str(FromCodepoints(cps.data() + from, to - from));
}

Value FnSubstringBefore(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  if (a[1].IsUndefined()) return a[0];
  size_t pos = s.find(a[1].str());
  // A separator that does not occur leaves the whole text, here and in $substringAfter.
  if (pos == std::string_view::npos) return a[0];
  return Str(std::string(s.substr(0, pos)));
}

Value FnSubstringAfter(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  if (a[1].IsUndefined()) return a[0];
  std::string_view chars = a[1].str();
  size_t pos = s.find(chars);
  if (pos == std::string_view::npos) return a[0];
  return Str(std::string(s.substr(pos + chars.size())));
}

// Maps one code point to one code point for ASCII, Latin-1, Latin Extended-A, basic Greek and
// Cyrillic; others come back unchanged. Mappings that need two letters must be handled by the
// caller.
uint32_t ToUpper(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  // U+00F7 is the division sign, which sits among the letters but has no case.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  // The capital of this letter lies outside Latin-1, so the fixed distance of 32 does not apply.
  if (c == 0xFF) return 0x178;
  // The excluded code points do not follow the neighbouring-pair pattern used below.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Upper and lower case are neighbours here. Usually the capital is even, as in U+0100 and
    // U+0101, but in these two ranges it is odd, as in U+0139 and U+013A.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  // Final sigma shares its capital with the ordinary sigma; subtracting 32 would give the
  // unassigned U+03A2.
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

// Mirrors ToUpper but is no exact inverse: capital sigma always becomes U+03C3, never the final
// form U+03C2.
uint32_t ToLower(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Must come before the Latin Extended-A rule, whose parity test would turn U+0178 into U+0179.
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// The ASCII run at the start of s with the letters in the case `to_upper`
// asks for, in `out`: the first part of a case mapping, byte for byte.
size_t MapAsciiCase(std::string_view s, bool to_upper, std::string& out) {
  const size_t ascii = AsciiPrefix(s);
  // Reserves room for the whole text, since the callers append the mapped remainder to the same
  // string.
  out.reserve(s.size());
  out.resize(ascii);
  const char from = to_upper ? 'a' : 'A';
  const char* src = s.data();
  char* dst = out.data();
  for (size_t i = 0; i < ascii; ++i) {
    const char ch = src[i];
    // The cast to unsigned char wraps characters below `from` to large values, so one comparison
    // tests both ends of the range: for `from` 'a', 'a' gives 0 and 'A' gives 224. Flipping bit
    // 0x20 switches the case of an ASCII letter.
    dst[i] = static_cast<unsigned char>(ch - from) < 26 ? static_cast<char>(ch ^ 0x20) : ch;
  }
  // Each ASCII character is one byte, so this count is also the byte index where decoding must
  // continue.
  return ascii;
}

Value FnUppercase(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  std::string out;
  // DecodeUtf8 moves i past the character, which is why the loop has no step of its own.
  for (size_t i = MapAsciiCase(s, true, out); i < s.size();) {
    uint32_t cp = DecodeUtf8(s, i);
    // Sharp s becomes two letters, which ToUpper cannot return.
    if (cp == 0xDF) {
      out += "SS";
      continue;
    }
    AppendUtf8(out, ToUpper(cp));
  }
  return Str(std::move(out));
}

Value FnLowercase(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  std::string out;
  for (size_t i = MapAsciiCase(s, false, out); i < s.size();) AppendUtf8(out, ToLower(DecodeUtf8(s, i)));
  return Str(std::move(out));
}

Value FnTrim(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  std::string out;
  // Remembers a whitespace run without writing it. One blank is added only when more text follows
  // and something was already written, so "  a  b " becomes "a b". Testing single bytes works
  // because ASCII values do not occur inside multi-byte UTF-8 characters.
  bool space = false;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += ch;
  }
  return Str(std::move(out));
}

Value FnPad(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  // An absent or empty pad falls back to a blank, which also keeps the modulo below from dividing
  // by zero.
  std::string pad = a[2].IsString() && !a[2].str().empty() ? std::string(a[2].str()) : " ";
  double width = std::trunc(a[1].number());
  // The size of the width gives the target length and its sign the side: positive pads on the
  // right, negative on the left.
  double missing = std::fabs(width) - static_cast<double>(CodepointCount(s));
  // Written as a negation so that NaN also returns the text unchanged.
  if (!(missing > 0)) return a[0];
  // Checked before the padding is built. A code point takes at most 4 bytes in UTF-8, and the cap
  // of 1e18 keeps both the cast and the product within 64 bits.
  c.ev.CheckString(static_cast<size_t>(std::min(missing, 1e18)) * 4, c.position);
  std::vector<uint32_t> pcs = ToCodepoints(pad);
  size_t n = static_cast<size_t>(missing);
  std::string padding;
  // The pad text repeats from its start and may be cut short: "-+" with 3 missing gives "-+-".
  for (size_t i = 0; i < n; ++i) AppendUtf8(padding, pcs[i % pcs.size()]);
  return Str(width > 0 ? std::string(s) + padding : padding + std::string(s));
}

Value FnContains(Call& c, Args& a) {
  if (a[0].IsUndefined() || a[1].IsUndefined()) return Value();
  if (a[1].IsString()) return Value::Bool(a[0].str().find(a[1].str()) != std::string_view::npos);
  // An undefined matcher result means no match.
  Value m = RunMatcher(c, a[1], {a[0]});
  return Value::Bool(m.IsDefined());
}

Value FnSplit(Call& c, Args& a) {
  if (a[0].IsUndefined() || a[1].IsUndefined()) return Value();
  if (a[2].IsDefined() && a[2].number() < 0) Throw("D3020", c.position, {.value = DescribeValue(a[2])});
  std::string_view s = a[0].str();
  auto out = MakeRef<ArrayObj>();
  bool limited = a[2].IsDefined();
  double limit = limited ? std::floor(a[2].number()) : 0;
  // Asked before each push, so the result never exceeds the limit; a limit of 2.7 was floored to
  // 2.
  auto room = [&] { return !limited || static_cast<double>(out->items.size()) < limit; };
  if (limited && limit <= 0) return Value::Array(std::move(out));
  if (a[1].IsString()) {
    std::string_view sep = a[1].str();
    if (sep.empty()) {
      for (size_t i = 0; i < s.size() && room();) {
        size_t start = i;
        // Called only to move i to the next character; the piece is copied as bytes.
        DecodeUtf8(s, i);
        out->Push(Str(std::string(s.substr(start, i - start))));
      }
    } else {
      size_t pos = 0;
      // At the limit the rest is dropped and not joined to the last piece: "a,b,c" with limit 2
      // gives "a" and "b".
      while (room()) {
        size_t hit = s.find(sep, pos);
        // The remainder is pushed even when empty, so "a," gives "a" and an empty string.
        if (hit == std::string_view::npos) {
          out->Push(Str(std::string(s.substr(pos))));
          break;
        }
        out->Push(Str(std::string(s.substr(pos, hit - pos))));
        pos = hit + sep.size();
      }
    }
    return Value::Array(std::move(out));
  }
  Value m = RunMatcher(c, a[1], {a[0]});
  if (m.IsUndefined()) {
    out->Push(a[0]);
    return Value::Array(std::move(out));
  }
  size_t start = 0;
  while (m.IsDefined() && room()) {
    size_t ms = Utf16ToByteOffset(s, m.Get("start").number());
    // The guard keeps the unsigned difference from wrapping if a match starts before the end of
    // the previous one.
    out->Push(Str(std::string(s.substr(start, ms > start ? ms - start : 0))));
    start = Utf16ToByteOffset(s, m.Get("end").number());
    c.ev.CheckSequence(out->items.size(), c.position);
    // Each match object brings the function that finds its successor; when it holds none, the loop
    // ends.
    Value next = m.Get("next");
    m = next.IsFunction() ? RunMatcher(c, next, {}) : Value();
  }
  // The text after the last match is a piece too, if the limit has room. substr throws for a start
  // beyond the end, hence the min.
  if (room()) out->Push(Str(std::string(s.substr(std::min(start, s.size())))));
  return Value::Array(std::move(out));
}

// The texts of `items` (strings, as the signature checked) with `sep`
// between them, sized first.
template <typename Items, typename Text>
std::string JoinTexts(const Items& items, std::string_view sep, Text text) {
  // Must come first, because size() - 1 would wrap for an empty list.
  if (items.empty()) return std::string();
  size_t bytes = sep.size() * (items.size() - 1);
  for (const auto& item : items) bytes += text(item).size();
  std::string out;
  // Writes straight into the buffer without clearing it first. `text` runs twice per item, once to
  // measure and once to copy, and must give the same length both times or the copy would not fit
  // `bytes`.
  out.resize_and_overwrite(bytes, [&](char* p, size_t) {
    bool first = true;
    for (const auto& item : items) {
      if (!first) p = std::copy(sep.begin(), sep.end(), p);
      first = false;
      std::string_view t = text(item);
      p = std::copy(t.begin(), t.end(), p);
    }
    return bytes;
  });
  return out;
}

Value FnJoin(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view sep = a[1].IsString() ? a[1].str() : std::string_view();
  // The array may be backed by a parsed JSON document, whose elements have another type than those
  // of an array object; the lambda hides that from JoinTexts.
  if (const core::json::Value* doc = a[0].json()) {
    return Str(JoinTexts(doc->AsArray(), sep, [](const core::json::Value& v) -> std::string_view { return v.AsString(); }));
  }
  return Str(JoinTexts(a[0].arr()->items, sep, [](const Value& v) { return v.str(); }));
}

Value FnMatch(Call& c, Args& a) {
  if (a[0].IsUndefined() || a[1].IsUndefined()) return Value();
  if (a[2].IsDefined() && a[2].number() < 0) Throw("D3040", c.position, {.value = DescribeValue(a[2])});
  auto out = NewSequence();
  bool limited = a[2].IsDefined();
  // Not floored as in $split: a limit of 1.5 lets the counts 0 and 1 pass, giving two matches.
  double limit = limited ? a[2].number() : 0;
  if (limited && limit <= 0) return Value::Array(std::move(out));
  Value m = RunMatcher(c, a[1], {a[0]});
  double count = 0;
  while (m.IsDefined() && (!limited || count < limit)) {
    auto o = MakeRef<ObjectObj>();
    o->Set("match", m.Get("match"));
    // The position is passed on as the matcher gave it, without conversion to a byte offset.
    o->Set("index", m.Get("start"));
    o->Set("groups", m.Get("groups"));
    out->Push(Value::Object(std::move(o)));
    c.ev.CheckSequence(out->items.size(), c.position);
    Value next = m.Get("next");
    m = next.IsFunction() ? RunMatcher(c, next, {}) : Value();
    ++count;
  }
  return Value::Array(std::move(out));
}

// Expands $0, $N and $$ in a replacement text.
std::string Substitute(std::string_view repl, const Value& m) {
  Value groups = m.Get("groups");
  size_t ngroups = groups.IsArray() ? groups.size() : 0;
  // The number of decimal digits in the group count, 2 for 12 groups, which bounds how many digits
  // a reference may take.
  size_t max_digits = 1;
  for (size_t g = ngroups; g >= 10; g /= 10) ++max_digits;
  std::string out;
  for (size_t i = 0; i < repl.size();) {
    char ch = repl[i];
    // A dollar sign at the very end has nothing to refer to and is copied as it is.
    if (ch != '$' || i + 1 >= repl.size()) {
      out += ch;
      ++i;
      continue;
    }
    char next = repl[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
      continue;
    }
    if (next == '0') {
      Value whole = m.Get("match");
      if (whole.IsString()) out += whole.str();
      i += 2;
      continue;
    }
    // Only the dollar sign is consumed here; the character after it goes through the loop as
    // usual.
    if (next < '1' || next > '9') {
      out += '$';
      ++i;
      continue;
    }
    size_t k = 0;
    while (k < max_digits && i + 1 + k < repl.size() && std::isdigit(static_cast<unsigned char>(repl[i + 1 + k]))) ++k;
    size_t index = std::stoul(std::string(repl.substr(i + 1, k)));
    // With 10 groups, "$12" is too high, so it is read as group 1 followed by a literal 2.
    // Dropping one digit is enough, since a number with fewer digits than the group count cannot
    // exceed it.
    if (k > 1 && index > ngroups) {
      --k;
      index = std::stoul(std::string(repl.substr(i + 1, k)));
    }
    // A reference to a group that does not exist, or that holds no string, is removed and adds
    // nothing.
    if (index >= 1 && index <= ngroups) {
      Value g = groups.at(index - 1);
      if (g.IsString()) out += g.str();
    }
    i += 1 + k;
  }
  return out;
}

Value FnReplace(Call& c, Args& a) {
  if (a[0].IsUndefined() || a[1].IsUndefined()) return Value();
  // An empty pattern would be found again and again at the same place, since pos moves on by the
  // pattern's length.
  if (a[1].IsString() && a[1].str().empty()) Throw("D3010", c.position);
  if (a[3].IsDefined() && a[3].number() < 0) Throw("D3011", c.position, {.value = DescribeValue(a[3])});
  std::string_view s = a[0].str();
  bool limited = a[3].IsDefined();
  double limit = limited ? a[3].number() : 0;
  if (limited && limit <= 0) return a[0];
  std::string out;
  double count = 0;
  if (a[1].IsString()) {
    std::string_view pat = a[1].str();
    // With a plain pattern the replacement is inserted literally; $ references are expanded only
    // for matchers.
    std::string repl = a[2].IsString() ? std::string(a[2].str()) : std::string();
    size_t pos = 0;
    for (;;) {
      size_t hit = s.find(pat, pos);
      if (hit == std::string_view::npos || (limited && count >= limit)) break;
      out.append(s.substr(pos, hit - pos));
      out += repl;
      c.ev.CheckString(out.size(), c.position);
      pos = hit + pat.size();
      ++count;
    }
    out.append(s.substr(pos));
    return Str(std::move(out));
  }
  Value m = RunMatcher(c, a[1], {a[0]});
  if (m.IsUndefined()) return a[0];
  size_t pos = 0;
  while (m.IsDefined() && (!limited || count < limit)) {
    size_t ms = Utf16ToByteOffset(s, m.Get("start").number());
    // Copies the text between the previous match and this one.
    if (ms > pos) out.append(s.substr(pos, ms - pos));
    if (a[2].IsString()) {
      out += Substitute(a[2].str(), m);
    } else {
      // The function gets the matcher's own result object and must return a string.
      Value r = CallFn(c, a[2], {m});
      if (!r.IsString()) Throw("D3012", c.position, {.value = DescribeValue(r)});
      out += r.str();
    }
    c.ev.CheckString(out.size(), c.position);
    Value whole = m.Get("match");
    // The next copy starts after the matched text, measured in its UTF-8 bytes and not taken from
    // the match's "end".
    pos = ms + (whole.IsString() ? whole.str().size() : 0);
    ++count;
    Value next = m.Get("next");
    m = next.IsFunction() ? RunMatcher(c, next, {}) : Value();
  }
  if (pos < s.size()) out.append(s.substr(pos));
  return Str(std::move(out));
}

Value FnEval(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  // The optional second argument replaces the current input as context; the text is still
  // evaluated in the caller's environment.
  const Value& input = a[1].IsDefined() ? a[1] : c.input;
  return c.ev.EvalText(a[0].str(), input, c.env, c.position);
}

// The position of a character in this alphabet is its 6-bit value, which the decoder uses.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Value FnBase64Encode(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  // Characters stand for bytes (Latin-1) when they all fit; else the UTF-8 bytes.
  std::string bytes;
  bool latin1 = true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = DecodeUtf8(s, i);
    if (cp > 0xFF) latin1 = false;
    // Collected on the assumption that each character fits in one byte, and thrown away below if
    // one does not. U+00E9 alone is encoded as the single byte E9.
    bytes += static_cast<char>(cp & 0xFF);
  }
  if (!latin1) bytes = std::string(s);
  return Str(core::Base64Encode(bytes));
}

Value FnBase64Decode(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    const char* p = std::strchr(kB64, ch);
    // strchr also finds the terminating zero, so a zero character needs its own test. Padding and
    // characters outside the alphabet are skipped.
    if (ch == '=' || ch == 0 || !p) continue;
    // Each character adds 6 bits, and a byte is taken once 8 are present. "TQ==" brings 19 and 16:
    // acc is 19 * 64 + 16 = 1232, and 1232 >> 4 = 77, the letter M. The 4 bits left over are
    // dropped.
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bytes are UTF-8; what is not valid UTF-8 stands for Latin-1 characters.
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t start = i;
    uint32_t cp = DecodeUtf8(bytes, i);
    // A bad byte decodes to U+FFFD with a length of one, whereas a real U+FFFD takes three bytes,
    // so the length tells them apart.
    if (cp == 0xFFFD && i == start + 1) cp = static_cast<uint8_t>(bytes[start]);
    AppendUtf8(out, cp);
  }
  return Str(std::move(out));
}

// Escapes each byte of a character unless it is an ASCII letter, a digit or listed in `keep`;
// `name` appears only in the error.
Value EncodeUrl(Call& c, Args& a, std::string_view keep, std::string_view name) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    uint32_t cp = DecodeUtf8(s, i);
    // Lone surrogates and bytes that are not valid UTF-8 have no URL form.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp == 0xFFFD && i == start + 1)) {
      Throw("D3140", c.position, {.token = std::string(name), .value = DescribeValue(a[0])});
    }
    // The range test must come first, as isalnum accepts only values that fit an unsigned char.
    if (cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || keep.find(static_cast<char>(cp)) != std::string_view::npos)) {
      out += static_cast<char>(cp);
      continue;
    }
    // A character of several bytes gives one escape per byte: U+00E9 becomes %C3%A9.
    for (size_t k = start; k < i; ++k) {
      // Holds the percent sign, two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<uint8_t>(s[k]));
      out += buf;
    }
  }
  return Str(std::move(out));
}

Value FnEncodeUrlComponent(Call& c, Args& a) { return EncodeUrl(c, a, "-_.!~*'()", "encodeUrlComponent"); }
// Also keeps the characters that separate the parts of a URL, so a complete address retains its
// structure.
Value FnEncodeUrl(Call& c, Args& a) { return EncodeUrl(c, a, "-_.!~*'();/?:@&=+$,#", "encodeUrl"); }
Value DecodeUrl(Call& c, Args& a, std::string_view reserved, std::string_view name) {
  if (a[0].IsUndefined()) return Value();
  std::string_view s = a[0].str();
  // Throws, so the code after each call can rely on the test having passed.
  auto fail = [&] { Throw("D3140", c.position, {.token = std::string(name), .value = DescribeValue(a[0])}); };
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    // The byte of the escape "%XY" at p, or -1.
    auto byte_at = [&](size_t p) -> int {
      if (p + 2 >= s.size()) return -1;
      if (s[p] != '%') return -1;
      int h = core::HexDigitValue(s[p + 1]), l = core::HexDigitValue(s[p + 2]);
      if (h < 0 || l < 0) return -1;
      return h * 16 + l;
    };
    int b = byte_at(i);
    if (b < 0) fail();
    // The lead byte tells how many escapes belong together: C3 announces 2. A continuation byte in
    // first place gives 0 and fails.
    int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0) fail();
    std::string seq(1, static_cast<char>(b));
    for (int k = 1; k < len; ++k) {
      // Every escape takes three characters, so the k-th one starts at i + 3 * k.
      int nb = byte_at(i + 3 * k);
      if (nb < 0 || (nb & 0xC0) != 0x80) fail();
      seq += static_cast<char>(nb);
    }
    size_t j = 0;
    uint32_t cp = DecodeUtf8(seq, j);
    // The decoder reports malformed sequences as U+FFFD, so that result is accepted only when the
    // bytes really spell that character.
    if (cp == 0xFFFD && seq != "\xEF\xBF\xBD") fail();
    // A reserved character stays escaped, because decoding it could change how the URL splits:
    // $decodeUrl keeps "%2F" but turns "%41" into "A".
    if (len == 1 && reserved.find(static_cast<char>(b)) != std::string_view::npos) {
      out.append(s.substr(i, 3));
    } else {
      out += seq;
    }
    i += 3 * len;
  }
  return Str(std::move(out));
}

Value FnDecodeUrlComponent(Call& c, Args& a) { return DecodeUrl(c, a, "", "decodeUrlComponent"); }
// The reserved set equals the extra characters that $encodeUrl leaves alone, so their escapes
// survive decoding.
Value FnDecodeUrl(Call& c, Args& a) { return DecodeUrl(c, a, ";/?:@&=+$,#", "decodeUrl"); }

constexpr BuiltinDef kStringFunctions[] = {
    {"string", "<x-b?:s>", FnString},
    {"substring", "<s-nn?:s>", FnSubstring},
    {"substringBefore", "<s-s:s>", FnSubstringBefore},
    {"substringAfter", "<s-s:s>", FnSubstringAfter},
    {"lowercase", "<s-:s>", FnLowercase},
    {"uppercase", "<s-:s>", FnUppercase},
    {"length", "<s-:n>", FnLength},
    {"trim", "<s-:s>", FnTrim},
    {"pad", "<s-ns?:s>", FnPad},
    {"match", "<s-f<s:o>n?:a<o>>", FnMatch},
    {"contains", "<s-(sf):b>", FnContains},
    {"replace", "<s-(sf)(sf)n?:s>", FnReplace},
    {"split", "<s-(sf)n?:a<s>>", FnSplit},
    {"join", "<a<s>s?:s>", FnJoin},
    {"base64encode", "<s-:s>", FnBase64Encode},
    {"base64decode", "<s-:s>", FnBase64Decode},
    {"encodeUrlComponent", "<s-:s>", FnEncodeUrlComponent},
    {"encodeUrl", "<s-:s>", FnEncodeUrl},
    {"decodeUrlComponent", "<s-:s>", FnDecodeUrlComponent},
    {"decodeUrl", "<s-:s>", FnDecodeUrl},
    {"eval", "<sx?:x>", FnEval},
};

}  // namespace

std::span<const BuiltinDef> StringFunctions() { return kStringFunctions; }

}  // namespace jsonata::internal
