// The streaming converter: the values that the rules read from the token
// stream (StreamValue), checked as they are read or skipped, and the
// conversion of the root shapes, a list at the root one window at a time.
// The tokens come from token_index.h, their texts are read by token_text.h.
// The rules' templates are instantiated here with the stream's value type,
// which has internal linkage, so that the hot paths inline as one unit.
#include "framing/fast_frames.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <numeric>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <simdjson.h>

#include "core/json.h"
#include "framing/element_guess.h"
#include "framing/framer.h"
#include "framing/rules.h"
#include "framing/token_index.h"
#include "framing/token_text.h"

namespace framing::internal {

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING, "the body padding must cover simdjson's reads");

PaddedText PaddedText::Of(const std::string& s) {
  if (s.capacity() - s.size() < kJsonPadding) return Copy(s);
  PaddedText t;
  t.view_ = s;
  return t;
}

PaddedText PaddedText::Copy(std::string_view s) {
  PaddedText t;
  t.owned_ = std::make_shared<std::string>();
  t.owned_->resize(s.size() + kJsonPadding);  // zero-filled padding
  std::memcpy(t.owned_->data(), s.data(), s.size());
  t.owned_->resize(s.size());
  t.view_ = *t.owned_;
  return t;
}

PaddedText PaddedText::Slice(std::string_view part) const {
  PaddedText t;
  t.view_ = part;
  t.owned_ = owned_;
  return t;
}

namespace {

// The text indexed at a time for a list at the root: its index stays small
// and in cache, and a large answer needs no index of its own size.
constexpr size_t kWindowBytes = 1 << 20;

// A list of at most this many bytes reserves its cells' room early (see
// ReadElements).
constexpr size_t kSmallListBytes = 64 << 10;

// A large list at the root is read in parts at once: one thread per
// kBytesPerThread of text, at most kMaxThreads (leaving cores to other
// calls), and not below kMinThreads. This thread checks the parts and plans
// their joining; the others read them, and one or two more copy them together.
constexpr size_t kBytesPerThread = 1 << 20;
constexpr size_t kMinThreads = 3;
constexpr size_t kMaxThreads = 8;
// The parts of a list read at once are small, and the readers stay at most
// kPartsAhead parts ahead of the one that puts them together, so that few
// cells are held twice at any time.
constexpr size_t kPartBytes = 64 << 10;
constexpr size_t kPartsAhead = 4;

const core::Error kErrStepAside = core::Marker("the streaming converter steps aside");

// Checks a scalar token (string, number or literal) and moves past it.
bool SkipScalar(Tokens& t, std::string& scratch) {
  char c = t.Peek();
  if (c == '"') {
    std::string_view content;
    if (!t.StringContent(content)) return false;
    if (t.HasEscape(content) && !Unescape(content, scratch)) return false;
  } else if (c == 't' || c == 'f' || c == 'n') {
    std::string_view text = t.Text();
    if (text != "true" && text != "false" && text != "null") return false;
  } else {
    double d;
    if (!ReadNumber(t.Text(), d)) return false;
  }
  t.Advance();
  return true;
}

// Checks the value starting here and moves past it, without recursion.
bool SkipValue(Tokens& t, size_t depth, std::string& scratch, std::vector<char>& stack) {
  stack.clear();
  for (;;) {
    // A value.
    char c = t.Peek();
    if (c == '{' || c == '[') {
      t.Advance();
      char close = c == '{' ? '}' : ']';
      if (t.Peek() == close) {
        t.Advance();
      } else {
        if (depth + stack.size() + 1 >= kMaxNesting) return false;
        stack.push_back(c);
        if (c == '{') {
          if (t.Peek() != '"' || !SkipScalar(t, scratch) || t.Peek() != ':') return false;
          t.Advance();
        }
        continue;
      }
    } else if (c == ',' || c == ':' || c == ']' || c == '}' || c == '\0') {
      return false;
    } else if (!SkipScalar(t, scratch)) {
      return false;
    }
    // After a value: close containers or go on to the next member.
    for (;;) {
      if (stack.empty()) return true;
      char open = stack.back();
      char next = t.Peek();
      if (next == ',') {
        t.Advance();
        if (open == '{') {
          if (t.Peek() != '"' || !SkipScalar(t, scratch) || t.Peek() != ':') return false;
          t.Advance();
        }
        break;
      }
      if (next != (open == '{' ? '}' : ']')) return false;
      t.Advance();
      stack.pop_back();
    }
  }
}

// Scratch space per nesting depth, so that nested values do not allocate
// once the first rows have grown the buffers.
struct DepthScratch {
  std::string key;   // an unescaped member name
  std::string text;  // an unescaped string value
  struct Entry {
    size_t name_off, name_len, text_off, text_len;
  };
  std::string names;  // member names of an object being written as JSON
  std::string texts;  // their values' JSON texts
  std::vector<Entry> entries;
  // The order in which to write them and, per written member, its name as a
  // JSON string; kept for the next object, which usually has the same names.
  std::vector<size_t> order;
  std::vector<std::string> quoted;
  std::string order_names;
  std::vector<size_t> order_lens;
};

struct StreamContext {
  bool failed = false;
  // Made on first use (most answers need none), each at a stable address.
  std::vector<std::unique_ptr<DepthScratch>> scratch;
  std::string skip_scratch;
  std::vector<char> skip_stack;
  [[gnu::always_inline]] DepthScratch& At(size_t depth) {
    if (scratch.size() <= depth) Grow(depth);
    return *scratch[depth];
  }
  void Grow(size_t depth) {
    while (scratch.size() <= depth) scratch.push_back(std::make_unique<DepthScratch>());
  }
};

// The rules' view of one value of the token stream. The stream only moves
// forward: a value is read where it starts, and Finish moves past it (checking
// whatever the rules did not read).
class StreamValue {
 public:
  StreamValue(Tokens* t, StreamContext* ctx, size_t depth) : t_(t), ctx_(ctx), depth_(depth), at_(t->pos()) {}

