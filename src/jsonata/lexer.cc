/*
 * Turns expression text into tokens, one per call. Next skips blanks and comments, notes the start
 * offset, then chooses by the first character, so the order of its tests decides what an ambiguous
 * character means. The scanners fill in the token Next created and share the cursor pos_, which
 * they leave just past the text they consumed. At the end of the text the token keeps its default
 * type, kEnd. Malformed input ends in Throw with a code and a byte offset.
 */
#include "jsonata/lexer.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/strings.h"
#include "jsonata/errors.h"
#include "jsonata/utf8.h"

namespace jsonata::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Characters that end a name.
bool IsNameStop(char c) {
  // strchr also matches the terminating NUL, so a NUL byte ends a name too.
  return IsSpace(c) || std::strchr(".[]{}(),@#;:?+-*/%|=<>^&!~`\"'$", c) != nullptr;
}

}  // namespace

Token Lexer::Next(bool prefix) {
  SkipSpaceAndComments();
  Token t;
  t.position = static_cast<int>(pos_);
  if (pos_ >= s_.size()) return t;
  char c = s_[pos_];
  if (c == '/' && prefix) return ScanRegex(t);
  // Two-character operators.
  if (pos_ + 1 < s_.size()) {
    // Pairs are tried before single characters; otherwise "<=" would come out as '<' and '='.
    std::string_view two = s_.substr(pos_, 2);
    static constexpr std::string_view kTwo[] = {"..", ":=", "!=", ">=", "<=", "**", "~>", "?:", "??"};
    for (std::string_view op : kTwo) {
      if (two == op) {
        pos_ += 2;
        t.type = Tok::kOperator;
        t.value = std::string(op);
        return t;
      }
    }
  }
  // These two are valid only as the start of "!=" and "~>", which were matched above.
  if (c == '!' || c == '~') Throw("S0204", static_cast<int>(pos_), {.token = std::string(1, c)});
  if (std::strchr(".[]{}(),@#;:?+-*/%|=<>^&", c) != nullptr) {
    ++pos_;
    t.type = Tok::kOperator;
    t.value = std::string(1, c);
    return t;
  }
  if (c == '"' || c == '\'') return ScanString(t, c);
  if (c >= '0' && c <= '9') return ScanNumber(t);
  if (c == '`') {
    size_t end = s_.find('`', pos_ + 1);
    if (end == std::string_view::npos) Throw("S0105", static_cast<int>(pos_));
    t.type = Tok::kName;
    // Returns before the keyword test below, so `and` in backquotes is a name, not an operator.
    t.value = std::string(s_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return t;
  }
  if (c == '$') {
    // A second '$' is accepted only directly after the first: "$$" gives the value "$", and a lone
    // "$" gives an empty value.
    size_t start = ++pos_;
    while (pos_ < s_.size() && (!IsNameStop(s_[pos_]) || (pos_ == start && s_[pos_] == '$'))) ++pos_;
    t.type = Tok::kVariable;
    t.value = std::string(s_.substr(start, pos_ - start));
    return t;
  }
  // Stop characters were all dealt with above, so the name has at least one byte and the cursor
  // moves on.
  size_t start = pos_;
  while (pos_ < s_.size() && !IsNameStop(s_[pos_])) ++pos_;
  std::string_view name = s_.substr(start, pos_ - start);
  if (name == "and" || name == "or" || name == "in") {
    t.type = Tok::kOperator;
  } else if (name == "true" || name == "false" || name == "null") {
    t.type = Tok::kValue;
    t.literal = name == "true" ? Node::kTrue : name == "false" ? Node::kFalse : Node::kNull;
  } else {
    t.type = Tok::kName;
  }
  t.value = std::string(name);
  return t;
}

// Counts nested brackets: in "<a<n>:s>" depth runs 1, 2, 1, 0 and the last '>' ends the text. pos_
// is set from the match, wherever the cursor stood before; a '{' or the end of the text first
// gives S0203.
std::string Lexer::ScanSignature(size_t start) {
  int depth = 0;
  for (size_t i = start; i < s_.size(); ++i) {
    if (s_[i] == '<') ++depth;
    if (s_[i] == '>' && --depth == 0) {
      pos_ = i + 1;
      return std::string(s_.substr(start, i + 1 - start));
    }
    if (s_[i] == '{') break;
  }
  Throw("S0203", static_cast<int>(start), {.value = ">"});
}

void Lexer::SkipSpaceAndComments() {
  for (;;) {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    if (pos_ + 1 < s_.size() && s_[pos_] == '/' && s_[pos_ + 1] == '*') {
      size_t end = s_.find("*/", pos_ + 2);
      if (end == std::string_view::npos) Throw("S0106", static_cast<int>(pos_));
      pos_ = end + 2;
      continue;
    }
    return;
  }
}

Token& Lexer::ScanRegex(Token& t) {
  size_t start = ++pos_;
  int depth = 0;  // inside [...] a '/' does not end the pattern
  for (; pos_ < s_.size(); ++pos_) {
    char c = s_[pos_];
    if (c == '\\') {
      // Steps over the escaped character, so "\/" does not end the pattern; the backslash stays in
      // the text. After a final backslash pos_ passes the end, hence the >= test below.
      ++pos_;
      continue;
    }
    if (c == '[') depth = 1;
    else if (c == ']') depth = 0;
    else if (c == '/' && depth == 0) break;
  }
  if (pos_ >= s_.size()) Throw("S0302", static_cast<int>(start));
  t.value = std::string(s_.substr(start, pos_ - start));
  if (t.value.empty()) Throw("S0301", static_cast<int>(start));
  ++pos_;
  size_t fstart = pos_;
  while (pos_ < s_.size() && (s_[pos_] == 'i' || s_[pos_] == 'm')) ++pos_;
  t.flags = std::string(s_.substr(fstart, pos_ - fstart));
  t.type = Tok::kRegex;
  return t;
}

Token& Lexer::ScanString(Token& t, char quote) {
  ++pos_;
  std::string out;
  for (;;) {
    if (pos_ >= s_.size()) Throw("S0101", t.position);
    char c = s_[pos_];
    if (c == quote) {
      ++pos_;
      break;
    }
    if (c != '\\') {
      out += c;
      ++pos_;
      continue;
    }
    if (++pos_ >= s_.size()) Throw("S0101", t.position);
    char e = s_[pos_++];
    if (char plain = core::json::SimpleEscapeChar(e)) {
      out += plain;
      continue;
    }
    // 'u' gets here because SimpleEscapeChar yields zero for it.
    if (e != 'u') Throw("S0103", static_cast<int>(pos_ - 1), {.token = std::string(1, e)});
    uint32_t cp = ReadHex4();
    if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
        s_[pos_ + 1] == 'u') {
      size_t save = pos_;
      pos_ += 2;
      uint32_t lo = ReadHex4();
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        // Not a low surrogate: go back so that the second escape is decoded by itself on the next
        // round.
        pos_ = save;
      }
    }
    AppendUtf8(out, cp);
  }
  t.type = Tok::kString;
  t.value = std::move(out);
  return t;
}

