#include "core/status_macros.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace core {
namespace {

const Error kStepFailed("step failed");

// Counts its calls, so a test sees that each macro evaluates its argument once.
struct Steps {
  int calls = 0;
  Status Check(bool ok) {
    ++calls;
    if (ok) return {};
    return Fail(kStepFailed);
  }
  Result<std::unique_ptr<int>> Make(bool ok, int v) {
    ++calls;
    if (ok) return std::make_unique<int>(v);
    return Fail(kStepFailed);
  }
};

// Both macros in a function of another result type: a Status step, a Result
// step declared into a new variable, and one assigned to an existing one.
Result<std::string> RunSteps(Steps& steps, bool check_ok, bool first_ok, bool second_ok) {
  RETURN_IF_ERROR(steps.Check(check_ok));
  ASSIGN_OR_RETURN(std::unique_ptr<int> first, steps.Make(first_ok, 1));
  std::unique_ptr<int> second;
  ASSIGN_OR_RETURN(second, steps.Make(second_ok, 2));
  return std::to_string(*first) + "+" + std::to_string(*second);
}

// RETURN_IF_ERROR on a Result, in a function that returns a Status.
Status CheckMade(Steps& steps, bool ok) {
  RETURN_IF_ERROR(steps.Make(ok, 0));
  return {};
}

TEST(StatusMacrosTest, ReturnTheFirstErrorAndEvaluateEachStepOnce) {
  struct Case {
    const char* name;
    bool check_ok, first_ok, second_ok;
    int want_calls;
    bool want_ok;
  };
  const Case cases[] = {
      {"all succeed", true, true, true, 3, true},
      {"status step fails", false, true, true, 1, false},
      {"declared step fails", true, false, true, 2, false},
      {"assigned step fails", true, true, false, 3, false},
  };
  for (const Case& c : cases) {
    Steps steps;
    Result<std::string> r = RunSteps(steps, c.check_ok, c.first_ok, c.second_ok);
    EXPECT_EQ(steps.calls, c.want_calls) << c.name;
    ASSERT_EQ(r.has_value(), c.want_ok) << c.name;
    if (r) {
      EXPECT_EQ(*r, "1+2") << c.name;
    } else {
      EXPECT_TRUE(r.error().SameAs(kStepFailed)) << c.name;
    }
  }
}

TEST(StatusMacrosTest, ReturnIfErrorTakesAResult) {
  Steps steps;
  EXPECT_TRUE(CheckMade(steps, true).has_value());
  Status failed = CheckMade(steps, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().SameAs(kStepFailed));
  EXPECT_EQ(steps.calls, 2);
}

}  // namespace
}  // namespace core
