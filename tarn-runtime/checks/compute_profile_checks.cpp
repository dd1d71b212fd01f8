#include <gtest/gtest.h>

#include <algorithm>

#include "cases.hpp"
#include "profile_step_matchers.hpp"
#include "tarn/runtime/compute_profile.hpp"

namespace tarn_runtime::tests {

using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::OpId;
using tarn_compiler::TensorId;

void compute_profile_preserves_kernel_semantics() {
  const LoweredComputeCommand command{
      .op = OpId{4},
      .phase = 7,
      .output = TensorId{11},
      .inputs = {TensorId{9}, TensorId{10}},
      .output_address = 0x80000,
      .input_addresses = {0x50000, 0x54000},
      .arguments = {64},
      .specialization = {.operation = "gemm_f32_accumulate",
                         .shape = {64, 64, 64},
                         .worker_count = 6,
                         .role = "inner-block-3",
                         .alignment = 32},
      .metadata = {{"label", "GEMM block (2, 5) inner block 3"}, {"output_block_row", "2"}},
  };
  const auto step = compute_profile_step(8, command);
  EXPECT_EQ(step.kernel, "gemm_f32_accumulate");
  EXPECT_EQ(step.operation, "GEMM block (2, 5) inner block 3");
  EXPECT_TRUE(checks::has_metadata(step, "shape", "64x64x64"));
  EXPECT_TRUE(checks::has_metadata(step, "output_block_row", "2"));
}

}  // namespace tarn_runtime::tests
