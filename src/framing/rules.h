// The conversion rules of ToDataFrame, written once over a value source.
//
// Two sources feed these rules: the decoded core::json::Value tree
// (convert.cc) and a forward-only pass over simdjson's token index
// (fast_frames.cc). A source value type V provides:
//
//   ValueKind kind();
//   double number();             // REQUIRES kind() == kNumber
//   bool boolean();              // REQUIRES kind() == kBool
//   std::string_view string();   // the content; valid until the next call on V
//   void AppendJSON(std::string& out);   // the nested-value JSON text
//   core::Status ForEachMember(fn);      // fn(std::string_view name, size_t index, V&) -> Status
//   core::Status ForEachElement(fn);     // fn(size_t index, V&) -> Status
//
// Every value is read once, in document order, so a streaming source works.
// A source reports its own failures by returning an error from ForEach*; the
// rules pass any error through unchanged. Internal to the framing module.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "data/frame.h"
#include "framing/convert.h"
#include "framing/scalars.h"
#include "framing/timetext.h"

namespace framing::internal {

enum class ValueKind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array", "object".
std::string_view ValueKindName(ValueKind k);

// The conversion that a column selector's Type asks for.
enum class Conversion : uint8_t {
  kInferred,
  kNumber,
  kString,
  kBoolean,
  kTimestamp,
  kEpochMillis,
  kEpochSeconds,
};
Conversion ConversionOf(std::string_view type);

// Raised when an element's value has another scalar kind than its column's
// first non-null value. `column` is the field's name.
core::Error MixedKindsError(std::string_view column, size_t row, ValueKind got, ValueKind want);

// Signals that a member name occurs twice in one object of a streaming source,
// which cannot take back the earlier value. Not seen by users.
extern const core::Error kErrRepeatedMember;

// A frame with `name` and, when `executed_query` is not empty, metadata holding it.
data::Frame NewConvertedFrame(const ConverterOptions& opts);

// A nullable field of `type` with n null cells and the given name.
data::Field NewNullField(data::FieldType type, size_t n, std::string name);

// The cells of one nullable field, filled in row order (rows left out are
// null) and handed over as a field at the end, so that a list of unknown
// length needs no counting pass and no cell is written twice.
class ColumnBuffer {
 public:
  ColumnBuffer() = default;
  // One of the nullable float64, bool, string and time types.
  explicit ColumnBuffer(data::FieldType type) : type_(type) {}

  // Gives the buffer another type, dropping any cells it holds.
  void SetType(data::FieldType type) {
    if (!valid_.empty()) *this = ColumnBuffer();
    type_ = type;
  }

  data::FieldType type() const { return type_; }
  void SetNumber(size_t row, double v) {
    Pad(row);
    numbers_.push_back(v);
    valid_.push_back(1);
  }
  void SetBool(size_t row, bool v) {
    Pad(row);
    bools_.push_back(v ? 1 : 0);
    valid_.push_back(1);
  }
  [[gnu::always_inline]] void SetString(size_t row, std::string_view v) {
    Pad(row);
    strings_.PushBack(v);
    valid_.push_back(1);
  }
  void SetTime(size_t row, core::Time v) {
    Pad(row);
    Times().PushBack(v);
    valid_.push_back(1);
  }
  // Room for n cells, so that the buffer grows without copying.
  void Reserve(size_t n);
  // Drops the cells of rows `rows` and beyond.
  void Truncate(size_t rows);
  // The field of n cells. `fill_nulls_with` (when given) becomes the text of
  // every null cell of a text field.
  data::Field Take(std::string name, size_t n, const char* fill_nulls_with = nullptr);

  // Appends the cells of `part`, the buffer of the rows that follow this
  // buffer's first `rows` rows (rows past a buffer's last cell are null), and
  // frees the part's memory. False when both hold cells of different types.
  bool AppendPart(ColumnBuffer& part, size_t rows);
  // The bytes of the cells held.
  size_t Bytes() const {
    return valid_.size() * (1 + sizeof(double)) + strings_.TextBytes();
  }

 private:
  // Adds null cells up to `row`. Rows arrive in ascending order, each once.
  void Pad(size_t row) {
    if (row != valid_.size()) PadTo(row);
  }
  void PadTo(size_t rows);

  data::FieldType type_ = data::FieldTypeNullableString;
  std::vector<double> numbers_;
  std::vector<uint8_t> bools_;
  // The time cells, made on first use: most columns hold no times, and an
  // empty time column already allocates.
  data::TimeColumn& Times() {
    if (!times_) times_.emplace();
    return *times_;
  }

