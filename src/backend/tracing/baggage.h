// Baggage: name/value pairs that travel with a trace across processes (the
// W3C "baggage" header), carried in the call context so that what the host
// sent reaches the outgoing requests of the call. Values are immutable;
// safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"

namespace backend::tracing {

struct BaggageMember {
  std::string key;
  std::string value;  // decoded
  // Member properties as written after the value (";"-separated), kept as
  // they arrived.
  std::string properties;

  bool operator==(const BaggageMember&) const = default;
};

// Members in arrival order, keys unique (a repeated key keeps its last value
// at its first position).
struct Baggage {
  std::vector<BaggageMember> members;

  bool empty() const { return members.empty(); }
  // Nullptr when absent.
  const BaggageMember* Find(std::string_view key) const;
  // Adds or replaces a member.
  void Set(BaggageMember member);

  bool operator==(const Baggage&) const = default;
};

core::Context ContextWithBaggage(const core::Context& ctx, Baggage baggage);
// The context's baggage; empty when none was stored.
const Baggage& BaggageFromContext(const core::Context& ctx);

}  // namespace backend::tracing
