// The streaming converter must give exactly the frames of the tree converter,
// and must refuse every text that is not one valid JSON document.
#include <gtest/gtest.h>

#include "core/json.h"
#include "data/arrow.h"
#include "describe.h"
#include "framing/convert.h"
#include "framing/element_guess.h"
#include "framing/fast_frames.h"
#include "jsonpath/jsonpath.h"

namespace framing {
namespace {

using internal::ConvertedText;
using internal::FastConvert;
using internal::ListReadReport;
using internal::PaddedText;

// The tree converter's frames for a text, as the framer shapes them.
std::vector<data::Frame> TreeFrames(std::string_view text, const ConverterOptions& opts) {
  auto doc = core::json::Parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  std::vector<data::Frame> frames;
  bool all_arrays = doc->IsArray();
  if (all_arrays) {
    for (const auto& e : doc->AsArray()) all_arrays = all_arrays && e.IsArray();
  }
  if (all_arrays) {
    for (const auto& e : doc->AsArray()) {
      auto f = ToDataFrame(e, opts);
      EXPECT_TRUE(f.has_value()) << text;
      if (f) frames.push_back(*std::move(f));
    }
  } else {
    auto f = ToDataFrame(*doc, opts);
    EXPECT_TRUE(f.has_value()) << text;
    if (f) frames.push_back(*std::move(f));
  }
  return frames;
}

void ExpectSameFrames(std::string_view text, const ConverterOptions& opts, size_t window = 1 << 20,
                      size_t threads = 1, ListReadReport* report = nullptr) {
  std::optional<ConvertedText> fast = FastConvert(PaddedText::Copy(text), opts, window, threads, report);
  ASSERT_TRUE(fast.has_value()) << "the streaming converter stepped aside for " << text;
  std::vector<data::Frame> tree = TreeFrames(text, opts);
  ASSERT_EQ(fast->frames.size(), tree.size()) << text;
  for (size_t i = 0; i < tree.size(); ++i) {
    EXPECT_EQ(testing::Describe(fast->frames[i]), testing::Describe(tree[i])) << text;
    auto a = data::MarshalArrow(fast->frames[i]);
    auto b = data::MarshalArrow(tree[i]);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b) << "Arrow encodings differ for " << text;
  }
}

TEST(StreamConverterTest, SameFramesAsTheTree) {
  const char* docs[] = {
      R"([{"b": 1, "a": "x"}, {"a": "y", "c": true}])",
      R"([{"a": {"k": 1, "b": [1.50, -0, 1e21, 1e-7, "<&>\u00e9\ud83d\ude00"]}}, {}, {"a": null}])",
      R"([{"a": null}, {"a": [1, {"z": 1, "y": {"x": []}}]}, {"b": 1}, {"a": "s"}])",
      R"([{"a": 1}, 5, "s", null, [1], {"a": 2.5e-3}])",
      R"([{}, {}])",
      R"([1, 2, null, -3.25e2])",
      R"([null, "x", {"o": 1}, ["y"]])",
      R"([true, false, null])",
      R"([[1, 2], [3]])",
      R"([null, [1], {"b": 1, "a": 2}, 2, "s"])",
      R"([])",
      R"([null, null])",
      R"({"z": 1, "a": [1], "m": null, "b": false, "s": "t\"\\\/\b\f\n\r\t"})",
      R"({})",
      R"([[{"a": 1}], [{"a": 2}, {"a": 3}]])",
      R"([[], [[1]], [{"x": "y"}]])",
      R"([{"na\u006de": "esc", "k\"q": 1}, {"name": "plain"}])",
      R"([{"a": 1234567890123456789, "b": 9007199254740993, "c": -0.0, "d": 1E+2, "e": -9.5e-300}])",
      R"([{"t": "2024-03-05T10:11:12Z", "n": "1.5", "e": 1700000000, "s": 1000000, "ok": "TRUE"}])",
      " \n [ {\"a\" : 1 } , { \"a\" :2 } ] \n ",
      R"([{"x": 1, "y": 2}, {"y": 3, "x": 4}, {"z": 5}])",
  };
  ConverterOptions plain;
  ConverterOptions overrides;
  overrides.FrameName = "f";
  overrides.OverrideColumns = {{.Selector = "t", .Type = "timestamp"},
                               {.Selector = "n", .Type = "number"},
                               {.Selector = "e", .Type = "timestamp_epoch_s"},
                               {.Selector = "s", .Type = "string"},
                               {.Selector = "ok", .Type = "boolean"},
                               {.Selector = "a", .Alias = "A"}};
  for (const char* doc : docs) {
    ExpectSameFrames(doc, plain);
    ExpectSameFrames(doc, overrides);
  }
}