  data::TextColumn strings_;
  std::optional<data::TimeColumn> times_;
  std::vector<uint8_t> valid_;
};

// One output field of a column and how it is filled. `time_format` must
// outlive it (it is a selector's, in the converter's options).
class ColumnOutput {
 public:
  ColumnOutput(Conversion conversion, std::string_view time_format)
      : conversion_(conversion), time_format_(time_format) {}

  Conversion conversion() const { return conversion_; }
  // Fixes the field type once the column's kind is known (kNull: never seen a
  // value), with room for `rows` cells.
  void Create(ValueKind column_kind, size_t rows = 0);
  void Reserve(size_t rows) { cells_.Reserve(rows); }
  void Truncate(size_t rows) { cells_.Truncate(rows); }
  data::Field TakeField(std::string name, size_t n) { return cells_.Take(std::move(name), n); }
  ColumnBuffer& cells() { return cells_; }

  // Stores the value of row `row`; the column's first non-null kind is `column_kind`.
  template <typename V>
  core::Status Put(size_t row, V& v, ValueKind kind, ValueKind column_kind, const std::string& name);

 private:
  Conversion conversion_;
  std::string_view time_format_;
  ColumnBuffer cells_;
};

// The outputs of a column, in order: almost always one, held in place.
class ColumnOutputs {
 public:
  size_t size() const { return more_.empty() ? (first_ ? 1 : 0) : more_.size(); }
  ColumnOutput* begin() { return more_.empty() ? (first_ ? &*first_ : nullptr) : more_.data(); }
  ColumnOutput* end() { return begin() + size(); }
  ColumnOutput& operator[](size_t i) { return begin()[i]; }
  // The output when there is exactly one, else nullptr.
  ColumnOutput* only() { return first_ ? &*first_ : nullptr; }
  void clear() {
    first_.reset();
    more_.clear();
  }
  void emplace_back(Conversion conversion, std::string_view time_format) {
    if (!first_ && more_.empty()) {
      first_.emplace(conversion, time_format);
      return;
    }
    if (first_) {
      more_.push_back(*std::move(first_));
      first_.reset();
    }
    more_.emplace_back(conversion, time_format);
  }

 private:
  std::optional<ColumnOutput> first_;  // the only one
  std::vector<ColumnOutput> more_;     // all of them, when there are several
};

// The columns of a list of objects (list rule, step 5), filled row by row.
class ObjectColumns {
 public:
  explicit ObjectColumns(const ConverterOptions& opts);

  struct Column {
    std::string name;
    ValueKind kind = ValueKind::kNull;  // of the first non-null value
    size_t last_row = SIZE_MAX;         // the row that last stored a value
    bool json = false;                  // holds the JSON text of every value
    ColumnOutputs outputs;              // the fields made by matching selectors
    ColumnBuffer json_cells{data::FieldTypeNullableString};
  };

  // The column of a member name, created on first sight.
  Column& ColumnFor(std::string_view name);

  // Stores member value `v` of row `row` into column `c`.
  template <typename V>
  core::Status Put(Column& c, size_t row, V& v);

  // Visits every member of the object `v` at row `row`. Consecutive objects
  // usually list their members in the same order, so the column of member j
  // is looked for first where member j of the previous object went.
  template <typename V>
  core::Status PutObject(size_t row, V& v);

  // The fields of n rows, in ascending byte order of the column names.
  std::vector<data::Field> TakeFields(size_t n);

  // The expected number of rows (a hint: any number of rows still works).
  void ReserveRows(size_t n);

  // Forgets what row `row` stored, so that it can be put again.
  void Rollback(size_t row);

  // Prepares appending the columns of `part`, which read the rows that follow
  // this one's rows with the same options: creates and types the columns it
  // brings, and adds to `copies` each buffer of this one with the part's
  // buffer to append to it (ColumnBuffer::AppendPart does). False when a
  // column's first values differ in kind, so that one reader would have read
  // them otherwise.
  bool PlanAppend(ObjectColumns& part, std::vector<std::pair<ColumnBuffer*, ColumnBuffer*>>& copies);

 private:
  // Adds the outputs of the column named `name`.
  void AddOutputs(std::string_view name, ColumnOutputs& outputs) const;

  // Up to this many columns, a name is looked for without the map.
  static constexpr size_t kScannedColumns = 16;

