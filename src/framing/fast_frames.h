// The streaming converter: the rules of ToDataFrame applied in one forward
// pass over the token index of simdjson's first stage, without building a
// value tree. A list at the root is indexed a window at a time, so a large
// answer needs neither a tree nor a token index of its own size.
//
// It takes the common answers (lists and objects of plain JSON) and steps
// aside (returns nullopt) for anything it cannot decide alone: malformed
// text, a scalar document, repeated member names, strings with lone
// surrogate escapes, numbers the tree decoder might read differently, and
// every conversion error. The caller then uses the tree converter, which
// gives the same frames and the exact error. Internal to the framing module.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/frame.h"
#include "framing/convert.h"

namespace framing::internal {

// JSON text followed by at least kJsonPadding readable bytes, as simdjson
// requires: a view into a string with spare capacity, into another padded
// text, or an owned padded copy.
class PaddedText {
 public:
  // Reads `s` in place when its capacity leaves the padding, else copies it.
  static PaddedText Of(const std::string& s);
  static PaddedText Copy(std::string_view s);

  std::string_view view() const { return view_; }
  // Whether `part` lies inside this text.
  bool Contains(std::string_view part) const {
    return part.data() >= view_.data() && part.data() + part.size() <= view_.data() + view_.size();
  }
  // A view of `part`, which must lie inside this text; this text must outlive it.
  PaddedText Slice(std::string_view part) const;

 private:
  std::string_view view_;
  std::shared_ptr<std::string> owned_;
};

// What the converter made of a text, before typing and reshaping.
struct ConvertedText {
  // An array whose elements are all arrays: one frame per element, each to
  // be reshaped; a list otherwise: one frame returned as built; an object:
  // one frame to be reshaped.
  enum class Shape { kArrayOfArrays, kList, kObject } shape = Shape::kList;
  std::vector<data::Frame> frames;
};

// Converts `text` as ToDataFrame converts its decoded value (per inner array
// when all elements are arrays), or returns nullopt to step aside. On success
// the text was one valid JSON document.
std::optional<ConvertedText> FastConvert(const PaddedText& text, const ConverterOptions& options);
// How FastConvert read a list at the root, for tests.
struct ListReadReport {
  size_t parts = 0;    // parts read at once and put together (0: read in one piece)
  size_t reread = 0;   // parts read again from where the one before ended
};

// The same, indexing a list at the root `window_bytes` at a time (the default
// is 1 MiB; tests use tiny windows to cross every boundary) and reading a list
// of objects at the root on up to `threads` threads at once (by default a
// large list is read by up to 7 threads besides the caller, as the process's CPUs
// allow, and copied together by up to 2).
std::optional<ConvertedText> FastConvert(const PaddedText& text, const ConverterOptions& options,
                                         size_t window_bytes, size_t threads = 1,
                                         ListReadReport* report = nullptr);

// The threads on which FastConvert reads a list at the root of `text_bytes`.
size_t ThreadsFor(size_t text_bytes);

}  // namespace framing::internal
