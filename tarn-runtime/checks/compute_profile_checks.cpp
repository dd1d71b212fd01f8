#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cases.hpp"
#include "tarn/runtime/compute_profile.hpp"
#include "tarn/runtime/testing/compute_commands.hpp"
#include "tarn/runtime/testing/profile_step_matchers.hpp"

namespace tarn_runtime::tests {

void compute_profile_preserves_kernel_semantics() {
  const auto step = compute_profile_step(8, gemm_command());
  EXPECT_EQ(step.kernel, "gemm_f32_accumulate");
  EXPECT_EQ(step.operation, "GEMM block (2, 5) inner block 3");
  EXPECT_THAT(step, HasMetadata("shape", "64x64x64"));
  EXPECT_THAT(step, HasMetadata("output_block_row", "2"));
}

}  // namespace tarn_runtime::tests
