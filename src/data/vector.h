// The value vectors behind frame fields.
//
// `Vector` is the interface that all 30 vector kinds implement (the generic
// cell operations, on CellValue). `TypedVector<T, kNullable>` is the one
// implementation: a single contiguous array of T (bools as bytes) plus, for the
// nullable kinds, one validity byte per cell. Its typed members are the fast
// path for code that fills or reads whole columns.
//
// Contract violations (an index outside the vector, a value of the wrong
// element kind, null into a non-nullable vector, a negative Extend) throw
// std::out_of_range or std::invalid_argument and leave the vector unchanged.
// Not safe for concurrent mutation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/cell.h"
#include "data/field_type.h"

namespace data {

class Vector {
 public:
  virtual ~Vector() = default;

  virtual FieldType Type() const = 0;
  virtual size_t Len() const = 0;

  // Stores v at i. Nullable kinds accept a value of their element kind or null;
  // non-nullable kinds only a value of their element kind.
  virtual void Set(size_t i, const CellValue& v) = 0;
  // As Set, but v must be a value (never null).
  virtual void SetConcrete(size_t i, const CellValue& v) = 0;
  // Appends v (as Set).
  virtual void Append(const CellValue& v) = 0;
  // The cell (null for a null cell of a nullable kind).
  virtual CellValue At(size_t i) const = 0;
  // A copy of the cell; the same as At, since cells are returned by value.
  virtual CellValue CopyAt(size_t i) const = 0;
  // (value, true), or (the element kind's zero value, false) for a null cell.
  virtual std::pair<CellValue, bool> ConcreteAt(size_t i) const = 0;
  virtual bool IsNull(size_t i) const = 0;
  // Appends n null cells (nullable) or n zero values.
  virtual void Extend(int64_t n) = 0;
  // For i < Len: shifts cells i.. up by one and stores v at i; for i == Len: appends.
  virtual void Insert(size_t i, const CellValue& v) = 0;
  // Removes cell i.
  virtual void Delete(size_t i) = 0;

  // Whether Set/Append/Insert would accept v (`concrete`: as SetConcrete).
  virtual bool Accepts(const CellValue& v, bool concrete = false) const = 0;
  // A deep copy.
  virtual std::unique_ptr<Vector> Clone() const = 0;
  // A vector of the same kind with n zero or null cells.
  virtual std::unique_ptr<Vector> NewOfSameType(size_t n) const = 0;
  // Copies cell `src_i` of `src` into cell i. REQUIRES: src has the same Type().
  virtual void SetFrom(size_t i, const Vector& src, size_t src_i) = 0;
  // Appends cell `src_i` of `src`. REQUIRES: src has the same Type().
  virtual void AppendFrom(const Vector& src, size_t src_i) = 0;
};

namespace internal {
[[noreturn]] void ThrowIndexOutOfRange(size_t i, size_t len);
[[noreturn]] void ThrowWrongKind(FieldType vector_type, const CellValue& v);
[[noreturn]] void ThrowWrongKind(FieldType vector_type, std::string_view element_name);
[[noreturn]] void ThrowNullIntoNonNullable(FieldType vector_type);
[[noreturn]] void ThrowInsertBeyondEnd();
[[noreturn]] void ThrowNegativeExtend(int64_t n);
[[noreturn]] void ThrowTypeMismatch(FieldType want, FieldType got);
}  // namespace internal

// The cells of one vector kind, one contiguous array of the element's storage.
template <Element T>
class ArrayColumn {
 public:
  using Stored = typename ElementTraits<T>::Stored;
  ArrayColumn() = default;
  explicit ArrayColumn(size_t n) : v_(n) {}
  explicit ArrayColumn(std::vector<Stored> v) : v_(std::move(v)) {}

