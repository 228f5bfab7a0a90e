// Small text helpers shared by several modules.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// `s` with every non-overlapping occurrence of `from` (scanned left to right)
// replaced by `to`. An empty `from` leaves `s` unchanged. Linear in the sizes.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Equal when compared without regard to ASCII letter case (other bytes must match).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimAsciiSpace(std::string_view s);

// `s` without leading and trailing blanks: spaces and horizontal tabs, the
// optional white space of HTTP fields and of comma-separated settings.
std::string_view TrimBlanks(std::string_view s);

// `s` with the ASCII letters in lower case; other bytes unchanged.
std::string ToLowerAscii(std::string_view s);

// The system's text for the error number `err` ("connection refused"), with
// its first letter in lower case as it reads inside another message. Safe
// for concurrent use.
std::string ErrnoText(int err);

// True for the code points of Unicode's White_Space property: the ASCII
// blanks above, NEL (U+0085), NBSP (U+00A0), the space separators (U+1680,
// U+2000..U+200A, U+202F, U+205F, U+3000) and the line and paragraph
// separators (U+2028, U+2029).
bool IsUnicodeSpace(char32_t r);

// `s` without leading and trailing Unicode white space (IsUnicodeSpace), the
// trimming of texts that people type or remote APIs send. Invalid UTF-8 is
// not space, so trimming stops at it. Linear in the size of `s`.
std::string_view TrimSpace(std::string_view s);

// The longest a value from outside (a parameter, a URL, a body) may be when
// it is quoted into an error text or written as a log attribute.
inline constexpr size_t kQuotedValueLimit = 4096;

// `s` itself when it holds at most `limit` bytes. Otherwise its longest
// prefix of at most `limit` bytes that does not end inside a UTF-8 sequence,
// followed by "...(N bytes cut)", N counting the bytes left out. Errors and
// log lines pass outside values through it, so that a huge value gives a
// message of bounded size. Linear in the size of the result.
std::string BoundedText(std::string_view s, size_t limit = kQuotedValueLimit);

// The boolean words of settings and parameters: "1", "t", "T", "TRUE",
// "true", "True" and "0", "f", "F", "FALSE", "false", "False". Anything else
// fails with `"<text>" is not a boolean` (a huge text cut as BoundedText does).
Result<bool> ParseBool(std::string_view text);

// `bytes` as lower-case hexadecimal, two digits a byte.
std::string HexLower(std::span<const unsigned char> bytes);

// The value of one hexadecimal digit (either case), or -1 for any other character.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace core
