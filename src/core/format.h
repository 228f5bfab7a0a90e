// Text forms of values, in the conventions used by every message of the system.
//
//   %s  a text as it is          %d  a decimal integer (also %3d, %03d, %-3d)
//   %v  a value's default form: text as it is, numbers in shortest decimal form
//       (floats in the short float text, see FormatFloatV),
//       true/false, lists in square brackets separated by blanks, absent values
//       as <nil>, errors as their text
//   %+v a value with the names of its members (custom values decide)
//   %q  a text in double quotes with escapes (see Quote)
//   %T  the name of a value's type ("string", "float64", "int", "bool", ...)
//   %w  an error's text (Errorf also records the error as wrapped)
//   %%  a percent sign
// A verb without a matching argument prints "%!v(MISSING)"; extra arguments are
// appended as "%!(EXTRA type=value, ...)".
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core {

class Error;

// One argument of Sprintf/Errorf. Implicitly built from the common types; other
// types provide `std::string FormatValue(const T&, bool plus)` and
// `std::string_view FormatTypeName(const T&)` found by argument-dependent lookup.
class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kList, kCustom };

  FormatArg(std::nullptr_t) : kind_(Kind::kNil), type_name_("<nil>") {}
  FormatArg(std::nullopt_t) : kind_(Kind::kNil), type_name_("<nil>") {}
  FormatArg(bool v) : kind_(Kind::kBool), b_(v), type_name_("bool") {}
  FormatArg(int v) : kind_(Kind::kInt), i_(v), type_name_("int") {}
  FormatArg(long v) : kind_(Kind::kInt), i_(v), type_name_("int64") {}
  FormatArg(long long v) : kind_(Kind::kInt), i_(v), type_name_("int64") {}
  FormatArg(short v) : kind_(Kind::kInt), i_(v), type_name_("int16") {}
  FormatArg(signed char v) : kind_(Kind::kInt), i_(v), type_name_("int8") {}
  FormatArg(unsigned v) : kind_(Kind::kUint), u_(v), type_name_("uint") {}
  FormatArg(unsigned long v) : kind_(Kind::kUint), u_(v), type_name_("uint64") {}
  FormatArg(unsigned long long v) : kind_(Kind::kUint), u_(v), type_name_("uint64") {}
  FormatArg(unsigned short v) : kind_(Kind::kUint), u_(v), type_name_("uint16") {}
  FormatArg(unsigned char v) : kind_(Kind::kUint), u_(v), type_name_("uint8") {}
  FormatArg(double v) : kind_(Kind::kFloat), f_(v), type_name_("float64") {}
  FormatArg(float v) : kind_(Kind::kFloat), f_(v), f32_(true), type_name_("float32") {}
  FormatArg(const char* v) : kind_(Kind::kString), s_(v ? v : ""), type_name_("string") {}
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v), type_name_("string") {}
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v), type_name_("string") {}
  FormatArg(const Error& e);
  template <typename T>
  FormatArg(const std::optional<T>& v) : FormatArg(nullptr) {
    if (v.has_value()) *this = FormatArg(*v);
  }
  template <typename T>
  FormatArg(const std::vector<T>& v) : kind_(Kind::kList), type_name_("[]") {
    list_ = std::make_shared<std::vector<FormatArg>>();
    list_->reserve(v.size());
    for (const auto& x : v) list_->emplace_back(x);
    if (!list_->empty()) type_name_ += (*list_)[0].TypeName(); else type_name_ += "interface {}";
  }
  template <typename T>
    requires requires(const T& t) {
      { FormatValue(t, false) } -> std::convertible_to<std::string>;
    }
  FormatArg(const T& v) : kind_(Kind::kCustom) {
    custom_ = [&v](bool plus) { return std::string(FormatValue(v, plus)); };
    if constexpr (requires { FormatTypeName(v); }) type_name_ = std::string(FormatTypeName(v));
    else type_name_ = "struct";
  }

  Kind kind() const { return kind_; }
  const std::string& TypeName() const { return type_name_; }

  // The %v (plus=false) or %+v (plus=true) text.
  std::string Text(bool plus = false) const;

 private:
  friend std::string FormatArgInternals(const FormatArg&);
  friend class FormatArgAccess;
  Kind kind_;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool f32_ = false;
  std::string_view s_;
  const Error* err_ = nullptr;
  std::shared_ptr<std::vector<FormatArg>> list_;
  std::function<std::string(bool)> custom_;
  std::string type_name_;
};

// Accessors for the formatter's implementation.
class FormatArgAccess {
 public:
  static bool Bool(const FormatArg& a) { return a.b_; }
  static int64_t Int(const FormatArg& a) { return a.i_; }
  static uint64_t Uint(const FormatArg& a) { return a.u_; }
  static double Float(const FormatArg& a) { return a.f_; }
  static bool IsFloat32(const FormatArg& a) { return a.f32_; }
  static std::string_view String(const FormatArg& a) { return a.s_; }
  static const Error* Err(const FormatArg& a) { return a.err_; }
  static const std::vector<FormatArg>* List(const FormatArg& a) { return a.list_.get(); }
  static std::string Custom(const FormatArg& a, bool plus) { return a.custom_(plus); }
};

namespace internal {
// Formats `format` with `args`; appends each %w error to `wrapped` when not null.
std::string FormatImpl(std::string_view format, std::initializer_list<FormatArg> args,
                       std::vector<Error>* wrapped);
}  // namespace internal

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return internal::FormatImpl(format, {FormatArg(args)...}, nullptr);
}

// A text in double quotes, the %q form: \a \b \f \n \r \t \v \\ \" escapes,
// other non-printable runes as \x.., \u.... or \U........; invalid UTF-8
// bytes as \x...
std::string Quote(std::string_view s);

// The %v text of a float64 (the "short float text"): the shortest digits that
// read back to the same value; exponent form ("1e+06", "1.234567e+06", "1e-05",
// at least two exponent digits) when the decimal exponent d of the first digit
// is d < -4 or d >= 6, plain decimal otherwise; "NaN", "+Inf", "-Inf".
// For float32 the shortest digits of the float32.
std::string FormatFloatV(double f, bool is_float32 = false);

}  // namespace core
