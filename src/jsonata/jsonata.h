// JSONata: the query and transformation language for JSON (https://jsonata.org).
//
// `Compile` parses an expression once into an immutable `Expression`; any number
// of threads may then call `Evaluate` on it at the same time against a
// `core::json::Value`. The input document is read in place, never copied.
// Failures carry the language's error code ("T2001", "S0201", ...) and the
// character position, readable with `GetErrorInfo` / `ErrorCode`.
//
//   auto expr = jsonata::Compile("Account.Order.Product[Price > 30].SKU");
//   if (!expr) return expr.error();
//   auto result = expr->Evaluate(document);   // nullopt: the expression selected nothing
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace jsonata {

namespace internal {
struct Program;
}

// What a JSONata failure carries, as the payload of its core::Error
// (core::As<jsonata::ErrorInfo>(err) or GetErrorInfo(err)).
struct ErrorInfo {
  // The language's error code: "Sxxxx" for syntax errors found by Compile,
  // "Txxxx" for type errors and "Dxxxx" for other evaluation errors. Codes
  // outside the language's catalogue:
  //   D1011  evaluation nested deeper than EvalLimits::max_depth, beyond its
  //          native-stack budget, or a value nested more than 1000 levels
  //   D1012  evaluation ran longer than EvalLimits::timeout
  //   D1013  evaluation was cancelled through EvalLimits::cancelled
  //   D2015  a sequence longer than EvalLimits::max_sequence
  //   D2016  a string longer than EvalLimits::max_string_bytes
  //   D3201  a regular expression ran out of its backtracking budget
  //   S0220  expression nested too deeply to be parsed (over 1000 levels)
  //   D3137 / D3141  raised by $error / $assert (message is the caller's)
  std::string code;
  // The message without the code ("The left side of the + operator must
  // evaluate to a number").
  std::string message;
  // Character offset (in UTF-8 bytes) into the expression text near which the
  // error was found; -1 when unknown.
  int position = -1;
  // The token the error is about (an operator, a function name), may be empty.
  std::string token;
};

// The JSONata details of an error, or nullptr for errors from elsewhere.
const ErrorInfo* GetErrorInfo(const core::Error& err);
// The JSONata error code of an error, or "" when it is not a JSONata error.
std::string_view ErrorCode(const core::Error& err);

// Values bound to variables before evaluation: {"x", 5} makes `$x` read 5.
// Names are given without the leading '$'. A binding hides a built-in
// function of the same name.
using Bindings = std::map<std::string, core::json::Value, std::less<>>;

inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

// Resource limits for one evaluation. A hostile expression or document ends
// with an error (D1011, D1012, D2015, D2016) instead of exhausting the thread.
// The defaults suit threads with at least 2 MiB of stack; on smaller stacks
// lower max_stack_bytes.
struct EvalLimits {
  // Maximum nesting of evaluation steps: each sub-expression being evaluated
  // and each function call in non-tail position adds one level. Tail calls do
  // not add levels. 0 selects the default.
  size_t max_depth = 0;
  // Maximum wall-clock time of one evaluation; zero or less means no limit.
  std::chrono::milliseconds timeout{kDefaultTimeout};
  // When set and true, the evaluation stops with D1013 at its next check.
  const std::atomic<bool>* cancelled = nullptr;
  // Maximum number of bytes of native stack the evaluation may use; 0 selects
  // the default, which suits threads with stacks of 2 MiB or more.
  size_t max_stack_bytes = 0;
  // Longest sequence or array the evaluation may build (D2015), and longest
  // string (D2016); 0 selects the defaults.
  size_t max_sequence = 0;
  size_t max_string_bytes = 0;
};

inline constexpr size_t kDefaultMaxDepth = 1000;
// AddressSanitizer surrounds locals with red zones, which makes evaluation
// frames about eight times larger; its builds get a budget to match (their
// threads have the usual 8 MiB stacks), so that they accept what others do.
#if defined(__SANITIZE_ADDRESS__)
#define VK_JSONATA_ASAN_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VK_JSONATA_ASAN_FRAMES 1
#endif
#endif
#ifdef VK_JSONATA_ASAN_FRAMES
inline constexpr size_t kDefaultMaxStackBytes = 4 * 1024 * 1024;
#else
inline constexpr size_t kDefaultMaxStackBytes = 1024 * 1024;
#endif
inline constexpr size_t kDefaultMaxSequence = 10'000'000;
inline constexpr size_t kDefaultMaxStringBytes = 256u << 20;

// What an evaluation gave, for a caller that writes it as JSON text.
struct JSONResult {
  // The result; nullopt when the expression selected nothing or when
  // `unencodable` is set.
  std::optional<core::json::Value> value;
  // Set when the result holds what JSON cannot, at any depth: a function, or
  // a NaN or infinite number (such as the result of $.a/0). Its text is a
  // wire text, the one the JSON writer gives for such a value: "json:
  // unsupported type: function", "json: unsupported value: +Inf" (-Inf, NaN).
  std::optional<core::Error> unencodable;
};

// A compiled expression. Immutable after Compile; copies share the compiled
// form. Safe for concurrent use: Evaluate may run on many threads at once.
class Expression {
 public:
  // Evaluates against `input`. Returns nullopt when the result is undefined
  // (the expression selected nothing). Functions in the result are left out of
  // objects and become null inside arrays; a result that is itself a function
  // is the empty string. `input` must stay alive and unchanged during the call.
  core::Result<std::optional<core::json::Value>> Evaluate(const core::json::Value& input,
                                                          const Bindings& bindings = {},
                                                          const EvalLimits& limits = {}) const;
  // As above with an undefined input (no document): paths select nothing.
  core::Result<std::optional<core::json::Value>> EvaluateWithoutInput(
      const Bindings& bindings = {}, const EvalLimits& limits = {}) const;

  // As Evaluate, for a caller that writes the result as JSON text and must
  // not get a stand-in for what JSON cannot hold: see JSONResult.
  core::Result<JSONResult> EvaluateForJSON(const core::json::Value& input,
                                           const Bindings& bindings = {},
                                           const EvalLimits& limits = {}) const;

  // The expression's text as given to Compile.
  const std::string& Source() const;

 private:
  friend core::Result<Expression> Compile(std::string_view);
  explicit Expression(std::shared_ptr<const internal::Program> p) : program_(std::move(p)) {}
  core::Result<std::optional<core::json::Value>> Run(const core::json::Value* input,
                                                     const Bindings& bindings,
                                                     const EvalLimits& limits) const;
  std::shared_ptr<const internal::Program> program_;
};

// Parses `text`. Syntax errors carry an S-code ErrorInfo. Nesting deeper than
// the parser's limits (400 levels of brackets, a tree 1000 levels high) is
// rejected with S0220 rather than recursed into, which also bounds the work of
// every later pass. Safe for concurrent use.
core::Result<Expression> Compile(std::string_view text);

}  // namespace jsonata