  size_t size() const { return v_.size(); }
  void resize(size_t n) { v_.resize(n); }
  void reserve(size_t n) { v_.reserve(n); }
  ElementRef<T> Get(size_t i) const {
    if constexpr (std::is_same_v<T, bool>) return v_[i] != 0;
    else return v_[i];
  }
  void Set(size_t i, T v) { v_[i] = static_cast<Stored>(std::move(v)); }
  void SetZero(size_t i) { v_[i] = Stored{}; }
  void PushBack(T v) { v_.push_back(static_cast<Stored>(std::move(v))); }
  void PushZero() { v_.emplace_back(); }
  void Insert(size_t i, T v) { v_.insert(v_.begin() + static_cast<ptrdiff_t>(i), static_cast<Stored>(std::move(v))); }
  void InsertZero(size_t i) { v_.insert(v_.begin() + static_cast<ptrdiff_t>(i), Stored{}); }
  void Erase(size_t i) { v_.erase(v_.begin() + static_cast<ptrdiff_t>(i)); }
  void CopyCell(size_t i, const ArrayColumn& src, size_t j) { v_[i] = src.v_[j]; }
  void AppendCell(const ArrayColumn& src, size_t j) { v_.push_back(src.v_[j]); }

  const std::vector<Stored>& vec() const { return v_; }
  std::vector<Stored>& vec() { return v_; }

 private:
  std::vector<Stored> v_;
};

// The cells of the time kinds. Each cell is its instant as signed nanoseconds
// since the Unix epoch (what the Arrow encoding writes, so that column is one
// copy) plus an index into a small table of the vector's zones. Instants that
// int64 nanoseconds cannot hold (before 1678 or after 2262, such as the zero
// time) are kept exactly in a side table; their nanosecond slot holds the
// wrapped value that core::Time::UnixNano gives.
class TimeColumn {
 public:
  TimeColumn();
  explicit TimeColumn(size_t n) : TimeColumn() { resize(n); }
  // Copies leave the zone index behind; it is rebuilt when needed.
  TimeColumn(const TimeColumn& o)
      : ns_(o.ns_), ref_(o.ref_), zones_(o.zones_), exact_(o.exact_), last_zone_(o.last_zone_) {}
  TimeColumn& operator=(const TimeColumn& o) {
    if (this != &o) *this = TimeColumn(o);
    return *this;
  }
  TimeColumn(TimeColumn&&) noexcept = default;
  TimeColumn& operator=(TimeColumn&&) noexcept = default;
  // Replaces the cells with `times`, for converters that collect a column of
  // instants first and hand it over whole (mutable_values() = times).
  TimeColumn& operator=(const std::vector<core::Time>& times);

  size_t size() const { return ns_.size(); }
  void resize(size_t n);
  void reserve(size_t n);
  core::Time Get(size_t i) const;
  void Set(size_t i, const core::Time& t);
  void SetZero(size_t i);
  void PushBack(const core::Time& t);
  void PushZero();
  void Insert(size_t i, const core::Time& t);
  void InsertZero(size_t i);
  void Erase(size_t i);
  void CopyCell(size_t i, const TimeColumn& src, size_t j);
  void AppendCell(const TimeColumn& src, size_t j);
  // Appends every cell of `src` (another column), in order.
  void AppendColumn(const TimeColumn& src);

  // Nanoseconds since the Unix epoch per cell, wrapped as core::Time::UnixNano.
  const std::vector<int64_t>& unix_nanos() const { return ns_; }
  // True when cell i's instant is exactly unix_nanos()[i] (no wrap).
  bool InNanoRange(size_t i) const { return (ref_[i] & kExactBit) == 0; }

 private:
  static constexpr uint32_t kExactBit = 0x80000000u;
  struct Exact {
    int64_t sec;
    int32_t nsec;
    uint32_t zone;
  };
  // The cell reference (zone index, or kExactBit | index into exact_) for t.
  uint32_t Encode(const core::Time& t, int64_t& ns);
  uint32_t ZoneIndex(const core::Zone& z);
  uint32_t Import(const TimeColumn& src, size_t j, int64_t& ns);

