#include "pluginclient/macros.h"

#include <gtest/gtest.h>

namespace pluginclient {
namespace {

using core::Time;
using core::Zone;

const Time kFrom = Time::FromCivil(2024, 1, 2, 3, 4, 5, 678'000'000, Zone::UTC());
const Time kTo = Time::FromCivil(2024, 1, 3, 10, 20, 30, 0, Zone::UTC());

std::string Expand(std::string_view text, const Time& from = kFrom, const Time& to = kTo,
                   const backend::User* user = nullptr) {
  auto r = ApplyMacros(text, from, to, user);
  EXPECT_TRUE(r.has_value());
  return r.value_or("<error>");
}

TEST(ApplyMacrosTest, TimeMacros) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"${__from}", "1704164645678"},
      {"${__timeFrom}", "1704164645678"},
      {"${__to}", "1704277230000"},
      {"${__timeTo:}", "1704277230000"},
      {"${__to:date:seconds}", "1704277230"},
      {"${__from:seconds}", "1704164645"},
      {"${__from:date:seconds}", "1704164645"},
      {"${__from:date}", "2024-01-02T03:04:05.678Z"},
      {"${__from:date:iso}", "2024-01-02T03:04:05.678Z"},
      {"${__from:iso}", "2024-01-02T03:04:05.678Z"},
      {"${__from:date,:iso}", "2024-01-02T03:04:05.678Z"},
      {"${__to:iso}", "2024-01-03T10:20:30Z"},
      {"${__from:date:YYYY-MM-DD}", "2024-01-02"},
      {"${__from:YYYY-MM-DD}", "2024-01-02"},
      {"${__from:YYYY-MM-DDTHH:mm:ss.SSS}", "2024-01-02T03:04:05.678"},
      {"${__from:DD/MM/YY hh:mm A}", "02/01/24 03:04 AM"},
      {"${__from:dddd, MMMM D}", "Tuesday, January 2"},
      // An argument starting with a comma counts as none.
      {"${__from:,x}", "1704164645678"},
      // The name followed directly by text makes that text the argument.
      {"${__fromYYYY}", "2024"},
      {"from=${__from}&to=${__to}", "from=1704164645678&to=1704277230000"},
      {"${__from}${__from}", "17041646456781704164645678"},
      // Not macros: other names, no closing brace, a line feed before it.
      {"${__fro}", "${__fro}"},
      {"${__from", "${__from"},
      {"${__from:x\n}", "${__from:x\n}"},
      {"  abc  ", "abc"},
      {"\t${__from} \n", "1704164645678"},
      // Unicode white space is trimmed too, before and after expansion.
      {"\u00a0abc\u3000", "abc"},
      {"\u2003${__from}\u0085", "1704164645678"},
      {"${__from:YYYY}\u00a0", "2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.text), c.want) << c.text;
}

TEST(ApplyMacrosTest, ZeroTimeRangeAndOwnZone) {
  EXPECT_EQ(Expand("${__from}", Time(), Time()), "-62135596800000");
  EXPECT_EQ(Expand("${__to:seconds}", Time(), Time()), "-62135596800");
  EXPECT_EQ(Expand("${__from:iso}", Time(), Time()), "0001-01-01T00:00:00Z");
  // Custom formats use the instant's own zone, the ISO form UTC.
  Time local = kFrom.In(Zone::Fixed(2 * 3600, "EET"));
  EXPECT_EQ(Expand("${__from:YYYY-MM-DD HH:mm z}", local, kTo), "2024-01-02 05:04 EET");
  EXPECT_EQ(Expand("${__from:iso}", local, kTo), "2024-01-02T03:04:05.678Z");
}

TEST(ApplyMacrosTest, UserMacros) {
  backend::User user{"jdoe", "Jane Doe", "jane@example.com", "Admin"};
  EXPECT_EQ(Expand("${__user.login}|${__user.name}|${__user.email}", kFrom, kTo, &user),
            "jdoe|Jane Doe|jane@example.com");
  // Without a user the macros stay; inserted values are not trimmed.
  EXPECT_EQ(Expand("${__user.login}"), "${__user.login}");
  backend::User padded{" x ", "", "", ""};
  EXPECT_EQ(Expand("a${__user.login}", kFrom, kTo, &padded), "a x ");
}

TEST(ApplyMacrosTest, LongInputsStayLinear) {
  // Many unterminated macro heads: each is looked at once.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "${__from";
  EXPECT_EQ(Expand(text), text);
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "${__from:s}";
  std::string want;
  for (int i = 0; i < 100000; ++i) want += "5";
  EXPECT_EQ(Expand(many), want);
}

TEST(MacroFormatToLayoutTest, Rewrites) {
  EXPECT_EQ(MacroFormatToLayout("YYYY-MM-DD HH:mm:ss.SSS"), "2006-01-02 15:04:05.000");
  EXPECT_EQ(MacroFormatToLayout("MMMM MMM M D hh h A zz dddd ddd"),
            "January Jan 1 2 03 3 PM MST Monday Mon");
}

}  // namespace
}  // namespace pluginclient