TEST(StreamConverterTest, WindowBoundariesAnywhereGiveTheSameFrames) {
  // A list at the root is indexed a window at a time; windows of every small
  // size put boundaries inside strings, escapes, numbers, literals and
  // multi-byte characters.
  const char* docs[] = {
      R"([{"name": "h\u00e9llo \"w\" \\ x", "v": 12.5e-3, "ok": true, "n": null, "o": {"b": [1, "\u20ac"], "a": false}},
          {"name": "éééé €", "v": -0, "ok": false},   {"name": "abcdefghijklmnopqrstuvwxyz", "v": 1}])",
      R"([1, 22, 333, 4444, null, 55555, -6.5, 7e2])",
      R"(["a", "bb\"b", "c\\\\", "\u00fc\u00fc", "long text that spans several windows of a few bytes"])",
      R"([true, false, null, true])",
      R"([{"a": 1}     ,      {"a": 2}   ,{"a":3}])",
  };
  ConverterOptions opts;
  opts.OverrideColumns = {{.Selector = "v", .Type = "string"}};
  for (const char* doc : docs) {
    for (size_t window = 1; window <= 48; ++window) {
      SCOPED_TRACE(window);
      ExpectSameFrames(doc, {}, window);
      ExpectSameFrames(doc, opts, window);
    }
  }
}

// Plain texts and integers inside nested values are copied as they are
// written; values just outside that form (escapes, characters written as
// escapes, numbers written differently), and objects in any member order,
// with repeats, white space or nesting, must still give the tree's text, also
// when a window ends inside them.
TEST(StreamConverterTest, NestedObjectsAtTheEdgeOfTheirWrittenForm) {
  const char* nested[] = {
      R"({"a":1,"b":"x","c":true,"d":null,"e":false})",  // written form
      R"({})",
      R"({"b":1,"a":2})",                      // out of order
      R"({"a":1,"a":2})",                      // repeated name
      R"({"a":1,"b":2,"a":3})",
      R"({"a": 1})",                           // white space
      R"({"a":1 })",
      R"({"a":"x\"y"})",                      // escapes
      R"({"a\u0062":1})",
      R"({"a":"<b>&"})",                       // written as \u escapes
      R"({"a":"é"})",
      R"({"a":"\u007f"})",
      "{\"a\":\"\x7f\"}",                      // DEL as it stands
      R"({"a":-0})",                           // numbers written differently
      R"({"a":1.0})",
      R"({"a":1e2})",
      R"({"a":1234567890123456})",
      R"({"a":123456789012345})",
      R"({"a":-12})",
      R"({"a":{"b":1}})",                      // nesting
      R"({"a":[1]})",
      R"({"zone":4,"rack":"r007","up":true})",
      R"({"a":[1,-2,"x",0,"<",1.5,1e3]})",
  };
  for (const char* n : nested) {
    std::string doc = std::string("[{\"id\":1,\"o\":") + n + "},{\"id\":2,\"o\":" + n + "}]";
    ExpectSameFrames(doc, {});
    for (size_t window = 1; window <= 40; window += 3) {
      SCOPED_TRACE(window);
      ExpectSameFrames(doc, {}, window);
    }
  }
}

TEST(StreamConverterTest, WindowedListsRefuseTrailingText) {
  for (size_t window = 1; window <= 16; ++window) {
    EXPECT_FALSE(FastConvert(PaddedText::Copy("[1, 2] 3"), {}, window).has_value()) << window;
    EXPECT_FALSE(FastConvert(PaddedText::Copy("[1, 2]]"), {}, window).has_value()) << window;
    EXPECT_FALSE(FastConvert(PaddedText::Copy("[1, 2"), {}, window).has_value()) << window;
    EXPECT_FALSE(FastConvert(PaddedText::Copy("[1, \"x"), {}, window).has_value()) << window;
    EXPECT_TRUE(FastConvert(PaddedText::Copy("[1, 2]   "), {}, window).has_value()) << window;
  }
}