  std::vector<int64_t> ns_;
  std::vector<uint32_t> ref_;
  std::vector<core::Zone> zones_;  // zone 0: UTC
  std::vector<Exact> exact_;       // entry 0: the zero time
  uint32_t last_zone_ = 0;
  std::shared_ptr<void> index_;  // zone key -> index, built once the table grows
};

// The cells of the text kinds, laid out as Arrow lays out text: the bytes of
// every cell in one buffer, each cell an offset and a length into it, so that
// filling a column allocates per column, not per cell, and encoding it copies
// one run of bytes. Cells appended in order lie back to back (Packed); a cell
// set again to a longer text gets new bytes at the end of the buffer, and the
// bytes no cell uses are dropped once they outweigh the used ones.
class TextColumn {
 public:
  TextColumn() = default;
  explicit TextColumn(size_t n) {
    if (n > 0) resize(n);
  }
  explicit TextColumn(const std::vector<std::string>& texts);

  size_t size() const { return cells_.size(); }
  // New cells hold the empty text.
  void resize(size_t n);
  void reserve(size_t n) { cells_.reserve(n); }
  // Room for `n` bytes of text in all.
  void ReserveBytes(size_t n) { bytes_.reserve(n); }
  std::string_view Get(size_t i) const {
    return std::string_view(bytes_.data() + cells_[i].offset, cells_[i].size);
  }
  std::string_view operator[](size_t i) const { return Get(i); }
  void Set(size_t i, std::string_view v);
  void SetZero(size_t i) { Set(i, std::string_view()); }
  void PushBack(std::string_view v) {
    if (Aliases(v)) {
      PushBackCopy(v);
      return;
    }
    const size_t at = bytes_.size();
    cells_.push_back(Cell{at, v.size()});
    if (bytes_.capacity() - at >= v.size()) {
      // Within the room reserved: written in place, without a library call
      // to append.
      bytes_.resize_and_overwrite(at + v.size(), [&](char* p, size_t n) {
        if (!v.empty()) std::memcpy(p + at, v.data(), v.size());
        return n;
      });
    } else {
      bytes_.append(v);
    }
  }
  void PushZero() { cells_.push_back(Cell{bytes_.size(), 0}); }
  void Insert(size_t i, std::string_view v);
  void InsertZero(size_t i) { Insert(i, std::string_view()); }
  void Erase(size_t i);
  void CopyCell(size_t i, const TextColumn& src, size_t j) { Set(i, src.Get(j)); }
  void AppendCell(const TextColumn& src, size_t j) { PushBack(src.Get(j)); }
  // Appends every cell of `src` (another column), in order: one copy of its
  // bytes when it is packed.
  void AppendColumn(const TextColumn& src);

  // The bytes of all cells together.
  size_t TextBytes() const { return bytes_.size() - unused_; }
  // Whether the cells lie back to back in order from the buffer's start, so
  // that Bytes() is their concatenation and cell i starts at Offset(i).
  bool Packed() const { return packed_; }
  std::string_view Bytes() const { return bytes_; }
  size_t Offset(size_t i) const { return cells_[i].offset; }

 private:
  struct Cell {
    size_t offset;
    size_t size;
  };
  bool Aliases(std::string_view v) const {
    return !v.empty() && v.data() >= bytes_.data() && v.data() < bytes_.data() + bytes_.size();
  }
  void PushBackCopy(std::string_view v);
  // Compacts once the unused bytes outweigh the used ones.
  void MaybeCompact();
  // Rewrites the buffer with only the used bytes, in cell order.
  void Compact();

  std::vector<Cell> cells_;
  std::string bytes_;
  size_t unused_ = 0;  // bytes of the buffer no cell uses
  bool packed_ = true;
};

template <Element T>
using ColumnOf = std::conditional_t<std::is_same_v<T, core::Time>, TimeColumn,
                                    std::conditional_t<std::is_same_v<T, std::string>, TextColumn, ArrayColumn<T>>>;

template <Element T, bool kNullable>
class TypedVector final : public Vector {
 public:
  using Stored = typename ElementTraits<T>::Stored;
  using Column = ColumnOf<T>;
  // Times and texts have a column type of their own; the others are a std::vector.
  static constexpr bool kOwnColumn = std::is_same_v<T, core::Time> || std::is_same_v<T, std::string>;
  static constexpr FieldType kType =
      kNullable ? FieldType(ElementTraits<T>::kType.Code() + 1) : ElementTraits<T>::kType;

