/*
 * Collects values that arrive row by row into typed, nullable columns and hands them over as frame
 * fields. ObjectColumns finds or makes the column for a member name, ColumnOutput settles the type
 * of each of its fields, and ColumnBuffer stores the cells, with skipped rows padded as nulls.
 * Rows must come in ascending order, and taking the fields comes last because it moves the cells
 * out. Columns read in separate parts are joined in two steps: PlanAppend settles types and pairs
 * up the buffers, then AppendPart runs on each pair.
 */
#include "framing/rules.h"

#include <stdexcept>

namespace framing::internal {

const core::Error kErrRepeatedMember = core::Marker("repeated member name");

std::string_view ValueKindName(ValueKind k) {
  switch (k) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBool:
      return "boolean";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kString:
      return "string";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kObject:
      return "object";
  }
  return "unknown";
}

// The match is exact and case-sensitive: "Number", an empty type or an unknown one falls through
// to kInferred, so a wrong type is not reported as an error.
Conversion ConversionOf(std::string_view type) {
  if (type == "number") return Conversion::kNumber;
  if (type == "string") return Conversion::kString;
  if (type == "boolean") return Conversion::kBoolean;
  if (type == "timestamp") return Conversion::kTimestamp;
  if (type == "timestamp_epoch") return Conversion::kEpochMillis;
  if (type == "timestamp_epoch_s") return Conversion::kEpochSeconds;
  return Conversion::kInferred;
}

// Wraps kErrMixedKinds with %w, so that callers can still recognise the error by that value
// whatever the text says.
core::Error MixedKindsError(std::string_view column, size_t row, ValueKind got, ValueKind want) {
  return core::Errorf("%w: row %d of column %q holds a %s, but the column's first value is a %s",
                      kErrMixedKinds, row, column, ValueKindName(got), ValueKindName(want));
}

// Meta stays unset when there is no query text, so code that adds metadata later must be ready to
// create it.
data::Frame NewConvertedFrame(const ConverterOptions& opts) {
  data::Frame frame(opts.FrameName, {});
  if (!opts.ExecutedQueryString.empty()) {
    auto meta = std::make_shared<data::FrameMeta>();
    meta->ExecutedQueryString = opts.ExecutedQueryString;
    frame.Meta = std::move(meta);
  }
  return frame;
}

data::Field NewNullField(data::FieldType type, size_t n, std::string name) {
  data::Field f = data::NewFieldFromFieldType(type, n);
  f.Name = std::move(name);
  return f;
}

// The size of valid_ is the number of rows held; the value store of the buffer's type must grow in
// step with it. With rows 0 and 1 stored, setting row 4 first pads rows 2 and 3 with a zero value
// and validity 0. Setting row 1 again would ask for 1 row where 2 are held, and throws.
void ColumnBuffer::PadTo(size_t rows) {
  if (rows < valid_.size()) throw std::logic_error("column rows out of order");
  switch (type_.Code()) {
    case data::FieldTypeNullableFloat64.Code():
      numbers_.resize(rows);
      break;
    case data::FieldTypeNullableBool.Code():
      bools_.resize(rows);
      break;
    case data::FieldTypeNullableTime.Code():
      Times().resize(rows);
      break;
    default:
      strings_.resize(rows);
      break;
  }
  valid_.resize(rows, 0);
}

void ColumnBuffer::Reserve(size_t n) {
  switch (type_.Code()) {
    case data::FieldTypeNullableFloat64.Code():
      numbers_.reserve(n);
      break;
    case data::FieldTypeNullableBool.Code():
      bools_.reserve(n);
      break;
    case data::FieldTypeNullableTime.Code():
      Times().reserve(n);
      break;
    default:
      strings_.reserve(n);
      // Text bytes as the cells so far suggest, so that the buffer of a
      // large column is not copied while it grows.
      if (strings_.size() > 0) {
        // The 1 keeps the estimate above zero when all cells so far are empty, and a quarter is
        // added as slack. For example, 1000 bytes in 100 cells give 11 per cell, then 11 + 2 = 13,
        // so room for 10000 cells reserves 130000 bytes.
        const size_t per_cell = strings_.TextBytes() / strings_.size() + 1;
        strings_.ReserveBytes(n * (per_cell + per_cell / 4));
      }
      break;
  }
  valid_.reserve(n);
}

void ColumnBuffer::Truncate(size_t rows) {
  if (valid_.size() <= rows) return;
  // Only the store of the buffer's own type holds cells. The min keeps resize from growing the
  // unused ones, which are empty, up to `rows`.
  numbers_.resize(std::min(numbers_.size(), rows));
  bools_.resize(std::min(bools_.size(), rows));
  if (strings_.size() > rows) strings_.resize(rows);
  if (times_ && times_->size() > rows) times_->resize(rows);
  valid_.resize(rows);
}

