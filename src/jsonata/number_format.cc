// $formatNumber (XPath format-number), $formatBase, $formatInteger and
// $parseInteger.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "jsonata/errors.h"
#include "jsonata/integer_format.h"
#include "jsonata/ops.h"
#include "jsonata/pictures.h"
#include "jsonata/utf8.h"

namespace jsonata::internal {
namespace {

// Symbols compared one code point at a time in a picture are held as code points; those searched
// for or written as text are strings and may have several characters.
struct DecimalFormat {
  uint32_t decimal = '.';
  uint32_t grouping = ',';
  uint32_t exponent = 'e';
  uint32_t zero = '0';
  uint32_t digit = '#';
  uint32_t pattern = ';';
  std::string infinity = "Infinity";
  std::string nan = "NaN";
  std::string minus = "-";
  std::string percent = "%";
  std::string permille = "\xE2\x80\xB0";
};

// Overrides the defaults option by option. Single-character symbols take the first code point of a
// non-empty string, while the text symbols accept an empty string as well. Values of other types
// leave the default in place.
DecimalFormat ReadOptions(const Value& options) {
  DecimalFormat df;
  if (!options.IsObject()) return df;
  auto first = [](const Value& v, uint32_t& out) {
    if (!v.IsString() || v.str().empty()) return;
    size_t i = 0;
    out = DecodeUtf8(v.str(), i);
  };
  auto text = [](const Value& v, std::string& out) {
    if (v.IsString()) out = std::string(v.str());
  };
  first(options.Get("decimal-separator"), df.decimal);
  first(options.Get("grouping-separator"), df.grouping);
  first(options.Get("exponent-separator"), df.exponent);
  first(options.Get("zero-digit"), df.zero);
  first(options.Get("digit"), df.digit);
  first(options.Get("pattern-separator"), df.pattern);
  text(options.Get("infinity"), df.infinity);
  text(options.Get("NaN"), df.nan);
  text(options.Get("minus-sign"), df.minus);
  text(options.Get("percent"), df.percent);
  text(options.Get("per-mille"), df.permille);
  return df;
}

size_t CountOf(std::string_view s, std::string_view sub) {
  // An empty needle would be found at the same place for ever, so it counts as absent.
  if (sub.empty()) return 0;
  size_t n = 0;
  for (size_t p = s.find(sub); p != std::string_view::npos; p = s.find(sub, p + sub.size())) ++n;
  return n;
}

// The analysed form of one sub-picture.
struct SubPicture {
  std::string prefix, suffix;
  int min_int = 0;
  // Count of mandatory integer digits, taken before min_int is adjusted; in exponent form it fixes
  // how many digits stand before the point.
  int scaling = 0;
  int min_frac = 0;
  int max_frac = 0;
  bool has_exponent = false;
  int min_exp = 0;
  std::vector<int> int_groups;   // positions from the right
  // When true, group is the step and separators repeat to the left without limit; otherwise they
  // appear only at the positions in int_groups.
  bool regular = false;
  int group = 0;
  std::vector<int> frac_groups;  // positions from the left
  bool percent = false;
  bool permille = false;
};

// Splits a sub-picture into prefix, active part and suffix, then the active part into integer,
// fraction and exponent. Syntax is checked before anything is counted, so the counts below can
// rely on a well-formed picture.
SubPicture Analyse(std::string_view text, const DecimalFormat& df) {
  std::vector<uint32_t> cps = ToCodepoints(text);
  // The digits are the ten consecutive code points that start at the zero digit.
  auto is_digit = [&](uint32_t c) { return c >= df.zero && c <= df.zero + 9; };
  auto is_active = [&](uint32_t c) {
    return is_digit(c) || c == df.decimal || c == df.grouping || c == df.digit || c == df.exponent;
  };
  size_t n = cps.size();
  size_t first = n, last = n;
  for (size_t i = 0; i < n; ++i) {
    // An exponent separator cannot open or close the active part, so the 'e' in "0 each" stays in
    // the suffix.
    if (is_active(cps[i]) && cps[i] != df.exponent) {
      if (first == n) first = i;
      last = i;
    }
  }
  // With no active character the whole text is treated as active, so that the checks below reject
  // it: "abc" sets D3085, then D3086.
  size_t pstart = first == n ? 0 : first;
  size_t pend = first == n ? n : last + 1;
  SubPicture sp;
  sp.prefix = FromCodepoints(cps.data(), pstart);
  sp.suffix = FromCodepoints(cps.data() + pend, n - pend);
  std::vector<uint32_t> active(cps.begin() + pstart, cps.begin() + pend);

  // Mantissa and exponent: an exponent separator between active characters.
  size_t exp_at = active.size();
  // Starts at 1 and stops before the last element, so there is text on both sides of the
  // separator. The first one found splits; another one later lands in the exponent and fails the
  // digits-only check.
  for (size_t i = 1; i + 1 < active.size(); ++i) {
    if (active[i] == df.exponent) {
      exp_at = i;
      break;
    }
  }
  std::vector<uint32_t> mantissa(active.begin(), active.begin() + exp_at);
  std::vector<uint32_t> exponent;
  if (exp_at < active.size()) {
    sp.has_exponent = true;
    exponent.assign(active.begin() + exp_at + 1, active.end());
  }
  size_t dec_at = mantissa.size();
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == df.decimal) {
      dec_at = i;
      break;
    }
  }
  std::vector<uint32_t> ipart(mantissa.begin(), mantissa.begin() + dec_at);
  std::vector<uint32_t> fpart;
  if (dec_at < mantissa.size()) fpart.assign(mantissa.begin() + dec_at + 1, mantissa.end());