  const ConverterOptions& opts_;
  std::vector<std::unique_ptr<Column>> columns_;
  std::unordered_map<std::string_view, Column*> by_name_;  // empty while there are few columns
  std::vector<Column*> predicted_;
  std::string json_scratch_;
  size_t reserve_rows_ = 0;
  // The last override per selector, when OverrideColumns is used.
  std::unordered_map<std::string_view, const ColumnSelector*> overrides_;
};

// ---- the value source side ----

// Equality of short texts such as member names, without a library call:
// up to 16 bytes as two overlapping words.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  if (n >= 8) {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  if (n >= 4) {
    uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 4);
    std::memcpy(&b0, b.data(), 4);
    std::memcpy(&a1, a.data() + n - 4, 4);
    std::memcpy(&b1, b.data() + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

template <typename V>
void AppendValueJSON(std::string& out, V& v, ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull:
      out += "null";
      return;
    case ValueKind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case ValueKind::kNumber:
      AppendJSONNumber(out, v.number());
      return;
    case ValueKind::kString:
      core::json::WriteString(out, v.string(), /*escape_html=*/true);
      return;
    case ValueKind::kArray:
    case ValueKind::kObject:
      v.AppendJSON(out);
      return;
  }
}

// Stores the number, Boolean or text `v` (of kind `kind`) in row `row` of
// `cells`; a value of another kind stores nothing. Inlined: every cell of the
// inferred columns passes here.
template <typename V>
[[gnu::always_inline]] inline void SetScalar(ColumnBuffer& cells, size_t row, V& v, ValueKind kind) {
  switch (kind) {
    case ValueKind::kNumber:
      cells.SetNumber(row, v.number());
      break;
    case ValueKind::kBool:
      cells.SetBool(row, v.boolean());
      break;
    case ValueKind::kString:
      cells.SetString(row, v.string());
      break;
    default:
      break;
  }
}

template <typename V>
core::Status ColumnOutput::Put(size_t row, V& v, ValueKind kind, ValueKind column_kind,
                               const std::string& name) {
  switch (conversion_) {
    case Conversion::kInferred:
      if (kind == ValueKind::kArray || kind == ValueKind::kObject) return {};
      if (kind != column_kind) return core::Fail(MixedKindsError(name, row, kind, column_kind));
      SetScalar(cells_, row, v, kind);
      return {};
    case Conversion::kNumber: {
      std::optional<double> d;
      if (kind == ValueKind::kNumber) d = v.number();
      else if (kind == ValueKind::kString) d = ParseFloatText(v.string());
      if (d) cells_.SetNumber(row, *d);
      return {};
    }
    case Conversion::kString: {
      if (kind == ValueKind::kString) {
        cells_.SetString(row, v.string());
      } else if (kind == ValueKind::kNumber) {
        cells_.SetString(row, core::json::FormatFloat(v.number(), core::json::FloatForm::kShort));
      } else if (kind == ValueKind::kBool) {
        cells_.SetString(row, v.boolean() ? "true" : "false");
      }
      return {};
    }
    case Conversion::kBoolean:
      if (kind == ValueKind::kBool) {
        cells_.SetBool(row, v.boolean());
      } else if (kind == ValueKind::kString && IsTrueText(v.string())) {
        cells_.SetBool(row, true);
      }
      return {};
    case Conversion::kTimestamp: {
      std::optional<core::Time> t;
      if (kind == ValueKind::kString) {
        std::string_view s = v.string();
        if (!s.empty()) t = GetTimeFromString(s, time_format_);
      } else if (kind == ValueKind::kNumber) {
        t = NumberAsTime(v.number(), time_format_);
      }
      if (t) cells_.SetTime(row, *std::move(t));
      return {};
    }
    case Conversion::kEpochMillis:
    case Conversion::kEpochSeconds: {
      std::optional<int64_t> count;
      if (kind == ValueKind::kString) count = ParseInt64Text(v.string());
      else if (kind == ValueKind::kNumber) count = TruncateToInt64(v.number());
      if (count) {
        cells_.SetTime(row, conversion_ == Conversion::kEpochMillis ? EpochMillis(*count) : EpochSeconds(*count));
      }
      return {};
    }
  }
  return {};
}