  [[gnu::always_inline]] ValueKind kind() {
    switch (t_->PeekAt(at_)) {
      case '{': return ValueKind::kObject;
      case '[': return ValueKind::kArray;
      case '"': return ValueKind::kString;
      case 't':
      case 'f': return ValueKind::kBool;
      case 'n': return ValueKind::kNull;
      // No token here (the text or the window ended): nothing may be decided
      // on it.
      case '\0': return Fail(ValueKind::kNull);
      default: return ValueKind::kNumber;
    }
  }

  double number() {
    double d = 0;
    if (!ReadNumber(t_->Text(), d)) return Fail(0.0);
    checked_ = true;
    return d;
  }

  bool boolean() {
    std::string_view text = t_->Text();
    if (text == "true" || text == "false") {
      checked_ = true;
      return text == "true";
    }
    return Fail(false);
  }

  [[gnu::always_inline]] std::string_view string() {
    std::string_view content;
    if (!t_->StringContent(content)) return Fail(std::string_view());
    checked_ = true;
    if (!t_->HasEscape(content)) return content;
    std::string& buf = ctx_->At(depth_).text;
    if (!Unescape(content, buf)) return Fail(std::string_view());
    return buf;
  }

  void AppendJSON(std::string& out);
  // Appends the JSON text of this value (a member or element of a nested
  // value): a plain text or integer as it is written, anything else through
  // AppendValueJSON.
  void AppendScalarJSON(std::string& out);

  template <typename Fn>
  core::Status ForEachMember(Fn&& fn) {
    if (depth_ >= kMaxNesting || t_->Peek() != '{') return core::Fail(kErrStepAside);
    consumed_ = true;
    t_->Advance();
    if (t_->Peek() == '}') {
      t_->Advance();
      return {};
    }
    for (size_t index = 0;; ++index) {
      std::string_view name;
      if (!t_->StringContent(name)) return core::Fail(kErrStepAside);
      if (t_->HasEscape(name)) {
        std::string& key = ctx_->At(depth_).key;
        if (!Unescape(name, key)) return core::Fail(kErrStepAside);
        name = key;
      }
      t_->Advance();
      if (t_->Peek() != ':') return core::Fail(kErrStepAside);
      t_->Advance();
      StreamValue member(t_, ctx_, depth_ + 1);
      if (auto st = fn(name, index, member); !st) return st;
      if (!member.Finish()) return core::Fail(kErrStepAside);
      char next = t_->Peek();
      t_->Advance();
      if (next == '}') return {};
      if (next != ',') return core::Fail(kErrStepAside);
    }
  }

