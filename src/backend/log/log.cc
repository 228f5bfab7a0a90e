#include "backend/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backend/profiling/runtime/mutex.h"
#include "core/json.h"
#include "core/strings.h"

namespace backend::log {

namespace {

constexpr std::string_view kExtraKey = "EXTRA_VALUE_AT_END";
constexpr std::string_view kWarnText = "logging contained values that don't serialize to json";

// ---- The original standard error ----

int OriginalStderr() {
  static const int fd = [] {
    int dup = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    return dup >= 0 ? dup : STDERR_FILENO;
  }();
  return fd;
}

// Taken during static initialisation, before main and before anything can
// redirect fd 2.
[[maybe_unused]] const int kStderrAtStart = OriginalStderr();

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // logging never fails the caller
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};

// All loggers on the original standard error share one sink and one lock.
const std::shared_ptr<Sink>& StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(OriginalStderr());
  return sink;
}
const std::shared_ptr<profiling::Mutex>& StderrLock() {
  static const std::shared_ptr<profiling::Mutex> mu = std::make_shared<profiling::Mutex>();
  return mu;
}

using Pair = std::pair<std::string, Value>;

std::string KeyText(const Value& key) { return key.IsText() ? key.text() : key.Text(); }

// Adds the alternating list `kv` to `pairs`: a trailing value goes under
// "EXTRA_VALUE_AT_END".
void AppendPairs(std::vector<Pair>& pairs, const KeyValues& kv) {
  size_t i = 0;
  for (; i + 1 < kv.size(); i += 2) pairs.emplace_back(KeyText(kv[i]), kv[i + 1]);
  if (i < kv.size()) pairs.emplace_back(std::string(kExtraKey), kv[i]);
}

// Sorts `v` by key, keeping the order of equal keys. Records have a handful
// of members: those are sorted in place by insertion, without the temporary
// buffer of std::stable_sort; long lists still take std::stable_sort.
template <typename T, typename KeyOf>
void StableSortByKey(std::vector<T>& v, KeyOf key) {
  constexpr size_t kInsertionLimit = 32;
  if (v.size() > kInsertionLimit) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
    return;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    if (!(key(v[i]) < key(v[i - 1]))) continue;
    T x = std::move(v[i]);
    size_t j = i;
    for (; j > 0 && key(x) < key(v[j - 1]); --j) v[j] = std::move(v[j - 1]);
    v[j] = std::move(x);
  }
}

// Sorts by key and keeps the last value of each key.
void SortUnique(std::vector<Pair>& pairs) {
  StableSortByKey(pairs, [](const Pair& p) -> std::string_view { return p.first; });
  std::vector<Pair> out;
  out.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    out.push_back(std::move(pairs[i]));
  }
  pairs = std::move(out);
}

// A member of a record: a value of the caller's, or a text of the logger's
// own (message, level, time, module), written as a text value is.
struct Member {
  std::string_view key;
  const Value* value = nullptr;  // null: `text`
  std::string_view text;
};

// The reusable buffers of one output, so that a record allocates nothing once
// they have grown. Guarded by the output's lock.
class Scratch {
 public:
  std::vector<Member> members;
  std::vector<std::string> key_texts;  // keys that are not texts; reserved before filling
  std::string line;

  // The time text of a record. Times of the process's clock all lie in the
  // local zone, so the text of their second (date, clock and zone) is kept
  // and only the fraction is written again while the second lasts.
  std::string_view Timestamp(const core::Time& now, bool local_clock) {
    if (!local_clock || now.Unix() != second_) {
      timestamp_ = core::FormatRFC3339Fixed(now, kDigits);
      const size_t dot = timestamp_.find('.');
      if (local_clock && dot != std::string::npos && timestamp_.size() >= dot + 1 + kDigits) {
        second_ = now.Unix();
        prefix_.assign(timestamp_, 0, dot);
        zone_.assign(timestamp_, dot + 1 + kDigits);
      } else {
        second_ = kNoSecond;
      }
      return timestamp_;
    }
    timestamp_.assign(prefix_);
    timestamp_.push_back('.');
    char digits[kDigits];
    int frac = now.Nanosecond() / 1000;
    for (int i = kDigits - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    timestamp_.append(digits, kDigits);
    timestamp_.append(zone_);
    return timestamp_;
  }

  // Drops a line buffer that a huge record grew.
  void Trim() {
    if (line.capacity() > kKeepLineBytes) line = std::string();
  }

 private:
  static constexpr int kDigits = 6;
  static constexpr size_t kKeepLineBytes = 64 << 10;
  static constexpr int64_t kNoSecond = INT64_MIN;
  std::string timestamp_;
  int64_t second_ = kNoSecond;
  std::string prefix_;  // "2006-01-02T15:04:05" of second_
  std::string zone_;    // "Z" or "+07:00" of second_
};

// What a logger and its derived loggers share: the sink, the lock, the clock,
// the name, and the buffers the lock guards.
struct Output {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<profiling::Mutex> mu;
  std::function<core::Time()> now;
  std::string name;
  mutable Scratch scratch;  // guarded by *mu
};

// Writes the members (already sorted and unique) as one JSON line; false when
// a value does not serialise.
bool WriteLine(std::string& out, const std::vector<Member>& members) {
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    core::json::WriteString(out, members[i].key);
    out.push_back(':');
    if (members[i].value == nullptr) {
      AppendTextJSON(out, members[i].text);
    } else if (!members[i].value->AppendJSON(out)) {
      return false;
    }
  }
  out += "}\n";
  return true;
}

