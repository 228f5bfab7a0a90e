#include "backend/tracing/propagation.h"

#include <atomic>

#include "backend/tracing/baggage.h"
#include "backend/tracing/tracing.h"
#include "core/format.h"
#include "core/strings.h"

namespace backend::tracing {
namespace {

constexpr std::string_view kTraceparent = "traceparent";
constexpr std::string_view kTracestate = "tracestate";
constexpr std::string_view kBaggage = "baggage";
constexpr std::string_view kUberTraceID = "uber-trace-id";

constexpr size_t kMaxTraceStateMembers = 32;
constexpr size_t kMaxBaggageMembers = 180;
constexpr size_t kMaxBaggageBytes = 8192;

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Calls `f` for each comma-separated item; stops early when f returns false.
template <typename F>
bool ForEachListItem(std::string_view s, F f) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    if (!f(s.substr(start, comma - start))) return false;
    start = comma + 1;
  }
  return true;
}

// ---------------------------------------------------------------- tracestate

bool IsTraceStateKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

bool ValidTraceStateKey(std::string_view key) {
  size_t at = key.find('@');
  auto all_key_chars = [](std::string_view s) {
    for (char c : s)
      if (!IsTraceStateKeyChar(c)) return false;
    return true;
  };
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && IsLcAlpha(key[0]) && all_key_chars(key);
  }
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  return !tenant.empty() && tenant.size() <= 241 && (IsLcAlpha(tenant[0]) || IsDigit(tenant[0])) &&
         all_key_chars(tenant) && !system.empty() && system.size() <= 14 && IsLcAlpha(system[0]) &&
         all_key_chars(system);
}

bool ValidTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

// The normalised list ("k=v,k2=v2"), or nullopt when the value breaks the
// grammar, repeats a key or holds more than 32 members.
std::optional<std::string> ParseTraceState(std::string_view s) {
  std::string out;
  std::vector<std::string_view> keys;
  bool ok = ForEachListItem(s, [&](std::string_view item) {
    item = core::TrimBlanks(item);
    if (item.empty()) return true;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (!ValidTraceStateKey(key) || !ValidTraceStateValue(value)) return false;
    for (std::string_view k : keys)
      if (k == key) return false;
    keys.push_back(key);
    if (keys.size() > kMaxTraceStateMembers) return false;
    if (!out.empty()) out += ',';
    out.append(item);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- percent coding

bool IsBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) ||
         (c >= 0x3c && c <= 0x5b) || (c >= 0x5d && c <= 0x7e);
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = core::HexDigitValue(s[i + 1]), lo = core::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

void AppendPercentEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (IsBaggageOctet(c) && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
}

// ---------------------------------------------------------------- baggage

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!core::IsHeaderTokenChar(c)) return false;
  return true;
}

bool ValidBaggageValue(std::string_view s) {
  for (unsigned char c : s)
    if (!IsBaggageOctet(c)) return false;
  return true;
}

// One property: a token, optionally "=" and a value.
bool ValidBaggageProperty(std::string_view p) {
  size_t eq = p.find('=');
  if (eq == std::string_view::npos) return ValidToken(core::TrimBlanks(p));
  return ValidToken(core::TrimBlanks(p.substr(0, eq))) && ValidBaggageValue(core::TrimBlanks(p.substr(eq + 1)));
}