TEST(StreamConverterTest, RefusesWhatItCannotDecideAlone) {
  const char* texts[] = {
      // not valid JSON
      "", " ", "[", "[1,", "[1,]", "[01]", "[1] 2", "[1]]", "{\"a\":1}x", "{\"a\" 1}", "{\"a\":1,}", "{1:2}",
      "[\"\\x\"]", "[\"a\\u12\"]", "[tru]", "[nul]", "[-]", "[1.]", "[.5]", "[1e]", "[\"\xff\"]", "[\"a\nb\"]",
      "[{\"a\":1}{\"b\":2}]", "[[1]", "[1 2]", "{\"a\":[1}]", "[\"\\ud800\"]",
      "[falsex]", "{\"a\":false1}", "[nullx]",
      // valid, but for the tree to decide
      "\"scalar\"", "12", "null", "[{\"a\": 1, \"a\": 2}]", "[{\"a\": 1}, {\"a\": \"x\"}]", "[1, \"x\"]", "[1e400]",
      "[{\"a\": \"\\udc00\"}]", "[12345678901234567890]",
  };
  for (const char* t : texts) {
    EXPECT_FALSE(FastConvert(PaddedText::Copy(t), {}).has_value()) << t;
  }
}

TEST(StreamConverterTest, AcceptsOnlyValidDocuments) {
  // Every text the streaming converter takes must be valid JSON.
  const char* texts[] = {"[1,2]", "{\"a\":[{}]}", "[[],[[]]]", "[\"\\u0000\"]", "[0, -0, 0.5e-0]"};
  for (const char* t : texts) {
    ASSERT_TRUE(FastConvert(PaddedText::Copy(t), {}).has_value()) << t;
    EXPECT_TRUE(jsonpath::Valid(t)) << t;
  }
}

TEST(StreamConverterTest, DeepNestingIsRefusedNotRecursedInto) {
  std::string deep = "[{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}]";
  EXPECT_FALSE(FastConvert(PaddedText::Copy(deep), {}).has_value());
}

// A list of `rows` objects whose member kinds change along the list, so that
// parts read apart see them differently: members missing or null at first,
// nested values that are objects then arrays, nested lists of objects that
// begin like the list's own elements (a guessed element start may fall on
// them), time texts and, every `big_every` rows (0: never), one element much
// larger than a part.
std::string ChangingList(size_t rows, size_t big_every) {
  std::string out = "[";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) out += i % 5 == 0 ? " ,\n " : ",";
    out += "{\"id\": " + std::to_string(i);
    out += ", \"name\": \"n" + std::to_string(i * 7919 % 1000) + (i % 3 == 0 ? "\\u00e9\"" : "\"");
    if (i >= rows / 2) out += ", \"late\": \"s\"";
    out += i < rows / 3 ? ", \"z\": null" : (i % 2 ? ", \"z\": true" : ", \"z\": false");
    out += i < rows / 2 ? ", \"j\": {\"k\": " + std::to_string(i) + "}" : ", \"j\": [" + std::to_string(i) + "]";
    out += ", \"kids\": [{\"id\": 1, \"x\": \"},{\\\"id\\\": 2\"}, {\"id\": 3}]";
    out += ", \"t\": \"2024-03-0" + std::to_string(1 + i % 9) + "T10:00:00Z\"";
    if (big_every > 0 && i % big_every == big_every - 1) {
      out += ", \"big\": [";
      for (size_t k = 0; k < 200; ++k) out += (k ? ",{\"id\":" : "{\"id\":") + std::to_string(k) + "}";
      out += "]";
    }
    out += "}";
  }
  out += "]";
  return out;
}

