// Writes Arrow IPC files for a set of frames, plus expected.json describing
// what a standard Arrow reader must find in each file: field names, Arrow
// types, nullable flags, every metadata key and value, the batch count and
// every cell. arrow_read.mjs checks the files with the apache-arrow package.
//
// The expected Arrow types and metadata texts are written out literally here,
// not derived from the encoder; cells come from the frames' source values.
//
// Usage: arrow_write <output dir>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_writer.h"
#include "core/time.h"
#include "data/arrow.h"
#include "data/frame.h"

namespace {

using core::Time;
using core::Zone;
using data::CellValue;
using data::Field;
using data::FieldConfig;
using data::Frame;
using data::Labels;
using Meta = std::map<std::string, std::string>;

// What the reader must find for one field, kept apart from the frame so that the check doesn't
// rest on the encoder's own output.
struct FieldExpect {
  std::string type;  // arrow_read.mjs's descriptor of the Arrow type
  Meta metadata;
};

// One output file with its source frame and expectations. `fields` runs parallel to
// `frame.Fields`: main reads both with the same index, so each frame field needs an entry here, in
// the same order.
struct Fixture {
  std::string file;
  Frame frame;
  Meta schema_metadata;
  std::vector<FieldExpect> fields;
  // The expected number of record batches: 0 for the frames without rows, 1 for the others.
  int batches = 0;
  // Cells (field index, row) that the reader must find null although the
  // frame holds a value there.
  std::set<std::pair<size_t, size_t>> sent_as_null;
};

// Arrow type descriptor and "tstype" per non-nullable type code.
struct TypeExpect {
  const char* arrow;
  const char* tstype;
};
// Nullable fields use the same entries, since Expect strips nullability before the lookup. Several
// kinds share an Arrow type and differ only in "tstype": code 11 and the enum code 29 are both
// Uint16.
const std::map<int, TypeExpect> kTypeExpect = {
    {1, {"Int8", "number"}},     {3, {"Int16", "number"}},        {5, {"Int32", "number"}},
    {7, {"Int64", "number"}},    {9, {"Uint8", "number"}},        {11, {"Uint16", "number"}},
    {13, {"Uint32", "number"}},  {15, {"Uint64", "number"}},      {17, {"Float32", "number"}},
    {19, {"Float64", "number"}}, {21, {"Utf8", "string"}},        {23, {"Bool", "boolean"}},
    {25, {"Timestamp[ns]", "time"}}, {27, {"Binary", "other"}}, {29, {"Uint16", "enum"}},
};

// Each field carries "tstype"; labels or config come in through `extra`. A type code without an
// entry in the table makes `at` throw instead of giving a wrong expectation.
FieldExpect Expect(const Field& f, Meta extra = {}) {
  const TypeExpect& t = kTypeExpect.at(f.Type().NonNullableType().Code());
  extra["tstype"] = t.tstype;
  return {t.arrow, std::move(extra)};
}

// A cell as the reader script compares it: integers, times and floats as
// decimal text (floats with 17 digits, or NaN/Infinity/-Infinity), text and
// JSON as strings, booleans as booleans, null as null.
void WriteCell(core::json::JsonWriter& w, const Field& f, size_t i) {
  // Nulls leave here, so the visitor below deals only with real values.
  if (f.IsNull(i)) {
    w.Null();
    return;
  }
  CellValue v = f.At(i);
  // The order of the branches matters: bool is an integral type in C++, so its branch must come
  // before the integral one, or true would be written as the text "1".
  std::visit(
      [&]<typename T>(const T& x) {
        if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, data::RawJSON>) {
          w.String(x.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, Time>) {
          // Nanoseconds since the epoch, whatever the zone of the time, so the zone doesn't affect
          // the comparison.
          w.String(std::to_string(x.UnixNano()));
        } else if constexpr (std::is_same_v<T, data::EnumItemIndex>) {
          w.String(std::to_string(static_cast<uint16_t>(x)));
        } else if constexpr (std::is_floating_point_v<T>) {
          double d = static_cast<double>(x);
          // NaN and infinities are named the JavaScript way, because printf would give "nan" and
          // "inf".
          if (std::isnan(d)) {
            w.String("NaN");
          } else if (std::isinf(d)) {
            w.String(d > 0 ? "Infinity" : "-Infinity");
          } else {
            char buf[64];
            // 17 significant digits are enough to restore any double exactly: 0.1 becomes
            // "0.10000000000000001", and -0.0 keeps its sign as "-0".
            std::snprintf(buf, sizeof buf, "%.17g", d);
            w.String(buf);
          }
        } else if constexpr (std::is_integral_v<T>) {
          // Text keeps 64-bit integers exact; a JavaScript number holds integers exactly only up
          // to 2^53.
          w.String(std::to_string(x));
        }
      },
      v.variant());
}

void WriteMeta(core::json::JsonWriter& w, const Meta& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
}

// ---- fixtures ----

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds the non-nullable and the nullable field of one element kind; the
// nullable one has nulls in rows 1 and 3.
template <data::Element T>
void AddPair(Frame& f, const std::string& name, std::vector<T> values) {
  // This copy must be taken before `values` is moved into the first field below.
  std::vector<std::optional<T>> nullable(values.begin(), values.end());
  // Rows 1 and 3 are cleared without a bounds check, so each caller must pass at least four
  // values.
  nullable[1].reset();
  nullable[3].reset();
  f.Fields.push_back(data::NewField(name, std::nullopt, std::move(values)));
  // Each call adds two fields, so the n-th call, counted from 0, fills indexes 2n and 2n+1.
  // AllTypes relies on this when it picks fields by number.
  f.Fields.push_back(data::NewField("*" + name, std::nullopt, std::move(nullable)));
}

// One frame with each element kind in both forms, plus labels, field config and frame metadata.
// The expected texts below use fixed field indexes, so adding or moving a pair means renumbering
// them.
Fixture AllTypes() {
  Frame f;
  f.Name = "all types \xe2\x9c\x93";
  f.RefID = "A";
  std::string long_text;
  // Grows one string past 100,000 bytes, with a two-byte character in each line, so byte offsets
  // and character counts differ.
  for (int i = 0; long_text.size() < 100000; ++i) long_text += "line " + std::to_string(i) + " \xc3\xa9\n";

  // The extremes sit in rows 0 and 2, which stay set in the nullable field; rows 1 and 3 appear
  // only in the non-nullable one.
  AddPair<int8_t>(f, "int8", {-128, 0, 127, 5});
  AddPair<int16_t>(f, "int16", {-32768, 1, 32767, -2});
  AddPair<int32_t>(f, "int32", {std::numeric_limits<int32_t>::min(), 2, std::numeric_limits<int32_t>::max(), -3});
  AddPair<int64_t>(f, "int64", {std::numeric_limits<int64_t>::min(), 3, std::numeric_limits<int64_t>::max(), -4});
  AddPair<uint8_t>(f, "uint8", {0, 1, 255, 7});
  AddPair<uint16_t>(f, "uint16", {0, 2, 65535, 8});
  AddPair<uint32_t>(f, "uint32", {0, 3, std::numeric_limits<uint32_t>::max(), 9});
  AddPair<uint64_t>(f, "uint64", {0, 4, std::numeric_limits<uint64_t>::max(), 10});
  // The NaN is in row 3, so only the non-nullable field shows it.
  AddPair<float>(f, "float32", {-1.5f, 0.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::quiet_NaN()});
  AddPair<double>(f, "float64", {0.1, -0.0, kInf, 1e-300});
  AddPair<std::string>(f, "string", {"", "h\xc3\xa9llo w\xc3\xb6rld \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
                                      long_text, "<&>\"quote\"\n\t\\"});
  AddPair<bool>(f, "bool", {true, false, true, true});
  // The nanoseconds are added to the seconds even before 1970: the first time is
  // -14182939876543211 ns. The zones differ, but only the instants are compared.
  AddPair<Time>(f, "time", {Time::FromUnix(-14182940, 123456789, Zone::UTC()),
                            Time::FromUnix(0, 0, Zone::UTC()),
                            Time::FromUnix(1709188200, 500000000, Zone::Fixed(19800)),
                            Time::FromUnix(-1, 1, Zone::Local())});
  // The JSON text "null" and the empty text are values, not null cells; in the non-nullable field
  // they must come back as text.
  AddPair<data::RawJSON>(f, "json", {{R"({"a":[1,2]})"}, {"null"}, {R"("x")"}, {""}});
  // 65535 is the largest index that the 16-bit representation holds.
  AddPair<data::EnumItemIndex>(f, "enum", {data::EnumItemIndex{0}, data::EnumItemIndex{1},
                                           data::EnumItemIndex{65535}, data::EnumItemIndex{2}});

  // Labels: absent (most), empty, several.
  f.Fields[1].Labels = Labels();
  // The keys are given out of order, and the expected text lists them sorted as a, z, ü. The
  // markup characters check the escaping.
  f.Fields[2].Labels = Labels{{"z", "1"}, {"a", "<b>"}, {"\xc3\xbc", "\xc3\xb6"}};

  FieldConfig cfg;
  cfg.DisplayName = "Temp <C>";
  cfg.Filterable = false;
  cfg.Writeable = true;
  cfg.Unit = "celsius";
  // The expected JSON writes this maximum as 1e+06, so the number format is checked along with the
  // value.
  cfg.SetDecimals(2).SetMin(-40).SetMax(1e6);
  cfg.Interval = 1e-7;
  cfg.Mappings.push_back(data::ValueMapper{{{"1", data::ValueMappingResult{.Text = "one", .Index = 1}}}});
  cfg.Mappings.push_back(data::RangeValueMapper{.From = 0, .To = 10, .Result = {.Color = "blue"}});
  cfg.Mappings.push_back(data::SpecialValueMapper{.Match = "null", .Result = {.Text = "none"}});
  // JSON has no infinity: the first step's -Infinity is expected as a null value.
  cfg.Thresholds = data::ThresholdsConfig{
      .Mode = "absolute", .Steps = {{.Value = -kInf, .Color = "green"}, {.Value = 80, .Color = "red"}}};
  cfg.Links.push_back(data::DataLink{.Title = "x", .TargetBlank = true, .URL = "http://a?b=1&c=2"});
  cfg.NoValue = "-";
  core::json::Object nested;
  // y is added before x on purpose; the expected text has them sorted.
  nested.Append("y", core::json::Value(2));
  nested.Append("x", core::json::Value(1));
  cfg.Custom["b"] = core::json::Value(1);
  cfg.Custom["a"] = core::json::Value(std::move(nested));
  // float64 is the tenth pair, so its non-nullable field has index 2 * 9 = 18.
  f.Fields[18].SetConfig(cfg);  // float64

  FieldConfig enum_cfg;
  enum_cfg.TypeConfig = data::FieldTypeConfig{.Enum = data::EnumFieldConfig{.Text = {"off", "on"}, .Color = {"red", "green"}}};
  // enum is the fifteenth pair, so its non-nullable field has index 2 * 14 = 28.
  f.Fields[28].SetConfig(enum_cfg);  // enum

  data::FrameMeta meta;
  meta.Type = "timeseries-wide";
  meta.TypeVersion = {0, 1};
  meta.ExecutedQueryString = "GET /v1/projects?a=1&b=<2>";
  // The first notice's inspect value is expected as the number 3. The second sets neither severity
  // nor inspect, and both keys must be missing from its JSON.
  meta.Notices = {{.Severity = data::NoticeSeverityWarning, .Text = "careful", .Inspect = data::InspectType::kData},
                  {.Text = "info only"}};
  data::QueryStat stat;
  stat.DisplayName = "rows";
  stat.Value = 4;
  meta.Stats.push_back(stat);
  core::json::Object custom;
  custom.Append("k", core::json::Value("v"));
  meta.Custom = core::json::Value(std::move(custom));
  meta.PreferredVisualization = "graph";
  meta.UniqueRowIDFields = {0, 1};
  f.SetMeta(meta);

  Fixture fx;
  fx.file = "all_types.arrow";
  // The "meta" value is exact JSON text, so its key order is part of the expectation and differs
  // from the order in which the members were set above.
  fx.schema_metadata = {
      {"meta",
       R"({"type":"timeseries-wide","typeVersion":[0,1],"custom":{"k":"v"},)"
       R"("stats":[{"displayName":"rows","value":4}],)"
       R"("notices":[{"severity":"warning","text":"careful","inspect":3},{"text":"info only"}],)"
       R"("preferredVisualisationType":"graph",)"
       R"("executedQueryString":"GET /v1/projects?a=1\u0026b=\u003c2\u003e","uniqueRowIdFields":[0,1]})"},
      {"name", "all types \xe2\x9c\x93"},
      {"refId", "A"},
  };
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    Meta extra;
    // Empty labels still produce a "labels" entry, "{}"; fields whose labels were never set have
    // none.
    if (i == 1) extra["labels"] = "{}";
    if (i == 2) extra["labels"] = R"({"a":"\u003cb\u003e","z":"1","ü":"ö"})";
    if (i == 18) {
      extra["config"] =
          R"({"displayName":"Temp \u003cC\u003e","filterable":false,"writeable":true,"unit":"celsius",)"
          R"("decimals":2,"min":-40,"max":1e+06,"interval":1e-7,)"
          R"("mappings":[{"type":"value","options":{"1":{"text":"one","index":1}}},)"
          R"({"type":"range","options":{"from":0,"to":10,"result":{"color":"blue"}}},)"
          R"({"type":"special","options":{"match":"null","result":{"text":"none"}}}],)"
          R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},{"value":80,"color":"red"}]},)"
          R"("links":[{"title":"x","targetBlank":true,"url":"http://a?b=1\u0026c=2"}],)"
          R"("noValue":"-","custom":{"a":{"x":1,"y":2},"b":1}})";
    }
    if (i == 28) extra["config"] = R"({"type":{"enum":{"text":["off","on"],"color":["red","green"]}}})";
    // Reads the field's type from `f`, so it must run before `f` is moved into the fixture below.
    fx.fields.push_back(Expect(f.Fields[i], extra));
  }
  fx.batches = 1;
  fx.frame = std::move(f);
  return fx;
}

