// Instants, zones and durations.
//
// `Time` is an instant (Unix seconds plus nanoseconds, nanosecond precision,
// years far beyond the Unix range) seen in a `Zone`: UTC, the process's local
// zone (localtime_r, which follows TZ; call tzset() after changing TZ), or a
// fixed offset with an optional name. `Duration` counts nanoseconds in int64.
// This header also holds the RFC 3339 texts, the duration texts and the civil
// calendar helpers that the layout language of timelayout.h builds on.
// Everything here is a value type: safe to copy and to read from many threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

using Duration = std::chrono::nanoseconds;
inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1'000};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute{60'000'000'000};
inline constexpr Duration kHour{3'600'000'000'000};

// The text of a duration: "1h2m3.5s", "1m0s", "1.234567ms", "12µs", "5ns",
// "0s"; negative durations start with "-".
std::string DurationText(Duration d);

// Reads a duration: a possibly signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"),
// such as "300ms", "-1.5h" or "2h45m"; "0" alone is zero. Errors:
// `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"`,
// `time: unknown unit "<unit>" in duration "<text>"`.
Result<Duration> ParseDuration(std::string_view text);

// ---- Civil calendar (proleptic Gregorian) ----

struct CivilDate {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

// Days since 1970-01-01 of a civil date. Month and day may lie outside their
// ranges and are normalised (month 13 is January of the next year, day 0 the
// last day of the previous month).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
// The civil date of a day count since 1970-01-01.
CivilDate CivilFromDays(int64_t days);
// 0 = Sunday .. 6 = Saturday.
int WeekdayFromDays(int64_t days);
bool IsLeapYear(int64_t year);
// Days in a month (1..12) of a year.
int DaysInMonth(int64_t year, int month);

// "Sunday".."Saturday" and "January".."December" (index 0..6 and 1..12).
std::string_view WeekdayName(int weekday);
std::string_view MonthName(int month);

// ---- Zones ----

class Zone {
 public:
  // UTC.
  Zone() = default;
  static Zone UTC() { return Zone(); }
  // The process's local zone; offsets and abbreviations come from localtime_r.
  static Zone Local();
  // A fixed offset east of UTC, in seconds, with an optional abbreviation.
  static Zone Fixed(int offset_seconds, std::string_view name = {});

  bool IsUTC() const { return kind_ == Kind::kUTC; }
  bool IsLocal() const { return kind_ == Kind::kLocal; }
  bool IsFixed() const { return kind_ == Kind::kFixed; }

  struct Info {
    int offset = 0;       // seconds east of UTC
    std::string abbrev;   // "UTC", "CEST", "+03"; empty for a fixed zone without a name
  };
  // The offset and abbreviation in effect at the instant `unix_seconds`.
  Info Lookup(int64_t unix_seconds) const;

  // The offset (seconds east of UTC) that this zone gives an abbreviation
  // around the instant `unix_seconds` (for a local zone, the abbreviation in
  // effect then or within half a year of it), or nullopt when the zone does not use it.
  std::optional<int> OffsetOfAbbrev(std::string_view abbrev, int64_t unix_seconds) const;

  // Same kind, offset and name.
  friend bool operator==(const Zone& a, const Zone& b);

 private:
  enum class Kind : uint8_t { kUTC, kLocal, kFixed };
  Kind kind_ = Kind::kUTC;
  int offset_ = 0;
  std::shared_ptr<const std::string> name_;
};

// The zone that a parsed numeric offset (and optional abbreviation) stands
// for at an instant: the local zone when it has that offset (and name) then,
// else a fixed zone with the offset and name. Used by parsers so that local
// times read back as local.
Zone ZoneForParsedOffset(int64_t unix_seconds, int offset_seconds, std::string_view name = {});

// ---- Instants ----

// The civil fields of an instant in its zone.
struct Civil {
  int64_t year = 1;
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int hour = 0;         // 0..23
  int minute = 0;       // 0..59
  int second = 0;       // 0..59
  int nanosecond = 0;   // 0..999999999
  int weekday = 1;      // 0 = Sunday
  int yearday = 1;      // 1..366
  int offset = 0;       // seconds east of UTC
  std::string abbrev;   // zone abbreviation at the instant
};

class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC (IsZero() is true).
  Time() = default;

