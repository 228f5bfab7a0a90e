/*
 * Checks how GetTimeFromString turns text into a time, in three ways. A table of texts and layouts
 * goes through Parsed, which compares results as UTC text. Two further tests take their expected
 * values from core::ParseTime and also compare zone offsets, which the UTC text hides. The last
 * test pins the size of FixedTimeLayouts and some of its positions, the same list the every-layout
 * reference walks in order.
 */
#include "framing/timetext.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "core/timelayout.h"

namespace framing {
namespace {

// Shifts the result to UTC before formatting, so "2024-03-05T10:11:12.123+01:00" gives
// "2024-03-05T09:11:12.123Z". A refused text gives "none", which lets accepted and refused rows
// share one table.
std::string Parsed(std::string_view value, std::string_view layout = {}) {
  auto t = GetTimeFromString(value, layout);
  return t ? core::FormatRFC3339Nano(t->UTC()) : "none";
}

TEST(GetTimeFromStringTest, CandidateLayouts) {
  // Each row is the text, the layout passed and the expected UTC text; an empty layout equals the
  // default argument of Parsed.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"2024-03-05T10:11:12Z", "", "2024-03-05T10:11:12Z"},
      {"2024-03-05T10:11:12.123+01:00", "", "2024-03-05T09:11:12.123Z"},
      {"2024-03-05", "", "2024-03-05T00:00:00Z"},
      {"03/05/2024", "", "2024-03-05T00:00:00Z"},  // month first
      {"3/5/2024", "", "2024-03-05T00:00:00Z"},
      {"2024-03", "", "2024-03-01T00:00:00Z"},
      {"2024/03", "", "2024-03-01T00:00:00Z"},
      {"12-2024", "", "2024-12-01T00:00:00Z"},
      {"12/2024", "", "2024-12-01T00:00:00Z"},
      {"2024", "", "2024-01-01T00:00:00Z"},
      {"2024-03-05 10:11:12.5 +02:00", "", "2024-03-05T08:11:12.5Z"},
      {"2024-3-5 7:08", "", "2024-03-05T07:08:00Z"},
      {"2024/03/05T10:11:12Z", "", "2024-03-05T10:11:12Z"},
      {"2024/3/5 10:11:12", "", "2024-03-05T10:11:12Z"},
      {"2024-03-05 10:11:12,25", "", "2024-03-05T10:11:12.25Z"},
      {"2024-03-05T", "", "2024-03-05T00:00:00Z"},
      {"3/5/2024 10:11:12 UTC", "", "2024-03-05T10:11:12Z"},
      {"2024-03-05 10:11:12.000000001Z", "", "2024-03-05T10:11:12.000000001Z"},
      {"5 March 2024", "", "none"},
      {"2024-02-30", "", "none"},
      {"2024-03-05 24:00", "", "none"},
      {"", "", "none"},
      {" 2024-03-05", "", "none"},  // the whole text must match
      {"05.03.2024 10h11", "02.01.2006 15h04", "2024-03-05T10:11:00Z"},
      {"2024-03-05", "02.01.2006", "2024-03-05T00:00:00Z"},  // the fixed list still applies
      {"2024-03-05", "auto", "2024-03-05T00:00:00Z"},
      {"Tue, 05 Mar 2024 10:11:12 +0100", "Mon, 02 Jan 2006 15:04:05 -0700", "2024-03-05T09:11:12Z"},
  };
  for (const auto& [value, layout, want] : cases) {
    EXPECT_EQ(Parsed(value, layout), want) << value << " with layout " << layout;
  }
}

TEST(GetTimeFromStringTest, RFC3339TextsReadAsTheRFC3339LayoutReadsThem) {
  const char* texts[] = {
      "2024-03-05T10:11:12Z",       "2024-02-29T23:59:59.5Z",     "2023-02-29T00:00:00Z",
      "2024-03-05T10:11:12.123456789123Z", "2024-03-05T10:11:12.Z", "2024-03-05T24:00:00Z",
      "0000-01-01T00:00:00Z",       "2024-13-01T00:00:00Z",       "2024-03-05T10:11:60Z",
      "2024-03-05T10:11:12+05:30",  "2024-03-05t10:11:12z",       "2024-03-05T1:11:12Z",
  };
  for (const char* text : texts) {
    auto want = core::ParseTime("2006-01-02T15:04:05Z07:00", text);
    auto got = GetTimeFromString(text, "");
    // Nothing is asserted when this layout refuses a text, because GetTimeFromString also tries
    // other layouts and may still accept it.
    if (want) {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, *want) << text;
      // The offset has to survive too: a "+05:30" text must not come back normalised to UTC.
      EXPECT_EQ(got->ZoneInfo().offset, want->ZoneInfo().offset) << text;
    }
  }
}

