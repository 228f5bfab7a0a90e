// Reading the process environment.
//
// Safe for concurrent use as long as nothing changes the environment at the
// same time (setenv, putenv): the plugin reads its settings and never writes
// them, and tests that set a variable do so before the code under test runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// The value of the environment variable `name`; nullopt when it is unset. A
// variable set to the empty text gives "".
std::optional<std::string> LookupEnv(std::string_view name);

// The value of the environment variable `name`, or "" when it is unset.
std::string GetEnv(std::string_view name);

}  // namespace core