  // Now, in the local zone.
  static Time Now();
  static Time FromSystemClock(std::chrono::system_clock::time_point tp, Zone zone = Zone::Local());
  // `nanos` may be negative or above a second; it is normalised.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0, Zone zone = Zone::Local());
  static Time FromUnixMilli(int64_t millis, Zone zone = Zone::Local());
  static Time FromUnixMicro(int64_t micros, Zone zone = Zone::Local());
  static Time FromUnixNano(int64_t nanos, Zone zone = Zone::Local());
  // The instant with these civil fields in `zone`; fields out of range are
  // carried into the next larger field (second 60 is the next minute). In a
  // zone with clock changes the offset is the one in effect at the instant
  // that the offset at the wall time read as UTC gives, so a time skipped or
  // repeated by a change takes one of the offsets around it.
  static Time FromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                        int64_t second, int64_t nanosecond, const Zone& zone);

  // Seconds since the Unix epoch (floor), and the nanoseconds within that second (0..999999999).
  int64_t Unix() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  // Floor of the milliseconds / microseconds since the epoch; exact whenever
  // the count fits in int64 (every instant made from such a count), wrapping
  // like UnixNano otherwise.
  int64_t UnixMilli() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000ull +
                                static_cast<uint64_t>(nsec_ / 1'000'000));
  }
  int64_t UnixMicro() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1'000'000ull +
                                static_cast<uint64_t>(nsec_ / 1000));
  }
  // Nanoseconds since the epoch; wraps like Go's outside about years 1678..2262.
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1'000'000'000ull +
                                static_cast<uint64_t>(nsec_));
  }
  std::chrono::system_clock::time_point ToSystemClock() const;

  const Zone& zone() const { return zone_; }
  Time In(Zone zone) const { return Time(sec_, nsec_, std::move(zone)); }
  Time Local() const { return In(Zone::Local()); }
  Time UTC() const { return In(Zone::UTC()); }

  // The civil fields in this time's zone.
  Civil ToCivil() const;
  int64_t Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;
  int YearDay() const;
  Zone::Info ZoneInfo() const { return zone_.Lookup(sec_); }

  // True for the zero instant (0001-01-01 00:00:00 UTC) in any zone.
  bool IsZero() const;

  // Comparisons are of instants only (the zone is ignored).
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

  Time Add(Duration d) const;
  // a.Sub(b) = a - b, saturated at the int64 limits.
  Duration Sub(const Time& other) const;
  // Rounds down to a multiple of d since the zero time; d <= 0 returns t.
  Time Truncate(Duration d) const;

 private:
  Time(int64_t sec, int nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {}
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int nsec_ = 0;
  Zone zone_;
};

// The %v text of a time: "2006-01-02 15:04:05.999999999 -0700 MST"
// (fraction without trailing zeros; the abbreviation is the offset again when
// the zone has no name).
std::string FormatValue(const Time& t, bool plus);
inline std::string_view FormatTypeName(const Time&) { return "time.Time"; }
// RFC 3339 with nanoseconds, for test output.
std::ostream& operator<<(std::ostream& os, const Time& t);

// ---- RFC 3339 ----

// "2006-01-02T15:04:05Z07:00" (no fraction).
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros, none when zero.
std::string FormatRFC3339Nano(const Time& t);
// Exactly `digits` (0..9) fraction digits, truncated: 6 gives 2024-05-06T07:08:09.123456+02:00.
std::string FormatRFC3339Fixed(const Time& t, int digits);
void AppendRFC3339(std::string& out, const Time& t, int digits, bool trim_zeros);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)". The fraction may have any
// number of digits (beyond nine they are truncated). "Z" gives UTC; an offset
// gives the local zone when it has that offset at the instant, else a fixed
// zone. Fields out of range, a missing part or trailing text are errors
// naming the text: `parsing time "<text>" as "2006-01-02T15:04:05Z07:00": ...`.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace core
