// The numeric functions ($number, rounding, $power, $sqrt, $random, the
// picture formatters) and the aggregation functions ($sum, $max, $min,
// $average, $count).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "core/strings.h"
#include "jsonata/errors.h"
#include "jsonata/functions.h"
#include "jsonata/ops.h"
#include "jsonata/pictures.h"

namespace jsonata::internal {
namespace {

// ---- numbers ----

Value FnNumber(Call& c, Args& a) {
  // Numbers pass through and Booleans become 1 or 0. Text is checked by a hand-written scan before
  // strtod sees it, because strtod alone would also take leading blanks, "inf" or trailing text.
  // What matches no form reaches the throw at the end.
  const Value& v = a[0];
  if (v.IsUndefined()) return Value();
  if (v.IsNumber()) return v;
  if (v.IsBool()) return Num(v.boolean() ? 1 : 0);
  if (v.IsString()) {
    std::string s(v.str());
    size_t i = 0;
    // Only a minus sign is accepted, so "+5" fails.
    if (i < s.size() && s[i] == '-') ++i;
    size_t digits = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // A digit is required before the point, and below also after it, so ".5" and "5." are both
    // refused.
    bool ok = i > digits;
    if (ok && i < s.size() && s[i] == '.') {
      size_t f = ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      ok = i > f;
    }
    if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      size_t e = i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      ok = i > e;
    }
    if (ok && i == s.size()) {
      double d = std::strtod(s.c_str(), nullptr);
      // Text such as "1e999" has a valid form but overflows to infinity, and then falls through to
      // the error.
      if (std::isfinite(d)) return Num(d);
    }
    // Prefixed forms need at least one digit after the two prefix characters, and no sign: "0x"
    // and "-0x10" fail.
    if (s.size() > 2 && s[0] == '0') {
      int base = (s[1] == 'x' || s[1] == 'X') ? 16 : (s[1] == 'o' || s[1] == 'O') ? 8 : (s[1] == 'b' || s[1] == 'B') ? 2 : 0;
      if (base) {
        double d = 0;
        bool good = true;
        for (size_t k = 2; k < s.size(); ++k) {
          int dv = core::HexDigitValue(s[k]);
          // A hex digit can still be too large for the base, as the 2 in "0b12".
          if (dv < 0 || dv >= base) {
            good = false;
            break;
          }
          // Accumulates in a double, so long inputs lose precision instead of wrapping: "0x1F"
          // gives 1 * 16 + 15 = 31.
          d = d * base + dv;
        }
        if (good) return Num(d);
      }
    }
  }
  Throw("D3030", c.position, {.value = DescribeValue(v)});
}

Value FnAbs(Call&, Args& a) { return a[0].IsUndefined() ? Value() : Num(std::fabs(a[0].number())); }
Value FnFloor(Call&, Args& a) { return a[0].IsUndefined() ? Value() : Num(std::floor(a[0].number())); }
Value FnCeil(Call&, Args& a) { return a[0].IsUndefined() ? Value() : Num(std::ceil(a[0].number())); }

// Shifts the decimal point of `x` by `places` through its text, which keeps
// the digits exact where multiplying by a power of ten would not.
double ShiftDecimal(double x, int places) {
  std::string s = FormatNumber(x);
  size_t e = s.find('e');
  int exp = places;
  if (e != std::string::npos) {
    // The text may already carry an exponent, which is added to the shift and cut off: "1.5e-7"
    // with places 2 becomes "1.5e-5".
    exp += std::atoi(s.c_str() + e + 1);
    s.resize(e);
  }
  // For 1.005 and 2 places this parses "1.005e2" and gives 100.5, where 1.005 * 100 comes out just
  // below it.
  s += "e" + std::to_string(exp);
  return std::strtod(s.c_str(), nullptr);
}

Value FnRound(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  double x = a[0].number();
  // Beyond ±400 places every double rounds to itself or to zero.
  int precision = a[1].IsDefined() ? static_cast<int>(std::clamp(a[1].number(), -400.0, 400.0)) : 0;
  if (precision) x = ShiftDecimal(x, precision);
  if (!std::isfinite(x)) return a[0];  // more places than a double has
  double r = std::floor(x + 0.5);  // JavaScript's Math.round
  // A tie was rounded up by the floor, so an odd result steps back to the even neighbour: 2.5
  // gives 3, then 2, while 3.5 stays at 4. fabs is needed because fmod keeps the sign: -1.5 gives
  // -1, then -2.
  if (std::fabs(r - x) == 0.5 && std::fmod(std::fabs(r), 2) == 1) r -= 1;  // half to even
  // Undoes the first shift. With precision -2, 1250 becomes 12.5, rounds to 12 and returns as
  // 1200.
  if (precision) r = ShiftDecimal(r, -precision);
  // Negative zero compares equal to 0, so this replaces it with plain zero.
  if (r == 0) r = 0;
  return Num(r);
}

Value FnPower(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  double r = std::pow(a[0].number(), a[1].number());
  // Catches overflow as well as results with no real value, such as 0 to the power -1 or -8 to the
  // power 0.5.
  if (!std::isfinite(r)) {
    Throw("D3061", c.position, {.value = FormatNumber(a[0].number()), .value2 = FormatNumber(a[1].number())});
  }
  return Num(r);
}

Value FnSqrt(Call& c, Args& a) {
  if (a[0].IsUndefined()) return Value();
  if (a[0].number() < 0) Throw("D3060", c.position, {.value = FormatNumber(a[0].number())});
  return Num(std::sqrt(a[0].number()));
}

Value FnRandom(Call& c, Args&) {
  // The range is half open: 0 can occur, 1 is outside it.
  return Num(std::uniform_real_distribution<double>(0.0, 1.0)(c.ev.Random()));
}

Value FnFormatNumber(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  return Str(FormatNumberPicture(a[0].number(), a[1].str(), a[2]));
}

Value FnFormatBase(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  // The base defaults to 10.
  return Str(FormatBase(a[0].number(), a[1].IsDefined() ? a[1].number() : 10));
}

Value FnFormatInteger(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  return Str(FormatIntegerPicture(a[0].number(), a[1].str()));
}

Value FnParseInteger(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  auto r = ParseIntegerPicture(a[0].str(), a[1].str());
  // An empty parse result becomes undefined.
  return r ? Num(*r) : Value();
}

// ---- aggregation ----

Value FnSum(Call&, Args& a) {
  if (a[0].IsUndefined()) return Value();
  // An empty array sums to 0, whereas max, min and average give undefined for it.
  double total = 0;
  size_t n = a[0].size();
  for (size_t i = 0; i < n; ++i) total += a[0].at(i).number();
  return Num(total);
}

Value FnMax(Call&, Args& a) {
  if (a[0].IsUndefined() || a[0].size() == 0) return Value();
  // Starting at minus infinity lets the first element win; the size check above keeps this start
  // value from being returned for an empty array.
  double m = -INFINITY;
  size_t n = a[0].size();
  for (size_t i = 0; i < n; ++i) m = std::max(m, a[0].at(i).number());
  return Num(m);
}

Value FnMin(Call&, Args& a) {
  if (a[0].IsUndefined() || a[0].size() == 0) return Value();
  double m = INFINITY;
  size_t n = a[0].size();
  for (size_t i = 0; i < n; ++i) m = std::min(m, a[0].at(i).number());
  return Num(m);
}

Value FnAverage(Call&, Args& a) {
  // The size check also prevents a division of zero by zero below.
  if (a[0].IsUndefined() || a[0].size() == 0) return Value();
  double total = 0;
  size_t n = a[0].size();
  for (size_t i = 0; i < n; ++i) total += a[0].at(i).number();
  return Num(total / static_cast<double>(n));
}

Value FnCount(Call&, Args& a) {
  // A missing value counts as zero items, unlike the other aggregates, which pass undefined
  // through.
  if (a[0].IsUndefined()) return Num(0);
  return Num(static_cast<double>(a[0].size()));
}

constexpr BuiltinDef kNumericFunctions[] = {
    {"formatNumber", "<n-so?:s>", FnFormatNumber},
    {"formatBase", "<n-n?:s>", FnFormatBase},
    {"formatInteger", "<n-s:s>", FnFormatInteger},
    {"parseInteger", "<s-s:n>", FnParseInteger},
    {"number", "<(nsb)-:n>", FnNumber},
    {"floor", "<n-:n>", FnFloor},
    {"ceil", "<n-:n>", FnCeil},
    {"round", "<n-n?:n>", FnRound},
    {"abs", "<n-:n>", FnAbs},
    {"sqrt", "<n-:n>", FnSqrt},
    {"power", "<n-n:n>", FnPower},
    {"random", "<:n>", FnRandom},
    {"sum", "<a<n>:n>", FnSum},
    {"count", "<a:n>", FnCount},
    {"max", "<a<n>:n>", FnMax},
    {"min", "<a<n>:n>", FnMin},
    {"average", "<a<n>:n>", FnAverage},
};

}  // namespace

std::span<const BuiltinDef> NumericFunctions() { return kNumericFunctions; }

}  // namespace jsonata::internal
