// Reads the dial histogram back for the proxy tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/metrics/defaults.h"

namespace proxytest {

// Dials counted with `code` for the data source `datasource`.
inline uint64_t DialCount(const std::string& code, const std::string& datasource) {
  std::vector<backend::metrics::MetricFamily> families;
  (void)backend::metrics::SecureSocksDialHistogram().Collect(families);
  for (const auto& family : families) {
    for (const auto& sample : family.samples) {
      bool code_ok = false, ds_ok = false;
      for (const auto& l : sample.labels) {
        if (l.name == "code") code_ok = l.value == code;
        if (l.name == "datasource") ds_ok = l.value == datasource;
      }
      if (code_ok && ds_ok) return sample.count;
    }
  }
  return 0;
}

// All dials counted for `datasource`, whatever their code.
inline uint64_t DialsOf(const std::string& datasource) {
  std::vector<backend::metrics::MetricFamily> families;
  (void)backend::metrics::SecureSocksDialHistogram().Collect(families);
  uint64_t n = 0;
  for (const auto& family : families) {
    for (const auto& sample : family.samples) {
      for (const auto& l : sample.labels) {
        if (l.name == "datasource" && l.value == datasource) n += sample.count;
      }
    }
  }
  return n;
}

}  // namespace proxytest
