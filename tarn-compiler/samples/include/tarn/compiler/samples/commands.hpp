// Sample commands, as a compiler's lowering hands them: the GEMM block
// kernel and the GeLU kernel of the synthetic card (tarn-synthetic), and a
// scheduled command placed on its tile. The card is built from these, and
// the runtime's test fixtures (tarn::runtime_testing) build their commands
// with them too, so both use one GEMM call without either reaching the
// other. Header-only and never installed; product code uses it, so it holds
// no test support.
//
//   KernelCommand scheduled{.tile = 3, .specialization = tarn_compiler::samples::gemm_specialization(), ...};
//   program.steps.push_back(tarn_compiler::samples::lowered_command(scheduled, OpId{1}, 4, 0x50000, {0x60000}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"

namespace tarn_compiler::samples {

// The kernels of the synthetic card's compute steps: its GEMMs' and its
// GeLUs'.
inline constexpr std::string_view kGemmKernel = "gemm_f32_accumulate";
inline constexpr std::string_view kGeluKernel = "gelu_c16_to_a8";

// "gemm_f32_accumulate" on a 64x64x64 block: six workers, role
// "inner-block-3", 32-byte alignment.
[[nodiscard]] inline SpecializationKey gemm_specialization() {
  return {.operation = std::string(kGemmKernel),
          .shape = {64, 64, 64},
          .worker_count = 6,
          .role = "inner-block-3",
          .alignment = 32};
}

// The lowered step of `scheduled` in phase `phase` of op `op`: its tensors,
// arguments, kernel and metadata, at the addresses given.
[[nodiscard]] inline LoweredComputeCommand lowered_command(const KernelCommand& scheduled, OpId op, std::size_t phase,
                                                           std::uint32_t output_address,
                                                           std::vector<std::uint32_t> input_addresses) {
  return {.op = op,
          .phase = phase,
          .output = scheduled.output,
          .inputs = scheduled.inputs,
          .output_address = output_address,
          .input_addresses = std::move(input_addresses),
          .arguments = scheduled.arguments,
          .specialization = scheduled.specialization,
          .metadata = scheduled.metadata};
}

}  // namespace tarn_compiler::samples
