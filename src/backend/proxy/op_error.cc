/*
 * Builds errors that carry an OpErrorInfo payload and recognises them by that payload, so the
 * check does not depend on the message text.
 */
#include "backend/proxy/op_error.h"

namespace backend::proxy {

core::Error NetOpError(std::string_view op, std::string_view net, std::string_view source,
                       std::string_view addr, const core::Error& inner) {
  std::string text(op);
  text += ' ';
  text += net;
  text += ' ';
  if (!source.empty()) {
    text += source;
    text += "->";
  }
  text += addr;
  text += ": ";
  text += inner.Text();
  // Wrapping keeps `inner` reachable in the chain, so its own kinds and payload can still be
  // found.
  return core::Error::Wrapping(std::move(text), {inner})
      .WithKinds(core::ErrorKind::kNetwork)
      .WithPayload(OpErrorInfo{std::string(op), std::string(net), std::string(source),
                               std::string(addr)});
}

bool IsNetOpError(const core::Error& err) { return core::As<OpErrorInfo>(err) != nullptr; }

}  // namespace backend::proxy
