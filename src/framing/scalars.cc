#include "framing/scalars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "core/timelayout.h"
#include "core/strings.h"

namespace framing::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return core::HexDigitValue(c) >= 0; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Reads an optional sign and decimal digits of an exponent, saturating far
// beyond any float's range. Returns false when no digit follows.
bool ReadExponent(std::string_view s, size_t& i, int64_t& exp) {
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !IsDigit(s[i])) return false;
  exp = 0;
  while (i < s.size() && IsDigit(s[i])) {
    if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    ++i;
  }
  if (neg) exp = -exp;
  return true;
}

// The decimal mantissa "ddd.ddd" at s[i..]: reports the digit counts and the
// decimal magnitude (position of the first significant digit relative to the
// point). Returns false without any digit.
struct Mantissa {
  size_t digits = 0;
  int64_t magnitude = 0;  // 1 for "1.0", 0 for "0.5", -1 for "0.05"
  bool all_zero = true;
};
bool ReadMantissa(std::string_view s, size_t& i, bool hex, Mantissa& m) {
  bool seen_point = false;
  int64_t int_digits = 0;     // significant digits before the point
  int64_t leading_zeros = 0;  // zeros after the point before the first significant one
  auto digit = hex ? IsHexDigit : IsDigit;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.') {
      if (seen_point) break;
      seen_point = true;
      continue;
    }
    if (!digit(c)) break;
    ++m.digits;
    if (c != '0') {
      m.all_zero = false;
    }
    if (!seen_point) {
      if (!m.all_zero) ++int_digits;
    } else if (m.all_zero) {
      ++leading_zeros;
    }
  }
  m.magnitude = int_digits > 0 ? int_digits : -leading_zeros;
  return m.digits > 0;
}

}  // namespace

std::optional<double> ParseFloatText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  if (core::EqualFoldAscii(body, "inf") || core::EqualFoldAscii(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (core::EqualFoldAscii(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  size_t start = hex ? i + 2 : i;
  size_t j = start;
  Mantissa m;
  if (!ReadMantissa(s, j, hex, m)) return std::nullopt;
  int64_t exp = 0;
  bool has_exp = false;
  if (j < s.size()) {
    char e = Lower(s[j]);
    if ((hex && e == 'p') || (!hex && e == 'e')) {
      ++j;
      if (!ReadExponent(s, j, exp)) return std::nullopt;
      has_exp = true;
    }
  }
  if (j != s.size()) return std::nullopt;
  if (hex && !has_exp) return std::nullopt;  // a hexadecimal mantissa needs its 'p' exponent

  double v = 0;
  auto res = std::from_chars(s.data() + start, s.data() + s.size(), v,
                             hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != s.data() + s.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is an error; too small rounds to zero.
    int64_t magnitude = hex ? m.magnitude * 4 + exp : m.magnitude + exp;
    if (magnitude > 0) return std::nullopt;
    v = 0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<int64_t> ParseInt64Text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t mag = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    mag = mag * 10 + static_cast<uint64_t>(s[i] - '0');
    if (mag > kLimit) return std::nullopt;
  }
  if (neg) return static_cast<int64_t>(0 - mag);
  if (mag == kLimit) return std::nullopt;
  return static_cast<int64_t>(mag);
}

bool IsTrueText(std::string_view s) { return core::EqualFoldAscii(s, "true"); }

std::optional<int64_t> TruncateToInt64(double v) {
  double t = std::trunc(v);
  // -2^63 is representable; 2^63 is not.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<core::Time> NumberAsTime(double v, std::string_view layout) {
  if (!std::isfinite(v)) return std::nullopt;
  double r = std::nearbyint(v);  // the default rounding mode rounds halves to even
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), r, std::chars_format::fixed, 0);
  if (res.ec != std::errc()) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (text == "-0") text = "0";
  auto t = core::ParseTime(layout.empty() ? std::string_view("2006") : layout, text);
  if (!t) return std::nullopt;
  return *std::move(t);
}

void AppendJSONNumber(std::string& out, double v) {
  // Integers of up to 15 digits print as their digits; that is what the
  // shortest form gives for them, without searching for it.
  if (v == std::trunc(v) && std::fabs(v) < 1e15 && !(v == 0 && std::signbit(v))) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<int64_t>(v));
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  core::json::AppendFloat(out, v, core::json::FloatForm::kJson);
}

void AppendNestedJSON(std::string& out, const core::json::Value& v) {
  using core::json::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      out += "null";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kNumber:
      AppendJSONNumber(out, v.AsDouble());
      return;
    case Kind::kString:
      core::json::WriteString(out, v.AsString(), /*escape_html=*/true);
      return;
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) out += ',';
        first = false;
        AppendNestedJSON(out, e);
      }
      out += ']';
      return;
    }
    case Kind::kObject: {
      const auto& members = v.AsObject().members();
      std::vector<size_t> order(members.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return members[a].first < members[b].first;
      });
      out += '{';
      bool first = true;
      for (size_t k = 0; k < order.size(); ++k) {
        // Of repeated names the last one in the document counts.
        if (k + 1 < order.size() && members[order[k]].first == members[order[k + 1]].first) continue;
        const auto& [name, value] = members[order[k]];
        if (!first) out += ',';
        first = false;
        core::json::WriteString(out, name, /*escape_html=*/true);
        out += ':';
        AppendNestedJSON(out, value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace framing::internal