uint32_t Lexer::ReadHex4() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    // The end of the text counts as a bad digit, so a cut-off escape also gives S0104.
    int h = pos_ < s_.size() ? core::HexDigitValue(s_[pos_]) : -1;
    if (h < 0) Throw("S0104", static_cast<int>(pos_));
    ++pos_;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

Token& Lexer::ScanNumber(Token& t) {
  size_t start = pos_;
  // A leading zero stands alone: "012" reads as 0 and then 12.
  if (s_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // The dot is taken only with a digit after it, so "1..5" leaves the ".." operator intact.
  if (pos_ + 1 < s_.size() && s_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
    ++pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    // Looks ahead with p and moves pos_ only once a digit is found; in "2e" the 'e' is left for
    // the next token.
    size_t p = pos_ + 1;
    if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
    if (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) {
      while (p < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p]))) ++p;
      pos_ = p;
    }
  }
  std::string text(s_.substr(start, pos_ - start));
  double d = std::strtod(text.c_str(), nullptr);
  // A literal too large for a double, such as 1e999, becomes infinite and is refused here.
  if (!std::isfinite(d)) Throw("S0102", t.position, {.token = text});
  t.type = Tok::kNumber;
  t.number = d;
  t.value = std::move(text);
  return t;
}

}  // namespace jsonata::internal