std::optional<Baggage> ParseBaggage(std::string_view s) {
  if (s.size() > kMaxBaggageBytes) return std::nullopt;
  Baggage out;
  size_t count = 0;
  bool ok = ForEachListItem(s, [&](std::string_view item) {
    item = core::TrimBlanks(item);
    if (item.empty()) return true;
    if (++count > kMaxBaggageMembers) return false;
    std::string_view props;
    if (size_t semi = item.find(';'); semi != std::string_view::npos) {
      props = item.substr(semi + 1);
      item = item.substr(0, semi);
    }
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = core::TrimBlanks(item.substr(0, eq)), raw = core::TrimBlanks(item.substr(eq + 1));
    if (!ValidToken(key) || !ValidBaggageValue(raw)) return false;
    std::optional<std::string> value = PercentDecode(raw);
    if (!value) return false;
    std::string properties;
    if (!props.empty()) {
      bool props_ok = true;
      size_t start = 0;
      while (start <= props.size()) {
        size_t semi = props.find(';', start);
        if (semi == std::string_view::npos) semi = props.size();
        std::string_view p = core::TrimBlanks(props.substr(start, semi - start));
        if (!ValidBaggageProperty(p)) props_ok = false;
        if (!properties.empty()) properties += ';';
        properties.append(p);
        start = semi + 1;
      }
      if (!props_ok) return false;
    }
    out.Set(BaggageMember{std::string(key), std::move(*value), std::move(properties)});
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- hex IDs

// Reads up to 2*N hex digits, right-aligned (leading zeros may be left out).
template <size_t N>
bool ReadShortHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.empty() || s.size() > 2 * N) return false;
  out.fill(0);
  size_t pad = 2 * N - s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    int v = core::HexDigitValue(s[i]);
    if (v < 0) return false;
    size_t pos = pad + i;
    out[pos / 2] |= static_cast<uint8_t>(pos % 2 == 0 ? v << 4 : v);
  }
  return true;
}

// ---------------------------------------------------------------- propagators

class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const core::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanFromContext(ctx)->GetSpanContext();
    if (!sc.IsValid()) return;
    std::string v = "00-";
    v += sc.TraceIDHex();
    v += '-';
    v += sc.SpanIDHex();
    v += sc.sampled ? "-01" : "-00";
    carrier.Set(kTraceparent, std::move(v));
    if (!sc.trace_state.empty()) carrier.Set(kTracestate, sc.trace_state);
  }
  core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<std::string> parent = carrier.Get(kTraceparent);
    if (!parent) return ctx;
    std::optional<SpanContext> sc = ParseTraceparent(*parent);
    if (!sc) return ctx;
    if (std::optional<std::string> state = carrier.Get(kTracestate)) {
      if (std::optional<std::string> parsed = ParseTraceState(*state)) sc->trace_state = *parsed;
    }
    return ContextWithRemoteSpanContext(ctx, std::move(*sc));
  }
  std::vector<std::string> Fields() const override {
    return {std::string(kTraceparent), std::string(kTracestate)};
  }
};

class BaggagePropagator final : public TextMapPropagator {
 public:
  void Inject(const core::Context& ctx, TextMapCarrier& carrier) const override {
    const Baggage& b = BaggageFromContext(ctx);
    if (b.empty()) return;
    std::string v;
    for (const BaggageMember& m : b.members) {
      if (!v.empty()) v += ',';
      v += m.key;
      v += '=';
      AppendPercentEncoded(v, m.value);
      if (!m.properties.empty()) {
        v += ';';
        v += m.properties;
      }
    }
    carrier.Set(kBaggage, std::move(v));
  }
  core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<std::string> header = carrier.Get(kBaggage);
    if (!header) return ctx;
    std::optional<Baggage> b = ParseBaggage(*header);
    if (!b || b->empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(*b));
  }
  std::vector<std::string> Fields() const override { return {std::string(kBaggage)}; }
};

class JaegerPropagator final : public TextMapPropagator {
 public:
  void Inject(const core::Context& ctx, TextMapCarrier& carrier) const override {
    SpanContext sc = SpanFromContext(ctx)->GetSpanContext();
    if (!sc.IsValid()) return;
    // The parent ID field is deprecated in this format and written as 0.
    carrier.Set(kUberTraceID, sc.TraceIDHex() + ":" + sc.SpanIDHex() + ":0:" + (sc.sampled ? "1" : "0"));
  }
  core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<std::string> header = carrier.Get(kUberTraceID);
    if (!header) return ctx;
    std::string value = *header;
    if (value.find('%') != std::string::npos) {
      std::optional<std::string> decoded = PercentDecode(value);
      if (!decoded) return ctx;
      value = std::move(*decoded);
    }
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    while (true) {
      size_t colon = rest.find(':');
      parts.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (parts.size() != 4) return ctx;
    SpanContext sc;
    std::array<uint8_t, 8> flags{};
    if (!ReadShortHex(parts[0], sc.trace_id) || !ReadShortHex(parts[1], sc.span_id) ||
        !ReadShortHex(parts[3], flags) || !sc.IsValid()) {
      return ctx;
    }
    // Bit 0: sampled; bit 1: debug, which implies sampled.
    sc.sampled = (flags[7] & 0x3) != 0;
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }
  std::vector<std::string> Fields() const override { return {std::string(kUberTraceID)}; }
};