void SortMembers(std::vector<Member>& members) {
  StableSortByKey(members, [](const Member& m) { return m.key; });
  // Keep the last member of each key.
  size_t w = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    members[w++] = members[i];
  }
  members.resize(w);
}

// Adds the members of the alternating list `kv` to `members`: a trailing
// value goes under "EXTRA_VALUE_AT_END"; keys that are not texts go to
// `key_texts`, which has room for them.
void AppendMembers(std::vector<Member>& members, std::vector<std::string>& key_texts,
                   const KeyValues& kv) {
  size_t i = 0;
  for (; i + 1 < kv.size(); i += 2) {
    if (kv[i].IsText()) {
      members.push_back({kv[i].text(), &kv[i + 1], {}});
    } else {
      members.push_back({key_texts.emplace_back(kv[i].Text()), &kv[i + 1], {}});
    }
  }
  if (i < kv.size()) members.push_back({kExtraKey, &kv[i], {}});
}

size_t NonTextKeys(const KeyValues& kv) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) n += kv[i].IsText() ? 0 : 1;
  return n;
}

std::shared_ptr<const KeyValues> SharedContextualAttributes(const core::Context& ctx);

using Bound = std::shared_ptr<const std::vector<Pair>>;

// A logger's pairs are its bound ones (sorted by key, one value per key)
// followed by the contextual attributes it was made from, read in place from
// the context they belong to: FromContext copies nothing, and a record merges
// both lists with its own as With() would have bound them.
class JSONLogger : public Logger {
 public:
  JSONLogger(std::shared_ptr<const Output> out, log::Level level, Bound bound,
             std::shared_ptr<const KeyValues> contextual = nullptr)
      : out_(std::move(out)), level_(level), bound_(std::move(bound)),
        contextual_(std::move(contextual)) {}

  void Log(log::Level level, std::string_view message, const KeyValues& kv) const override {
    if (static_cast<int32_t>(level) < static_cast<int32_t>(level_)) return;
    // The lock covers taking the time, building and writing, so that lines
    // appear whole and in the order of their timestamps.
    std::lock_guard lock(*out_->mu);
    Scratch& scratch = out_->scratch;
    const core::Time now = out_->now ? out_->now() : core::Time::Now();

    const std::string_view timestamp = scratch.Timestamp(now, !out_->now);
    auto add_base = [&](std::vector<Member>& to) {
      to.push_back({"@message", nullptr, message});
      to.push_back({"@timestamp", nullptr, timestamp});
      to.push_back({"@level", nullptr, LevelText(level)});
      if (!out_->name.empty()) to.push_back({"@module", nullptr, out_->name});
    };
    std::vector<Member>& members = scratch.members;
    members.clear();
    add_base(members);

    // The pairs: bound ones first, then the contextual ones, then the
    // record's, read in place; a later key replaces an earlier one.
    std::vector<std::string>& key_texts = scratch.key_texts;
    key_texts.clear();
    key_texts.reserve(NonTextKeys(kv) + (contextual_ ? NonTextKeys(*contextual_) : 0));
    for (const Pair& p : *bound_) members.push_back({p.first, &p.second, {}});
    if (contextual_) AppendMembers(members, key_texts, *contextual_);
    AppendMembers(members, key_texts, kv);
    SortMembers(members);

    std::string& line = scratch.line;
    line.clear();
    if (!WriteLine(line, members)) {
      const Value warn_value{kWarnText};
      members.clear();
      add_base(members);
      members.push_back({"@warn", &warn_value, {}});
      SortMembers(members);
      line.clear();
      WriteLine(line, members);
    }
    out_->sink->WriteLine(line);
    scratch.Trim();
  }

  log::Level Level() const override { return level_; }