  template <typename Fn>
  core::Status ForEachElement(Fn&& fn) {
    if (depth_ >= kMaxNesting || t_->Peek() != '[') return core::Fail(kErrStepAside);
    consumed_ = true;
    t_->Advance();
    if (t_->Peek() == ']') {
      t_->Advance();
      return {};
    }
    for (size_t index = 0;; ++index) {
      StreamValue element(t_, ctx_, depth_ + 1);
      if (auto st = fn(index, element); !st) return st;
      if (!element.Finish()) return core::Fail(kErrStepAside);
      char next = t_->Peek();
      t_->Advance();
      if (next == ']') return {};
      if (next != ',') return core::Fail(kErrStepAside);
    }
  }

  // Moves the stream past this value. False when the value is malformed.
  [[gnu::always_inline]] bool Finish() {
    if (ctx_->failed) return false;
    if (consumed_) return true;
    if (t_->pos() != at_) return false;
    // A scalar the rules read, the common case, was checked as it was read.
    if (checked_) {
      t_->Advance();
      return true;
    }
    return FinishUnread();
  }

 private:
  // Finish for a value the rules did not read.
  [[gnu::noinline]] bool FinishUnread() {
    ValueKind k = kind();
    if (k == ValueKind::kObject || k == ValueKind::kArray) {
      return SkipValue(*t_, depth_, ctx_->skip_scratch, ctx_->skip_stack);
    }
    return SkipScalar(*t_, ctx_->skip_scratch);
  }

  template <typename T>
  T Fail(T dummy) {
    ctx_->failed = true;
    return dummy;
  }

