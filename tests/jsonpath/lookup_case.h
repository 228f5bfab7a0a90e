// One row of the path tables: a path looked up in a document, and whether it
// finds something and which text.
#pragma once

#include <ostream>
#include <string_view>

namespace jsonpath::testing_cases {

struct Case {
  std::string_view doc;
  std::string_view path;
  bool found;
  std::string_view text;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.path << " on " << c.doc; }

}  // namespace jsonpath::testing_cases
