// Fuzzes the reader of the host's user agent: the input is the text as the
// host sends it. Besides the sanitizers it checks what must hold for any text:
//   - the reader accepts exactly "Vantor/<a>.<b>.<c>[-<suffix>] (<os>; <arch>)"
//     with decimal numbers and ASCII letters and digits elsewhere (checked
//     against a second, independent reading of the grammar);
//   - an accepted text prints back as it was sent, and reads again the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "backend/useragent.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

// The grammar as a regular expression. std::regex backtracks, but this
// pattern has no nested repetition and inputs are short.
bool Matches(std::string_view text) {
  static const std::regex kFormat(
      R"(Vantor/[0-9]+\.[0-9]+\.[0-9]+(-[A-Za-z0-9]+)? \([A-Za-z0-9]+; [A-Za-z0-9]+\))",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(text.begin(), text.end(), kFormat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ua = backend::ParseUserAgent(text);
  Check(ua.has_value() == Matches(text), "the reader accepts exactly the host's format");
  if (!ua) {
    Check(ua.error().Text() == "invalid user agent format", "a refused text has the one message");
    return 0;
  }
  Check(ua->String() == text, "an accepted user agent prints as sent");
  auto again = backend::ParseUserAgent(ua->String());
  Check(again.has_value() && *again == *ua, "a printed user agent reads the same");
  Check(ua->VantorVersion().find(' ') == std::string::npos, "the version has no blank");
  return 0;
}
