#include "jsonata/signature.h"

#include <algorithm>
#include <memory>

#include "jsonata/errors.h"

namespace jsonata::internal {
namespace {

constexpr uint16_t kB = 1, kN = 2, kS = 4, kL = 8, kA = 16, kO = 32, kF = 64, kM = 128;
constexpr uint16_t kAll = kB | kN | kS | kL | kA | kO | kF | kM;

uint16_t SymbolBit(char c) {
  switch (c) {
    case 'b': return kB;
    case 'n': return kN;
    case 's': return kS;
    case 'l': return kL;
    case 'a': return kA;
    case 'o': return kO;
    case 'f': return kF;
    case 'j': return kB | kN | kS | kL | kA | kO;
    case 'x': return kB | kN | kS | kL | kA | kO | kF;
    case 'u': return kB | kN | kS | kL;
    default: return 0;
  }
}

std::string_view ArrayItemName(char c) {
  switch (c) {
    case 'a': return "arrays";
    case 'b': return "booleans";
    case 'f': return "functions";
    case 'n': return "numbers";
    case 'o': return "objects";
    case 's': return "strings";
    default: return "values";
  }
}

// The position of the bracket that closes the one at `start`, or npos.
size_t ClosingBracket(std::string_view s, size_t start, char open, char close) {
  int depth = 1;
  for (size_t i = start + 1; i < s.size(); ++i) {
    if (s[i] == close && --depth == 0) return i;
    if (s[i] == open) ++depth;
  }
  return std::string_view::npos;
}

}  // namespace

std::unique_ptr<Signature> Signature::Parse(std::string_view text, int position) {
  auto sig = std::make_unique<Signature>();
  Param* prev = nullptr;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':' || c == '>') break;
    switch (c) {
      case 's': case 'n': case 'b': case 'l': case 'o':
      case 'a': case 'f': case 'j': case 'x': case 'u': {
        Param p;
        p.type = c;
        p.types = SymbolBit(c);
        // Missing (undefined) arguments are accepted by all but functions; an
        // array parameter takes any single value as a one-item array.
        if (c == 'a') p.types = kAll;
        else if (c != 'f') p.types |= kM;
        sig->params_.push_back(p);
        prev = &sig->params_.back();
        break;
      }
      case '(': {
        size_t end = ClosingBracket(text, i, '(', ')');
        if (end == std::string_view::npos) Throw("S0403", position, {.value = std::string(text)});
        std::string_view choice = text.substr(i + 1, end - i - 1);
        if (choice.find('<') != std::string_view::npos) {
          Throw("S0402", position, {.value = std::string(choice)});
        }
        Param p;
        p.type = '(';
        p.types = kM;
        for (char t : choice) p.types |= SymbolBit(t);
        sig->params_.push_back(p);
        prev = &sig->params_.back();
        i = end;
        break;
      }
      case '<': {
        if (!prev || (prev->type != 'a' && prev->type != 'f')) {
          Throw("S0401", position, {.value = prev ? std::string(1, prev->type) : std::string()});
        }
        size_t end = ClosingBracket(text, i, '<', '>');
        if (end == std::string_view::npos) Throw("S0403", position, {.value = std::string(text)});
        if (prev->type == 'a') {
          prev->subtype_text = std::string(text.substr(i + 1, end - i - 1));
          prev->subtypes = prev->subtype_text.empty() ? 0 : SymbolBit(prev->subtype_text[0]);
        }
        i = end;
        break;
      }
      case '?':
        if (prev) prev->optional = true;
        break;
      case '+':
        if (prev) prev->variadic = true;
        break;
      case '-':
        if (prev) prev->context = true;
        break;
      default:
        Throw("S0403", position, {.value = std::string(text)});
    }
  }
  for (const Param& p : sig->params_) {
    if (!p.optional) ++sig->arity_;
  }
  return sig;
}

// Regular-expression semantics over the argument symbols: each parameter is
// a one-symbol class, "?" and "-" make it optional, "+" repeats it; greedy,
// backtracking, first match wins. `failed` remembers (parameter, argument)
// states known not to match, which keeps the search polynomial.
bool Signature::MatchFrom(size_t p, size_t a, std::span<const uint8_t> syms, size_t limit,
                          std::span<size_t> counts, bool anchored, std::span<uint8_t> failed) const {
  if (p == limit) return !anchored || a == syms.size();
  size_t state = p * (syms.size() + 1) + a;
  if (failed[state]) return false;
  const Param& param = params_[p];
  size_t run = 0;
  while (a + run < syms.size() && (param.types & (1u << syms[a + run]))) {
    ++run;
    if (!param.variadic) break;
  }
  size_t min = (param.optional || param.context) ? 0 : 1;
  for (size_t n = run + 1; n-- > min;) {
    counts[p] = n;
    if (MatchFrom(p + 1, a + n, syms, limit, counts, anchored, failed)) return true;
    if (n == 0) break;
  }
  failed[state] = 1;
  return false;
}

Value Signature::ContextArgument(const Param& param, const Value& context, size_t ai) {
  // The context of a whole document that is an array is that array.
  Value ctx = context.IsOuterWrapper() && context.size() == 1 ? context.at(0) : context;
  if (!(param.types & (1u << TypeSymbol(ctx)))) Throw("T0411", -1, {.index = static_cast<int>(ai + 1)});
  return ctx;
}

