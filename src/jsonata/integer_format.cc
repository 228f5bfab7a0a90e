/*
 * Converts integers held as doubles to text and back, as directed by an IntegerFormat. A picture
 * or token is first parsed into that format; FormatInteger and ReadInteger then branch on its kind
 * to a pair of helpers for Roman numerals, letters or words, or run their own loop over decimal
 * digits. The word tables serve both directions, so writing and reading share one spelling.
 * Nothing is kept between calls: the tables are constant, and a filled format is only read
 * afterwards.
 */
#include "jsonata/integer_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "jsonata/errors.h"
#include "jsonata/utf8.h"

namespace jsonata::internal {
namespace {

// Zeros of the Unicode decimal digit families (category Nd).
constexpr uint32_t kZeros[] = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC,
    0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// ParsePrimaryToken asks this about characters that are neither '#' nor a known digit: true
// rejects the token, false makes the character a grouping separator. Code points outside the
// ranges below count as letters, so they are rejected.
bool IsAlnum(uint32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  // Beyond ASCII: letters and digits of the scripts in use; punctuation and
  // symbols of the common blocks are separators.
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;
  if (cp >= 0x3000 && cp <= 0x303F) return false;
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  if (cp >= 0xA0 && cp <= 0xBF) return false;
  if (cp == 0xD7 || cp == 0xF7) return false;
  return true;
}

// The index is the value, here and in kUnitOrdinals: Words picks an entry by number and WordValue
// returns the index of a match, so neither table may be reordered.
const char* const kUnits[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight",
                              "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen",
                              "sixteen", "seventeen", "eighteen", "nineteen"};
const char* const kUnitOrdinals[] = {
    "zeroth", "first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth", "ninth",
    "tenth", "eleventh", "twelfth", "thirteenth", "fourteenth", "fifteenth", "sixteenth",
    "seventeenth", "eighteenth", "nineteenth"};
// Indexed by the tens digit. Slots 0 and 1 are placeholders that are not read: Words gets here
// only from 20 up, and WordValue starts at 2.
const char* const kTens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
const char* const kTenOrdinals[] = {"", "", "twentieth", "thirtieth", "fortieth", "fiftieth",
                                    "sixtieth", "seventieth", "eightieth", "ninetieth"};
struct Scale {
  double value;
  const char* name;
};
// Largest first, because Words takes the first scale that fits. Ordinals have no table of their
// own: both Words and WordValue form them by adding "th" to the name.
const Scale kScales[] = {{1e12, "trillion"}, {1e9, "billion"}, {1e6, "million"}, {1e3, "thousand"}};

// Appends n in words, splitting off the leading part and recursing on the rest. Only the last word
// may be ordinal, so `ordinal` is passed on to the remainder but not to the leading part: 21 gives
// "twenty-first", 100 gives "one hundredth".
void Words(double n, bool ordinal, std::string& out) {
  if (n < 20) {
    int i = static_cast<int>(n);
    out += ordinal ? kUnitOrdinals[i] : kUnits[i];
    return;
  }
  if (n < 100) {
    int t = static_cast<int>(n) / 10, u = static_cast<int>(n) % 10;
    if (u == 0) {
      out += ordinal ? kTenOrdinals[t] : kTens[t];
      return;
    }
    out += kTens[t];
    out += '-';
    Words(u, ordinal, out);
    return;
  }
  if (n < 1000) {
    int h = static_cast<int>(n) / 100, r = static_cast<int>(n) % 100;
    out += kUnits[h];
    out += " hundred";
    if (r == 0) {
      if (ordinal) out += "th";
      return;
    }
    out += " and ";
    Words(r, ordinal, out);
    return;
  }
  const Scale* scale = &kScales[0];
  for (const Scale& s : kScales) {
    if (n >= s.value) {
      scale = &s;
      break;
    }
  }
  // The quotient is spelled out recursively and may itself reach 1000 for the largest scale: 1e15
  // gives "one thousand trillion". For 1234, q is 1 and r is 234, giving "one thousand, two
  // hundred and thirty-four".
  double q = std::floor(n / scale->value);
  double r = n - q * scale->value;
  Words(q, false, out);
  out += ' ';
  out += scale->name;
  if (r <= 0) {
    if (ordinal) out += "th";
    return;
  }
  // A remainder below 100 has no "hundred and" of its own, so "and" goes here: 1005 is "one
  // thousand and five".
  out += r < 100 ? " and " : ", ";
  Words(r, ordinal, out);
}

// Expects w in lower case and takes cardinals and ordinals alike. A plain number comes back as the
// result with scale 0; a multiplier sets scale and returns a meaningless 0, so callers must look
// at scale first.
std::optional<double> WordValue(std::string_view w, double& scale) {
  scale = 0;
  for (int i = 0; i < 20; ++i) {
    if (w == kUnits[i] || w == kUnitOrdinals[i]) return i;
  }
  for (int i = 2; i < 10; ++i) {
    if (w == kTens[i] || w == kTenOrdinals[i]) return i * 10;
  }
  if (w == "hundred" || w == "hundredth") {
    scale = 100;
    return 0;
  }
  for (const Scale& s : kScales) {
    std::string name = s.name;
    if (w == name || w == name + "th") {
      scale = s.value;
      return 0;
    }
  }
  return std::nullopt;
}

// Reads English words at the start of text: as long a run of number words
// (with "and", commas, blanks and hyphens between them) as possible.
std::optional<std::pair<double, size_t>> ReadWords(std::string_view text) {
  // `current` gathers the group below the next scale word and `total` the groups already scaled.
  // "two thousand, one hundred and five" puts 2 in current, moves 2000 to total, then builds 1,
  // 100 and 105 in current, for 2105.
  double total = 0, current = 0;
  size_t pos = 0, end = 0;
  bool any = false;
  while (pos < text.size()) {
    size_t start = pos;
    while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == start) break;
    std::string word(text.substr(start, pos - start));
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (word == "and" && any) {
      // Only a connector when more number words follow.
    } else {
      double scale = 0;
      auto v = WordValue(word, scale);
      if (!v) {
        // An unknown word ends the number without failing it; what was read before it still
        // counts.
        pos = start;
        break;
      }
      any = true;
      if (scale == 100) {
        // A bare "hundred" means one hundred. Multiplying only current leaves the groups in total
        // alone, and "twelve hundred" gives 1200.
        current = (current == 0 ? 1 : current) * 100;
      } else if (scale > 0) {
        // A scale word directly after another one multiplies what came before: "two thousand
        // million" is 2000 times 1e6, not 2000 plus 1e6.
        if (current == 0 && total > 0) {
          total *= scale;
        } else {
          total += (current == 0 ? 1 : current) * scale;
          current = 0;
        }
      } else {
        current += *v;
      }
      // Moves only past number words, so a trailing "and", comma or blank is left out of the
      // length: "five and x" reads 5 and four bytes.
      end = pos;
    }
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == ',' || text[pos] == '-')) ++pos;
  }
  if (!any) return std::nullopt;
  return std::make_pair(total + current, end);
}

