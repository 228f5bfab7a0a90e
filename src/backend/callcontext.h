// The values every host call carries in its context, and their readers.
//
// The adapters store the endpoint, the tenant ID (callkeys/tenant.h), the error-source
// slot (errorsource.h), the host configuration, the plugin context, the user
// and the user agent before a handler runs. Readers return an empty value when
// the context has none, so handlers may be called directly in tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records.h"
#include "backend/useragent.h"
#include "backend/vantorcfg.h"
#include "core/context.h"

namespace backend {

// The kind of call, as the request log, metrics and spans name it.
class Endpoint {
 public:
  constexpr Endpoint() = default;
  constexpr explicit Endpoint(std::string_view name) : name_(name) {}
  bool IsEmpty() const { return name_.empty(); }
  std::string String() const { return std::string(name_); }
  std::string_view View() const { return name_; }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;

 private:
  std::string_view name_;
};

inline constexpr Endpoint kEndpointQueryData{"queryData"};
inline constexpr Endpoint kEndpointCheckHealth{"checkHealth"};
inline constexpr Endpoint kEndpointCallResource{"callResource"};
inline constexpr Endpoint kEndpointSubscribeStream{"subscribeStream"};
inline constexpr Endpoint kEndpointPublishStream{"publishStream"};
inline constexpr Endpoint kEndpointRunStream{"runStream"};
inline constexpr Endpoint kEndpointValidateAdmission{"validateAdmission"};
inline constexpr Endpoint kEndpointMutateAdmission{"mutateAdmission"};
inline constexpr Endpoint kEndpointConvertObject{"convertObject"};

core::Context WithEndpoint(const core::Context& ctx, Endpoint endpoint);
// The call's endpoint; empty when absent.
Endpoint EndpointFromContext(const core::Context& ctx);

// `pc` is shared, not copied: it usually points into the call's request record.
core::Context WithPluginContext(const core::Context& ctx, std::shared_ptr<const PluginContext> pc);
// The call's plugin context; an all-empty record when absent.
const PluginContext& PluginConfigFromContext(const core::Context& ctx);

core::Context WithVantorConfig(const core::Context& ctx, std::shared_ptr<const VantorCfg> cfg);
// The call's host configuration; a new empty record when absent.
std::shared_ptr<const VantorCfg> VantorConfigFromContext(const core::Context& ctx);

core::Context WithUser(const core::Context& ctx, std::optional<User> user);
// The calling user, when the host named one.
const User* UserFromContext(const core::Context& ctx);

core::Context WithUserAgent(const core::Context& ctx, std::shared_ptr<const UserAgent> ua);
std::shared_ptr<const UserAgent> UserAgentFromContext(const core::Context& ctx);

}  // namespace backend