  // Searched in the whole sub-picture, since the sign usually stands in the prefix or suffix.
  sp.percent = CountOf(text, df.percent) > 0;
  sp.permille = CountOf(text, df.permille) > 0;

  // Checks of the picture's syntax; where several rules are broken the one
  // checked last is reported.
  const char* error = nullptr;
  size_t decimals = 0;
  for (uint32_t c : cps) decimals += c == df.decimal ? 1 : 0;
  if (decimals > 1) error = "D3081";
  if (CountOf(text, df.percent) > 1) error = "D3082";
  if (CountOf(text, df.permille) > 1) error = "D3083";
  if (sp.percent && sp.permille) error = "D3084";
  bool mantissa_digit = false;
  for (uint32_t c : mantissa) mantissa_digit = mantissa_digit || is_digit(c) || c == df.digit;
  if (!mantissa_digit) error = "D3085";
  // Catches passive characters between active ones, as in "0x0".
  for (uint32_t c : active) {
    if (!is_active(c)) error = "D3086";
  }
  // For "0,.0" both this rule and the next one fail, and D3087 is reported because it is set
  // later.
  if (!ipart.empty() && ipart.back() == df.grouping) error = "D3088";
  for (size_t i = 0; i < active.size(); ++i) {
    if (active[i] != df.decimal) continue;
    if ((i > 0 && active[i - 1] == df.grouping) || (i + 1 < active.size() && active[i + 1] == df.grouping)) {
      error = "D3087";
    }
  }
  for (size_t i = 0; i + 1 < active.size(); ++i) {
    if (active[i] == df.grouping && active[i + 1] == df.grouping) error = "D3089";
  }
  // Optional digits must come before mandatory ones in the integer part, so "0#" fails; the
  // fraction is the mirror image, so ".#0" fails.
  bool seen_digit = false;
  for (uint32_t c : ipart) {
    if (is_digit(c)) seen_digit = true;
    else if (c == df.digit && seen_digit) error = "D3090";
  }
  bool seen_optional = false;
  for (uint32_t c : fpart) {
    if (c == df.digit) seen_optional = true;
    else if (is_digit(c) && seen_optional) error = "D3091";
  }
  if (sp.has_exponent && (sp.percent || sp.permille)) error = "D3092";
  if (sp.has_exponent) {
    bool ok = !exponent.empty();
    for (uint32_t c : exponent) ok = ok && is_digit(c);
    if (!ok) error = "D3093";
  }
  if (error) Throw(error, -1);