void Signature::PrepareArgument(const Param& param, Value& arg, size_t ai) {
  if (param.type != 'a' || arg.IsUndefined()) return;
  if (param.subtypes) {
    bool ok = true;
    if (!arg.IsArray()) {
      ok = (param.subtypes & (1u << TypeSymbol(arg))) != 0;
    } else if (const core::json::Value* doc = arg.json()) {
      // The document's items, each wrapped in place (no copy), stopping at
      // the first of a wrong type.
      for (const core::json::Value& item : doc->AsArray()) {
        if (!(param.subtypes & (1u << TypeSymbol(Value::Json(item))))) {
          ok = false;
          break;
        }
      }
    } else {
      arg.ForEachItem([&](const Value& item) { ok = ok && (param.subtypes & (1u << TypeSymbol(item))) != 0; });
    }
    if (!ok) {
      Throw("T0412", -1,
            {.value = std::string(ArrayItemName(param.subtype_text[0])), .index = static_cast<int>(ai + 1)});
    }
  }
  if (!arg.IsArray()) {
    auto a = MakeRef<ArrayObj>();
    a->Push(std::move(arg));
    arg = Value::Array(std::move(a));
  }
}

// Each argument in its parameter's place, none of them variadic, and the
// parameters after the last argument optional or taking the context: the
// first assignment that MatchFrom's greedy search tries, which then
// succeeds. The arguments are prepared where they stand.
bool Signature::ValidateInOrder(std::vector<Value>& args, const Value& context) const {
  const size_t given = args.size();
  if (given > params_.size()) return false;
  for (size_t p = 0; p < params_.size(); ++p) {
    const Param& param = params_[p];
    if (param.variadic) return false;
    if (p < given ? !(param.types & (1u << TypeSymbol(args[p]))) : !(param.optional || param.context)) {
      return false;
    }
  }
  for (size_t p = 0; p < given; ++p) PrepareArgument(params_[p], args[p], p);
  size_t ai = given;
  for (size_t p = given; p < params_.size(); ++p) {
    if (params_[p].context) {
      args.push_back(ContextArgument(params_[p], context, ai));
    } else {
      // An optional parameter that matched nothing still takes an argument's place.
      args.emplace_back();
      ++ai;
    }
  }
  return true;
}

void Signature::Validate(std::vector<Value>& args, const Value& context) const {
  if (ValidateInOrder(args, context)) return;
  uint8_t sym_buf[16];
  std::vector<uint8_t> sym_heap;
  std::span<uint8_t> syms;
  if (args.size() <= sizeof sym_buf) {
    syms = std::span<uint8_t>(sym_buf, args.size());
  } else {
    sym_heap.resize(args.size());
    syms = sym_heap;
  }
  for (size_t i = 0; i < args.size(); ++i) syms[i] = TypeSymbol(args[i]);
  size_t count_buf[16];
  std::vector<size_t> count_heap;
  std::span<size_t> counts;
  if (params_.size() <= 16) {
    counts = std::span<size_t>(count_buf, params_.size());
  } else {
    count_heap.resize(params_.size());
    counts = count_heap;
  }
  size_t states = (params_.size() + 1) * (args.size() + 1);
  uint8_t failed_buf[256];
  std::vector<uint8_t> failed_heap;
  std::span<uint8_t> failed;
  if (states <= sizeof failed_buf) {
    failed = std::span<uint8_t>(failed_buf, states);
  } else {
    failed_heap.resize(states);
    failed = failed_heap;
  }
  std::fill(failed.begin(), failed.end(), 0);
  if (!MatchFrom(0, 0, syms, params_.size(), counts, true, failed)) {
    // Report the first argument that no prefix of the parameters accepts.
    size_t good = 0;
    std::vector<size_t> c(params_.size(), 0);
    for (size_t k = 1; k <= params_.size(); ++k) {
      std::fill(failed.begin(), failed.end(), 0);
      if (!MatchFrom(0, 0, syms, k, c, false, failed)) break;
      good = 0;
      for (size_t i = 0; i < k; ++i) good += c[i];
    }
    Throw("T0410", -1, {.index = static_cast<int>(good + 1)});
  }
  std::vector<Value> out;
  out.reserve(params_.size() + args.size());
  size_t ai = 0;
  for (size_t p = 0; p < params_.size(); ++p) {
    const Param& param = params_[p];
    if (counts[p] == 0) {
      if (param.context) {
        out.push_back(ContextArgument(param, context, ai));
      } else {
        // An optional parameter that matched nothing still takes the next
        // argument's place (the language's rule, visible with "s?n+").
        out.push_back(ai < args.size() ? args[ai] : Value());
        ++ai;
      }
      continue;
    }
    for (size_t n = 0; n < counts[p]; ++n, ++ai) {
      // An optional parameter before may have taken this argument's place.
      Value arg = ai < args.size() ? args[ai] : Value();
      PrepareArgument(param, arg, ai);
      out.push_back(std::move(arg));
    }
  }
  args = std::move(out);
}

}  // namespace jsonata::internal