namespace {

// Builds the field by moving both stores into a nullable vector, so no cell is copied. Values and
// validity must have the same length, which the PadTo in Take ensures.
template <typename T, typename Values>
data::Field Adopt(std::string name, Values values, std::vector<uint8_t> valid) {
  auto vec = std::make_unique<data::TypedVector<T, true>>();
  vec->mutable_values() = std::move(values);
  vec->mutable_validity() = std::move(valid);
  return data::Field(std::move(name), std::nullopt, std::move(vec));
}

}  // namespace

data::Field ColumnBuffer::Take(std::string name, size_t n, const char* fill_nulls_with) {
  // Turns trailing rows that were never written into nulls. It throws if the buffer already holds
  // more than n rows.
  PadTo(n);
  switch (type_.Code()) {
    case data::FieldTypeNullableFloat64.Code():
      return Adopt<double>(std::move(name), std::move(numbers_), std::move(valid_));
    case data::FieldTypeNullableBool.Code():
      return Adopt<bool>(std::move(name), std::move(bools_), std::move(valid_));
    case data::FieldTypeNullableTime.Code():
      return Adopt<core::Time>(std::move(name), std::move(Times()), std::move(valid_));
    default:
      if (fill_nulls_with != nullptr) {
        for (size_t i = 0; i < n; ++i) {
          if (!valid_[i]) {
            strings_.Set(i, fill_nulls_with);
            valid_[i] = 1;
          }
        }
      }
      return Adopt<std::string>(std::move(name), std::move(strings_), std::move(valid_));
  }
}

bool ColumnBuffer::AppendPart(ColumnBuffer& part, size_t rows) {
  // Comes before the type check, so a part without cells is accepted whatever its type; its rows
  // become nulls at the next padding.
  if (part.valid_.empty()) return true;
  // Also refuses when this buffer already reaches past `rows`, since the part's cells would then
  // land on the wrong rows.
  if (type_.Code() != part.type_.Code() || valid_.size() > rows) return false;
  // Aligns the part's row 0 with row `rows`: with 3 cells held and `rows` at 5, two nulls go in
  // first.
  Pad(rows);
  switch (type_.Code()) {
    case data::FieldTypeNullableFloat64.Code():
      numbers_.insert(numbers_.end(), part.numbers_.begin(), part.numbers_.end());
      break;
    case data::FieldTypeNullableBool.Code():
      bools_.insert(bools_.end(), part.bools_.begin(), part.bools_.end());
      break;
    case data::FieldTypeNullableTime.Code():
      Times().AppendColumn(part.Times());
      break;
    default:
      strings_.AppendColumn(part.strings_);
      break;
  }
  valid_.insert(valid_.end(), part.valid_.begin(), part.valid_.end());
  part = ColumnBuffer();
  return true;
}

// An explicit conversion fixes the type whatever the values are; only kInferred looks at the
// column's kind, with text for strings and for columns that never saw a value. It must run before
// the first cell is stored, because SetType drops the cells held.
void ColumnOutput::Create(ValueKind column_kind, size_t rows) {
  data::FieldType type = data::FieldTypeNullableString;
  switch (conversion_) {
    case Conversion::kInferred:
      if (column_kind == ValueKind::kNumber) type = data::FieldTypeNullableFloat64;
      else if (column_kind == ValueKind::kBool) type = data::FieldTypeNullableBool;
      break;
    case Conversion::kNumber:
      type = data::FieldTypeNullableFloat64;
      break;
    case Conversion::kString:
      break;
    case Conversion::kBoolean:
      type = data::FieldTypeNullableBool;
      break;
    case Conversion::kTimestamp:
    case Conversion::kEpochMillis:
    case Conversion::kEpochSeconds:
      type = data::FieldTypeNullableTime;
      break;
  }
  cells_.SetType(type);
  cells_.Reserve(rows);
}

// Keeps a reference to `opts` and pointers to its selectors, so the options must outlive this
// object.
ObjectColumns::ObjectColumns(const ConverterOptions& opts) : opts_(opts) {
  for (const auto& sel : opts_.OverrideColumns) overrides_[sel.Selector] = &sel;  // the last one wins
}

void ObjectColumns::AddOutputs(std::string_view name, ColumnOutputs& outputs) const {
  auto matches = [&](const ColumnSelector& sel) {
    return sel.Alias == name || (sel.Alias.empty() && sel.Selector == name);
  };
  if (!opts_.OverrideColumns.empty()) {
    // The override columns stand in for the columns: one selector per column name.
    auto it = overrides_.find(name);
    // A column without an override still gets an inferred field. One whose override carries an
    // alias other than the column's name gets no output.
    if (it == overrides_.end()) {
      outputs.emplace_back(Conversion::kInferred, {});
    } else if (matches(*it->second)) {
      outputs.emplace_back(ConversionOf(it->second->Type), it->second->TimeFormat);
    }
  } else if (opts_.Columns.empty()) {
    outputs.emplace_back(Conversion::kInferred, {});
  } else {
    // Each matching selector adds an output, in selector order: two selectors for "a", typed
    // number and string, give two fields named "a". With no match the column has no output, and
    // yields a field only if it turns out to hold JSON.
    for (const auto& sel : opts_.Columns) {
      if (matches(sel)) outputs.emplace_back(ConversionOf(sel.Type), sel.TimeFormat);
    }
  }
}