Fixture NoFields() {
  Fixture fx;
  fx.file = "no_fields.arrow";
  // Name and refId are expected even when empty, while "meta" is missing because none was set.
  fx.schema_metadata = {{"name", ""}, {"refId", ""}};
  fx.batches = 0;
  return fx;
}

// Fields without rows: the schema with its types, labels and metadata must survive although no
// batch follows it.
Fixture ZeroRows() {
  Frame f("z", {data::NewFieldFromFieldType(data::FieldTypeInt64, 0),
                data::NewFieldFromFieldType(data::FieldTypeNullableString, 0),
                data::NewFieldFromFieldType(data::FieldTypeTime, 0)});
  f.Fields[0].Name = "a";
  f.Fields[1].Name = "b";
  f.Fields[1].Labels = Labels{{"x", "y"}};
  f.Fields[2].Name = "t";
  f.RefID = "B";
  // Setting an empty FrameMeta is not the same as setting none: it yields a "meta" entry that
  // holds just the version [0,0].
  f.SetMeta(data::FrameMeta{});
  Fixture fx;
  fx.file = "zero_rows.arrow";
  fx.schema_metadata = {{"meta", R"({"typeVersion":[0,0]})"}, {"name", "z"}, {"refId", "B"}};
  fx.fields = {Expect(f.Fields[0]), Expect(f.Fields[1], {{"labels", R"({"x":"y"})"}}), Expect(f.Fields[2])};
  fx.batches = 0;
  fx.frame = std::move(f);
  return fx;
}

