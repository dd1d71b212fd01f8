// The GEMM block call that the profile checks, tests, benchmarks and the
// synthetic card share: one accumulate step of a 64x64x64 block on six
// workers, with a label and one output-block coordinate.
//
//   auto command = tarn_runtime::tests::gemm_command();  // phase 7, op 4
//   command.metadata.clear();                          // then vary what a case needs
#pragma once

#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/samples/commands.hpp"
#include "tarn/compiler/schedule.hpp"

namespace tarn_runtime::tests {

// "gemm_f32_accumulate" on a 64x64x64 block: six workers, role
// "inner-block-3", 32-byte alignment (the synthetic card's GEMM kernel).
using tarn_compiler::samples::gemm_specialization;

// The call in phase 7 (op 4): output tensor 11 at 0x80000, inputs 9 and 10
// at 0x50000 and 0x54000, one argument 64, labelled "GEMM block (2, 5)
// inner block 3" with output_block_row 2.
[[nodiscard]] inline tarn_compiler::LoweredComputeCommand gemm_command() {
  return {
      .op = tarn_compiler::OpId{4},
      .phase = 7,
      .output = tarn_compiler::TensorId{11},
      .inputs = {tarn_compiler::TensorId{9}, tarn_compiler::TensorId{10}},
      .output_address = 0x80000,
      .input_addresses = {0x50000, 0x54000},
      .arguments = {64},
      .specialization = gemm_specialization(),
      .metadata = {{"label", "GEMM block (2, 5) inner block 3"}, {"output_block_row", "2"}},
  };
}

}  // namespace tarn_runtime::tests