  explicit TypedVector(size_t n = 0) : values_(n), valid_(kNullable ? n : 0, 0) {}
  explicit TypedVector(std::vector<Stored> values)
    requires(!std::is_same_v<T, core::Time>)
      : values_(std::move(values)) {
    if constexpr (kNullable) valid_.assign(values_.size(), 1);
  }

  // ---- typed access ----
  size_t size() const { return values_.size(); }
  void Reserve(size_t n) {
    values_.reserve(n);
    if constexpr (kNullable) valid_.reserve(n);
  }
  // The value at i; the zero value for a null cell.
  ElementRef<T> Get(size_t i) const {
    CheckIndex(i);
    return values_.Get(i);
  }
  // REQUIRES: i < size().
  bool Valid(size_t i) const {
    if constexpr (kNullable) return valid_[i] != 0;
    return true;
  }
  void SetValue(size_t i, T v) {
    CheckIndex(i);
    StoreValue(i, std::move(v));
  }
  void SetNull(size_t i) {
    static_assert(kNullable, "SetNull on a non-nullable vector");
    CheckIndex(i);
    values_.SetZero(i);
    valid_[i] = 0;
  }
  void AppendValue(T v) {
    values_.PushBack(std::move(v));
    if constexpr (kNullable) valid_.push_back(1);
  }
  void AppendNull() {
    static_assert(kNullable, "AppendNull on a non-nullable vector");
    values_.PushZero();
    valid_.push_back(0);
  }
  // The contiguous cells (null cells hold the zero value): a std::vector of
  // the element's storage, or the TimeColumn of the time kinds. For nullable
  // kinds, validity() holds one byte per cell, 1 present and 0 null (empty for
  // non-nullable kinds). Writers through mutable_validity() keep it at 0 or 1.
  decltype(auto) values() const {
    if constexpr (kOwnColumn) return static_cast<const Column&>(values_);
    else return static_cast<const std::vector<Stored>&>(values_.vec());
  }
  decltype(auto) mutable_values() {
    if constexpr (kOwnColumn) return static_cast<Column&>(values_);
    else return static_cast<std::vector<Stored>&>(values_.vec());
  }
  const Column& column() const { return values_; }
  Column& mutable_column() { return values_; }
  const std::vector<uint8_t>& validity() const { return valid_; }
  std::vector<uint8_t>& mutable_validity() { return valid_; }

  // ---- Vector ----
  FieldType Type() const override { return kType; }
  size_t Len() const override { return values_.size(); }