// Mixes a null cell with times in a fixed, a named and the local zone. The expected times are 1, 2
// and 3 seconds after the epoch in nanoseconds, on whatever machine this runs.
Fixture NullableAndZone() {
  Frame f("", {data::NewField("v", std::nullopt, std::vector<std::optional<double>>{1, std::nullopt, 3}),
               data::NewField<Time>("t", std::nullopt,
                                    {Time::FromUnix(1, 0, Zone::Fixed(5 * 3600)),
                                     Time::FromUnix(2, 0, Zone::Fixed(-7 * 3600, "MST")),
                                     Time::FromUnix(3, 0, Zone::Local())})});
  Fixture fx;
  fx.file = "nullable_and_zone.arrow";
  fx.schema_metadata = {{"name", ""}, {"refId", ""}};
  fx.fields = {Expect(f.Fields[0]), Expect(f.Fields[1])};
  fx.batches = 1;
  fx.frame = std::move(f);
  return fx;
}

// Row counts that are not multiples of 8, so that the last bitmap byte is partial.
Fixture Bitmaps() {
  // 1003 = 125 * 8 + 3, so the last bitmap byte holds only three rows.
  const size_t n = 1003;
  Frame f("bitmaps", {data::NewFieldFromFieldType(data::FieldTypeNullableInt32, n),
                      data::NewFieldFromFieldType(data::FieldTypeNullableBool, n),
                      data::NewFieldFromFieldType(data::FieldTypeBool, n),
                      data::NewFieldFromFieldType(data::FieldTypeNullableString, n),
                      data::NewFieldFromFieldType(data::FieldTypeNullableJSON, n),
                      data::NewFieldFromFieldType(data::FieldTypeNullableTime, n)});
  const char* names[] = {"i", "nb", "b", "s", "j", "t"};
  // The array must have a name for each of the six fields, in their order.
  for (size_t k = 0; k < f.Fields.size(); ++k) f.Fields[k].Name = names[k];
  for (size_t i = 0; i < n; ++i) {
    // Rows 3, 10, 17 and so on stay null. The remainder lies in 0..65535, so values run from
    // -32768 to 32767; row 1 gives 16963 - 32768 = -15805.
    if (i % 7 != 3) f.Fields[0].Set<int32_t>(i, static_cast<int32_t>(i * 1000003 % 65536) - 32768);
    // Nulls and values follow different periods, 5 and 3, so a mix-up of the validity and value
    // bitmaps would show.
    if (i % 5 != 0) f.Fields[1].Set<bool>(i, i % 3 == 0);
    f.Fields[2].Set<bool>(i, (i * 7) % 11 < 5);
    // Lengths cycle through 0 to 16. Row 0 is an empty string and row 1 is null, so the two must
    // stay distinct.
    if (i % 4 != 1) f.Fields[3].Set<std::string>(i, std::string(i % 17, static_cast<char>('a' + i % 26)));
    if (i % 9 != 2) f.Fields[4].Set<data::RawJSON>(i, data::RawJSON{"[" + std::to_string(i) + "]"});
    if (i % 6 != 5) {
      // Hourly steps from a point a billion seconds before 1970. All 1003 rows stay before the
      // epoch, with a growing nanosecond part.
      f.Fields[5].Set<Time>(i, Time::FromUnix(static_cast<int64_t>(i) * 3600 - 1'000'000'000,
                                              static_cast<int64_t>(i) * 7, Zone::UTC()));
    }
  }
  // Writers that fill the arrays directly may store any non-zero byte for "set".
  auto& nb = f.Fields[1].Typed<bool, true>();
  auto& b = f.Fields[2].Typed<bool, false>();
  // Only bytes that are already set are changed, so no null or false cell turns into a set one.
  // Row 13 is affected in both fields: it gets validity byte 2 and value byte 0xff.
  for (size_t i = 0; i < n; i += 13) {
    if (nb.mutable_validity()[i]) nb.mutable_validity()[i] = 2;
    if (b.mutable_values()[i]) b.mutable_values()[i] = 0xff;
  }
  Fixture fx;
  fx.file = "bitmaps.arrow";
  fx.schema_metadata = {{"name", "bitmaps"}, {"refId", ""}};
  for (const Field& fl : f.Fields) fx.fields.push_back(Expect(fl));
  fx.batches = 1;
  fx.frame = std::move(f);
  return fx;
}

