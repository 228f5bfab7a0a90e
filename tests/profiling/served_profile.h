// Reading the answer of a profiling endpoint in tests.
#pragma once

#include <httplib.h>

#include <string>

#include <gtest/gtest.h>

#include "pprof_tool.h"

namespace profiling_test {

// The profile in the answer `r` to a GET of `path`, read with pprof. A failed
// fetch, a status other than 200 or a profile pprof refuses fails the test
// (the message names `path`) and gives an empty profile.
inline RawProfile ServedProfile(const httplib::Result& r, const std::string& path) {
  EXPECT_TRUE(r) << path;
  if (!r) return {};
  EXPECT_EQ(r->status, 200) << path << ": " << r->body;
  std::string error;
  auto p = ReadRaw(r->body, &error);
  EXPECT_TRUE(p) << path << ": " << error;
  return p ? *p : RawProfile{};
}

}  // namespace profiling_test
