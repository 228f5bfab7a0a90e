// The tenant of a call: the host may serve several tenants from one process
// and names the caller's tenant in the call metadata ("tenantid"). The
// adapters store it in the call context; the instance cache keys instances by
// it and spans carry it. Header-only so that every layer can read it.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"

namespace backend {

// The metadata key of the tenant ID (gRPC metadata keys are lower case).
inline constexpr char kTenantIDMetadataKey[] = "tenantid";

inline const core::ContextKey<std::string> kTenantIDContextKey{"tenantID"};

inline core::Context WithTenantID(const core::Context& ctx, std::string tenant_id) {
  return ctx.WithValue(kTenantIDContextKey, std::move(tenant_id));
}

// The call's tenant ID, when the call named a non-empty one.
inline std::optional<std::string> TenantIDFromContext(const core::Context& ctx) {
  const std::string* t = ctx.Value(kTenantIDContextKey);
  if (t == nullptr || t->empty()) return std::nullopt;
  return *t;
}

}  // namespace backend