// Field names may be empty, repeated or non-ASCII. The two "dup" fields have different types, so a
// lookup by name would confuse them; the expectations go by position.
Fixture Names() {
  Frame f("\xe5\x90\x8d\xe5\x89\x8d", {data::NewField("", std::nullopt, std::vector<std::string>{"a"}),
                                       data::NewField("dup", std::nullopt, std::vector<std::string>{"b"}),
                                       data::NewField("dup", std::nullopt, std::vector<int64_t>{1}),
                                       data::NewField("\xc3\xa9t\xc3\xa9", std::nullopt, std::vector<bool>{false})});
  f.RefID = "ref <&>";
  Fixture fx;
  fx.file = "names.arrow";
  // Name and refId are stored as plain text, so the <&> stays unescaped here, unlike inside the
  // JSON metadata values.
  fx.schema_metadata = {{"name", "\xe5\x90\x8d\xe5\x89\x8d"}, {"refId", "ref <&>"}};
  for (const Field& fl : f.Fields) fx.fields.push_back(Expect(fl));
  fx.batches = 1;
  fx.frame = std::move(f);
  return fx;
}

// Instants that nanosecond timestamps cannot hold are sent as null cells of
// nullable fields, with one notice per field added to the frame metadata.
Fixture TimeRange() {
  // This is the smallest signed 64-bit nanosecond count, -9223372036854775808, and the next
  // constant is the largest, 9223372036854775807.
  const Time first = Time::FromUnix(-9223372037, 145224192, Zone::UTC());  // 1677-09-21T00:12:43.145224192Z
  const Time last = Time::FromUnix(9223372036, 854775807, Zone::UTC());    // 2262-04-11T23:47:16.854775807Z
  using Cells = std::vector<std::optional<Time>>;
  // "t" mixes both limits with instants one nanosecond beyond each and some far outside. "ok" has
  // only instants within range and one ordinary null, so it must cause no notice.
  Frame f("range",
          {data::NewField("t", std::nullopt,
                          Cells{Time(), Time::FromUnix(1704164645, 0, Zone::UTC()), std::nullopt,
                                Time::FromCivil(9999, 12, 31, 23, 59, 59, 0, Zone::UTC()), first, last,
                                Time::FromUnix(-9223372037, 145224191, Zone::UTC()),
                                Time::FromUnix(9223372036, 854775808, Zone::Fixed(3600))}),
           data::NewField("ok", std::nullopt, Cells{first, last, std::nullopt, first, last, first, last, first}),
           data::NewField("u <&>", std::nullopt, Cells{std::nullopt, std::nullopt, Time(), std::nullopt, first,
                                                       first, first, first})});
  Fixture fx;
  fx.file = "time_range.arrow";
  const char* range = "1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z";
  // The frame has no metadata of its own, yet "meta" is expected, because the notices need a
  // place. Ordinary nulls don't count as out of range: "t" reports 4 of 8 and "u <&>" 1 of 8.
  fx.schema_metadata = {
      {"meta", std::string(R"({"typeVersion":[0,0],"notices":[)") +
                   R"({"severity":"warning","text":"time field \"t\": 4 of 8 cells hold instants outside )" +
                   R"(the range of nanosecond timestamps ()" + range + R"() and are sent as null"},)" +
                   R"({"severity":"warning","text":"time field \"u \u003c\u0026\u003e\": 1 of 8 cells hold )" +
                   R"(instants outside the range of nanosecond timestamps ()" + range + R"() and are sent as null"}]})"},
      {"name", "range"},
      {"refId", ""},
  };
  for (const Field& fl : f.Fields) fx.fields.push_back(Expect(fl));
  // Pairs of field index and row. Field 0 loses rows 0, 3, 6 and 7, which are the 4 cells its
  // notice counts; field 2 loses row 2.
  fx.sent_as_null = {{0, 0}, {0, 3}, {0, 6}, {0, 7}, {2, 2}};
  fx.batches = 1;
  fx.frame = std::move(f);
  return fx;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: arrow_write <output dir>\n";
    // Status 2 marks wrong usage; an encoding failure below returns 1.
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<Fixture> fixtures;
  fixtures.push_back(AllTypes());
  fixtures.push_back(NoFields());
  fixtures.push_back(ZeroRows());
  fixtures.push_back(NullableAndZone());
  fixtures.push_back(Bitmaps());
  fixtures.push_back(Names());
  fixtures.push_back(TimeRange());

  std::string expected;
  // The writer builds its output in `expected`, so the string must outlive it.
  core::json::JsonWriter w(expected);
  w.BeginArray();
  for (const Fixture& fx : fixtures) {
    auto bytes = data::MarshalArrow(fx.frame);
    if (!bytes) {
      std::cerr << fx.file << ": " << bytes.error().Text() << "\n";
      // Stopping here leaves files already written in place but no new expected.json, since that
      // is written last.
      return 1;
    }
    // Binary mode prevents newline translation, which would corrupt the file on Windows. The
    // temporary stream is flushed and closed at the end of the statement.
    std::ofstream(dir + "/" + fx.file, std::ios::binary) << *bytes;

    w.BeginObject();
    w.Key("file").String(fx.file);
    w.Key("schemaMetadata");
    WriteMeta(w, fx.schema_metadata);
    w.Key("batches").Int(fx.batches);
    w.Key("rows").Int(static_cast<int64_t>(fx.frame.Rows()));
    w.Key("fields").BeginArray();
    for (size_t i = 0; i < fx.frame.Fields.size(); ++i) {
      const Field& f = fx.frame.Fields[i];
      w.BeginObject();
      w.Key("name").String(f.Name);
      // The type comes from the literal expectations, while name and nullability are taken from
      // the source frame.
      w.Key("type").String(fx.fields[i].type);
      w.Key("nullable").Bool(f.Nullable());
      w.Key("metadata");
      WriteMeta(w, fx.fields[i].metadata);
      w.Key("values").BeginArray();
      for (size_t r = 0; r < f.Len(); ++r) {
        // For these cells the frame still holds a value, so WriteCell would write the instant; the
        // reader must see null instead.
        if (fx.sent_as_null.contains({i, r})) {
          w.Null();
        } else {
          WriteCell(w, f, r);
        }
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  std::ofstream(dir + "/expected.json", std::ios::binary) << expected;
  return 0;
}
