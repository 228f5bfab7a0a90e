// The token index of the streaming converter. simdjson's first stage
// (run-time dispatched to the processor's best implementation) marks where
// every token starts: brackets, braces, colons, commas, the opening quote of
// each string and the first byte of each other scalar. It has already checked
// UTF-8, unescaped control characters and unterminated strings. The second
// stage (stream_value.h) walks those tokens, checks the grammar, numbers,
// literals and escapes, and feeds the rules. Internal to the framing module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <simdjson.h>

#include "framing/token_text.h"

namespace framing::internal {

// Deeper documents go to the tree decoder, which has its own limit; this
// keeps the recursion of nested values well inside any thread's stack.
constexpr size_t kMaxNesting = 512;

// simdjson's first stage over one window of the text. The index is sized for
// the largest window indexed so far and reused for the next one.
class Stage1 {
 public:
  // Indexes text[base, end). Returns simdjson's error code (0 on success).
  simdjson::error_code Index(std::string_view text, size_t base, size_t end);
  const uint32_t* idx() const { return impl_->structural_indexes.get(); }
  uint32_t n() const { return impl_->n_structural_indexes; }

 private:
  // The token index covers up to one entry per byte of the window; only the
  // entries written are ever touched. Large indexes ask for huge pages, which
  // spares the first stage thousands of page faults.
  std::unique_ptr<simdjson::internal::dom_parser_implementation> impl_;
  size_t capacity_ = 0;
};

// The tokens of the text, indexed one window at a time. A window that stops
// short of the end of the text has a last token whose extent is unknown (a
// number or string may go on past the window), so reading that token's text,
// or any token beyond the window, marks the window exhausted instead; the
// caller then indexes a new window from a point between two values.
class Tokens {
 public:
  Tokens(std::string_view text, Stage1* stage1) : text_(text), stage1_(stage1) {}

  // Indexes the window that starts at text offset `base` (a token start
  // outside any string, or white space before one): `size` bytes, moved back
  // so as to end outside any string and on a character boundary, or the rest
  // of the text when that is shorter. False on malformed text.
  bool Index(size_t base, size_t size);
  // From now on Index fails rather than index text past offset `end`: a
  // reader that may have started at a wrong place gives up early.
  void LimitIndexTo(size_t end) { index_end_ = end; }

  uint32_t pos() const { return pos_; }
  bool exhausted() const { return exhausted_; }
  bool IsFinalWindow() const { return final_; }
  // At the end of the text, after its last token.
  bool AtEnd() const { return final_ && pos_ >= n_; }
  // The text offset of token k (REQUIRES k < the window's token count).
  size_t OffsetOf(uint32_t k) const { return base_ + idx_[k]; }
  bool HasToken() const { return pos_ < n_; }
  // The text offset just past the token before the current one, which must
  // be a bracket, brace, comma or colon.
  size_t OffsetAfterPrevious() const { return base_ + idx_[pos_ - 1] + 1; }
  size_t TextSize() const { return text_.size(); }

  [[gnu::always_inline]] char Peek() const { return PeekAt(pos_); }
  [[gnu::always_inline]] char PeekAt(uint32_t k) const {
    if (k < n_) return buf_[idx_[k]];
    if (!final_) exhausted_ = true;
    return '\0';
  }
  void Advance() { ++pos_; }
  // Moves to token k of this window, for a reader that looked ahead.
  void Seek(uint32_t k) { pos_ = k; }
  // The text of the current token: up to the next token, white space trimmed.
  [[gnu::always_inline]] std::string_view Text() const { return TextAt(pos_); }
  // The same for token k of this window.
  [[gnu::always_inline]] std::string_view TextAt(uint32_t k) const {
    if (k + 1 >= n_) {
      if (!final_) {
        exhausted_ = true;
        return {};
      }
      if (k >= n_) return {};
    }
    size_t start = idx_[k];
    size_t end = k + 1 < n_ ? idx_[k + 1] : len_;
    while (end > start && IsJSONSpace(buf_[end - 1])) --end;
    return std::string_view(buf_ + start, end - start);
  }
  // Whether a string of this window may hold an escape: false when the
  // window has no backslash at all, so that its strings need no look.
  bool MayHaveEscapes() const { return escapes_; }
  // Whether the content of a string token of this window holds an escape.
  [[gnu::always_inline]] bool HasEscape(std::string_view content) const {
    return escapes_ && HasBackslash(content);
  }
  // Whether token k lies in this window.
  bool InWindow(uint32_t k) const { return k < n_; }
  // The token just past the value that starts at token k, or 0 when the value
  // or that token is not in this window. Looks at the brackets only: a
  // malformed value may get any answer.
  uint32_t After(uint32_t k) const {
    uint32_t depth = 0;
    for (; k < n_; ++k) {
      char c = buf_[idx_[k]];
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return 0;
        --depth;
      }
      if (depth == 0) return k + 1 < n_ ? k + 1 : 0;
    }
    return 0;
  }
  // Where token k starts (REQUIRES k < the window's token count).
  const char* DataAt(uint32_t k) const { return buf_ + idx_[k]; }
  // The content of the string token here, between its quotes (escapes kept).
  [[gnu::always_inline]] bool StringContent(std::string_view& content) const {
    const uint32_t k = pos_;
    if (k + 1 < n_) {
      // The common case: the next token is in this window, and the string
      // ends right before it.
      const uint32_t start = idx_[k];
      const uint32_t end = idx_[k + 1];
      if (buf_[start] != '"') return false;
      if (end - start >= 2 && buf_[end - 1] == '"') {
        content = std::string_view(buf_ + start + 1, end - start - 2);
        return true;
      }
    }
    if (Peek() != '"') return false;
    std::string_view t = Text();
    if (t.size() < 2 || t.back() != '"') return false;
    content = std::string_view(t.data() + 1, t.size() - 2);
    return true;
  }

  // Whether every element of the array starting here is an array, without
  // moving; looks at this window only. A malformed array may get either
  // answer; the reading pass then refuses it.
  bool AllElementsAreArrays() const {
    uint32_t depth = 0;
    for (uint32_t k = pos_; k < n_; ++k) {
      char c = buf_[idx_[k]];
      if (depth == 1 && c != ',' && c != ']' && c != '[') return false;
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) break;
      }
    }
    return true;
  }

 private:
  void Use(size_t base, size_t end);

  std::string_view text_;
  Stage1* stage1_;
  size_t base_ = 0;
  const char* buf_ = nullptr;
  size_t len_ = 0;
  const uint32_t* idx_ = nullptr;
  uint32_t n_ = 0;
  bool final_ = true;
  bool escapes_ = true;
  mutable bool exhausted_ = false;
  uint32_t pos_ = 0;
  size_t index_end_ = SIZE_MAX;
};

}  // namespace framing::internal