  void Set(size_t i, const CellValue& v) override {
    CheckIndex(i);
    if (v.IsNull()) {
      if constexpr (kNullable) {
        values_.SetZero(i);
        valid_[i] = 0;
        return;
      } else {
        internal::ThrowNullIntoNonNullable(kType);
      }
    }
    StoreValue(i, Extract(v));
  }
  void SetConcrete(size_t i, const CellValue& v) override {
    CheckIndex(i);
    StoreValue(i, Extract(v));
  }
  void Append(const CellValue& v) override {
    if (v.IsNull()) {
      if constexpr (kNullable) {
        AppendNull();
        return;
      } else {
        internal::ThrowNullIntoNonNullable(kType);
      }
    }
    AppendValue(Extract(v));
  }
  CellValue At(size_t i) const override {
    CheckIndex(i);
    if (!Valid(i)) return CellValue();
    return CellValue(T(values_.Get(i)));
  }
  CellValue CopyAt(size_t i) const override { return At(i); }
  std::pair<CellValue, bool> ConcreteAt(size_t i) const override {
    CheckIndex(i);
    if (!Valid(i)) return {CellValue(T{}), false};
    return {CellValue(T(values_.Get(i))), true};
  }
  bool IsNull(size_t i) const override {
    CheckIndex(i);
    return !Valid(i);
  }
  void Extend(int64_t n) override {
    if (n < 0) internal::ThrowNegativeExtend(n);
    values_.resize(values_.size() + static_cast<size_t>(n));
    if constexpr (kNullable) valid_.resize(values_.size(), 0);
  }
  void Insert(size_t i, const CellValue& v) override {
    if (i > values_.size()) internal::ThrowInsertBeyondEnd();
    if (!Accepts(v)) Reject(v);
    if (v.IsNull()) {
      values_.InsertZero(i);
      if constexpr (kNullable) valid_.insert(valid_.begin() + static_cast<ptrdiff_t>(i), 0);
      return;
    }
    values_.Insert(i, v.Get<T>());
    if constexpr (kNullable) valid_.insert(valid_.begin() + static_cast<ptrdiff_t>(i), 1);
  }
  void Delete(size_t i) override {
    CheckIndex(i);
    values_.Erase(i);
    if constexpr (kNullable) valid_.erase(valid_.begin() + static_cast<ptrdiff_t>(i));
  }
  bool Accepts(const CellValue& v, bool concrete = false) const override {
    if (v.IsNull()) return kNullable && !concrete;
    return v.Holds<T>();
  }
  std::unique_ptr<Vector> Clone() const override { return std::make_unique<TypedVector>(*this); }
  std::unique_ptr<Vector> NewOfSameType(size_t n) const override {
    return std::make_unique<TypedVector>(n);
  }
  void SetFrom(size_t i, const Vector& src, size_t src_i) override {
    CheckIndex(i);
    const TypedVector& s = Same(src);
    s.CheckIndex(src_i);
    values_.CopyCell(i, s.values_, src_i);
    if constexpr (kNullable) valid_[i] = s.valid_[src_i];
  }
  void AppendFrom(const Vector& src, size_t src_i) override {
    const TypedVector& s = Same(src);
    s.CheckIndex(src_i);
    values_.AppendCell(s.values_, src_i);
    if constexpr (kNullable) valid_.push_back(s.valid_[src_i]);
  }

 private:
  void CheckIndex(size_t i) const {
    if (i >= values_.size()) internal::ThrowIndexOutOfRange(i, values_.size());
  }
  void StoreValue(size_t i, T v) {
    values_.Set(i, std::move(v));
    if constexpr (kNullable) valid_[i] = 1;
  }
  const T& Extract(const CellValue& v) const {
    if (const T* p = v.GetIf<T>()) return *p;
    Reject(v);
  }
  [[noreturn]] void Reject(const CellValue& v) const {
    if (v.IsNull()) internal::ThrowNullIntoNonNullable(kType);
    internal::ThrowWrongKind(kType, v);
  }
  const TypedVector& Same(const Vector& src) const {
    if (src.Type() != kType) internal::ThrowTypeMismatch(kType, src.Type());
    return static_cast<const TypedVector&>(src);
  }

  Column values_;
  std::vector<uint8_t> valid_;
};

// Calls f.template operator()<T, kNullable>() for the vector kind of `type`.
// REQUIRES: type.Valid(); otherwise throws std::invalid_argument.
template <typename F>
decltype(auto) DispatchFieldType(FieldType type, F&& f);

namespace internal {
[[noreturn]] void ThrowUnsupportedFieldType();
}  // namespace internal

template <typename F>
decltype(auto) DispatchFieldType(FieldType type, F&& f) {
  switch (type.Code()) {
#define VK_DATA_CASE(code, T)        \
  case code:                         \
    return f.template operator()<T, false>(); \
  case code + 1:                     \
    return f.template operator()<T, true>();
    VK_DATA_CASE(1, int8_t)
    VK_DATA_CASE(3, int16_t)
    VK_DATA_CASE(5, int32_t)
    VK_DATA_CASE(7, int64_t)
    VK_DATA_CASE(9, uint8_t)
    VK_DATA_CASE(11, uint16_t)
    VK_DATA_CASE(13, uint32_t)
    VK_DATA_CASE(15, uint64_t)
    VK_DATA_CASE(17, float)
    VK_DATA_CASE(19, double)
    VK_DATA_CASE(21, std::string)
    VK_DATA_CASE(23, bool)
    VK_DATA_CASE(25, core::Time)
    VK_DATA_CASE(27, RawJSON)
    VK_DATA_CASE(29, EnumItemIndex)
#undef VK_DATA_CASE
  }
  internal::ThrowUnsupportedFieldType();
}

}  // namespace data
