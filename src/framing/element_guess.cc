#include "framing/element_guess.h"

#include <algorithm>
#include <cstring>

#include "framing/token_text.h"

namespace framing::internal {

size_t GuessElementStart(std::string_view text, size_t from, size_t to, std::string_view first_member) {
  to = std::min(to, text.size());
  size_t at = from;
  while (at < to) {
    const void* hit = std::memchr(text.data() + at, '{', to - at);
    if (hit == nullptr) return std::string_view::npos;
    const size_t brace = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    at = brace + 1;
    // Backwards: white space, a comma, white space, a closing brace. Each
    // byte of white space is passed over by one brace only, the next one.
    size_t k = brace;
    while (k > from && IsJSONSpace(text[k - 1])) --k;
    if (k == from || text[k - 1] != ',') continue;
    --k;
    while (k > from && IsJSONSpace(text[k - 1])) --k;
    if (k == from || text[k - 1] != '}') continue;
    // Forwards: white space, then the first member's name.
    size_t m = brace + 1;
    while (m < text.size() && IsJSONSpace(text[m])) ++m;
    if (text.substr(m).starts_with(first_member)) return brace;
  }
  return std::string_view::npos;
}

}  // namespace framing::internal