// GetTimeFromString decides cheaply that most texts cannot be times; on texts
// at the edges of that decision it must still agree with trying every
// candidate layout in order.
TEST(GetTimeFromStringTest, AgreesWithTryingEveryLayout) {
  // No results are written here; every_layout computes them, so a new text needs only its own
  // entry.
  const char* texts[] = {
      "2024",       "2024-03",     "2024/03",    "12-2024",      "12/2024",    "1/2024",
      "3/5/2024",   "03/05/2024",  "3/05/2024",  "2024-3-5",     "2024/3/5",   "2024-03-05T",
      "20240305",   "2024.03.05",  "202",        "20245",        "1",          "12",
      "12:30",      "1:30",        "+2024-03-05", "-2024-03-05", " 2024",      "2024 ",
      "a2024-03-05", "v1.2.3",     "n/a",        "1-2-2024",     "12-5-2024",  "2024-13-05",
      "2024-03-05 10:11:12 UTC",  "3/5/2024 10:11:12 GMT+2",    "2024-03-05T10:11:12+02:00",
      "12/31/2024 23:59:59.999Z", "",                            "node 7 of eu-west-1",
  };
  // The slow reference: the first layout that matches wins, so the order of these steps is part of
  // what is compared.
  auto every_layout = [](std::string_view text, std::string_view layout) -> std::optional<core::Time> {
    if (auto t = core::ParseRFC3339(text)) return *t;
    if (auto t = core::ParseTime("2006-01-02T15:04:05Z07:00", text)) return *t;
    // An empty layout means none was given, so it is skipped and not tried as a pattern.
    if (!layout.empty()) {
      if (auto t = core::ParseTime(layout, text)) return *t;
    }
    for (const std::string& l : FixedTimeLayouts()) {
      if (auto t = core::ParseTime(l, text)) return *t;
    }
    return std::nullopt;
  };
  for (const char* text : texts) {
    // "2024.03.05" fits the second layout and "12:30" the third, so a quick refusal that ignored
    // the caller's layout would fail here.
    for (const char* layout : {"", "2006.01.02", "15:04"}) {
      auto want = every_layout(text, layout);
      auto got = GetTimeFromString(text, layout);
      // Compares acceptance both ways, and stops before got is dereferenced when only the
      // reference has a value.
      ASSERT_EQ(got.has_value(), want.has_value()) << text << " with layout " << layout;
      if (want) {
        EXPECT_EQ(*got, *want) << text;
        EXPECT_EQ(got->ZoneInfo().offset, want->ZoneInfo().offset) << text;
      }
    }
  }
}

TEST(GetTimeFromStringTest, FixedLayoutList) {
  auto layouts = FixedTimeLayouts();
  // 77 entries, so 76 is the last valid index below; the assert stops the test before a shorter
  // list is indexed past its end.
  ASSERT_EQ(layouts.size(), 1u + 72u + 4u);
  EXPECT_EQ(layouts[0], "2006");
  EXPECT_EQ(layouts[1], "2006-01-02T");
  EXPECT_EQ(layouts[2], "2006-01-02");
  EXPECT_EQ(layouts[3], "2006-01-02T15:04");
  // Entries 12 and 72 end in the same time form, which fits the 72 middle entries running in
  // groups of twelve per date form.
  EXPECT_EQ(layouts[12], "2006-01-02 15:04:05 MST");
  EXPECT_EQ(layouts[72], "1/2/2006 15:04:05 MST");
  EXPECT_EQ(layouts[76], "01/2006");
}

}  // namespace
}  // namespace framing
