// Integer presentation after XPath's format-integer, shared by
// $formatInteger/$parseInteger and the date/time picture components:
// decimal-digit patterns ("001", "#,##0", any Unicode digit family), Roman
// numerals ("I", "i"), letter sequences ("A", "a"), English words ("w", "W",
// "Ww"), each optionally ordinal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jsonata::internal {

// The zero of the Unicode decimal digit family `cp` belongs to, or nullopt.
std::optional<uint32_t> DigitFamilyZero(uint32_t cp);

enum class Case : uint8_t { kLower, kUpper, kTitle };

struct IntegerFormat {
  enum Kind : uint8_t { kDecimal, kRoman, kLetters, kWords, kName } kind = kDecimal;
  Case letter_case = Case::kLower;
  bool ordinal = false;
  // Decimal patterns.
  uint32_t zero = '0';
  int mandatory = 1;  // minimum number of digits
  int optional = 0;   // '#' positions
  // Grouping separators: position from the right and the separator text.
  std::vector<std::pair<int, std::string>> separators;
  bool regular = false;  // separators repeat every `group` digits
  int group = 0;
  std::string regular_separator;
};

// Parses a primary format token (without the ";o" modifier) into `f`. Throws
// D3130 for unsupported tokens, D3131 for mixed digit families.
void ParsePrimaryToken(std::string_view token, IntegerFormat& f);
// A whole picture of $formatInteger: token, optionally ";" and modifiers.
IntegerFormat ParseIntegerFormat(std::string_view picture);

// The size of regular grouping: g when the separator positions (counted in
// digits from the right) are exactly g, 2g, 3g, ... in some order; 0 when
// they are not.
int RegularGroupingStep(std::span<const int> positions);

// Formats a (non-negative) integer value.
std::string FormatInteger(double value, const IntegerFormat& f);
// Reads an integer written in format `f` at the start of `text`; returns the
// value and the number of bytes read, or nullopt.
std::optional<std::pair<double, size_t>> ReadInteger(std::string_view text, const IntegerFormat& f);

// English words ("twenty-three", "twenty-third").
std::string ToWords(double value, bool ordinal);
std::string ApplyCase(std::string_view s, Case c);

}  // namespace jsonata::internal
