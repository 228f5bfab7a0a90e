#include "data/field.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/format.h"
#include "core/strings.h"

namespace data {
namespace {

// Reads the texts a field may hold as floats: decimal and exponent forms,
// "Inf"/"Infinity" in any case with an optional sign, "NaN" in any case
// without one, and hexadecimal floats with a "0x" prefix and a 'p' exponent.
// The error texts ("strconv.ParseFloat: parsing ...") are wire texts: the
// same failure of a query parameter reaches the host in these words
// (pluginclient/params.cc), and both keep them exact.
core::Result<double> ParseFloatText(std::string_view text) {
  auto syntax = [&text]() -> std::unexpected<core::Error> {
    return core::Fail(core::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", text));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (core::EqualFoldAscii(s, "inf") || core::EqualFoldAscii(s, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (core::EqualFoldAscii(s, "nan")) {
    if (s.size() != text.size()) return syntax();  // a sign is not allowed before NaN
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (s.empty()) return syntax();
  std::chars_format fmt = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    fmt = std::chars_format::hex;
    // A hexadecimal float needs its 'p' exponent.
    if (s.find_first_of("pP") == std::string_view::npos) return syntax();
  }
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.' ||
                     (fmt == std::chars_format::hex && core::HexDigitValue(s[0]) >= 0))) {
    return syntax();
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  if (ptr != s.data() + s.size()) return syntax();
  if (ec == std::errc::result_out_of_range) {
    return core::Fail(core::Errorf("strconv.ParseFloat: parsing %q: value out of range", text));
  }
  if (ec != std::errc()) return syntax();
  return neg ? -v : v;
}

template <Element T>
core::Result<double> ElementToFloat(ElementRef<T> v, FieldType type) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1.0 : 0.0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ParseFloatText(v);
  } else if constexpr (std::is_same_v<T, core::Time>) {
    // Integer nanoseconds divided by 10^6, truncated toward zero.
    return static_cast<double>(v.UnixNano() / 1'000'000);
  } else {
    return core::Fail("unsupported field type " + std::string(type.ItemTypeString()));
  }
}

}  // namespace

Field::Field(std::string name, std::optional<data::Labels> labels, std::unique_ptr<Vector> vector)
    : Name(std::move(name)), Labels(std::move(labels)), vector_(std::move(vector)) {
  if (vector_) type_ = vector_->Type();
}

Field::Field(const Field& other)
    : Name(other.Name),
      Labels(other.Labels),
      Config(other.Config),
      vector_(other.vector_ ? other.vector_->Clone() : nullptr),
      type_(other.type_) {}

Field& Field::operator=(const Field& other) {
  if (this != &other) {
    Field copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Vector& Field::vec() {
  if (!vector_) throw std::logic_error("field has no vector");
  return *vector_;
}

const Vector& Field::vec() const {
  if (!vector_) throw std::logic_error("field has no vector");
  return *vector_;
}

void Field::SetNull(size_t i) {
  if (!type_.Nullable()) internal::ThrowNullIntoNonNullable(type_);
  vec().Set(i, CellValue());
}

void Field::AppendNull() {
  if (!type_.Nullable()) internal::ThrowNullIntoNonNullable(type_);
  vec().Append(CellValue());
}

core::Result<double> Field::FloatAt(size_t i) const {
  auto r = NullableFloatAt(i);
  if (!r) return core::Fail(r.error());
  return r->value_or(std::numeric_limits<double>::quiet_NaN());
}

core::Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  const Vector& v = vec();
  return DispatchFieldType(type_, [&]<typename T, bool kNullable>() -> core::Result<std::optional<double>> {
    const auto& tv = static_cast<const TypedVector<T, kNullable>&>(v);
    ElementRef<T> x = tv.Get(i);  // checks the index
    if constexpr (std::is_same_v<T, RawJSON> || std::is_same_v<T, EnumItemIndex>) {
      return core::Fail("unsupported field type " + std::string(type_.ItemTypeString()));
    } else {
      if (!tv.Valid(i)) return std::optional<double>();
      auto f = ElementToFloat<T>(x, type_);
      if (!f) return core::Fail(f.error());
      return std::optional<double>(*f);
    }
  });
}

Field NewFieldFromFieldType(FieldType type, size_t n) {
  if (!type.Valid()) internal::ThrowUnsupportedFieldType();
  return DispatchFieldType(type, [&]<typename T, bool kNullable>() {
    return Field("", std::nullopt, std::make_unique<TypedVector<T, kNullable>>(n));
  });
}

}  // namespace data
