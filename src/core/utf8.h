// UTF-8 decoding and encoding with the rules of the system's text handling:
// overlong forms, surrogates and code points above U+10FFFF are invalid, and
// each invalid byte counts as one bad rune of length 1 (so scanning always
// moves forward and runs in linear time).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune = kReplacement;  // kReplacement when !valid
  uint8_t size = 1;              // bytes consumed; 1 for an invalid byte; 0 only for empty input
  bool valid = false;
};

// Decodes the first rune of `s`. REQUIRES nothing: empty input gives size 0.
Decoded DecodeRune(std::string_view s);

// Appends the UTF-8 form of `r` (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// True when `s` is entirely valid UTF-8.
bool Valid(std::string_view s);

// The byte offset of the first invalid sequence, or s.size() when there is none.
size_t FirstInvalid(std::string_view s);

// Number of runes, counting each invalid byte as one.
size_t RuneCount(std::string_view s);

// Whether `r` is printable, the runes that %q (core::Quote) writes as they
// are: letters, marks, numbers, punctuation, symbols and the ASCII space are; controls, format characters,
// separators other than U+0020, private-use and non-characters are not.
// Unassigned code points count as printable (the tables are approximate).
bool IsPrint(char32_t r);

}  // namespace core::utf8
