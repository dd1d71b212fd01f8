// The commands the synthetic card is built from: its GEMM block kernel, and
// a scheduled command placed on its tile as lowering places it. The test
// fixtures (tarn::runtime_testing) build their commands with these too.
//
//   KernelCommand scheduled{.tile = 3, .specialization = tarn_synthetic_card::gemm_specialization(), ...};
//   program.steps.push_back(tarn_synthetic_card::lowered_command(scheduled, OpId{1}, 4, 0x50000, {0x60000}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"

namespace tarn_synthetic_card {

// The kernels of the card's compute steps: its GEMMs' and its GeLUs'.
inline constexpr std::string_view kGemmKernel = "gemm_f32_accumulate";
inline constexpr std::string_view kGeluKernel = "gelu_c16_to_a8";

// "gemm_f32_accumulate" on a 64x64x64 block: six workers, role
// "inner-block-3", 32-byte alignment.
[[nodiscard]] inline tarn_compiler::SpecializationKey gemm_specialization() {
  return {.operation = std::string(kGemmKernel),
          .shape = {64, 64, 64},
          .worker_count = 6,
          .role = "inner-block-3",
          .alignment = 32};
}

// The lowered step of `scheduled` in phase `phase` of op `op`: its tensors,
// arguments, kernel and metadata, at the addresses given.
[[nodiscard]] inline tarn_compiler::LoweredComputeCommand lowered_command(const tarn_compiler::KernelCommand& scheduled,
                                                                          tarn_compiler::OpId op, std::size_t phase,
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

}  // namespace tarn_synthetic_card
