/*
 * Scans a layout from left to right and returns the first element found as a chunk holding the
 * count of literal bytes before it, its kind and its length. To walk a whole layout, a caller
 * handles the prefix, drops prefix plus length bytes and scans the rest, until the kind is kNone.
 * Nothing is remembered between calls, so each result depends only on the view passed in.
 */
#include "core/timelayout_elements.h"

namespace core::internal {
namespace {

// The size test must come first: compare throws when i lies past the end of s.
bool StartsWith(std::string_view s, size_t i, std::string_view p) {
  return s.size() >= i + p.size() && s.compare(i, p.size(), p) == 0;
}
// False at the end of the text, so a layout ending in "Jan" or "Mon" still yields the element.
bool StartsWithLower(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= 'a' && s[i] <= 'z';
}

}  // namespace

Chunk NextStdChunk(std::string_view l) {
  auto at = [](size_t i, Std s, size_t n) { return Chunk{i, s, n}; };
  for (size_t i = 0; i < l.size(); ++i) {
    switch (l[i]) {
      case 'J':
        if (StartsWith(l, i, "Jan")) {
          if (StartsWith(l, i, "January")) return at(i, Std::kLongMonth, 7);
          // A lowercase letter after the abbreviation makes it part of a word: "Janet" stays
          // literal, while "Jan2" yields the month.
          if (!StartsWithLower(l, i + 3)) return at(i, Std::kMonth, 3);
        }
        break;
      case 'M':
        if (StartsWith(l, i, "Mon")) {
          if (StartsWith(l, i, "Monday")) return at(i, Std::kLongWeekDay, 6);
          if (!StartsWithLower(l, i + 3)) return at(i, Std::kWeekDay, 3);
        }
        if (StartsWith(l, i, "MST")) return at(i, Std::kTZ, 3);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std k0x[] = {Std::kZeroMonth, Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          // The second digit indexes the table: "04" gives '4' - '1' = 3, kZeroMinute. "002" fails
          // the range test above and is matched below.
          return at(i, k0x[l[i + 1] - '1'], 2);
        }
        if (StartsWith(l, i, "002")) return at(i, Std::kZeroYearDay, 3);
        break;
      case '1':
        if (i + 1 < l.size() && l[i + 1] == '5') return at(i, Std::kHour, 2);
        return at(i, Std::kNumMonth, 1);
      case '2':
        if (StartsWith(l, i, "2006")) return at(i, Std::kLongYear, 4);
        // Any other 2 is a day, so "2007" reads as a day followed by the literal "007".
        return at(i, Std::kDay, 1);
      case '_':
        if (i + 1 < l.size() && l[i + 1] == '2') {
          // "_2006" is a literal "_" followed by the year.
          if (StartsWith(l, i + 1, "2006")) return at(i + 1, Std::kLongYear, 4);
          return at(i, Std::kUnderDay, 2);
        }
        if (StartsWith(l, i, "__2")) return at(i, Std::kUnderYearDay, 3);
        break;
      case '3':
        return at(i, Std::kHour12, 1);
      case '4':
        return at(i, Std::kMinute, 1);
      case '5':
        return at(i, Std::kSecond, 1);
      case 'P':
        if (i + 1 < l.size() && l[i + 1] == 'M') return at(i, Std::kPM, 2);
        break;
      case 'p':
        if (i + 1 < l.size() && l[i + 1] == 'm') return at(i, Std::kpm, 2);
        break;
      case '-':
        // Longer forms go first; otherwise "-070000" would match as "-0700" and leave "00" as
        // literal text.
        if (StartsWith(l, i, "-070000")) return at(i, Std::kNumSecondsTz, 7);
        if (StartsWith(l, i, "-07:00:00")) return at(i, Std::kNumColonSecondsTZ, 9);
        if (StartsWith(l, i, "-0700")) return at(i, Std::kNumTZ, 5);
        if (StartsWith(l, i, "-07:00")) return at(i, Std::kNumColonTZ, 6);
        if (StartsWith(l, i, "-07")) return at(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(l, i, "Z070000")) return at(i, Std::kISO8601SecondsTZ, 7);
        if (StartsWith(l, i, "Z07:00:00")) return at(i, Std::kISO8601ColonSecondsTZ, 9);
        if (StartsWith(l, i, "Z0700")) return at(i, Std::kISO8601TZ, 5);
        if (StartsWith(l, i, "Z07:00")) return at(i, Std::kISO8601ColonTZ, 6);
        if (StartsWith(l, i, "Z07")) return at(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // Only a run of equal digits that ends here is a fraction.
          if (!IsDigitAt(l, j)) {
            Chunk c{i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i};
            c.digits = static_cast<int>(j - i - 1);
            c.sep = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // With no element left, the whole remaining layout is the literal prefix, zero bytes for an
  // empty one.
  return Chunk{l.size(), Std::kNone, 0};
}

}  // namespace core::internal
