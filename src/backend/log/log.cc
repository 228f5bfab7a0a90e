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

// What a logger and its derived loggers share: the sink, the lock, the clock, the name.
struct Output {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<profiling::Mutex> mu;
  std::function<core::Time()> now;
  std::string name;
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

struct Member {
  std::string_view key;
  const Value* value;
};

// Writes the members (already sorted and unique) as one JSON line; false when
// a value does not serialise.
bool WriteLine(std::string& out, const std::vector<Member>& members) {
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    core::json::WriteString(out, members[i].key);
    out.push_back(':');
    if (!members[i].value->AppendJSON(out)) return false;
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

class JSONLogger : public Logger {
 public:
  JSONLogger(std::shared_ptr<const Output> out, log::Level level, std::vector<Pair> bound)
      : out_(std::move(out)), level_(level), bound_(std::move(bound)) {}

  void Log(log::Level level, std::string_view message, const KeyValues& kv) const override {
    if (static_cast<int32_t>(level) < static_cast<int32_t>(level_)) return;
    // The lock covers taking the time, building and writing, so that lines
    // appear whole and in the order of their timestamps.
    std::lock_guard lock(*out_->mu);
    const core::Time now = out_->now ? out_->now() : core::Time::Now();

    const Value message_value{message};
    const Value timestamp_value{core::FormatRFC3339Fixed(now, 6)};
    const Value level_value{LevelText(level)};
    const Value module_value{out_->name};
    std::vector<Member> base = {{"@message", &message_value},
                                {"@timestamp", &timestamp_value},
                                {"@level", &level_value}};
    if (!out_->name.empty()) base.push_back({"@module", &module_value});

    // The pairs: bound ones first, then the record's, read in place; a later
    // key replaces an earlier one.
    std::vector<std::string> key_texts;  // keys of the record that are not texts
    key_texts.reserve(kv.size() / 2);
    std::vector<Member> members = base;
    members.reserve(base.size() + bound_.size() + kv.size() / 2 + 1);
    for (const Pair& p : bound_) members.push_back({p.first, &p.second});
    size_t i = 0;
    for (; i + 1 < kv.size(); i += 2) {
      if (kv[i].IsText()) {
        members.push_back({kv[i].text(), &kv[i + 1]});
      } else {
        members.push_back({key_texts.emplace_back(kv[i].Text()), &kv[i + 1]});
      }
    }
    if (i < kv.size()) members.push_back({kExtraKey, &kv[i]});
    SortMembers(members);

    std::string line;
    line.reserve(256);
    if (!WriteLine(line, members)) {
      const Value warn_value{kWarnText};
      base.push_back({"@warn", &warn_value});
      SortMembers(base);
      line.clear();
      WriteLine(line, base);
    }
    out_->sink->WriteLine(line);
  }

  log::Level Level() const override { return level_; }

  LoggerPtr With(const KeyValues& kv) const override {
    std::vector<Pair> bound = bound_;
    AppendPairs(bound, kv);
    SortUnique(bound);
    return std::make_shared<JSONLogger>(out_, level_, std::move(bound));
  }

  LoggerPtr FromContext(const core::Context& ctx) const override {
    return With(ContextualAttributes(ctx));
  }

 private:
  std::shared_ptr<const Output> out_;
  log::Level level_;
  std::vector<Pair> bound_;  // sorted by key, one value per key
};

const core::ContextKey<KeyValues> kContextualAttributesKey{"log.contextualAttributes"};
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
  return std::make_shared<JSONLogger>(std::move(out), options.level, std::vector<Pair>{});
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

core::Context WithContextualAttributes(const core::Context& ctx, const KeyValues& kv) {
  KeyValues list = ContextualAttributes(ctx);
  list.insert(list.end(), kv.begin(), kv.end());
  return ctx.WithValue(kContextualAttributesKey, std::move(list));
}

KeyValues ContextualAttributes(const core::Context& ctx) {
  if (const KeyValues* kv = ctx.Value(kContextualAttributesKey)) return *kv;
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
