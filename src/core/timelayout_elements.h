// The elements of the reference-time layout language (timelayout.h) and the
// scanner that finds them in a layout, shared by formatting
// (timelayout_format.cc) and parsing (timelayout_parse.cc). Internal to core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace core::internal {

enum class Std : uint8_t {
  kNone,
  kLongMonth,      // January
  kMonth,          // Jan
  kNumMonth,       // 1
  kZeroMonth,      // 01
  kLongWeekDay,    // Monday
  kWeekDay,        // Mon
  kDay,            // 2
  kUnderDay,       // _2
  kZeroDay,        // 02
  kUnderYearDay,   // __2
  kZeroYearDay,    // 002
  kHour,           // 15
  kHour12,         // 3
  kZeroHour12,     // 03
  kMinute,         // 4
  kZeroMinute,     // 04
  kSecond,         // 5
  kZeroSecond,     // 05
  kLongYear,       // 2006
  kYear,           // 06
  kPM,             // PM
  kpm,             // pm
  kTZ,             // MST
  kISO8601TZ,             // Z0700
  kISO8601SecondsTZ,      // Z070000
  kISO8601ShortTZ,        // Z07
  kISO8601ColonTZ,        // Z07:00
  kISO8601ColonSecondsTZ, // Z07:00:00
  kNumTZ,                 // -0700
  kNumSecondsTz,          // -070000
  kNumShortTZ,            // -07
  kNumColonTZ,            // -07:00
  kNumColonSecondsTZ,     // -07:00:00
  kFracSecond0,           // .000 / ,000
  kFracSecond9,           // .999 / ,999
};

struct Chunk {
  size_t prefix = 0;  // literal bytes before the element
  Std std = Std::kNone;
  size_t len = 0;     // length of the element in the layout
  int digits = 0;     // fraction digits
  char sep = '.';     // fraction separator
};

inline bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

inline bool IsISO8601(Std s) {
  return s == Std::kISO8601TZ || s == Std::kISO8601ColonTZ || s == Std::kISO8601SecondsTZ ||
         s == Std::kISO8601ShortTZ || s == Std::kISO8601ColonSecondsTZ;
}

// Finds the next layout element at or after the start of `layout`.
Chunk NextStdChunk(std::string_view layout);

}  // namespace core::internal
