// gmock matchers for tarn::Result (and std::optional) values: a failure
// prints the error message or the value instead of "false".
//
//   ASSERT_THAT(planned, Succeeded());
//   EXPECT_THAT(placed, FailsWith("tile memory range overflow"));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "tarn/base/error.hpp"
#include "tarn/runtime/testing/printers.hpp"

namespace tarn_testing {

// The result holds a value.
MATCHER(Succeeded, negation ? "fails" : "succeeds") {
  if (arg.has_value()) return true;
  if constexpr (requires { arg.error().message(); }) {
    *result_listener << "which failed with \"" << arg.error().message() << '"';
  }
  return false;
}

// The result is an error whose message is `message`.
MATCHER_P(FailsWith, message,
          std::string(negation ? "does not fail with " : "fails with ") + ::testing::PrintToString(message)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << '"';
  return arg.error().message() == message;
}

}  // namespace tarn_testing
