// Guessing where an element of a large list of objects starts, from the text
// alone, so that parts of the list can be read at once. A guess may be wrong
// (the pattern can occur inside a string or a nested list); the reader of the
// part before it tells, since it reads up to that point from a known start.
// Internal to the framing module.
#pragma once

#include <cstddef>
#include <string_view>

namespace framing::internal {

// The offset of the first '{' in text[from, to) that follows "}" and ","
// (with white space between them) and is followed by white space and
// `first_member`, the first member name's token (quotes included) of the
// list's first element; npos when there is none. Linear in the bytes read.
size_t GuessElementStart(std::string_view text, size_t from, size_t to, std::string_view first_member);

}  // namespace framing::internal
