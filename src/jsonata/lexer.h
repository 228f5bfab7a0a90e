// The lexer of the expression language: tokens with their positions, read
// one at a time on the parser's demand (only the parser knows where an
// operand, and so a regular expression, may start). Runs in time linear in
// the text; throws Failure with S-codes on malformed tokens. Internal to the
// parser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonata/ast.h"

namespace jsonata::internal {

enum class Tok : uint8_t { kEnd, kOperator, kName, kVariable, kString, kNumber, kValue, kRegex };

struct Token {
  Tok type = Tok::kEnd;
  std::string value;  // operator text, name, string contents, regex pattern
  std::string flags;  // regex flags
  double number = 0;
  Node::Literal literal = Node::kNull;
  int position = 0;   // offset of the token's first character
};

inline bool IsOp(const Token& t, std::string_view op) { return t.type == Tok::kOperator && t.value == op; }

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // Reads the next token. `prefix` is true where an operand is expected; only
  // there does '/' start a regular expression.
  Token Next(bool prefix);

  // Reads a function signature that starts at byte `start` ('<') and returns
  // its text; the lexer continues after the closing '>'.
  std::string ScanSignature(size_t start);

 private:
  void SkipSpaceAndComments();
  Token& ScanRegex(Token& t);
  Token& ScanString(Token& t, char quote);
  // Four hex digits of a \u escape (S0104 when they are not there).
  uint32_t ReadHex4();
  Token& ScanNumber(Token& t);

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace jsonata::internal
