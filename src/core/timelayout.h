// The reference-time layout language: formatting and parsing instants with
// layouts written as the reference moment "Mon Jan 2 15:04:05 MST 2006"
// would look in the wanted form ("2006-01-02T15:04:05.000Z07:00", "02/01/06",
// "Monday, 2 January 2006 3:04pm").
//
// Elements recognised anywhere in a layout (longest first where they
// overlap); every other byte is literal:
//   2006 06            four- and two-digit year
//   January Jan 01 1   month name, abbreviation, two-digit, unpadded
//   Monday Mon         weekday name and abbreviation
//   02 2 _2            day of month: two-digit, unpadded, blank-padded
//   002 __2            day of year: three-digit, blank-padded
//   15 03 3            hour: 24-hour two-digit, 12-hour two-digit and unpadded
//   04 4 05 5          minute and second, two-digit and unpadded
//   .000 ,000          fraction of the second with exactly that many digits
//   .999 ,999          fraction with trailing zeros removed (optional when parsing)
//   PM pm              AM/PM, am/pm
//   MST                zone abbreviation
//   -0700 -07:00 -07 -070000 -07:00:00   numeric zone offset
//   Z0700 Z07:00 Z07 Z070000 Z07:00:00   as the numeric forms, "Z" for UTC
// Both functions are pure, safe for concurrent use and linear in the length
// of layout and text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace core {

// Writes `t`, in its own zone, in the form of `layout`.
std::string FormatTime(const Time& t, std::string_view layout);
void AppendFormatTime(std::string& out, const Time& t, std::string_view layout);

// Reads `text` in the form of `layout`; the whole text must match. Fields the
// layout lacks default to January 1 of year 0 at midnight; a fraction of the
// second written right after the seconds is accepted even where the layout
// shows none. Times without zone information are read in `default_zone`.
// A numeric offset or a zone abbreviation in the text is matched against the
// local zone when `default_zone` is UTC, and against `default_zone` otherwise:
// an offset that zone has at that instant yields that zone, another offset a
// fixed zone; an abbreviation that zone uses gets its offset, an unknown one
// offset zero ("UTC" and "Z" are always UTC).
// Errors name the text, the layout and what failed, in the wording of
// ParseRFC3339's errors (core/time.h): `parsing time "2024-13" as "2006-01":
// month out of range`, `parsing time "x" as "2006": cannot parse "x" as
// "2006"`.
Result<Time> ParseTime(std::string_view layout, std::string_view text,
                       const Zone& default_zone = Zone::UTC());

// As ParseTime, but a failure is only nullopt: no error text is built, so
// trying many layouts against one text costs little.
std::optional<Time> TryParseTime(std::string_view layout, std::string_view text,
                                 const Zone& default_zone = Zone::UTC());

}  // namespace core
