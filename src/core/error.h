// Errors as values.
//
// An `Error` is an immutable, cheaply copied description of a failure: a text,
// the errors it wraps (from "%w" in `Errorf`, or the parts of `Join`), optional
// kind flags (cancellation, timeouts, network faults, ...), an optional gRPC
// status code and an optional typed payload. Callers classify errors by
// searching the whole chain: `Is` finds a marker error, `HasKind` a kind flag,
// `As<T>` a payload of type T.
//
// Functions that can fail return `Result<T>` (std::expected<T, Error>) or
// `Status` (std::expected<void, Error>). Safe for concurrent use: errors never
// change after construction.
//
// Exception policy. Every failure that input, the environment or a remote
// peer can cause (a bad setting, a hostile body, a refused connection) is an
// error value as above, never an exception. A programming fault (an invariant
// the code itself broke, such as a handler answering neither a response nor
// an error) throws: `backend::Fault` or a standard logic_error. The gRPC
// boundary of every handler catches whatever escapes, logs it with its stack
// and fails only that call with status Unknown "panic triggered: <what>"; the
// process keeps serving. A precondition that only the calling code can break
// (a callback that must not be empty) is a REQUIRES: contract in the header,
// checked with assert. No library ends the process: exit statuses travel back
// to main.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"

namespace core {

// Kinds that later layers classify errors by. They combine as bit flags.
enum class ErrorKind : uint32_t {
  kNone = 0,
  kCanceled = 1u << 0,          // the call was cancelled
  kDeadlineExceeded = 1u << 1,  // the call's deadline passed
  kTimeout = 1u << 2,           // a network operation timed out
  kPermissionDenied = 1u << 3,  // the OS refused access (EACCES, EPERM)
  kUrlRequest = 1u << 4,        // a failure while sending an HTTP request
  kNetwork = 1u << 5,           // a network operation failed (dial, read, write)
  kConnectionRefused = 1u << 6, // the peer refused the connection (ECONNREFUSED)
};
constexpr ErrorKind operator|(ErrorKind a, ErrorKind b) {
  return static_cast<ErrorKind>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool HasFlag(ErrorKind set, ErrorKind flag) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(flag)) != 0;
}

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);

  // The error's full text (for a joined error, the parts' texts separated by "\n").
  const std::string& Text() const { return node_->text; }

  // The errors this one wraps directly (empty for a leaf).
  const std::vector<Error>& Wrapped() const { return node_->wrapped; }

  // Kinds and gRPC code set on this error itself (not its chain).
  ErrorKind OwnKinds() const { return node_->kinds; }
  std::optional<int> OwnGrpcCode() const { return node_->grpc_code; }
  const std::any* OwnPayload() const {
    return node_->payload.has_value() ? &node_->payload : nullptr;
  }

  // Returns a copy of this error with the given kinds added.
  Error WithKinds(ErrorKind kinds) const;
  // Returns a copy of this error that carries a gRPC status code.
  Error WithGrpcCode(int code) const;
  // Returns a copy of this error that carries a typed payload (found with As<T>).
  template <typename T>
  Error WithPayload(T value) const {
    Error e = Clone();
    e.mut()->payload = std::move(value);
    return e;
  }

  // Identity: two Error objects are the same error when they share one node.
  // Copies of a marker error are the same error.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Makes an error that wraps `wrapped` and whose text is `text`.
  static Error Wrapping(std::string text, std::vector<Error> wrapped);

 private:
  struct Node {
    std::string text;
    std::vector<Error> wrapped;
    ErrorKind kinds = ErrorKind::kNone;
    std::optional<int> grpc_code;
    std::any payload;
  };
  Error() = default;
  Error Clone() const;
  Node* mut() { return const_cast<Node*>(node_.get()); }
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for an unexpected value, as in `return Fail("bad input");`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// A formatted error. The verbs are those of `Sprintf` (format.h); every "%w"
// takes an Error argument, prints its text and makes that error reachable
// through `Is`, `HasKind` and `As`.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> wrapped;
  std::string text = internal::FormatImpl(format, {FormatArg(args)...}, &wrapped);
  if (wrapped.empty()) return Error(std::move(text));
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

// "outer: inner", wrapping inner.
Error Wrap(const Error& inner, std::string_view outer);

// Joins errors: the text is the parts' texts separated by a line feed; each part
// stays matchable. Returns nullopt when `errors` is empty.
std::optional<Error> Join(std::vector<Error> errors);
Error Join(const Error& a, const Error& b);

// True when `target` (usually a marker error) is `err` or anywhere in its chain.
bool Is(const Error& err, const Error& target);

// True when `kind` is set on `err` or anywhere in its chain.
bool HasKind(const Error& err, ErrorKind kind);

// The first gRPC status code found in the chain (depth first, outermost first).
std::optional<int> GrpcCode(const Error& err);

// The first payload of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (const std::any* p = err.OwnPayload()) {
    if (const T* v = std::any_cast<T>(p)) return v;
  }
  for (const Error& w : err.Wrapped()) {
    if (const T* v = As<T>(w)) return v;
  }
  return nullptr;
}

// Marker errors are created once and compared by identity:
//   inline const core::Error kErrMissingParam = core::Marker("missing query parameter");
inline Error Marker(std::string text) { return Error(std::move(text)); }

}  // namespace core