  // Grouping positions.
  int digits_right = 0;
  // Walks from the right, counting digits passed: "#,##0,000" records 3 and then 6.
  for (size_t i = ipart.size(); i-- > 0;) {
    if (ipart[i] == df.grouping) sp.int_groups.push_back(digits_right);
    else if (is_digit(ipart[i]) || ipart[i] == df.digit) ++digits_right;
  }
  if (!sp.int_groups.empty()) {
    sp.group = RegularGroupingStep(sp.int_groups);
    sp.regular = sp.group > 0;
  }
  int digits_left = 0;
  for (uint32_t c : fpart) {
    if (c == df.grouping) sp.frac_groups.push_back(digits_left);
    else if (is_digit(c) || c == df.digit) ++digits_left;
  }

  for (uint32_t c : ipart) sp.min_int += is_digit(c) ? 1 : 0;
  // Must be taken before the adjustments below, which raise min_int for display only.
  sp.scaling = sp.min_int;
  for (uint32_t c : fpart) {
    if (is_digit(c)) ++sp.min_frac;
    if (is_digit(c) || c == df.digit) ++sp.max_frac;
  }
  for (uint32_t c : exponent) sp.min_exp += is_digit(c) ? 1 : 0;
  // A picture such as "#" asks for no digit at all; one integer digit is forced so that zero
  // prints as "0". In exponent form the forced digit goes into the fraction instead.
  if (sp.min_int == 0 && sp.max_frac == 0) {
    if (sp.has_exponent) {
      sp.min_frac = sp.max_frac = 1;
    } else {
      sp.min_int = 1;
    }
  }
  bool optional_int = false;
  for (uint32_t c : ipart) optional_int = optional_int || c == df.digit;
  // Gives a leading zero when only optional integer digits were written: 1234 with "#.00e0" prints
  // 0.12e4, as scaling stays 0.
  if (sp.has_exponent && sp.min_int == 0 && optional_int) sp.min_int = 1;
  return sp;
}

// A non-negative finite number as decimal digits: value = 0.digits * 10^exp.
struct Digits {
  // Holds no trailing zeros; zero itself is the empty string with exp 0.
  std::string d;
  int exp = 0;
};

// Uses the shortest digits that read back as the same double. 1234.5 is written 1.2345e+03, so d
// is "12345" and exp is 3 + 1 = 4; 0.05 gives "5" and -1.
Digits ToDigits(double x) {
  Digits out;
  if (x == 0) return out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  size_t e = s.find('e');
  for (char ch : s.substr(0, e)) {
    if (ch != '.') out.d += ch;
  }
  out.exp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  return out;
}

// Rounds to `keep` significant digits, half to even. A carry lengthens the
// integer part by one (exp + 1).
void RoundDigits(Digits& v, int keep) {
  if (keep >= static_cast<int>(v.d.size())) return;
  // The first digit lies more than one place beyond the last kept one, so the value is under half
  // a unit and becomes zero.
  if (keep < 0) {
    v.d.clear();
    return;
  }
  char next = v.d[keep];
  // A 5 followed by any other non-zero digit is above the halfway point and rounds up whatever the
  // digit before it is.
  bool rest = v.d.find_first_not_of('0', keep + 1) != std::string::npos;
  // With no digit kept, the one before counts as an even zero, so 0.5 rounds to 0 while 1.5 rounds
  // to 2.
  bool prev_odd = keep > 0 && ((v.d[keep - 1] - '0') % 2 == 1);
  bool up = next > '5' || (next == '5' && (rest || prev_odd));
  v.d.resize(keep);
  if (up) {
    int i = keep - 1;
    // Nines turn to zeros as the carry moves left. 9.99 kept to two digits goes "99", "00", "100",
    // and after trimming is "1" with exp 2, that is 10. With keep 0 the new '1' is the whole
    // result.
    while (i >= 0 && v.d[i] == '9') {
      v.d[i] = '0';
      --i;
    }
    if (i < 0) {
      v.d.insert(v.d.begin(), '1');
      ++v.exp;
    } else {
      ++v.d[i];
    }
  }
  while (!v.d.empty() && v.d.back() == '0') v.d.pop_back();
}