class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> ps)
      : ps_(std::move(ps)) {}
  void Inject(const core::Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : ps_) p->Inject(ctx, carrier);
  }
  core::Context Extract(const core::Context& ctx, const TextMapCarrier& carrier) const override {
    core::Context out = ctx;
    for (const auto& p : ps_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& p : ps_) {
      std::vector<std::string> f = p->Fields();
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> ps_;
};

class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const core::Context&, TextMapCarrier&) const override {}
  core::Context Extract(const core::Context& ctx, const TextMapCarrier&) const override { return ctx; }
  std::vector<std::string> Fields() const override { return {}; }
};

std::atomic<std::shared_ptr<const TextMapPropagator>>& GlobalPropagatorCell() {
  static std::atomic<std::shared_ptr<const TextMapPropagator>> cell{NewNoopPropagator()};
  return cell;
}

}  // namespace

std::optional<std::string> HeaderCarrier::Get(std::string_view key) const {
  const std::vector<std::string>& v = header_.Values(key);
  if (v.empty()) return std::nullopt;
  return v.front();
}

void HeaderCarrier::Set(std::string_view key, std::string value) { header_.Set(key, std::move(value)); }

std::vector<std::string> HeaderCarrier::Keys() const {
  std::vector<std::string> out;
  for (const auto& [name, values] : header_) out.push_back(name);
  return out;
}

std::shared_ptr<const TextMapPropagator> NewTraceContextPropagator() {
  static const auto kP = std::make_shared<const TraceContextPropagator>();
  return kP;
}

std::shared_ptr<const TextMapPropagator> NewBaggagePropagator() {
  static const auto kP = std::make_shared<const BaggagePropagator>();
  return kP;
}

std::shared_ptr<const TextMapPropagator> NewJaegerPropagator() {
  static const auto kP = std::make_shared<const JaegerPropagator>();
  return kP;
}

std::shared_ptr<const TextMapPropagator> NewCompositePropagator(
    std::vector<std::shared_ptr<const TextMapPropagator>> propagators) {
  return std::make_shared<const CompositePropagator>(std::move(propagators));
}

std::shared_ptr<const TextMapPropagator> NewNoopPropagator() {
  static const auto kP = std::make_shared<const NoopPropagator>();
  return kP;
}

core::Result<std::shared_ptr<const TextMapPropagator>> NewTextMapPropagator(
    std::string_view setting) {
  std::vector<std::shared_ptr<const TextMapPropagator>> ps;
  std::optional<core::Error> err;
  ForEachListItem(setting, [&](std::string_view item) {
    if (item.empty()) return true;
    if (item == "w3c") {
      ps.push_back(NewTraceContextPropagator());
    } else if (item == "jaeger") {
      ps.push_back(NewJaegerPropagator());
    } else {
      err = core::Errorf("unsupported OpenTelemetry propagator: %q", item);
      return false;
    }
    return true;
  });
  if (err) return core::Fail(*err);
  if (ps.empty()) return NewCompositePropagator({NewTraceContextPropagator(), NewBaggagePropagator()});
  if (ps.size() == 1) return ps.front();
  return NewCompositePropagator(std::move(ps));
}

std::shared_ptr<const TextMapPropagator> GlobalPropagator() { return GlobalPropagatorCell().load(); }

void SetGlobalPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  GlobalPropagatorCell().store(propagator ? std::move(propagator) : NewNoopPropagator());
}

}  // namespace backend::tracing
