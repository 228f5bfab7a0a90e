#include "framing/framer.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/json.h"
#include "core/utf8.h"
#include "data/frame.h"
#include "data/timeseries.h"
#include "framing/fast_frames.h"
#include "jsonata/jsonata.h"
#include "jsonpath/jsonpath.h"

namespace framing {

const core::Error kErrInvalidEmptyJSON = core::Marker("invalid/empty JSON");
const core::Error kErrJSONataCompile = core::Marker("failed to compile JSONata expression");
const core::Error kErrJSONataEvaluate = core::Marker("error evaluating JSONata expression");

namespace {

constexpr std::string_view kTimeSeries = "timeseries";
constexpr std::string_view kNumeric = "numeric";

// White space as Unicode defines it (what a text trim removes).
bool IsBlank(std::string_view s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      s.remove_prefix(1);
      continue;
    }
    if (c < 0x80) return false;
    core::utf8::Decoded d = core::utf8::DecodeRune(s);
    if (!d.valid) return false;
    char32_t r = d.rune;
    bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
                 r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
    if (!space) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

core::Error TwoPart(std::string_view first, const core::Error& second) {
  return core::Join(core::Error(std::string(first)), second);
}

// Sets the frame type that the framer promises for the query's format.
void ApplyFormatType(data::Frame& frame, std::string_view format) {
  if (!frame.Meta) frame.Meta = std::make_shared<data::FrameMeta>();
  if (format == kTimeSeries) {
    frame.Meta->Type = std::string(data::FrameTypeTimeSeriesWide);
    frame.Meta->TypeVersion = {0, 1};
  } else if (format == kNumeric) {
    frame.Meta->Type = std::string(data::FrameTypeNumericLong);
    frame.Meta->TypeVersion = {0, 1};
  }
}

// For time-series queries a long frame becomes wide.
core::Result<data::Frame> MaybeLongToWide(data::Frame frame, std::string_view format) {
  if (format != kTimeSeries) return frame;
  if (frame.TimeSeriesSchema().Type != data::TimeSeriesType::kLong) return frame;
  return data::LongToWide(frame);
}

ConverterOptions ConverterOptionsOf(const FramerOptions& o) {
  ConverterOptions c;
  c.FrameName = o.FrameName;
  c.Columns = o.Columns;
  c.OverrideColumns = o.OverrideColumns;
  return c;
}

// The JSON text of the extracted columns: one row object per element of an
// array root (one for an object root), each column under its alias.
std::string ExtractColumns(std::string_view root, const std::vector<ColumnSelector>& columns) {
  auto row_of = [&](std::string_view element) {
    core::json::Object row;
    for (const auto& col : columns) {
      const std::string& name = col.Alias.empty() ? col.Selector : col.Alias;
      jsonpath::Result r = jsonpath::Get(element, col.Selector);
      core::json::Value v;
      if (r.exists) {
        if (auto parsed = core::json::Parse(r.raw)) v = *std::move(parsed);
      }
      row.Set(name, std::move(v));
    }
    return core::json::Value(std::move(row));
  };
  core::json::Array rows;
  jsonpath::ElementReader reader(root);
  if (reader.IsArray()) {
    jsonpath::Element e;
    while (reader.Next(&e)) rows.push_back(row_of(e.raw));
  } else if (reader.IsObject()) {
    rows.push_back(row_of(root));
  }
  return core::json::Write(core::json::Value(std::move(rows)));
}

// Types a converted frame for the query's format and, when `reshape`, turns
// a long time series into a wide one.
core::Result<data::Frame> FinishFrame(data::Frame frame, bool reshape, std::string_view format) {
  ApplyFormatType(frame, format);
  if (!reshape) return frame;
  return MaybeLongToWide(std::move(frame), format);
}

bool IsArrayOfArrays(const core::json::Value& v) {
  if (!v.IsArray()) return false;
  for (const auto& e : v.AsArray()) {
    if (!e.IsArray()) return false;
  }
  return true;
}

core::Status AppendFinished(data::Frames& frames, core::Result<data::Frame> frame, bool reshape,
                            std::string_view format) {
  if (!frame) return core::Fail(frame.error());
  auto done = FinishFrame(*std::move(frame), reshape, format);
  if (!done) return core::Fail(done.error());
  frames.push_back(std::make_shared<data::Frame>(*std::move(done)));
  return {};
}

// Frames from the selected text, decoding it into a value tree.
core::Result<data::Frames> FramesByTree(std::string_view text, const FramerOptions& options) {
  auto doc = core::json::Parse(text);
  if (!doc) {
    return core::Fail(TwoPart("error while un-marshaling response. " + doc.error().Text(), kErrInvalidEmptyJSON));
  }
  ConverterOptions copts = ConverterOptionsOf(options);
  data::Frames frames;
  if (IsArrayOfArrays(*doc)) {
    for (const auto& element : doc->AsArray()) {
      auto st = AppendFinished(frames, ToDataFrame(element, copts), true, options.FrameFormat);
      if (!st) return core::Fail(st.error());
    }
    return frames;
  }
  // A list that is not made of arrays is returned as built, long or not.
  auto st = AppendFinished(frames, ToDataFrame(*doc, copts), !doc->IsArray(), options.FrameFormat);
  if (!st) return core::Fail(st.error());
  return frames;
}

// Frames from the streaming converter, or nullopt when it stepped aside.
std::optional<core::Result<data::Frames>> FramesByStream(const internal::PaddedText& text,
                                                         const FramerOptions& options) {
  std::optional<internal::ConvertedText> converted = internal::FastConvert(text, ConverterOptionsOf(options));
  if (!converted) return std::nullopt;
  bool reshape = converted->shape != internal::ConvertedText::Shape::kList;
  data::Frames frames;
  for (auto& frame : converted->frames) {
    auto st = AppendFinished(frames, std::move(frame), reshape, options.FrameFormat);
    if (!st) return core::Result<data::Frames>(core::Fail(st.error()));
  }
  return core::Result<data::Frames>(std::move(frames));
}

// Several frames of one time-series or numeric answer are typed as a multi-frame answer.
void ApplyMultiType(data::Frames& frames, std::string_view format) {
  if (frames.size() < 2) return;
  std::string_view type;
  if (format == kTimeSeries) type = data::FrameTypeTimeSeriesMulti;
  else if (format == kNumeric) type = data::FrameTypeNumericMulti;
  else return;
  for (auto& f : frames) {
    f->Meta->Type = std::string(type);
    f->Meta->TypeVersion = {0, 1};
  }
}

// Frames from selected JSON text: the streaming converter when it takes the
// text, else the tree. Both give the same frames; the tree also gives the
// exact error of a failure.
core::Result<data::Frames> FramesFromText(const internal::PaddedText& text, const FramerOptions& options,
                                          bool try_stream = true) {
  std::optional<core::Result<data::Frames>> frames;
  if (try_stream) frames = FramesByStream(text, options);
  if (!frames) frames = FramesByTree(text.view(), options);
  if (*frames) ApplyMultiType(**frames, options.FrameFormat);
  return *std::move(frames);
}

core::Status Validate(std::string_view json) {
  if (IsBlank(json)) return core::Fail(TwoPart("empty json received", kErrInvalidEmptyJSON));
  if (!jsonpath::Valid(json)) return core::Fail(TwoPart("invalid json response received", kErrInvalidEmptyJSON));
  return {};
}

// The root as the JSON text of a JSONata expression's result.
core::Result<std::string> RootByJSONata(std::string_view json, std::string_view selector) {
  auto expr = jsonata::Compile(selector);
  if (!expr) return core::Fail(core::Join(kErrJSONataCompile, expr.error()));
  auto doc = core::json::Parse(json);
  if (!doc) return core::Fail(core::Join(kErrInvalidEmptyJSON, doc.error()));
  auto result = expr->EvaluateForJSON(*doc);
  if (!result) return core::Fail(core::Join(kErrJSONataEvaluate, result.error()));
  // A function or a non-finite number has no JSON text: an encoding failure.
  if (result->unencodable) return core::Fail(core::Join(kErrInvalidEmptyJSON, *result->unencodable));
  if (!result->value) return core::Fail(core::Join(kErrJSONataEvaluate, core::Error("no results found")));
  return core::json::Write(*result->value, {.sort_keys = true});
}

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// The body as every later step reads it: without a leading byte-order mark,
// and with bytes that are not UTF-8 and unpaired surrogate escapes replaced
// by U+FFFD (remote APIs send both), so that the validator, the path
// selector, JSONata and both converters all see the same valid text.
internal::PaddedText ReadableBody(const internal::PaddedText& raw) {
  std::string_view text = raw.view();
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  if (auto replaced = core::json::ReplaceInvalidText(text)) return internal::PaddedText::Copy(*replaced);
  return raw.Slice(text);
}

std::string ReadableBody(std::string_view raw) {
  if (raw.starts_with(kByteOrderMark)) raw.remove_prefix(kByteOrderMark.size());
  if (auto replaced = core::json::ReplaceInvalidText(raw)) return *std::move(replaced);
  return std::string(raw);
}

core::Result<data::Frames> ToFramesImpl(const internal::PaddedText& raw, const FramerOptions& options) {
  // The common answer, framed from the whole document: one streaming pass both
  // validates and converts. It steps aside for bytes that are not UTF-8 and
  // for unpaired surrogate escapes, so on the body as sent (less a leading
  // byte-order mark) it gives what it gives on the readable body, and the
  // body is searched for broken text only when it stepped aside.
  bool whole = options.RootSelector.empty() && options.Columns.empty();
  if (whole) {
    std::string_view sent = raw.view();
    if (sent.starts_with(kByteOrderMark)) sent.remove_prefix(kByteOrderMark.size());
    if (auto frames = FramesByStream(raw.Slice(sent), options)) {
      if (*frames) ApplyMultiType(**frames, options.FrameFormat);
      return *std::move(frames);
    }
  }
  const internal::PaddedText body = ReadableBody(raw);
  if (auto st = Validate(body.view()); !st) return core::Fail(st.error());
  // Repaired text may now be one the streaming converter takes.
  if (whole) return FramesFromText(body, options, /*try_stream=*/!raw.Contains(body.view()));

  std::optional<internal::PaddedText> selected;
  if (!options.RootSelector.empty()) {
    jsonpath::Result r = jsonpath::Get(body.view(), options.RootSelector);
    if (r.exists && r.kind == jsonpath::Kind::kJson && body.Contains(r.raw)) {
      selected = body.Slice(r.raw);  // a container inside the body: no copy
    } else if (r.exists) {
      selected = internal::PaddedText::Copy(r.text);
    } else {
      auto root = RootByJSONata(body.view(), options.RootSelector);
      if (!root) return core::Fail(root.error());
      selected = internal::PaddedText::Copy(*root);
    }
  }
  const internal::PaddedText& root = selected ? *selected : body;
  if (!options.Columns.empty()) {
    return FramesFromText(internal::PaddedText::Copy(ExtractColumns(root.view(), options.Columns)), options);
  }
  return FramesFromText(root, options);
}

}  // namespace

core::Result<std::string> GetRootData(std::string_view raw, std::string_view root_selector) {
  std::string json = ReadableBody(raw);
  if (root_selector.empty()) return json;
  jsonpath::Result r = jsonpath::Get(json, root_selector);
  if (r.exists) return std::move(r.text);

  return RootByJSONata(json, root_selector);
}

core::Result<data::Frames> ToFrames(std::string_view json, const FramerOptions& options) {
  return ToFramesImpl(internal::PaddedText::Copy(json), options);
}

core::Result<data::Frames> ToFrames(const std::string& json, const FramerOptions& options) {
  return ToFramesImpl(internal::PaddedText::Of(json), options);
}

}  // namespace framing