void AppendDigit(std::string& out, char d, uint32_t zero) { AppendUtf8(out, zero + static_cast<uint32_t>(d - '0')); }

}  // namespace

// Splits the picture, analyses its parts, picks one by sign, scales and rounds the digits, then
// writes them out with separators. Work is done on decimal digit strings, so padding and grouping
// need no further floating-point arithmetic.
std::string FormatNumberPicture(double value, std::string_view picture, const Value& options) {
  DecimalFormat df = ReadOptions(options);
  std::vector<std::string> subs;
  {
    std::vector<uint32_t> cps = ToCodepoints(picture);
    std::string cur;
    for (uint32_t c : cps) {
      if (c == df.pattern) {
        subs.push_back(cur);
        cur.clear();
      } else {
        AppendUtf8(cur, c);
      }
    }
    subs.push_back(cur);
  }
  if (subs.size() > 2) Throw("D3080", -1);
  std::vector<SubPicture> parts;
  // Both parts are analysed before the value is looked at, so a bad picture throws even for NaN or
  // when its faulty half would not be used.
  for (const std::string& s : subs) parts.push_back(Analyse(s, df));

  // NaN is written without prefix or suffix.
  if (std::isnan(value)) return df.nan;
  bool negative = value < 0;
  SubPicture sp = parts[0];
  if (negative) {
    // A second sub-picture supplies its own marking for negatives, so no minus sign is added to
    // it.
    if (parts.size() == 2) sp = parts[1];
    else sp.prefix = df.minus + sp.prefix;
  }
  double x = std::fabs(value);
  // Scaling comes before the infinity test because it can overflow.
  if (sp.percent) x *= 100;
  else if (sp.permille) x *= 1000;
  if (std::isinf(x)) return sp.prefix + df.infinity + sp.suffix;

  Digits v = ToDigits(x);
  int exponent = 0;
  int point = v.exp;  // digits before the decimal point
  if (sp.has_exponent) {
    // For 1234.5 with "00.0e0", exp is 4 and scaling 2, so the exponent is 2 and the result
    // 12.3e2. Zero keeps exponent 0.
    if (!v.d.empty()) exponent = v.exp - sp.scaling;
    point = sp.scaling;
    v.exp = point;
  }
  int before = v.exp;
  RoundDigits(v, v.exp + sp.max_frac);
  // 99.96 with "0.0e0" is 9.996 with exponent 1; rounding carries to 10, which is rewritten as 1.0
  // with exponent 2.
  if (v.exp > before && sp.has_exponent) {
    // The rounding carried into a new digit: keep the mantissa's scale.
    ++exponent;
    v.exp = before;
  }
  point = v.exp;

  std::string int_digits, frac_digits;
  if (!v.d.empty()) {
    if (point > 0) {
      int_digits = v.d.substr(0, std::min<size_t>(point, v.d.size()));
      // Restores the integer zeros that Digits does not store: 100 is held as "1" with point 3.
      if (static_cast<int>(int_digits.size()) < point) int_digits.append(point - int_digits.size(), '0');
      if (static_cast<int>(v.d.size()) > point) frac_digits = v.d.substr(point);
    } else {
      // Puts back the zeros between the point and the first digit: 0.05 has point -1 and gives
      // "05".
      frac_digits = std::string(-point, '0') + v.d;
    }
  }
  if (static_cast<int>(int_digits.size()) < sp.min_int) int_digits.insert(0, sp.min_int - int_digits.size(), '0');
  while (static_cast<int>(frac_digits.size()) > sp.min_frac && !frac_digits.empty() && frac_digits.back() == '0') {
    frac_digits.pop_back();
  }
  if (static_cast<int>(frac_digits.size()) < sp.min_frac) frac_digits.append(sp.min_frac - frac_digits.size(), '0');

  std::string out = sp.prefix;
  int len = static_cast<int>(int_digits.size());
  for (int i = 0; i < len; ++i) {
    // Number of digits still to write, this one included. For 1234567 with a step of 3, separators
    // go in at 6 and 3, giving 1,234,567; none is ever put before the first digit.
    int from_right = len - i;
    if (i > 0) {
      bool sep = false;
      if (sp.regular) {
        sep = sp.group > 0 && from_right % sp.group == 0;
      } else {
        for (int p : sp.int_groups) sep = sep || p == from_right;
      }
      if (sep) AppendUtf8(out, df.grouping);
    }
    AppendDigit(out, int_digits[i], df.zero);
  }
  if (!frac_digits.empty()) {
    AppendUtf8(out, df.decimal);
    for (size_t i = 0; i < frac_digits.size(); ++i) {
      if (i > 0) {
        // A separator is written only when another digit follows it, so a fraction shortened by
        // rounding does not end in one.
        for (int p : sp.frac_groups) {
          if (p == static_cast<int>(i)) AppendUtf8(out, df.grouping);
        }
      }
      AppendDigit(out, frac_digits[i], df.zero);
    }
  }
  if (sp.has_exponent) {
    AppendUtf8(out, df.exponent);
    if (exponent < 0) out += df.minus;
    std::string e = std::to_string(std::abs(exponent));
    // min_exp is only a minimum width; longer exponents are written in full.
    if (static_cast<int>(e.size()) < sp.min_exp) e.insert(0, sp.min_exp - e.size(), '0');
    for (char ch : e) AppendDigit(out, ch, df.zero);
  }
  out += sp.suffix;
  return out;
}