template <typename V>
core::Status ObjectColumns::Put(Column& c, size_t row, V& v) {
  if (c.last_row == row) return core::Fail(kErrRepeatedMember);
  c.last_row = row;
  ValueKind kind = v.kind();
  if (kind == ValueKind::kNull) return {};  // a null cell, or the text null of a JSON column
  if (c.kind == ValueKind::kNull) {
    c.kind = kind;
    if (kind == ValueKind::kArray || kind == ValueKind::kObject) {
      // A JSON column gets one text field whatever the selectors say.
      c.json = true;
      c.outputs.clear();
      c.json_cells.Reserve(reserve_rows_);
    } else {
      for (auto& out : c.outputs) out.Create(kind, reserve_rows_);
    }
  }
  if (c.json) {
    // Written once at its final size: growing the cell while writing would
    // reallocate it several times.
    json_scratch_.clear();
    AppendValueJSON(json_scratch_, v, kind);
    c.json_cells.SetString(row, json_scratch_);
    return {};
  }
  // The common column: one inferred field, and a value of its kind.
  if (ColumnOutput* only = c.outputs.only();
      only != nullptr && only->conversion() == Conversion::kInferred && kind == c.kind) {
    SetScalar(only->cells(), row, v, kind);
    return {};
  }
  for (auto& out : c.outputs) {
    if (auto st = out.Put(row, v, kind, c.kind, c.name); !st) return st;
  }
  return {};
}

template <typename V>
core::Status ObjectColumns::PutObject(size_t row, V& v) {
  return v.ForEachMember([&](std::string_view name, size_t index, V& member) -> core::Status {
    Column* c = nullptr;
    if (index < predicted_.size()) {
      Column* p = predicted_[index];
      if (p != nullptr && SameText(p->name, name)) c = p;
    } else {
      if (predicted_.empty()) predicted_.reserve(kScannedColumns);
      predicted_.resize(index + 1, nullptr);
    }
    if (c == nullptr) {
      c = &ColumnFor(name);
      predicted_[index] = c;
    }
    return Put(*c, row, member);
  });
}

// The list rule: one field or one field per column, one row per element.
template <typename V>
class ListRule {
 public:
  explicit ListRule(const ConverterOptions& opts) : opts_(opts), columns_(opts) {}

  core::Status Put(size_t row, V& v) {
    ValueKind kind = v.kind();
    if (mode_ == ValueKind::kNull) {
      if (kind == ValueKind::kNull) return {};
      mode_ = kind;
      data::FieldType type = kind == ValueKind::kNumber ? data::FieldTypeNullableFloat64
                             : kind == ValueKind::kBool ? data::FieldTypeNullableBool
                                                        : data::FieldTypeNullableString;
      cells_ = ColumnBuffer(type);
      if (mode_ != ValueKind::kObject) cells_.Reserve(reserve_rows_);
    }
    switch (mode_) {
      case ValueKind::kArray:
        if (kind != ValueKind::kNull) {
          json_scratch_.clear();
          AppendValueJSON(json_scratch_, v, kind);
          cells_.SetString(row, json_scratch_);
        }
        return {};
      case ValueKind::kObject:
        if (kind != ValueKind::kObject) return {};
        return columns_.PutObject(row, v);
      default:
        break;
    }
    // A list of scalars, typed by its first non-null element.
    if (kind == ValueKind::kNull || kind == ValueKind::kArray || kind == ValueKind::kObject) return {};
    if (kind != mode_) return core::Fail(MixedKindsError(opts_.FrameName, row, kind, mode_));
    SetScalar(cells_, row, v, kind);
    return {};
  }

  // The expected number of elements (a hint: any number still works).
  void ReserveRows(size_t n) {
    reserve_rows_ = n;
    // The list's own cells once it is known to be a list of scalars or arrays;
    // the columns' cells once they are made.
    if (mode_ != ValueKind::kNull && mode_ != ValueKind::kObject) cells_.Reserve(n);
    columns_.ReserveRows(n);
  }

  // Forgets what element `row` stored, so that it can be put again; what it
  // decided (the list's mode, column kinds) is what putting it again decides.
  void Rollback(size_t row) {
    cells_.Truncate(row);
    columns_.Rollback(row);
  }

