// The JSON framer: turns the JSON body of a successful remote answer into frames.
//
// `ToFrames` validates the body, selects the part that holds the data (a JSON
// path selector first, a JSONata expression when the path finds nothing),
// optionally extracts columns, and converts the result with `ToDataFrame`
// (convert.h): one frame per inner array when the root is an array of arrays,
// else one frame. For time-series queries it sets the frame types and turns
// long series into wide ones. All functions are pure and safe for concurrent use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "data/frames_fwd.h"
#include "framing/convert.h"

namespace framing {

struct FramerOptions {
  // Name given to every frame built.
  std::string FrameName;
  // Where the data lies in the document; empty means the whole document.
  std::string RootSelector;
  // When not empty, only these columns are extracted, each under its alias
  // (or its selector when the alias is empty).
  std::vector<ColumnSelector> Columns;
  // Per-column type and time-format overrides applied during conversion; they
  // do not select columns.
  std::vector<ColumnSelector> OverrideColumns;
  // "timeseries", "numeric", or anything else (no special handling).
  std::string FrameFormat;
};

// Shared error values of the framer, found with core::Is inside the errors of
// ToFrames and GetRootData.
extern const core::Error kErrInvalidEmptyJSON;        // "invalid/empty JSON"
extern const core::Error kErrJSONataCompile;          // "failed to compile JSONata expression"
extern const core::Error kErrJSONataEvaluate;         // "error evaluating JSONata expression"

// Spare bytes after a body that let ToFrames read it in place: a body held in
// a std::string whose capacity exceeds its size by at least this much is not
// copied (reserve them when reading the body).
inline constexpr size_t kJsonPadding = 64;

// Frames from a JSON body. A leading byte-order mark is skipped; bytes that
// are not UTF-8 and \u escapes of unpaired surrogates read as U+FFFD. On
// success the list holds zero, one or several frames, each with metadata. On
// failure no frames are returned; the errors are values (a malformed or
// hostile body never throws). Untrusted input is handled in time linear in its
// size. The string_view form copies the body once; the std::string form reads
// it in place when it has kJsonPadding spare capacity (and needs no U+FFFD).
core::Result<data::Frames> ToFrames(std::string_view json, const FramerOptions& options);
core::Result<data::Frames> ToFrames(const std::string& json, const FramerOptions& options);
inline core::Result<data::Frames> ToFrames(const char* json, const FramerOptions& options) {
  return ToFrames(std::string_view(json), options);
}

// The part of `json` that `root_selector` selects, as JSON text: the document
// itself for an empty selector; the text form of the JSON path result when the
// path finds a value (a string thus gives its content, null the empty text);
// otherwise the JSON text of the JSONata result. `json` need not have been
// validated; it is read as ToFrames reads a body.
core::Result<std::string> GetRootData(std::string_view json, std::string_view root_selector);

}  // namespace framing
