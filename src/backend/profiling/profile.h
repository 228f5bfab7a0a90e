// Profiles as the endpoints build them, and their encoding in the pprof
// format: a gzip-compressed perftools.profiles.Profile message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/profiling/mappings.h"

namespace backend::profiling {

struct ValueType {
  std::string type;
  std::string unit;
};

struct ProfileLabel {
  std::string key;
  std::string str;   // a text label when `numeric` is false
  int64_t num = 0;   // a numeric label when `numeric` is true
  bool numeric = false;
};

struct ProfileSample {
  std::vector<uintptr_t> stack;  // addresses, innermost first
  std::vector<int64_t> values;   // one per sample type
  std::vector<ProfileLabel> labels;
};

struct ProfileData {
  std::vector<ValueType> sample_types;
  ValueType period_type;
  int64_t period = 0;
  int64_t time_nanos = 0;
  int64_t duration_nanos = 0;
  std::string default_sample_type;  // empty: the reader's default (the last type)
  std::vector<std::string> comments;
  std::vector<ProfileSample> samples;
};

// The serialised Profile message, uncompressed: one location per distinct
// address, each tied to the mapping that holds it; the mappings are listed
// in the given order with ids from 1. Locations are left unsymbolised (the
// reader symbolises them from the mapped files).
std::string SerializeProfile(const ProfileData& data, const std::vector<MemoryMapping>& mappings);

// `bytes` in the gzip format.
std::string Gzip(const std::string& bytes);

// SerializeProfile with the process's current mappings, gzip-compressed.
std::string EncodeProfile(const ProfileData& data);

}  // namespace backend::profiling
