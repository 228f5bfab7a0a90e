#include "data/arrow.h"

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "core/time.h"

// The contents of the files (types, metadata, cells) are checked by a
// standard Arrow reader in tests/interop; these tests cover the failure paths
// and the file framing.

namespace data {
namespace {

int32_t ReadInt32(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(ArrowTest, FileFraming) {
  for (const Frame& f : {Frame(), Frame("x", {NewField<double>("v", Labels(), {1, 2, 3})})}) {
    auto bytes = MarshalArrow(f);
    ASSERT_TRUE(bytes.has_value());
    const std::string& b = *bytes;
    ASSERT_GT(b.size(), 24u);
    EXPECT_EQ(b.substr(0, 8), std::string("ARROW1\0\0", 8));
    EXPECT_EQ(b.substr(b.size() - 6), "ARROW1");
    // The first message starts after the magic: continuation marker, then a
    // metadata length that keeps the body 8-byte aligned.
    EXPECT_EQ(ReadInt32(b, 8), -1);
    EXPECT_EQ(ReadInt32(b, 12) % 8, 0);
    // The footer length points back inside the file, after the end-of-stream marker.
    const int32_t footer = ReadInt32(b, b.size() - 10);
    ASSERT_GT(footer, 0);
    const size_t footer_start = b.size() - 10 - static_cast<size_t>(footer);
    EXPECT_EQ(ReadInt32(b, footer_start - 8), -1);
    EXPECT_EQ(ReadInt32(b, footer_start - 4), 0);
  }
}

TEST(ArrowTest, Errors) {
  Frame uneven("", {NewField<double>("a", std::nullopt, {1, 2, 3}), NewField<double>("b", std::nullopt, {1, 2})});
  EXPECT_EQ(MarshalArrow(uneven).error().Text(),
            "frame has different field lengths, field 0 is len 3 but field 1 is len 2");

  Frame no_vector("", {Field()});
  EXPECT_EQ(MarshalArrow(no_vector).error().Text(), "frame's field at index 0 is nil");

  Frame bad_config("", {NewField<double>("a", std::nullopt, {1})});
  bad_config.Fields[0].SetConfig(FieldConfig{.Interval = INFINITY});
  EXPECT_EQ(MarshalArrow(bad_config).error().Text(), "json: unsupported value: +Inf");

  Frames frames = {NewFrame("a", {}), nullptr, NewFrame("c", {})};
  EXPECT_EQ(MarshalArrow(frames).error().Text(), "frame can not be nil");

  Frames uneven_list = {NewFrame("a", {}), std::make_shared<Frame>(uneven)};
  EXPECT_FALSE(MarshalArrow(uneven_list).has_value());
}

// What a nanosecond timestamp holds: int64 nanoseconds since the epoch.
const core::Time kFirstInstant = core::Time::FromUnix(-9223372037, 145224192, core::Zone::UTC());
const core::Time kLastInstant = core::Time::FromUnix(9223372036, 854775807, core::Zone::UTC());

TEST(ArrowTest, NonNullableTimesOutsideTheTimestampRangeFail) {
  const std::string range = "1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z";
  const struct {
    core::Time t;
    const char* want;  // "" when it encodes
  } cases[] = {
      {kFirstInstant, ""},
      {kLastInstant, ""},
      {core::Time::FromUnix(0, 0, core::Zone::Fixed(3600)), ""},
      {core::Time(), "0001-01-01T00:00:00Z"},
      {core::Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, core::Zone::UTC()), "9999-12-31T23:59:59Z"},
      {core::Time::FromUnix(-9223372037, 145224191, core::Zone::UTC()), "1677-09-21T00:12:43.145224191Z"},
      {core::Time::FromUnix(9223372036, 854775808, core::Zone::UTC()), "2262-04-11T23:47:16.854775808Z"},
  };
  for (const auto& c : cases) {
    Frame f("", {NewField<double>("v", std::nullopt, {1, 2}),
                 NewField<core::Time>("when", std::nullopt, {core::Time::FromUnix(5, 0, core::Zone::UTC()), c.t})});
    auto check = CheckArrowTimes(f);
    auto bytes = MarshalArrow(f);
    if (*c.want == '\0') {
      EXPECT_TRUE(check.has_value()) << check.error().Text();
      EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
      continue;
    }
    const std::string want = std::string("time field \"when\" row 1 holds ") + c.want +
                             ", outside the range of nanosecond timestamps (" + range + ")";
    ASSERT_FALSE(check.has_value()) << c.want;
    EXPECT_EQ(check.error().Text(), want);
    ASSERT_FALSE(bytes.has_value()) << c.want;
    EXPECT_EQ(bytes.error().Text(), want);
  }
  // Nullable time fields are not refused: their cells are sent as null (read
  // back by a standard Arrow reader in tests/interop). Null cells never count.
  Frame nullable("", {NewField("t", std::nullopt, std::vector<std::optional<core::Time>>{core::Time(), std::nullopt})});
  EXPECT_TRUE(CheckArrowTimes(nullable).has_value());
  auto encoded = MarshalArrow(nullable);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Text();
  EXPECT_EQ(nullable.Meta, nullptr);  // the frame itself is left as it was
  EXPECT_EQ(nullable.Fields[0].At(0), CellValue(core::Time()));
  Frame zero_rows("", {NewFieldFromFieldType(FieldTypeTime, 0)});
  EXPECT_TRUE(MarshalArrow(zero_rows).has_value());
}

TEST(ArrowTest, OneFilePerFrameInOrder) {
  Frames frames = {NewFrame("a", {}), NewFrame("b", {NewField<int64_t>("n", std::nullopt, {1})})};
  auto files = MarshalArrow(frames);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0], *MarshalArrow(*frames[0]));
  EXPECT_EQ((*files)[1], *MarshalArrow(*frames[1]));
}

}  // namespace
}  // namespace data
