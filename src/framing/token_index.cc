#include "framing/token_index.h"

#include <algorithm>
#include <cstring>

#include "core/memory.h"

namespace framing::internal {

simdjson::error_code Stage1::Index(std::string_view text, size_t base, size_t end) {
  size_t len = end - base;
  if (!impl_ || capacity_ < len) {
    impl_.reset();
    if (simdjson::get_active_implementation()->create_dom_parser_implementation(len, kMaxNesting, impl_)) {
      return simdjson::MEMALLOC;
    }
    capacity_ = len;
    core::AdviseHugePages(impl_->structural_indexes.get(), len * sizeof(uint32_t));
  }
  return impl_->stage1(reinterpret_cast<const uint8_t*>(text.data() + base), len, simdjson::stage1_mode::regular);
}

bool Tokens::Index(size_t base, size_t size) {
  for (int attempt = 0;; ++attempt) {
    size_t end = base + size >= text_.size() ? text_.size() : base + size;
    if (end > index_end_) return false;
    if (end < text_.size()) {
      // End right after a closing brace or bracket, which is almost always
      // outside any string (sparing the first stage a second run) and
      // often the end of an element.
      size_t floor = std::max(base + size / 2, end > 4096 ? end - 4096 : 0);
      for (size_t k = end; k > floor; --k) {
        char c = text_[k - 1];
        if (c == '}' || c == ']') {
          end = k;
          break;
        }
      }
    }
    while (end < text_.size() && end > base && (static_cast<unsigned char>(text_[end]) & 0xC0) == 0x80) --end;
    for (int tries = 0; tries < 8 && end > base; ++tries) {
      simdjson::error_code err = stage1_->Index(text_, base, end);
      if (err == simdjson::SUCCESS) {
        Use(base, end);
        return true;
      }
      if (err == simdjson::EMPTY && end == text_.size()) {
        Use(base, end);  // white space only: no tokens
        n_ = 0;
        return true;
      }
      if (err == simdjson::EMPTY) break;  // only white space so far: a larger window
      if (err != simdjson::UNCLOSED_STRING || end == text_.size()) return false;
      // The window ends inside a string: end it before the last quote,
      // which after a few tries is the string's opening one.
      size_t q = text_.rfind('"', end - 1);
      if (q == std::string_view::npos || q <= base) break;
      end = q;
    }
    if (attempt >= 2) return false;
    size = std::max(size * 4, text_.size() - base);  // one very long string: take the rest
  }
}

void Tokens::Use(size_t base, size_t end) {
  base_ = base;
  buf_ = text_.data() + base;
  len_ = end - base;
  idx_ = stage1_->idx();
  n_ = stage1_->n();
  final_ = end == text_.size();
  // One pass over the window (it stops at the first backslash) spares a
  // look at every string.
  escapes_ = len_ > 0 && std::memchr(buf_, '\\', len_) != nullptr;
  pos_ = 0;
  exhausted_ = false;
}

}  // namespace framing::internal
