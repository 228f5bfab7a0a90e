#include "core/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace core {
namespace {

// Unset and set to the empty text are different answers of LookupEnv and the
// same answer of GetEnv.
TEST(EnvTest, UnsetAndEmptyVariables) {
  constexpr const char* kName = "VK_CORE_ENV_TEST_VARIABLE";
  ::unsetenv(kName);
  EXPECT_EQ(LookupEnv(kName), std::nullopt);
  EXPECT_EQ(GetEnv(kName), "");

  ::setenv(kName, "", 1);
  EXPECT_EQ(LookupEnv(kName), std::optional<std::string>(""));
  EXPECT_EQ(GetEnv(kName), "");

  ::setenv(kName, "a value", 1);
  EXPECT_EQ(LookupEnv(kName), std::optional<std::string>("a value"));
  EXPECT_EQ(GetEnv(std::string_view("VK_CORE_ENV_TEST_VARIABLE_AND_MORE").substr(0, 25)),
            "a value");
  ::unsetenv(kName);
}

}  // namespace
}  // namespace core
