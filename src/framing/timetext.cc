#include "framing/timetext.h"

#include <array>
#include <vector>

#include "core/timelayout.h"
#include "core/strings.h"

namespace framing {
namespace {

constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
std::vector<std::string> BuildFixedLayouts() {
  static constexpr std::array<std::string_view, 6> kDates = {
      "2006-01-02", "2006-1-2", "2006/01/02", "2006/1/2", "01/02/2006", "1/2/2006",
  };
  static constexpr std::array<std::string_view, 6> kTimes = {
      "",
      "15:04",
      "15:04:05.999999999",
      "15:04:05.999999999Z",
      "15:04:05.999999999 -07:00",
      "15:04:05 MST",
  };
  std::vector<std::string> layouts;
  layouts.emplace_back("2006");
  for (std::string_view date : kDates) {
    for (std::string_view time : kTimes) {
      for (std::string_view sep : {"T", " "}) {
        std::string layout;
        layout.append(date).append(sep).append(time);
        layouts.emplace_back(core::TrimAsciiSpace(layout));
      }
    }
  }
  for (std::string_view ym : {"2006-01", "2006/01", "01-2006", "01/2006"}) layouts.emplace_back(ym);
  return layouts;
}

[[gnu::always_inline]] inline bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The most common time text, "2006-01-02T15:04:05Z" with an optional fraction
// of the second, read directly. It gives what the RFC 3339 layout gives for
// such a text (a UTC instant); anything else is left to the layouts.
std::optional<core::Time> ParseCommonUTC(std::string_view s) {
  if (s.size() < 20 || s.back() != 'Z' || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || !Digits(s, 5, 2, month) || !Digits(s, 8, 2, day) || !Digits(s, 11, 2, hour) ||
      !Digits(s, 14, 2, minute) || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > core::DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  size_t i = 19;
  if (i < s.size() - 1) {
    if (s[i] != '.' || i + 1 == s.size() - 1) return std::nullopt;
    int digits = 0;
    for (++i; i < s.size() - 1; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t days = core::DaysFromCivil(year, month, day);
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return core::Time::FromUnix(secs, nanos, core::Zone::UTC());
}

// Whether `s` can match RFC 3339 or one of the fixed layouts at all. Every
// one of them starts with a four-digit year followed by '-' or '/' (or
// nothing: the year alone), or with a one- or two-digit month or day followed
// by '/' or '-'; a text of any other start is not a time for any of them.
bool MayBeFixedLayoutTime(std::string_view s) {
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  if (!digit(0)) return false;
  if (digit(1) && digit(2) && digit(3)) {
    if (s.size() == 4 || s[4] == '-' || s[4] == '/') return true;
  }
  if (s.size() > 1 && s[1] == '/') return true;
  return digit(1) && s.size() > 2 && (s[2] == '/' || s[2] == '-');
}

}  // namespace

std::span<const std::string> FixedTimeLayouts() {
  static const std::vector<std::string> kLayouts = BuildFixedLayouts();
  return kLayouts;
}

std::optional<core::Time> GetTimeFromString(std::string_view value, std::string_view layout) {
  if (layout == "auto") layout = {};
  // The strict RFC 3339 reader accepts a subset of what the RFC 3339 layout
  // does, with the same result; it spares the general parser the common case.
  if (auto t = ParseCommonUTC(value)) return t;
  const bool may_match = MayBeFixedLayoutTime(value);
  if (may_match) {
    if (auto t = core::ParseRFC3339(value)) return *std::move(t);
    if (auto t = core::TryParseTime(kRFC3339, value)) return t;
  }
  if (!layout.empty()) {
    if (auto t = core::TryParseTime(layout, value)) return t;
  }
  if (!may_match) return std::nullopt;
  for (const std::string& candidate : FixedTimeLayouts()) {
    if (auto t = core::TryParseTime(candidate, value)) return t;
  }
  return std::nullopt;
}

}  // namespace framing
