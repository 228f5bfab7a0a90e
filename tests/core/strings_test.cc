#include "core/strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace core {
namespace {

TEST(TrimSpaceTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  abc  ", "abc"},
      {" a  b ", "a  b"},
      // NEL, NBSP, ideographic space, em space, line separator, narrow NBSP.
      {"\u0085\u00a0abc\u3000\u2003", "abc"},
      {"\u2028x\u202f", "x"},
      {"\u00a0\u00a0", ""},
      // Not white space: zero-width space, the byte-order mark, letters.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeffx", "\ufeffx"},
      {" é ", "é"},
      {"é", "é"},
      // Invalid bytes are not space: trimming stops at them and keeps them.
      {" \xff ", "\xff"},
      {"\xc2 x \xc2", "\xc2 x \xc2"},
      // A lone NBSP continuation byte or a cut-off NBSP is no space either.
      {"x\xa0", "x\xa0"},
      {"x \xc2", "x \xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(ParseBoolTest, OnlyTheBooleanWords) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(w), true) << w;
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(w), false) << w;
  }
  for (std::string_view w : {"", "yes", "tRUE", " true", "true ", "2", "0x1"}) {
    Result<bool> r = ParseBool(w);
    ASSERT_FALSE(r.has_value()) << w;
    EXPECT_EQ(r.error().Text(), Quote(w) + " is not a boolean");
  }
}

TEST(TrimSpaceTest, AsciiTrimLeavesOtherBlanks) {
  EXPECT_EQ(TrimAsciiSpace("\u00a0 x \t"), "\u00a0 x");
}

TEST(BoundedTextTest, CutsLongValuesAtARuneBoundaryWithAMarker) {
  const std::string e_acute = "\xc3\xa9";            // 2 bytes
  const std::string euro = "\xe2\x82\xac";          // 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";    // 4 bytes
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd...(1 bytes cut)"},
      {"abc" + e_acute, 4, "abc...(2 bytes cut)"},
      {"ab" + e_acute + "x", 4, "ab" + e_acute + "...(1 bytes cut)"},
      {"a" + euro + "xyz", 2, "a...(6 bytes cut)"},
      {"a" + smile + "z", 4, "a...(5 bytes cut)"},
      {smile + smile, 4, smile + "...(4 bytes cut)"},
      {smile, 3, "...(4 bytes cut)"},
      // Invalid bytes are plain bytes: at most three are given back.
      {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80...(4 bytes cut)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoundedText(c.in, c.limit), c.want) << c.in << " / " << c.limit;
  }
  const std::string huge(10 << 20, 'x');
  const std::string cut = BoundedText(huge);
  EXPECT_EQ(cut, std::string(kQuotedValueLimit, 'x') + "...(10481664 bytes cut)");
}

TEST(TrimBlanksTest, OnlySpacesAndTabs) {
  EXPECT_EQ(TrimBlanks(" \t a b\t "), "a b");
  EXPECT_EQ(TrimBlanks("\r\na\n"), "\r\na\n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

TEST(AsciiCaseTest, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerAscii("HTTPS://Ex-1.ORG"), "https://ex-1.org");
  EXPECT_EQ(ToLowerAscii("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

TEST(ErrnoTextTest, SystemTextStartsInLowerCase) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace core
