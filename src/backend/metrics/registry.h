// The metrics registry: collectors register their metric families with it, and
// gathering asks every collector for its current values and returns them as
// families sorted by name, ready for the text writer (text_format.h).
//
// A family name may be registered only once per registry; the plugin keeps all
// its metrics in the process-wide registry of DefaultRegistry() (defaults.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/profiling/runtime/mutex.h"
#include "core/error.h"

namespace backend::metrics {

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge" or "histogram", as in the "# TYPE" line.
std::string_view MetricTypeName(MetricType type);

struct LabelPair {
  std::string name = {};
  std::string value = {};
};

// One series of a family at the time it was collected. Counters and gauges
// use `value`; histograms use the bucket fields, `sum` and `count`.
struct Sample {
  std::vector<LabelPair> labels = {};  // sorted by name
  double value = 0;
  std::vector<double> upper_bounds = {};         // ascending, without +Inf
  std::vector<uint64_t> cumulative_counts = {};  // one per upper bound
  double sum = 0;
  uint64_t count = 0;  // also the +Inf bucket
};

struct MetricFamily {
  std::string name = {};
  std::string help = {};
  MetricType type = MetricType::kCounter;
  std::vector<Sample> samples = {};
};

// What a collector promises to report: one entry per family.
struct Desc {
  std::string name = {};
  std::string help = {};
  MetricType type = MetricType::kCounter;
};

// Anything that reports metric families. Implementations must be safe for
// concurrent use: Collect may run on any thread while values change.
class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector reports. Must not change over its lifetime.
  virtual std::vector<Desc> Describe() const = 0;
  // Appends the current values of the described families to `out`. A family
  // may be appended with no samples; gathering drops it. An error fails the
  // whole gathering.
  virtual core::Status Collect(std::vector<MetricFamily>& out) const = 0;
};

// True for names of the form [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidMetricName(std::string_view name);
// True for names of the form [a-zA-Z_][a-zA-Z0-9_]* not starting with "__".
bool IsValidLabelName(std::string_view name);

// Registration error texts, for matching with core::Is.
const core::Error& ErrAlreadyRegistered();  // "duplicate metrics collector registration attempted"

// Safe for concurrent use.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. Fails, leaving the registry as it was, when the
  // collector describes no family, an invalid name, the same name twice, or
  // a name that is already registered (an error wrapping ErrAlreadyRegistered).
  core::Status Register(std::shared_ptr<const Collector> collector);

  // Register, for metrics whose registration cannot legitimately fail: a
  // failure is a programming fault and throws std::logic_error.
  void MustRegister(std::shared_ptr<const Collector> collector);

  // Removes a collector; returns false when it was not registered.
  bool Unregister(const Collector* collector);

  // Collects every registered collector and returns the non-empty families
  // sorted by name, each with its samples sorted by label values. Fails when a
  // collector fails, reports a family it did not describe, or reports two
  // samples with the same labels in one family.
  core::Result<std::vector<MetricFamily>> Gather() const;

 private:
  struct Entry {
    std::shared_ptr<const Collector> collector;
    std::vector<Desc> descs;  // as described at registration
  };
  mutable profiling::Mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace backend::metrics