// Greedy subtraction, which works because the table descends and lists the subtractive pairs as
// entries: 1994 takes m, cm, xc and iv. Zero gives an empty string. The output grows by one "m"
// per thousand, hence the cap in FormatInteger.
std::string Roman(double value, bool upper) {
  static const std::pair<int, const char*> kNumerals[] = {
      {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
      {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
  std::string out;
  long long n = static_cast<long long>(value);
  for (const auto& [v, s] : kNumerals) {
    while (n >= v) {
      out += s;
      n -= v;
    }
  }
  if (upper) {
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return out;
}

// Adds the leading run of numeral letters, in either case, subtracting a letter whose right
// neighbour is larger: "xiv" is 10 - 1 + 5 = 14. Only neighbours are compared, so "iiii" also
// reads as 4.
std::optional<std::pair<double, size_t>> ReadRoman(std::string_view text) {
  auto val = [](char ch) {
    switch (std::tolower(static_cast<unsigned char>(ch))) {
      case 'i': return 1;
      case 'v': return 5;
      case 'x': return 10;
      case 'l': return 50;
      case 'c': return 100;
      case 'd': return 500;
      case 'm': return 1000;
      default: return 0;
    }
  };
  size_t n = 0;
  while (n < text.size() && val(text[n])) ++n;
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = val(text[i]);
    if (i + 1 < n && val(text[i + 1]) > v) total -= v;
    else total += v;
  }
  return std::make_pair(total, n);
}

std::string Letters(double value, bool upper) {
  std::string out;
  long long n = static_cast<long long>(value);
  while (n > 0) {
    // The letters stand for 1 to 26 with no zero, so one is taken off before each division. 28
    // becomes 27, which gives 'b' and leaves 1; that becomes 0 and gives 'a', for "ab".
    --n;
    out.insert(out.begin(), static_cast<char>((upper ? 'A' : 'a') + n % 26));
    n /= 26;
  }
  return out;
}

std::string OrdinalSuffix(double value) {
  long long n = static_cast<long long>(std::fmod(value, 100));
  // 11 to 13 take "th" despite their last digit; the remainder by 100 extends this to 111 or 212,
  // while 121 still gets "st".
  if (n >= 11 && n <= 13) return "th";
  switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

// The decimal digits of a non-negative integral value.
std::string IntegerDigits(double value) {
  // The largest finite double has 309 digits before the point, so the buffer holds any finite
  // value in full.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", std::floor(value));
  return buf;
}

}  // namespace

std::optional<uint32_t> DigitFamilyZero(uint32_t cp) {
  for (uint32_t z : kZeros) {
    if (cp >= z && cp <= z + 9) return z;
  }
  return std::nullopt;
}

// Lower case returns the text as it is, since the word tables are already lower case. Title case
// restarts after any non-letter, so "twenty-three" becomes "Twenty-Three".
std::string ApplyCase(std::string_view s, Case c) {
  std::string out(s);
  if (c == Case::kUpper) {
    for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  } else if (c == Case::kTitle) {
    bool start = true;
    for (size_t i = 0; i < out.size(); ++i) {
      char ch = out[i];
      if (std::isalpha(static_cast<unsigned char>(ch))) {
        // "and" stays in lower case inside title-cased numbers.
        bool is_and = start && out.compare(i, 3, "and") == 0 &&
                      (i + 3 == out.size() || !std::isalpha(static_cast<unsigned char>(out[i + 3])));
        if (start && !is_and) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        start = false;
      } else {
        start = true;
      }
    }
  }
  return out;
}

std::string ToWords(double value, bool ordinal) {
  std::string out;
  Words(value, ordinal, out);
  return out;
}

// Letter, Roman, word and name tokens must match exactly; everything else is treated as a decimal
// pattern, where a token such as "AA" is then rejected. `ordinal` is left untouched, as
// ParseIntegerFormat sets it before calling.
void ParsePrimaryToken(std::string_view token, IntegerFormat& f) {
  if (token == "A" || token == "a") {
    f.kind = IntegerFormat::kLetters;
    f.letter_case = token == "A" ? Case::kUpper : Case::kLower;
    return;
  }
  if (token == "I" || token == "i") {
    f.kind = IntegerFormat::kRoman;
    f.letter_case = token == "I" ? Case::kUpper : Case::kLower;
    return;
  }
  if (token == "W" || token == "w" || token == "Ww") {
    f.kind = IntegerFormat::kWords;
    f.letter_case = token == "W" ? Case::kUpper : token == "w" ? Case::kLower : Case::kTitle;
    return;
  }
  if (token == "N" || token == "n" || token == "Nn") {
    f.kind = IntegerFormat::kName;
    f.letter_case = token == "N" ? Case::kUpper : token == "n" ? Case::kLower : Case::kTitle;
    return;
  }
  f.kind = IntegerFormat::kDecimal;
  f.mandatory = 0;
  f.optional = 0;
  f.separators.clear();
  std::optional<uint32_t> zero;
  // Separators are recorded by the number of digit places to their left;
  // converted to positions from the right at the end.
  std::vector<std::pair<int, std::string>> from_left;
  for (size_t i = 0; i < token.size();) {
    size_t start = i;
    uint32_t cp = DecodeUtf8(token, i);
    if (cp == '#') {
      ++f.optional;
      continue;
    }
    if (auto z = DigitFamilyZero(cp)) {
      // All digits of a pattern must come from one family, because FormatInteger writes every
      // digit from the single f.zero.
      if (zero && *zero != *z) Throw("D3131", -1);
      zero = *z;
      ++f.mandatory;
      continue;
    }
    if (IsAlnum(cp)) Throw("D3130", -1, {.value = std::string(token)});
    from_left.emplace_back(f.mandatory + f.optional, std::string(token.substr(start, i - start)));
  }
  // At least one mandatory digit is required, which also guarantees that `zero` is set when it is
  // read next. An empty token fails here too.
  if (f.mandatory == 0) Throw("D3130", -1, {.value = std::string(token)});
  f.zero = *zero;
  int digits = f.mandatory + f.optional;
  // In "#,##0" the comma has one place to its left out of four, so its position from the right is
  // 3.
  for (const auto& [left, sep] : from_left) f.separators.emplace_back(digits - left, sep);
  // Regular grouping: the same separator at every multiple of one size.
  f.regular = false;
  if (!f.separators.empty()) {
    bool same = true;
    std::vector<int> positions;
    positions.reserve(f.separators.size());
    for (const auto& [pos, sep] : f.separators) {
      same = same && sep == f.separators[0].second;
      positions.push_back(pos);
    }
    int step = RegularGroupingStep(positions);
    if (same && step > 0) {
      f.regular = true;
      f.group = step;
      f.regular_separator = f.separators[0].second;
    }
  }
}

// The gcd is the only possible step. Finding as many distinct multiples as there are positions
// leaves no room for strays or duplicates: {3, 6} gives 3, while {3, 9} gives 0 because 6 is
// missing. An empty list gives 0.
int RegularGroupingStep(std::span<const int> positions) {
  int g = 0;
  for (int p : positions) g = std::gcd(g, p);
  if (g <= 0) return 0;
  for (size_t k = 1; k <= positions.size(); ++k) {
    if (std::find(positions.begin(), positions.end(), static_cast<int>(k) * g) == positions.end()) return 0;
  }
  return g;
}

IntegerFormat ParseIntegerFormat(std::string_view picture) {
  IntegerFormat f;
  std::string_view token = picture;
  // The last semicolon splits off the modifiers, so an earlier one stays in the token and can be a
  // separator.
  size_t semi = picture.rfind(';');
  if (semi != std::string_view::npos) {
    token = picture.substr(0, semi);
    std::string_view mod = picture.substr(semi + 1);
    if (!mod.empty() && mod[0] == 'o') f.ordinal = true;
  }
  ParsePrimaryToken(token, f);
  return f;
}

std::string FormatInteger(double value, const IntegerFormat& f) {
  switch (f.kind) {
    case IntegerFormat::kRoman:
      // Roman numerals of astronomical numbers are not worth their memory.
      if (value > 1e6) return IntegerDigits(value);
      return Roman(value, f.letter_case == Case::kUpper);
    case IntegerFormat::kLetters:
      // The limit also keeps the conversion to long long inside Letters in range.
      if (value > 1e15) return IntegerDigits(value);
      return Letters(value, f.letter_case == Case::kUpper);
    case IntegerFormat::kWords:
      return ApplyCase(ToWords(value, f.ordinal), f.letter_case);
    case IntegerFormat::kName:
    case IntegerFormat::kDecimal:
      break;
  }
  std::string digits = IntegerDigits(value);
  // Padding comes before grouping, so the added zeros are grouped as well: 5 under "0,000" becomes
  // "0,005".
  if (static_cast<int>(digits.size()) < f.mandatory) digits.insert(0, f.mandatory - digits.size(), '0');
  std::string out;
  int len = static_cast<int>(digits.size());
  for (int i = 0; i < len; ++i) {
    int from_right = len - i;
    // No separator may precede the first digit: 123 grouped by 3 has from_right 3 at i = 0. A
    // regular pattern repeats beyond its own length, so "#,##0" turns 1234567 into "1,234,567";
    // other patterns separate only at the listed positions.
    if (i > 0) {
      if (f.regular) {
        if (from_right % f.group == 0) out += f.regular_separator;
      } else {
        for (const auto& [pos, sep] : f.separators) {
          if (pos == from_right) out += sep;
        }
      }
    }
    AppendUtf8(out, f.zero + static_cast<uint32_t>(digits[i] - '0'));
  }
  if (f.ordinal) out += OrdinalSuffix(value);
  return out;
}

std::optional<std::pair<double, size_t>> ReadInteger(std::string_view text, const IntegerFormat& f) {
  switch (f.kind) {
    case IntegerFormat::kRoman: return ReadRoman(text);
    case IntegerFormat::kLetters: {
      size_t n = 0;
      double v = 0;
      while (n < text.size() && std::isalpha(static_cast<unsigned char>(text[n]))) {
        // Reverses Letters, with a as 1 and z as 26: "ab" is 1 * 26 + 2 = 28. Either case is
        // accepted, whatever the format says.
        v = v * 26 + (std::tolower(static_cast<unsigned char>(text[n])) - 'a' + 1);
        ++n;
      }
      if (n == 0) return std::nullopt;
      return std::make_pair(v, n);
    }
    case IntegerFormat::kWords: return ReadWords(text);
    default: break;
  }
  double v = 0;
  size_t i = 0, end = 0;
  bool any = false;
  while (i < text.size()) {
    size_t start = i;
    uint32_t cp = DecodeUtf8(text, i);
    if (cp >= f.zero && cp <= f.zero + 9) {
      v = v * 10 + (cp - f.zero);
      any = true;
      end = i;
      continue;
    }
    bool sep = false;
    for (const auto& [pos, s] : f.separators) sep = sep || text.substr(start).starts_with(s);
    // A separator counts only after a digit, and `end` stays behind it until another digit
    // follows, so in "12, x" two bytes are read. Where separators stand is not compared with the
    // format.
    if (!sep || !any) break;
    i = start;
    for (const auto& [pos, s] : f.separators) {
      if (text.substr(start).starts_with(s)) {
        i = start + s.size();
        break;
      }
    }
  }
  if (!any) return std::nullopt;
  // The suffix is optional and is not compared with the value; when present, its two bytes are
  // included in the length.
  if (f.ordinal) {
    std::string_view rest = text.substr(end);
    for (std::string_view suf : {"st", "nd", "rd", "th"}) {
      if (rest.starts_with(suf)) {
        end += 2;
        break;
      }
    }
  }
  return std::make_pair(v, end);
}

}  // namespace jsonata::internal
