// Lowered steps for the static code generation checks and unit tests: a
// one-word exchange row built from `sans`, and a two-input kernel call with
// fixed output and first-input addresses.
//
//   LoweredTileProgram program{7, {exchange(0, true), compute(1, 0x54000, {})}};
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarn/compiler/lowered.hpp"
#include "tarn/exchange/sans.hpp"

namespace tarn_runtime::static_codegen::tests {

// An exchange of `phase` whose row is sans(1) when the tile takes part and
// sans(0) when it does not; epoch 0.
[[nodiscard]] inline tarn_compiler::LoweredTileStep exchange(std::size_t phase, bool active) {
  return tarn_compiler::LoweredTileStep::Exchange{
      .phase = phase, .epoch = 0, .row = {tarn_exchange::sans(active ? 1 : 0)}};
}

// A call of `operation` in `phase`: output at 0x80000, inputs at 0x50000 and
// `input_address`.
[[nodiscard]] inline tarn_compiler::LoweredTileStep compute_with_operation(std::size_t phase,
                                                                           std::uint32_t input_address,
                                                                           std::vector<std::uint32_t> arguments,
                                                                           std::string operation) {
  return tarn_compiler::LoweredTileStep::Compute{
      .op = tarn_compiler::OpId{phase},
      .phase = phase,
      .output = tarn_compiler::TensorId{3},
      .inputs = {tarn_compiler::TensorId{1}, tarn_compiler::TensorId{2}},
      .output_address = 0x80000,
      .input_addresses = {0x50000, input_address},
      .arguments = std::move(arguments),
      .specialization = {.operation = std::move(operation),
                         .shape = {12, 64, 64},
                         .worker_count = 6,
                         .role = "inner-block",
                         .alignment = 32},
      .metadata = {},
  };
}

// compute_with_operation with "gemm_f16_accumulate".
[[nodiscard]] inline tarn_compiler::LoweredTileStep compute(std::size_t phase, std::uint32_t input_address,
                                                            std::vector<std::uint32_t> arguments) {
  return compute_with_operation(phase, input_address, std::move(arguments), "gemm_f16_accumulate");
}

}  // namespace tarn_runtime::static_codegen::tests