// The radix is truncated, so 2.9 means 2, and the negated range test also refuses NaN. Digits are
// produced from the lowest up and inserted at the front.
std::string FormatBase(double value, double radix) {
  double rt = std::trunc(radix);
  if (!(rt >= 2 && rt <= 36)) Throw("D3100", -1, {.value = FormatNumber(radix)});
  int r = static_cast<int>(rt);
  // Half to even, like $round.
  double v = std::floor(value + 0.5);
  // Adding 0.5 and flooring takes ties upward; an odd result is moved back to the even neighbour.
  // 2.5 gives 3 and then 2, -1.5 gives -1 and then -2, and 3.5 stays at 4.
  if (std::fabs(v - value) == 0.5 && std::fmod(std::fabs(v), 2) == 1) v -= 1;
  // Tested after rounding, so -0.4 prints as "0" without a sign.
  bool negative = v < 0;
  v = std::fabs(v);
  if (r == 10) return (negative ? "-" : "") + FormatNumber(v);
  std::string out;
  if (v == 0) out = "0";
  while (v >= 1) {
    // For 255 in base 16 the quotient is 15 and the remainder 15, written 'f'; the next round
    // gives another 'f'.
    double q = std::floor(v / r);
    int d = static_cast<int>(v - q * r);
    out.insert(out.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
    v = q;
  }
  return (negative ? "-" : "") + out;
}

std::string FormatIntegerPicture(double value, std::string_view picture) {
  IntegerFormat f = ParseIntegerFormat(picture);
  // Floors rather than truncates, so -1.5 is formatted as -2. The sign is split off, and
  // FormatInteger receives the magnitude.
  double v = std::floor(value);
  if (v < 0) return "-" + FormatInteger(-v, f);
  return FormatInteger(v, f);
}

std::optional<double> ParseIntegerPicture(std::string_view text, std::string_view picture) {
  IntegerFormat f = ParseIntegerFormat(picture);
  bool negative = false;
  // A minus sign is recognised only for decimal pictures; with other kinds it stays in the text
  // given to ReadInteger.
  if (!text.empty() && text[0] == '-' && f.kind == IntegerFormat::kDecimal) {
    negative = true;
    text.remove_prefix(1);
  }
  auto r = ReadInteger(text, f);
  if (!r) return std::nullopt;
  return negative ? -r->first : r->first;
}

}  // namespace jsonata::internal
