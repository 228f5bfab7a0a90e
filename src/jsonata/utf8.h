// UTF-8 helpers. Strings are UTF-8 throughout the evaluator; the language
// counts characters as Unicode code points. Lone surrogates (from "\ud800"
// escapes) are kept in their 3-byte generalised UTF-8 form so that functions
// that must reject them can see them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace jsonata::internal {

inline void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the code point at s[i] and advances i past it. A malformed byte
// decodes as U+FFFD and advances by one.
inline uint32_t DecodeUtf8(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = (b >= 0xF0 && b < 0xF8) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// The length of the run of ASCII bytes at the start of s, read eight bytes
// at a time: text that is mostly ASCII skips its per-character decoding.
inline size_t AsciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

inline std::vector<uint32_t> ToCodepoints(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(DecodeUtf8(s, i));
  return out;
}

inline std::string FromCodepoints(const uint32_t* cps, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) AppendUtf8(out, cps[i]);
  return out;
}

inline size_t CodepointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t ascii = AsciiPrefix(s.substr(i));
    n += ascii;
    i += ascii;
    if (i == s.size()) break;
    DecodeUtf8(s, i);
    ++n;
  }
  return n;
}

// The number of UTF-16 code units of s: the unit in which the language
// reports string offsets.
inline size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t ascii = AsciiPrefix(s.substr(i));
    n += ascii;
    i += ascii;
    if (i == s.size()) break;
    n += DecodeUtf8(s, i) >= 0x10000 ? 2 : 1;
  }
  return n;
}

// The byte offset in s of the UTF-16 offset `units` (as match objects report
// positions): 0 for units <= 0, s.size() for units past the end, and the end
// of a character whose two units `units` falls between.
inline size_t Utf16ToByteOffset(std::string_view s, double units) {
  if (units <= 0) return 0;
  size_t i = 0;
  double n = 0;
  while (i < s.size() && n < units) n += DecodeUtf8(s, i) >= 0x10000 ? 2 : 1;
  return i;
}

}  // namespace jsonata::internal