  // Prepares appending what `part` read, the elements that follow this
  // rule's elements, read by a rule of the same options: adds to `copies`
  // each buffer of this rule with the part's buffer to append to it. Once
  // each is appended (ColumnBuffer::AppendPart), this rule holds what one
  // rule reading all the elements in order would hold. False when the two
  // typed the list or a column differently.
  bool PlanAppend(ListRule& part, std::vector<std::pair<ColumnBuffer*, ColumnBuffer*>>& copies) {
    if (part.mode_ == ValueKind::kNull) return true;
    if (mode_ == ValueKind::kNull) {
      mode_ = part.mode_;
      cells_ = ColumnBuffer(part.cells_.type());
      if (mode_ != ValueKind::kObject) cells_.Reserve(reserve_rows_);
    } else if (mode_ != part.mode_) {
      return false;
    }
    if (mode_ == ValueKind::kObject) return columns_.PlanAppend(part.columns_, copies);
    copies.emplace_back(&cells_, &part.cells_);
    return true;
  }

  // The frame of a list of n elements.
  data::Frame Finish(size_t n) {
    data::Frame frame = NewConvertedFrame(opts_);
    if (n == 0) return frame;
    if (mode_ == ValueKind::kObject) {
      frame.Fields = columns_.TakeFields(n);
    } else if (mode_ == ValueKind::kArray) {
      frame.Fields.push_back(cells_.Take(opts_.FrameName, n, "null"));
    } else if (mode_ != ValueKind::kNull) {
      frame.Fields.push_back(cells_.Take(opts_.FrameName, n));
    }
    if (frame.Fields.empty()) {
      frame.Fields.push_back(NewNullField(data::FieldTypeNullableString, n, opts_.FrameName));
    }
    return frame;
  }

 private:
  const ConverterOptions& opts_;
  ValueKind mode_ = ValueKind::kNull;  // kind of the first non-null element
  size_t reserve_rows_ = 0;
  ColumnBuffer cells_;
  ObjectColumns columns_;
  std::string json_scratch_;
};

// The object rule: one row, one field per member in ascending name order.
template <typename V>
core::Result<data::Frame> ObjectRule(const ConverterOptions& opts, V& v) {
  struct Member {
    std::string name;
    data::Field field;
  };
  std::vector<Member> members;
  auto st = v.ForEachMember([&](std::string_view name, size_t, V& m) -> core::Status {
    ValueKind kind = m.kind();
    data::Field f;
    switch (kind) {
      case ValueKind::kBool:
        f = NewNullField(data::FieldTypeNullableBool, 1, std::string(name));
        f.Typed<bool, true>().SetValue(0, m.boolean());
        break;
      case ValueKind::kNumber:
        f = NewNullField(data::FieldTypeNullableFloat64, 1, std::string(name));
        f.Typed<double, true>().SetValue(0, m.number());
        break;
      case ValueKind::kString:
        f = NewNullField(data::FieldTypeNullableString, 1, std::string(name));
        f.Typed<std::string, true>().SetValue(0, std::string(m.string()));
        break;
      case ValueKind::kNull:
        f = NewNullField(data::FieldTypeNullableString, 1, std::string(name));
        break;
      case ValueKind::kArray:
      case ValueKind::kObject: {
        f = NewNullField(data::FieldTypeNullableString, 1, std::string(name));
        std::string text;
        m.AppendJSON(text);
        f.Typed<std::string, true>().SetValue(0, std::move(text));
        break;
      }
    }
    members.push_back(Member{std::string(name), std::move(f)});
    return {};
  });
  if (!st) return core::Fail(st.error());
  // Ascending byte order; of repeated names the last one counts.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  data::Frame frame = NewConvertedFrame(opts);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i].name == members[i + 1].name) continue;
    frame.Fields.push_back(std::move(members[i].field));
  }
  return frame;
}

// A scalar: the object rule on {FrameName: value}.
template <typename V>
data::Frame ScalarRule(const ConverterOptions& opts, V& v) {
  ValueKind kind = v.kind();
  data::Frame frame = NewConvertedFrame(opts);
  data::Field f;
  switch (kind) {
    case ValueKind::kBool:
      f = NewNullField(data::FieldTypeNullableBool, 1, opts.FrameName);
      f.Typed<bool, true>().SetValue(0, v.boolean());
      break;
    case ValueKind::kNumber:
      f = NewNullField(data::FieldTypeNullableFloat64, 1, opts.FrameName);
      f.Typed<double, true>().SetValue(0, v.number());
      break;
    case ValueKind::kString:
      f = NewNullField(data::FieldTypeNullableString, 1, opts.FrameName);
      f.Typed<std::string, true>().SetValue(0, std::string(v.string()));
      break;
    default:
      f = NewNullField(data::FieldTypeNullableString, 1, opts.FrameName);
      break;
  }
  frame.Fields.push_back(std::move(f));
  return frame;
}

}  // namespace framing::internal