  Tokens* t_;
  StreamContext* ctx_;
  size_t depth_;
  uint32_t at_;
  bool checked_ = false;   // a scalar whose token was read and found well-formed
  bool consumed_ = false;  // a container that was walked to its end
};

// Orders the members of an object written as JSON: by name, of repeated
// names only the last. Objects are small, so a stable insertion sort; an
// object with the names of the previous one reuses its order.
void OrderMembers(DepthScratch& s) {
  bool same = s.names == s.order_names && s.entries.size() == s.order_lens.size();
  for (size_t i = 0; same && i < s.entries.size(); ++i) same = s.entries[i].name_len == s.order_lens[i];
  if (same) return;
  auto name_of = [&](size_t i) {
    return std::string_view(s.names).substr(s.entries[i].name_off, s.entries[i].name_len);
  };
  std::vector<size_t> order(s.entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  for (size_t i = 1; i < order.size(); ++i) {
    size_t v = order[i];
    size_t j = i;
    while (j > 0 && name_of(v) < name_of(order[j - 1])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = v;
  }
  s.order.clear();
  s.quoted.clear();
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && name_of(order[k]) == name_of(order[k + 1])) continue;
    s.order.push_back(order[k]);
    std::string q;
    core::json::WriteString(q, name_of(order[k]), /*escape_html=*/true);
    s.quoted.push_back(std::move(q));
  }
  s.order_names = s.names;
  s.order_lens.clear();
  for (const auto& e : s.entries) s.order_lens.push_back(e.name_len);
}

// A string token whose JSON text is written as it stands: printable ASCII
// without escapes and without the characters written as \u escapes.
bool IsPlainStringToken(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// An integer token that the shortest float form writes back as it stands:
// no sign on zero, no leading zeros, at most 15 digits.
bool IsPlainIntegerToken(std::string_view t) {
  size_t i = t.size() > 0 && t[0] == '-' ? 1 : 0;
  size_t digits = t.size() - i;
  if (digits == 0 || digits > 15) return false;
  if (t[i] == '0' && (digits > 1 || i == 1)) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

void StreamValue::AppendScalarJSON(std::string& out) {
  if (t_->pos() == at_) {
    char c = t_->PeekAt(at_);
    if (c == '"' || c == '-' || (c >= '0' && c <= '9')) {
      std::string_view text = t_->Text();
      if (c == '"' ? IsPlainStringToken(text) : IsPlainIntegerToken(text)) {
        out.append(text);
        checked_ = true;
        return;
      }
    }
  }
  AppendValueJSON(out, *this, kind());
}

void StreamValue::AppendJSON(std::string& out) {
  ValueKind k = kind();
  if (k == ValueKind::kArray) {
    out += '[';
    bool first = true;
    auto st = ForEachElement([&](size_t, StreamValue& e) -> core::Status {
      if (!first) out += ',';
      first = false;
      e.AppendScalarJSON(out);
      return {};
    });
    if (!st) ctx_->failed = true;
    out += ']';
    return;
  }
  if (k != ValueKind::kObject) {
    AppendValueJSON(out, *this, k);
    return;
  }
  DepthScratch& s = ctx_->At(depth_);
  s.names.clear();
  s.texts.clear();
  s.entries.clear();
  auto st = ForEachMember([&](std::string_view name, size_t, StreamValue& m) -> core::Status {
    DepthScratch::Entry e{s.names.size(), name.size(), s.texts.size(), 0};
    s.names.append(name);
    m.AppendScalarJSON(s.texts);
    e.text_len = s.texts.size() - e.text_off;
    s.entries.push_back(e);
    return {};
  });
  if (!st) {
    ctx_->failed = true;
    return;
  }
  OrderMembers(s);
  out += '{';
  for (size_t k = 0; k < s.order.size(); ++k) {
    if (k > 0) out += ',';
    out += s.quoted[k];
    out += ':';
    const DepthScratch::Entry& e = s.entries[s.order[k]];
    out.append(s.texts, e.text_off, e.text_len);
  }
  out += '}';
}

// One frame per list, by the list rule.
std::optional<data::Frame> ConvertList(StreamValue& list, const ConverterOptions& opts) {
  ListRule<StreamValue> rule(opts);
  size_t n = 0;
  auto st = list.ForEachElement([&](size_t i, StreamValue& e) -> core::Status {
    n = i + 1;
    return rule.Put(i, e);
  });
  if (!st) return std::nullopt;
  return rule.Finish(n);
}

std::optional<ConvertedText> Convert(Tokens& t, StreamContext& ctx, const ConverterOptions& opts) {
  ConvertedText out;
  StreamValue root(&t, &ctx, 0);
  char c = t.Peek();
  if (c == '{') {
    auto frame = ObjectRule(opts, root);
    if (!frame || ctx.failed) return std::nullopt;
    out.shape = ConvertedText::Shape::kObject;
    out.frames.push_back(*std::move(frame));
    return out;
  }
  if (c != '[') return std::nullopt;  // a scalar document

  // An array of arrays makes one frame per element. Only an array whose first
  // element is an array can be one, which a look at the next token tells.
  bool all_arrays = t.PeekAt(t.pos() + 1) == '[' || t.PeekAt(t.pos() + 1) == ']';
  if (all_arrays) all_arrays = t.AllElementsAreArrays();
  if (!all_arrays) {
    auto frame = ConvertList(root, opts);
    if (!frame || ctx.failed) return std::nullopt;
    out.shape = ConvertedText::Shape::kList;
    out.frames.push_back(*std::move(frame));
    return out;
  }
  out.shape = ConvertedText::Shape::kArrayOfArrays;
  auto st = root.ForEachElement([&](size_t, StreamValue& inner) -> core::Status {
    auto frame = ConvertList(inner, opts);
    if (!frame) return core::Fail(kErrStepAside);
    out.frames.push_back(*std::move(frame));
    return {};
  });
  if (!st || ctx.failed) return std::nullopt;
  return out;
}

// The elements of a list at the root read by one rule: from one element's
// first byte up to the first element that starts at or past `limit`, or to
// the end of the list.
struct ListRun {
  explicit ListRun(const ConverterOptions& opts) : rule(opts) {}
  ListRule<StreamValue> rule;
  size_t start = 0;     // the text offset of the first element
  size_t rows = 0;      // the elements read
  size_t end = 0;       // where the element at or past `limit` starts
  bool closed = false;  // the list ended: its closing bracket, then only white space
  bool ok = false;      // read without stepping aside
};

// Reads elements from the token at hand, the start of an element, one window
// at a time, estimating the number of elements from the bytes up to
// `estimate_end`. Each element is converted within one window; an element that
// runs past its window is taken back and read again from a new window that
// starts with it. False when the converter steps aside.
bool ReadElements(Tokens& t, StreamContext& ctx, size_t window, size_t limit, size_t estimate_end,
                  ListRun& run) {
  ListRule<StreamValue>& rule = run.rule;
  size_t first_offset = 0;
  // The number of elements, estimated from the bytes of the first element
  // against the bytes left.
  auto estimate_rows = [&](size_t first, size_t second) -> size_t {
    size_t per_element = second - first;
    size_t stop = std::min(estimate_end, t.TextSize());
    size_t left = stop > second ? stop - second : 0;
    return per_element > 0 ? 2 + left / per_element + left / per_element / 8 : 0;
  };
  // A small list (a few pages of text in all, the common answer) is
  // estimated before its first element is read, when the window holds the
  // start of the second one: its columns are then made at their size rather
  // than grown from one cell, and its text bytes are reserved once the first
  // element is read. A larger one is estimated after two elements, which
  // also tell the bytes of its text cells closer.
  size_t early_rows = 0;
  bool small_list = false;
  bool looked = false;
  // Makes sure a token is at hand, indexing the next window when this one
  // ended right after the previous token (a bracket, brace or comma).
  auto ensure_token = [&]() {
    if (t.HasToken() || t.IsFinalWindow()) return true;
    return t.Index(t.OffsetAfterPrevious(), window);
  };
  for (size_t i = 0;;) {
    size_t start = t.OffsetOf(t.pos());
    if (start >= limit) {
      run.rows = i;
      run.end = start;
      return true;
    }
    uint32_t start_pos = t.pos();
    if (i == 0 && !looked) {
      looked = true;
      uint32_t comma = t.After(start_pos);
      if (comma != 0 && t.PeekAt(comma) == ',' && t.InWindow(comma + 1)) {
        const size_t second = t.OffsetOf(comma + 1);
        const size_t rows = estimate_rows(start, second);
        if (rows > 0 && rows * (second - start) <= kSmallListBytes) {
          early_rows = rows;
          small_list = true;
          rule.ReserveRows(rows);
        }
      }
    }
    StreamValue element(&t, &ctx, 1);
    core::Status st = rule.Put(i, element);
    bool ok = st.has_value() && element.Finish();
    if (t.exhausted()) {
      rule.Rollback(i);
      ctx.failed = false;
      // An element that filled a whole window gets a larger one.
      if (start_pos == 0) window *= 4;
      if (!t.Index(start, window) || !t.HasToken()) return false;
      continue;
    }
    if (!ok) return false;
    ++i;
    if (i == 1) {
      first_offset = start;
      if (small_list) rule.ReserveRows(early_rows);
    } else if (i == 2 && !small_list) {
      // Again (or for the first time) now that the text columns have cells
      // from which to estimate their bytes.
      if (size_t rows = estimate_rows(first_offset, start); rows > 0) rule.ReserveRows(rows);
    }
    if (!ensure_token()) return false;
    char next = t.Peek();
    t.Advance();
    if (next == ']') {
      run.rows = i;
      break;
    }
    if (next != ',') return false;
    if (!ensure_token()) return false;
  }
  // Past the closing bracket only white space may follow.
  if (!t.HasToken() && !t.IsFinalWindow() && !t.Index(t.OffsetAfterPrevious(), t.TextSize())) return false;
  if (t.exhausted() || !t.AtEnd()) return false;
  run.closed = true;
  return true;
}

// A list at the root, its opening bracket at hand, read by one rule.
std::optional<ConvertedText> ConvertRootList(Tokens& t, StreamContext& ctx, const ConverterOptions& opts,
                                            size_t window) {
  ListRun run(opts);
  t.Advance();  // the opening bracket
  if (!t.HasToken() && !t.IsFinalWindow() && !t.Index(t.OffsetAfterPrevious(), window)) return std::nullopt;
  if (t.Peek() == ']') {
    t.Advance();
    // Past the closing bracket only white space may follow.
    if (!t.HasToken() && !t.IsFinalWindow() && !t.Index(t.OffsetAfterPrevious(), t.TextSize())) {
      return std::nullopt;
    }
  } else if (!ReadElements(t, ctx, window, SIZE_MAX, SIZE_MAX, run) || ctx.failed) {
    return std::nullopt;
  }
  ConvertedText out;
  out.shape = ConvertedText::Shape::kList;
  out.frames.push_back(run.rule.Finish(run.rows));
  return out;
}

// Reads one part of a list at the root: from run.start, an element's first
// byte or a guess at one, up to `limit`, estimating its rows up to
// `estimate_end`. The index and scratch space are the reader's, kept from
// part to part.
struct PartReader {
  Stage1 stage1;
  StreamContext ctx;

  // `index_end`: the reader gives up (run.ok stays false) rather than index
  // text past it, so that a part whose start was guessed wrong costs little.
  void Read(std::string_view text, size_t window, size_t limit, size_t estimate_end, size_t index_end,
            ListRun& run) {
    if (run.start >= limit) {  // an empty part: the element before it runs past it
      run.end = run.start;
      run.ok = true;
      return;
    }
    Tokens t(text, &stage1);
    t.LimitIndexTo(index_end);
    ctx.failed = false;
    if (!t.Index(run.start, window) || !t.HasToken()) return;
    run.ok = ReadElements(t, ctx, window, limit, estimate_end, run) && !ctx.failed;
  }
};

// The bytes indexed to see whether a list may be read in parts.
constexpr size_t kFirstLook = 4096;
// The longest first member name that a guess looks for.
constexpr size_t kMaxGuessedName = 64;
// Readers from which the parts are copied together by two threads.
constexpr size_t kTwoLanesFrom = 5;
// How far, in windows, a part's reader may index past the part's end before
// it leaves the part to the thread that puts the parts together.
constexpr size_t kReadPast = 4;

// A list of objects at the root, its opening bracket at hand, read in parts
// of about `part_bytes` by `threads` threads besides this one. The first part
// starts at the first element, each other one at a guessed element start.
// This thread takes the parts in order as they are read and checks each
// against the one before it, which was read from a known start and so knows
// where its last element ends: a part whose guess was wrong is read again
// from there. It then plans how the part's cells join the first part's
// buffers, and the copying threads append them and free the part, so that
// only a few parts are held at once; the readers stay a bounded number of
// parts ahead of the copying. nullopt when the parts cannot be put together
// as one rule would have read the list (the caller then reads it in one
// piece).
std::optional<ConvertedText> ConvertRootListInParts(std::string_view text, Tokens& t, const ConverterOptions& opts,
                                                    size_t window, size_t threads, size_t part_bytes,
                                                    ListReadReport* report) {
  // The first element, an object, and its first member's name.
  if (t.PeekAt(1) != '{' || t.PeekAt(2) != '"') return std::nullopt;
  const size_t first = t.OffsetOf(1);
  std::string_view member = t.TextAt(2);
  if (t.exhausted() || member.size() < 2) return std::nullopt;
  member = member.substr(0, kMaxGuessedName);

  std::vector<size_t> starts{first};
  for (size_t from = first + part_bytes; from < text.size(); from = starts.back() + part_bytes) {
    size_t guess = GuessElementStart(text, from, text.size(), member);
    if (guess == std::string_view::npos) break;
    starts.push_back(guess);
  }
  const size_t n = starts.size();
  auto limit_of = [&](size_t k) { return k + 1 < n ? starts[k + 1] : SIZE_MAX; };
  if (n < 2) return std::nullopt;

  using Copies = std::vector<std::pair<ColumnBuffer*, ColumnBuffer*>>;
  struct Part {
    std::unique_ptr<ListRun> run;
    std::exception_ptr fault;
    bool done = false;          // read
    size_t rows_before = 0;     // the rows of the parts before it
    std::vector<Copies> copies; // per lane, once planned
  };
  std::vector<Part> parts(n);
  for (size_t k = 0; k < n; ++k) {
    parts[k].run = std::make_unique<ListRun>(opts);
    parts[k].run->start = starts[k];
  }
  // The copying of the parts' cells into the first part's buffers is shared
  // by `lanes` threads, each buffer always copied to by the same lane, in the
  // order of the parts.
  const size_t lanes = threads >= kTwoLanesFrom ? 2 : 1;
  std::mutex mu;
  std::condition_variable read_cv;     // a part was read
  std::condition_variable room_cv;     // a part was copied, or reading stops
  std::condition_variable planned_cv;  // a part was planned, or planning ended
  std::condition_variable copied_cv;   // a lane copied a part
  size_t next = 1;                     // the next part to read (part 0 is this thread's)
  size_t planned = 0;                  // the last part planned
  bool planning_ended = false;
  std::vector<size_t> copied(lanes, 0);  // per lane, the last part copied
  size_t taken = 0;                    // the last part that every lane copied
  size_t awaited = SIZE_MAX;           // the part this thread waits for
  size_t idle = 0;                     // readers waiting for room ahead
  bool waiting_for_lanes = false;
  bool stop = false;
  bool copy_failed = false;
  std::exception_ptr lane_fault;
  const size_t ahead = threads + kPartsAhead;  // parts read or being read but not yet copied, at most

  auto reader = [&] {
    PartReader r;
    for (;;) {
      size_t k;
      {
        std::unique_lock lock(mu);
        ++idle;
        room_cv.wait(lock, [&] { return stop || next >= n || next < taken + ahead; });
        --idle;
        if (stop || next >= n) return;
        k = next++;
      }
      std::exception_ptr fault;
      try {
        const size_t limit = limit_of(k);
        r.Read(text, window, limit, limit, limit > SIZE_MAX - kReadPast * window ? SIZE_MAX : limit + kReadPast * window,
               *parts[k].run);
      } catch (...) {
        fault = std::current_exception();
      }
      std::lock_guard lock(mu);
      parts[k].fault = fault;
      parts[k].done = true;
      if (awaited == k) read_cv.notify_one();
    }
  };
  auto lane = [&](size_t j) {
    for (size_t k = 1;; ++k) {
      {
        std::unique_lock lock(mu);
        planned_cv.wait(lock, [&] { return stop || planned >= k || planning_ended; });
        if (stop || planned < k) return;
      }
      bool ok = true;
      try {
        for (auto& [to, from] : parts[k].copies[j]) ok = to->AppendPart(*from, parts[k].rows_before) && ok;
      } catch (...) {
        std::lock_guard lock(mu);
        if (!lane_fault) lane_fault = std::current_exception();
        ok = false;
      }
      std::lock_guard lock(mu);
      if (!ok) copy_failed = true;
      copied[j] = k;
      size_t all = *std::min_element(copied.begin(), copied.end());
      if (all != taken) {
        taken = all;
        if (idle > 0) room_cv.notify_all();
      }
      if (waiting_for_lanes) copied_cv.notify_one();
    }
  };

  std::optional<ConvertedText> out;
  std::exception_ptr fault;
  {
    std::vector<std::jthread> pool;
    auto finish = [&] {
      std::lock_guard lock(mu);
      stop = true;
      room_cv.notify_all();
      planned_cv.notify_all();
    };
    try {
      pool.reserve(threads + lanes);
      size_t lanes_started = 0;
      for (size_t i = 0; i < lanes; ++i) {
        try {
          pool.emplace_back(lane, i);
          ++lanes_started;
        } catch (const std::system_error&) {
          break;
        }
      }
      for (size_t i = 0; lanes_started == lanes && i < threads; ++i) {
        try {
          pool.emplace_back(reader);
        } catch (const std::system_error&) {
          break;  // no more threads to be had: fewer readers
        }
      }
      if (pool.size() <= lanes_started || lanes_started < lanes) {
        finish();
        return std::nullopt;
      }
      PartReader mine;
      ListRun& whole = *parts[0].run;
      mine.Read(text, window, limit_of(0), text.size(), SIZE_MAX, whole);
      size_t rows = whole.rows;
      bool ok = whole.ok;
      // The part that reads the list's end is the last one: the guesses after
      // it fell inside its last element.
      bool closed = whole.closed;
      size_t end = whole.end;  // where the part before the next one ended
      std::vector<size_t> lane_bytes(lanes, 0);
      std::unordered_map<ColumnBuffer*, size_t> lane_of;
      size_t freed = 0;  // the parts before this one have been freed
      Copies copies;
      for (size_t k = 1; ok && !closed && k < n; ++k) {
        {
          std::unique_lock lock(mu);
          awaited = k;
          read_cv.wait(lock, [&] { return parts[k].done; });
          awaited = SIZE_MAX;
          if (parts[k].fault) std::rethrow_exception(parts[k].fault);
        }
        ListRun* run = parts[k].run.get();
        if (run->start != end || !run->ok) {
          // The guess was wrong, or its reader gave up: read the part from
          // where the one before it ended, as far as it takes.
          auto again = std::make_unique<ListRun>(opts);
          again->start = end;
          mine.Read(text, window, limit_of(k), limit_of(k), SIZE_MAX, *again);
          if (report != nullptr) ++report->reread;
          parts[k].run = std::move(again);
          run = parts[k].run.get();
        }
        copies.clear();
        ok = run->ok && whole.rule.PlanAppend(run->rule, copies);
        parts[k].copies.resize(lanes);
        for (auto& copy : copies) {
          auto [it, added] = lane_of.try_emplace(copy.first, 0);
          if (added) {
            it->second = static_cast<size_t>(std::min_element(lane_bytes.begin(), lane_bytes.end()) - lane_bytes.begin());
          }
          lane_bytes[it->second] += copy.second->Bytes();
          parts[k].copies[it->second].push_back(copy);
        }
        parts[k].rows_before = rows;
        rows += run->rows;
        closed = run->closed;
        end = run->end;
        std::unique_lock lock(mu);
        if (ok) {
          planned = k;
          planned_cv.notify_all();
        }
        // The parts that every lane has copied go.
        for (; freed < taken; ++freed) parts[freed + 1].run.reset();
      }
      ok = ok && closed;
      {
        std::unique_lock lock(mu);
        planning_ended = true;
        planned_cv.notify_all();
        waiting_for_lanes = true;
        copied_cv.wait(lock, [&] { return taken == planned; });
        waiting_for_lanes = false;
        ok = ok && !copy_failed;
        if (lane_fault) std::rethrow_exception(lane_fault);
      }
      finish();
      if (ok) {
        if (report != nullptr) report->parts = planned + 1;
        out.emplace();
        out->shape = ConvertedText::Shape::kList;
        out->frames.push_back(whole.rule.Finish(rows));
      }
    } catch (...) {
      fault = std::current_exception();
      finish();
    }
  }
  if (fault) std::rethrow_exception(fault);
  // The readers' threads have ended; what their parts held goes back to the
  // system rather than waiting in their allocation arenas.
  malloc_trim(0);
  return out;
}

}  // namespace

size_t ThreadsFor(size_t text_bytes) {
  if (text_bytes / kBytesPerThread < kMinThreads) return 1;  // the common small answer: no system call
  size_t cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  size_t threads = std::min({cpus, text_bytes / kBytesPerThread, kMaxThreads});
  return threads < kMinThreads ? 1 : threads;
}

std::optional<ConvertedText> FastConvert(const PaddedText& text, const ConverterOptions& options) {
  return FastConvert(text, options, kWindowBytes, ThreadsFor(text.view().size()));
}

std::optional<ConvertedText> FastConvert(const PaddedText& text, const ConverterOptions& options,
                                         size_t window_bytes, size_t threads, ListReadReport* report) {
  std::string_view t = text.view();
  if (t.empty() || t.size() > simdjson::SIMDJSON_MAXSIZE_BYTES || window_bytes == 0) return std::nullopt;
  Stage1 stage1;
  Tokens tokens(t, &stage1);
  // A list that may be read in parts needs only its first tokens looked at here.
  const bool may_part = threads > 1;
  if (!tokens.Index(0, may_part ? kFirstLook : window_bytes) || !tokens.HasToken()) return std::nullopt;
  StreamContext ctx;
  std::optional<ConvertedText> out;
  // A list of objects or scalars, the common large answer, is read window by
  // window, a large list of objects in parts at once; anything else is
  // indexed whole.
  char second = tokens.PeekAt(1);
  if (tokens.Peek() == '[' && second != '[' && second != ']' && second != '\0') {
    if (may_part && second == '{') {
      // Parts of kPartBytes; tests' small texts get several parts per thread.
      size_t part_bytes = std::clamp<size_t>(t.size() / (threads * kPartsAhead), 1, kPartBytes);
      // A part's window takes in the element that runs past its end, so that
      // it is indexed once.
      size_t part_window = std::min(window_bytes, part_bytes + part_bytes / 8);
      if (auto parted = ConvertRootListInParts(t, tokens, options, part_window, threads - 1, part_bytes, report)) {
        return parted;
      }
    }
    if (may_part && !tokens.Index(0, window_bytes)) return std::nullopt;
    out = ConvertRootList(tokens, ctx, options, window_bytes);
  } else {
    if (!tokens.IsFinalWindow() && !tokens.Index(0, t.size())) return std::nullopt;
    out = Convert(tokens, ctx, options);
  }
  // The document must end after its root value.
  if (!out || ctx.failed || tokens.exhausted() || !tokens.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace framing::internal
