// The text of single JSON tokens as the streaming converter reads them: JSON
// white space, string escapes and number literals. Both readers refuse what
// the tree decoder might read differently, so that the converter can step
// aside for it. Internal to the framing module.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace framing::internal {

inline bool IsJSONSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Whether a string's content holds an escape, eight bytes at a time.
[[gnu::always_inline]] inline bool HasBackslash(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  constexpr uint64_t kBackslashes = kOnes * '\\';
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    uint64_t x = w ^ kBackslashes;
    if (((x - kOnes) & ~x & kHighs) != 0) return true;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '\\') return true;
  }
  return false;
}

// Unescapes the content of a JSON string (between its quotes). Lone
// surrogates are refused: the tree decoder decides what they become.
bool Unescape(std::string_view content, std::string& out);

// A JSON number literal, read as a 64-bit float. Literals the tree decoder
// might read differently (out of range, integers beyond 64 bits) are refused.
bool ReadNumber(std::string_view s, double& out);

}  // namespace framing::internal
