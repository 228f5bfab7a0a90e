// Replacement of the broken text that remote answers carry (bytes that are
// not UTF-8, \u escapes of unpaired surrogates) before strict JSON readers
// see it.

#include <simdjson.h>

#include <cstring>

#include "core/json.h"
#include "core/strings.h"
#include "core/utf8.h"

namespace core::json {
namespace {

// The code unit of the \u escape starting at s[i], or -1 when s[i] does not
// start a complete one.
int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = HexDigitValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Calls `lone(i)` with the offset of each \u escape of an unpaired surrogate.
// Backslashes are rare in JSON text, so the scan jumps from one to the next;
// each escape is stepped over whole, which keeps "\\ud800" (an escaped
// backslash, then text) from reading as an escape.
template <typename F>
void ForEachLoneSurrogate(std::string_view s, F&& lone) {
  size_t i = 0;
  while (i < s.size()) {
    const void* hit = std::memchr(s.data() + i, '\\', s.size() - i);
    if (hit == nullptr) return;
    i = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    const int unit = EscapedUnit(s, i);
    if (IsHighSurrogate(unit)) {
      if (IsLowSurrogate(EscapedUnit(s, i + 6))) {
        i += 12;
        continue;
      }
      lone(i);
      i += 6;
    } else if (IsLowSurrogate(unit)) {
      lone(i);
      i += 6;
    } else {
      i += 2;  // any other escape, or a stray backslash of invalid text
    }
  }
}

// `s` with each byte outside valid UTF-8 replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t i = 0;
  while (i < s.size()) {
    const size_t bad = i + utf8::FirstInvalid(s.substr(i));
    out.append(s.data() + i, bad - i);
    if (bad == s.size()) break;
    utf8::AppendRune(out, utf8::kReplacement);
    i = bad + 1;  // an invalid sequence counts one byte at a time
  }
  return out;
}

}  // namespace

std::optional<std::string> ReplaceInvalidText(std::string_view text) {
  const bool valid_utf8 = simdjson::validate_utf8(text.data(), text.size());
  bool lone = false;
  ForEachLoneSurrogate(text, [&](size_t) { lone = true; });
  if (valid_utf8 && !lone) return std::nullopt;

  std::string out = valid_utf8 ? std::string(text) : ReplaceInvalidUtf8(text);
  // "\uXXXX" and "\ufffd" have the same length: the escapes are rewritten in place.
  ForEachLoneSurrogate(out, [&](size_t i) { std::memcpy(out.data() + i + 2, "fffd", 4); });
  return out;
}

}  // namespace core::json