TEST(StreamConverterTest, ListsReadInPartsGiveTheSameFrames) {
  ConverterOptions opts;
  opts.OverrideColumns = {{.Selector = "t", .Type = "timestamp"}};
  struct Case {
    size_t rows, big_every, window;
  } cases[] = {{400, 0, 1 << 20}, {400, 37, 1 << 20}, {120, 0, 64}, {120, 11, 256}, {60, 7, 16}};
  for (const Case& c : cases) {
    std::string doc = ChangingList(c.rows, c.big_every);
    for (size_t threads : {2, 3, 5, 8}) {
      SCOPED_TRACE(::testing::Message() << "rows " << c.rows << " big every " << c.big_every << " window "
                                      << c.window << " threads " << threads);
      ListReadReport report;
      ExpectSameFrames(doc, opts, c.window, threads, &report);
      ExpectSameFrames(doc, {}, c.window, threads);
      EXPECT_GT(report.parts, 1u) << "the list was not read in parts";
    }
  }
}

TEST(StreamConverterTest, PartsThatTypeAColumnDifferentlyAreReadInOnePiece) {
  // Scalars after the objects, in a list of objects.
  std::string scalars = "[";
  for (int i = 0; i < 1000; ++i) scalars += std::string(i ? "," : "") + (i >= 750 ? "5" : "{\"id\": 1}");
  scalars += "]";
  // A member that is a number at first and a list later: a text of JSON in
  // one piece, but a number column in a part of its own.
  std::string json_later = "[";
  for (int i = 0; i < 1000; ++i) json_later += std::string(i ? "," : "") + (i < 750 ? "{\"id\": 1}" : "{\"id\": [1]}");
  json_later += "]";
  ListReadReport report;
  ExpectSameFrames(json_later, {}, 1 << 20, 4, &report);
  EXPECT_EQ(report.parts, 0u);
  // A part always starts at an object, so scalars after the objects of a part
  // are left out there as in one piece.
  ExpectSameFrames(scalars, {}, 1 << 20, 4, &report);
  EXPECT_GT(report.parts, 1u);
}

TEST(StreamConverterTest, ListsReadInPartsRefuseWhatTheyRefuseWhole) {
  std::string good = ChangingList(200, 0);
  std::string bad[] = {
      good.substr(0, good.size() - 1),                                  // no closing bracket
      good + " x",                                                      // trailing text
      good.substr(0, good.find("{\"id\": 100,")) + "}" + good.substr(good.find("{\"id\": 100,")),  // a stray brace
      good.substr(0, good.size() * 3 / 4) + "ÿ" + good.substr(good.size() * 3 / 4),
  };
  for (const std::string& doc : bad) {
    for (size_t threads : {1, 3, 6}) {
      EXPECT_FALSE(FastConvert(PaddedText::Copy(doc), {}, 1 << 20, threads).has_value()) << threads;
    }
  }
  // Mixed kinds in one column fail in parts as in one piece.
  std::string mixed = "[";
  for (int i = 0; i < 1000; ++i) mixed += std::string(i ? "," : "") + (i == 850 ? "{\"id\": \"x\"}" : "{\"id\": 1}");
  mixed += "]";
  EXPECT_FALSE(FastConvert(PaddedText::Copy(mixed), {}, 1 << 20, 4).has_value());
}

TEST(ElementGuessTest, FindsTheFirstLikelyElementStart) {
  const std::string_view member = "\"id\"";
  struct Case {
    std::string_view text;
    size_t from;
    size_t want;
  } cases[] = {
      {R"([{"id":1},{"id":2}])", 1, 10},
      {"[{\"id\":1} ,\n {\"id\":2}]", 1, 13},
      {R"([{"id":1},{ "id":2}])", 1, 10},
      {R"([{"id":1},{"x":2},{"id":3}])", 1, 18},   // another first member
      {R"([{"id":1},[{"id":2}]])", 1, std::string_view::npos},  // no closing brace before the comma
      {R"([{"id":1},{"id":2}])", 11, std::string_view::npos},  // nothing after `from`
      {R"({"id"},{"i)", 0, std::string_view::npos},           // the name runs past the text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::GuessElementStart(c.text, c.from, c.text.size(), member), c.want) << c.text;
  }
}

}  // namespace
}  // namespace framing
