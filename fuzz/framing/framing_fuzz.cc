// Fuzzes the framer with untrusted bodies: input is one byte choosing the
// options, then the body. Besides the sanitizers it checks what must hold for
// any body:
//   - the streaming converter takes only valid JSON, and then gives exactly
//     the frames of the tree converter (compared through their Arrow files),
//     also when it indexes the body in tiny windows;
//   - the text replacement that ToFrames applies first leaves valid UTF-8
//     without lone surrogate escapes (a second pass changes nothing), and
//     the converters agree on the replaced text too;
//   - a body the framer accepts gives frames that encode.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "data/arrow.h"
#include "data/frame.h"
#include "framing/convert.h"
#include "framing/fast_frames.h"
#include "framing/framer.h"
#include "jsonpath/jsonpath.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

framing::ColumnSelector Sel(const char* selector, const char* alias, const char* type, const char* time_format) {
  framing::ColumnSelector s;
  s.Selector = selector;
  s.Alias = alias;
  s.Type = type;
  s.TimeFormat = time_format;
  return s;
}

framing::FramerOptions OptionsFor(uint8_t choice) {
  static const char* const kSelectors[] = {"", "", "", "data", "data.items", "$.data", "items.#.a", "a|@reverse"};
  framing::FramerOptions opts;
  opts.RootSelector = kSelectors[choice % 8];
  switch ((choice / 8) % 4) {
    case 1:
      opts.OverrideColumns = {Sel("t", "", "timestamp", ""),
                              Sel("n", "", "number", ""),
                              Sel("s", "", "string", ""),
                              Sel("b", "", "boolean", "")};
      break;
    case 2:
      opts.OverrideColumns = {Sel("t", "", "timestamp_epoch", ""),
                              Sel("e", "", "timestamp_epoch_s", ""),
                              Sel("a", "A", "", ""),
                              Sel("d", "", "timestamp", "02.01.2006 15:04")};
      break;
    case 3:
      opts.Columns = {Sel("a", "", "", ""), Sel("b.c", "bc", "string", "")};
      break;
    default:
      break;
  }
  static const char* const kFormats[] = {"", "timeseries", "numeric", "table"};
  opts.FrameFormat = kFormats[(choice / 32) % 4];
  if (choice & 0x80) opts.FrameName = "f";
  return opts;
}

std::vector<data::Frame> TreeFrames(const core::json::Value& doc, const framing::ConverterOptions& copts) {
  std::vector<data::Frame> frames;
  bool all_arrays = doc.IsArray();
  if (all_arrays) {
    for (const auto& e : doc.AsArray()) all_arrays = all_arrays && e.IsArray();
  }
  std::vector<const core::json::Value*> parts;
  if (all_arrays) {
    for (const auto& e : doc.AsArray()) parts.push_back(&e);
  } else {
    parts.push_back(&doc);
  }
  for (const auto* p : parts) {
    auto f = framing::ToDataFrame(*p, copts);
    Check(f.has_value(), "the tree fails where the streaming converter succeeded");
    frames.push_back(*std::move(f));
  }
  return frames;
}

// The tree decoder (core::json::Parse, on simdjson 3.0.1's on-demand number
// parser) misreads decimals of more than 19 significant digits, for example
// 0.12399999999999999999994567890 as 1.7e-10; the streaming converter reads
// them correctly. Such bodies are left out of the comparison until the
// decoder reads them right.
bool HasLongDigitRun(std::string_view body) {
  size_t digits = 0;  // digits of the current mantissa, across its point
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      if (++digits > 17) return true;
    } else if (c != '.') {
      digits = 0;
    }
  }
  return false;
}

// `window` is the size in which a list at the root is indexed: small ones put
// window boundaries everywhere; `threads` above 1 read a list of objects in
// parts at once, small bodies in many small parts.
void CheckStreamAgainstTree(std::string_view body, const framing::FramerOptions& opts, size_t window,
                            size_t threads = 1) {
  framing::ConverterOptions copts;
  copts.FrameName = opts.FrameName;
  copts.OverrideColumns = opts.OverrideColumns;
  auto fast = framing::internal::FastConvert(framing::internal::PaddedText::Copy(body), copts, window, threads);
  if (!fast) return;
  Check(jsonpath::Valid(body), "the streaming converter took invalid JSON");
  if (HasLongDigitRun(body)) return;
  auto doc = core::json::Parse(body);
  Check(doc.has_value(), "the streaming converter took a body the decoder refuses");
  std::vector<data::Frame> tree = TreeFrames(*doc, copts);
  Check(tree.size() == fast->frames.size(), "frame counts differ");
  for (size_t i = 0; i < tree.size(); ++i) {
    auto a = data::MarshalArrow(fast->frames[i]);
    auto b = data::MarshalArrow(tree[i]);
    Check(a.has_value() && b.has_value(), "a converted frame does not encode");
    Check(*a == *b, "the streaming and tree converters give different frames");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  framing::FramerOptions opts = OptionsFor(data[0]);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> replaced = core::json::ReplaceInvalidText(body);
  if (replaced) {
    Check(core::utf8::Valid(*replaced), "replaced text is not valid UTF-8");
    Check(!core::json::ReplaceInvalidText(*replaced).has_value(), "replacing twice changes the text again");
  }
  if (opts.Columns.empty()) {
    CheckStreamAgainstTree(body, opts, size_t{1} << 20);
    CheckStreamAgainstTree(body, opts, 1 + body.size() % 37);
    CheckStreamAgainstTree(body, opts, 1 + body.size() % 53, 2 + body.size() % 3);
    if (replaced) CheckStreamAgainstTree(*replaced, opts, 1 + body.size() % 37);
  }
  auto frames = framing::ToFrames(body, opts);
  if (frames) {
    for (const auto& f : *frames) {
      Check(f->Meta != nullptr, "a frame without metadata");
      Check(data::MarshalArrow(*f).has_value(), "a frame does not encode");
    }
  }
  return 0;
}
