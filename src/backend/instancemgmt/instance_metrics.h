// The process's instance metrics in the form the instance manager takes:
// pass ProcessInstanceMetrics() as the `metrics` of the data-source provider
// and of the manager options, so that every factory call counts in
// plugins_datasource_instances_total and every stored or released instance
// moves plugins_active_instances of the default registry.
//
// It lives beside the manager, which knows the metrics module, so that the
// metrics module knows nothing of the instance manager.
#pragma once

#include <cstdint>

#include "backend/instancemgmt/instancemgmt.h"
#include "backend/metrics/defaults.h"

namespace backend::instancemgmt {

class DefaultInstanceMetrics final : public InstanceMetrics {
 public:
  void InstanceCreated() override { ::backend::metrics::InstanceCreated(); }
  void ActiveInstancesAdd(int64_t delta) override { ::backend::metrics::AddActiveInstances(delta); }
};

// One object for the process; never destroyed, so dispose timers that run
// late still find it. Safe for concurrent use.
inline InstanceMetrics* ProcessInstanceMetrics() {
  static DefaultInstanceMetrics* const metrics = new DefaultInstanceMetrics();
  return metrics;
}

}  // namespace backend::instancemgmt