ObjectColumns::Column& ObjectColumns::ColumnFor(std::string_view name) {
  // A few columns are looked for one by one; the map of names is made once
  // there are more.
  if (by_name_.empty() && columns_.size() <= kScannedColumns) {
    for (const auto& c : columns_) {
      if (SameText(c->name, name)) return *c;
    }
  } else {
    if (by_name_.empty()) {
      for (const auto& c : columns_) by_name_.emplace(std::string_view(c->name), c.get());
    }
    if (auto it = by_name_.find(name); it != by_name_.end()) return *it->second;
  }
  // Columns live on the heap, so the pointers in predicted_ and the map, and the map's keys that
  // view c->name, stay valid while columns_ grows.
  auto c = std::make_unique<Column>();
  c->name = std::string(name);
  AddOutputs(name, c->outputs);
  Column* p = c.get();
  if (columns_.empty()) columns_.reserve(kScannedColumns);
  columns_.push_back(std::move(c));
  // Adds to the map only once it exists. A first entry put in here would make the lookup above
  // take the map as complete and miss the earlier columns.
  if (!by_name_.empty()) by_name_.emplace(std::string_view(p->name), p);
  return *p;
}

void ObjectColumns::ReserveRows(size_t n) {
  reserve_rows_ = n;
  for (auto& c : columns_) {
    if (c->json) c->json_cells.Reserve(n);
    // Outputs of a column that has seen no value have no settled type yet; Create reserves for
    // them later from reserve_rows_.
    if (c->kind != ValueKind::kNull) {
      for (auto& out : c->outputs) out.Reserve(n);
    }
  }
}

void ObjectColumns::Rollback(size_t row) {
  for (auto& c : columns_) {
    // Without this reset, putting the row again would look like a repeated member name and fail
    // with kErrRepeatedMember. The columns and kinds that the row brought in stay.
    if (c->last_row == row) c->last_row = SIZE_MAX;
    c->json_cells.Truncate(row);
    for (auto& out : c->outputs) out.Truncate(row);
  }
}

std::vector<data::Field> ObjectColumns::TakeFields(size_t n) {
  std::sort(columns_.begin(), columns_.end(),
            [](const std::unique_ptr<Column>& a, const std::unique_ptr<Column>& b) { return a->name < b->name; });
  std::vector<data::Field> fields;
  fields.reserve(columns_.size());
  for (auto& c : columns_) {
    if (c->json) {
      // Rows where the member was null or absent become the text "null", so a JSON column has no
      // null cells.
      fields.push_back(c->json_cells.Take(c->name, n, "null"));
      continue;
    }
    for (auto& out : c->outputs) {
      // The type was never settled because no value came, so it is done here: an inferred output
      // becomes text, while a timestamp one still becomes a time field.
      if (c->kind == ValueKind::kNull) out.Create(ValueKind::kNull);
      fields.push_back(out.TakeField(c->name, n));
    }
  }
  // Both hold pointers into the columns about to be destroyed.
  by_name_.clear();
  predicted_.clear();
  columns_.clear();
  return fields;
}

// Moves no cells itself, but does change this object's columns, and those changes remain when it
// returns false.
bool ObjectColumns::PlanAppend(ObjectColumns& part,
                               std::vector<std::pair<ColumnBuffer*, ColumnBuffer*>>& copies) {
  auto is_json = [](ValueKind k) { return k == ValueKind::kArray || k == ValueKind::kObject; };
  for (auto& from : part.columns_) {
    if (from->kind == ValueKind::kNull) continue;  // only null cells: nothing to add
    Column& c = ColumnFor(from->name);
    if (c.kind == ValueKind::kNull) {
      c.kind = from->kind;
      if (from->json) {
        c.json = true;
        c.outputs.clear();
        c.json_cells.Reserve(reserve_rows_);
      } else {
        for (auto& out : c.outputs) out.Create(c.kind, reserve_rows_);
      }
    } else if (c.kind != from->kind && !(is_json(c.kind) && is_json(from->kind))) {
      // Arrays and objects may mix, as both are stored as JSON text. An array column cannot take a
      // part that began with a number, though: one reader would have written that number as JSON
      // text, while the part holds it as a float64 cell.
      return false;
    }
    if (c.json) {
      copies.emplace_back(&c.json_cells, &from->json_cells);
      continue;
    }
    if (c.outputs.size() != from->outputs.size()) return false;
    // Outputs pair up by position, which relies on both sides having built them from the same
    // selectors in the same order.
    for (size_t j = 0; j < c.outputs.size(); ++j) copies.emplace_back(&c.outputs[j].cells(), &from->outputs[j].cells());
  }
  return true;
}

}  // namespace framing::internal