  LoggerPtr With(const KeyValues& kv) const override {
    std::vector<Pair> bound = Flattened();
    AppendPairs(bound, kv);
    SortUnique(bound);
    return std::make_shared<JSONLogger>(out_, level_, std::make_shared<const std::vector<Pair>>(std::move(bound)));
  }

  LoggerPtr FromContext(const core::Context& ctx) const override {
    Bound bound = bound_;
    if (contextual_) bound = std::make_shared<const std::vector<Pair>>(Flattened());
    return std::make_shared<JSONLogger>(out_, level_, std::move(bound), SharedContextualAttributes(ctx));
  }

 private:
  // The bound pairs with the contextual ones bound too.
  std::vector<Pair> Flattened() const {
    std::vector<Pair> bound = *bound_;
    if (contextual_) {
      AppendPairs(bound, *contextual_);
      SortUnique(bound);
    }
    return bound;
  }

  std::shared_ptr<const Output> out_;
  log::Level level_;
  Bound bound_;                                  // sorted by key, one value per key
  std::shared_ptr<const KeyValues> contextual_;  // may be null
};

const core::ContextKey<std::shared_ptr<const KeyValues>> kContextualAttributesKey{
    "log.contextualAttributes"};
const core::ContextKey<Metadata> kIncomingMetadataKey{"log.incomingMetadata"};
}  // namespace

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    default: return "all";
  }
}

void Init() { (void)OriginalStderr(); }

LoggerPtr NewWithOptions(LoggerOptions options) {
  auto out = std::make_shared<Output>();
  if (options.sink) {
    out->sink = std::move(options.sink);
    out->mu = std::make_shared<profiling::Mutex>();
  } else {
    out->sink = StderrSink();
    out->mu = StderrLock();
  }
  out->now = std::move(options.now);
  out->name = std::move(options.name);
  return std::make_shared<JSONLogger>(std::move(out), options.level,
                                      std::make_shared<const std::vector<Pair>>());
}

LoggerPtr NewWithLevel(Level level) {
  LoggerOptions options;
  options.level = level;
  return NewWithOptions(std::move(options));
}

LoggerPtr New() { return NewWithLevel(Level::kDebug); }

const LoggerPtr& Default() {
  static const LoggerPtr logger = New();
  return logger;
}

namespace {
[[maybe_unused]] const LoggerPtr& kDefaultAtStart = Default();
}  // namespace

namespace {

std::shared_ptr<const KeyValues> SharedContextualAttributes(const core::Context& ctx) {
  const std::shared_ptr<const KeyValues>* kv = ctx.Value(kContextualAttributesKey);
  return kv != nullptr ? *kv : nullptr;
}

}  // namespace

core::Context WithContextualAttributes(const core::Context& ctx, const KeyValues& kv) {
  auto list = std::make_shared<KeyValues>();
  if (std::shared_ptr<const KeyValues> parent = SharedContextualAttributes(ctx)) {
    list->reserve(parent->size() + kv.size());
    list->insert(list->end(), parent->begin(), parent->end());
  }
  list->insert(list->end(), kv.begin(), kv.end());
  return ctx.WithValue(kContextualAttributesKey, std::shared_ptr<const KeyValues>(std::move(list)));
}

KeyValues ContextualAttributes(const core::Context& ctx) {
  if (std::shared_ptr<const KeyValues> kv = SharedContextualAttributes(ctx)) return *kv;
  return {};
}

KeyValues ContextualAttributesFromIncomingContext(const Metadata& md) {
  static constexpr std::string_view kKey = "loggerParamsCtxMetadata";
  static constexpr std::string_view kSeparator = ":::";
  KeyValues out;
  for (const auto& [key, value] : md) {
    if (!core::EqualFoldAscii(key, kKey)) continue;
    size_t at = value.find(kSeparator);
    if (at == std::string::npos) continue;
    std::string_view first = std::string_view(value).substr(0, at);
    std::string_view second = std::string_view(value).substr(at + kSeparator.size());
    if (first.empty() || second.empty() || second.find(kSeparator) != std::string_view::npos) {
      continue;
    }
    out.emplace_back(first);
    out.emplace_back(second);
  }
  return out;
}

KeyValues ContextualAttributesFromIncomingContext(const core::Context& ctx) {
  if (const Metadata* md = ctx.Value(kIncomingMetadataKey)) {
    return ContextualAttributesFromIncomingContext(*md);
  }
  return {};
}

core::Context WithIncomingMetadata(const core::Context& ctx, Metadata md) {
  return ctx.WithValue(kIncomingMetadataKey, std::move(md));
}

}  // namespace backend::log
