// The element kinds of frame fields and the dynamically typed cell value.
//
// Each FieldType pair stores one C++ element type (ElementTraits maps between
// them). CellValue holds one cell of any kind, or null; the generic field and
// frame operations take and return it, while the typed operations of Field
// (Field::Set<T>, Field::Get<T>, ...) avoid it on hot paths. Values are plain
// data, safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/time.h"
#include "data/field_type.h"

namespace data {

// An index into the enum texts of a field's configuration (TypeConfig.Enum.Text).
enum class EnumItemIndex : uint16_t {};

// Raw JSON text as stored in a JSON field; not validated on store.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Maps an element type to its non-nullable FieldType and its in-memory storage
// (bool is stored as one byte per cell so that every vector is one contiguous
// array).
template <typename T>
struct ElementTraits;

#define VK_DATA_ELEMENT(T, StoredT, code, name)     \
  template <>                                       \
  struct ElementTraits<T> {                         \
    using Stored = StoredT;                         \
    static constexpr FieldType kType{code};         \
    static constexpr std::string_view kName = name; \
  };
VK_DATA_ELEMENT(int8_t, int8_t, 1, "int8")
VK_DATA_ELEMENT(int16_t, int16_t, 3, "int16")
VK_DATA_ELEMENT(int32_t, int32_t, 5, "int32")
VK_DATA_ELEMENT(int64_t, int64_t, 7, "int64")
VK_DATA_ELEMENT(uint8_t, uint8_t, 9, "uint8")
VK_DATA_ELEMENT(uint16_t, uint16_t, 11, "uint16")
VK_DATA_ELEMENT(uint32_t, uint32_t, 13, "uint32")
VK_DATA_ELEMENT(uint64_t, uint64_t, 15, "uint64")
VK_DATA_ELEMENT(float, float, 17, "float32")
VK_DATA_ELEMENT(double, double, 19, "float64")
VK_DATA_ELEMENT(std::string, std::string, 21, "string")
VK_DATA_ELEMENT(bool, uint8_t, 23, "bool")
VK_DATA_ELEMENT(core::Time, core::Time, 25, "time.Time")
VK_DATA_ELEMENT(RawJSON, RawJSON, 27, "json.RawMessage")
VK_DATA_ELEMENT(EnumItemIndex, EnumItemIndex, 29, "data.EnumItemIndex")
#undef VK_DATA_ELEMENT

template <typename T>
concept Element = requires { ElementTraits<T>::kType; };

// What typed reads return: small kinds and instants by value, texts as a view
// of the cell (valid until the column changes), the others by reference.
template <Element T>
using ElementRef = std::conditional_t<
    (std::is_trivially_copyable_v<T> && sizeof(T) <= 8) || std::is_same_v<T, core::Time>, T,
    std::conditional_t<std::is_same_v<T, std::string>, std::string_view, const T&>>;

// One cell: null, or a value of one of the 15 element kinds.
class CellValue {
 public:
  using Variant = std::variant<std::monostate, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                               uint32_t, uint64_t, float, double, std::string, bool, core::Time,
                               RawJSON, EnumItemIndex>;

  CellValue() = default;  // null
  CellValue(std::nullopt_t) {}
  CellValue(std::nullptr_t) {}
  CellValue(int8_t v) : v_(v) {}
  CellValue(int16_t v) : v_(v) {}
  CellValue(int32_t v) : v_(v) {}
  CellValue(int64_t v) : v_(v) {}
  CellValue(uint8_t v) : v_(v) {}
  CellValue(uint16_t v) : v_(v) {}
  CellValue(uint32_t v) : v_(v) {}
  CellValue(uint64_t v) : v_(v) {}
  CellValue(float v) : v_(v) {}
  CellValue(double v) : v_(v) {}
  CellValue(std::string v) : v_(std::move(v)) {}
  CellValue(std::string_view v) : v_(std::string(v)) {}
  CellValue(const char* v) : v_(std::string(v ? v : "")) {}
  CellValue(bool v) : v_(v) {}
  CellValue(core::Time v) : v_(std::move(v)) {}
  CellValue(RawJSON v) : v_(std::move(v)) {}
  CellValue(EnumItemIndex v) : v_(v) {}
  template <Element T>
  CellValue(const std::optional<T>& v) {
    if (v.has_value()) v_ = *v;
  }

  bool IsNull() const { return v_.index() == 0; }
  template <Element T>
  bool Holds() const {
    return std::holds_alternative<T>(v_);
  }
  // The held value. Throws std::invalid_argument when the cell holds another kind or is null.
  template <Element T>
  const T& Get() const {
    if (const T* p = std::get_if<T>(&v_)) return *p;
    ThrowWrongKind(ElementTraits<T>::kName);
  }
  template <Element T>
  const T* GetIf() const {
    return std::get_if<T>(&v_);
  }

  // The non-nullable FieldType of the held kind; FieldTypeUnknown for null.
  FieldType ElementType() const;
  // The kind's type name as printed by %T ("float64", "string", "time.Time", ...; "<nil>" for null).
  std::string_view TypeName() const;

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  friend bool operator==(const CellValue&, const CellValue&) = default;

 private:
  [[noreturn]] void ThrowWrongKind(std::string_view want) const;
  Variant v_;
};

// %v: numbers in shortest form, text as is, true/false, times as RFC 3339 with
// nanoseconds, JSON as its text, null as <nil>. %T: TypeName().
std::string FormatValue(const CellValue& v, bool plus);
inline std::string_view FormatTypeName(const CellValue& v) { return v.TypeName(); }

}  // namespace data
