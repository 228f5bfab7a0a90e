// Reading one sample out of a Prometheus text exposition in tests.
#pragma once

#include <string>

namespace testsupport {

// The value of the exposition line that starts with `series`
// ("name{labels}") and a blank, or -1 when there is none.
inline double Sample(const std::string& text, const std::string& series) {
  size_t at = 0;
  while ((at = text.find(series + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
    at += series.size();
  }
  return -1;
}

}  // namespace testsupport
