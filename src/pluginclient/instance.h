// The instance factory: builds the spec-driven client of one data source
// from the compiled-in spec (or a spec file named by VT_KORIMO_SPEC_FILE) and
// the data source's settings.
//
// Environment (read at every instance creation):
//   VT_KORIMO_API_URL    when set and not empty, replaces the `url` of every
//                        server of the compiled-in spec
//   VT_KORIMO_SPEC_FILE  when set and not empty, a spec document loaded instead
//                        of the compiled-in one; it names its own servers, so
//                        VT_KORIMO_API_URL does not apply to it
#pragma once

#include <memory>

#include "backend/instance.h"
#include "backend/records.h"
#include "core/context.h"
#include "core/error.h"

namespace pluginclient {

// Has the shape of backend::InstanceFactoryFunc. Safe to call from any thread.
core::Result<std::shared_ptr<backend::Instance>> NewDataSourceInstance(
    const core::Context& ctx, backend::DataSourceInstanceSettings settings);

}  // namespace pluginclient
