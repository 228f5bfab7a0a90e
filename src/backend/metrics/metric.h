// Metric values and labelled metric families: counters, gauges and histograms,
// each updated atomically from any thread, and the vector form that keeps one
// series per combination of label values.
//
//   auto requests = std::make_shared<CounterVec>(
//       Opts{.name = "requests_total", .help = "Requests."}, {"code"});
//   registry.MustRegister(requests);
//   requests->WithLabelValues({"200"}).Inc();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/metrics/registry.h"
#include "backend/profiling/runtime/mutex.h"

namespace backend::metrics {

// The usual latency buckets in seconds: 0.005 to 10.
inline const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                    0.5,   1,    2.5,   5,    10};

// Name parts and help text of a family. The full name is the non-empty parts
// among namespace, subsystem and name joined by underscores.
struct Opts {
  std::string ns = {};
  std::string subsystem = {};
  std::string name = {};
  std::string help = {};
};

// "a_b_c" from the non-empty parts; empty when `name` is empty.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// A value that only goes up. Safe for concurrent use.
class Counter {
 public:
  void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  // Adds `v`. A negative or NaN `v` is a programming fault: throws std::invalid_argument.
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that goes up and down. Safe for concurrent use.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Counts observations into buckets with fixed upper bounds and keeps their
// sum. Safe for concurrent use; Observe takes no lock and allocates nothing.
class Histogram {
 public:
  // REQUIRES: `upper_bounds` is validated (see HistogramVec) and not null.
  explicit Histogram(std::shared_ptr<const std::vector<double>> upper_bounds);

  // Adds one observation; a value above every bound (or NaN) lands in +Inf.
  void Observe(double v);

  // Fills the bucket fields, sum and count of `out`. Each bucket is read
  // atomically; the count is the total of the buckets read, so the +Inf
  // bucket and _count always agree.
  void Snapshot(Sample& out) const;

 private:
  std::shared_ptr<const std::vector<double>> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_->size() + 1, the last for +Inf
  std::atomic<double> sum_{0};
};

// A family of series of one kind, one per combination of label values. A family
// without label names has its single series from the start; a labelled one has
// none until a combination is first used. Series are never removed, so
// references returned stay valid for the life of the family. Safe for
// concurrent use.
template <typename Cell>
class MetricVec : public Collector {
 public:
  // The series for the given label values (one per label name, in order),
  // created on first use. A wrong number of values or a value that is not
  // valid UTF-8 is an error.
  core::Result<Cell*> GetMetricWithLabelValues(std::span<const std::string_view> values);

  // As GetMetricWithLabelValues, for values known to be right: an error is a
  // programming fault and throws std::invalid_argument.
  Cell& WithLabelValues(std::initializer_list<std::string_view> values);

  // The single series of a family without labels. REQUIRES: no label names
  // (otherwise throws std::logic_error).
  Cell& Get();

  const std::string& Name() const { return desc_.name; }
  const std::vector<std::string>& LabelNames() const { return label_names_; }

  std::vector<Desc> Describe() const override { return {desc_}; }
  core::Status Collect(std::vector<MetricFamily>& out) const override;

 protected:
  // Throws std::invalid_argument for an invalid metric name, an invalid or
  // repeated label name.
  MetricVec(const Opts& opts, MetricType type, std::vector<std::string> label_names,
            std::function<std::unique_ptr<Cell>()> make_cell);

 private:
  // Orders stored label-value lists against each other and against lookups.
  struct ValuesLess {
    using is_transparent = void;
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const;
    bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const;
    bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const;
  };

  Desc desc_;
  std::vector<std::string> label_names_;
  std::vector<size_t> sorted_order_;  // label indices in the order of their names
  std::function<std::unique_ptr<Cell>()> make_cell_;
  mutable profiling::SharedMutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Cell>, ValuesLess> series_;
};

class CounterVec : public MetricVec<Counter> {
 public:
  explicit CounterVec(const Opts& opts, std::vector<std::string> label_names = {});
};

class GaugeVec : public MetricVec<Gauge> {
 public:
  explicit GaugeVec(const Opts& opts, std::vector<std::string> label_names = {});
};

class HistogramVec : public MetricVec<Histogram> {
 public:
  // `buckets` must be strictly increasing and free of NaN; a trailing +Inf is
  // dropped (it is always implied). The label name "le" is reserved. Throws
  // std::invalid_argument otherwise.
  HistogramVec(const Opts& opts, std::vector<double> buckets,
               std::vector<std::string> label_names = {});
};

extern template class MetricVec<Counter>;
extern template class MetricVec<Gauge>;
extern template class MetricVec<Histogram>;

}  // namespace backend::metrics
