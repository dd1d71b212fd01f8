// The profile step of one lowered compute command, and the phase of a
// lowered step.
#pragma once

#include <cstddef>

#include "tarn/compiler/lowered.hpp"
#include "tarn/package/profile_step.hpp"

namespace tarn_runtime {

// The schedule phase of a lowered step: `phase` of an exchange or idle
// step, the command's `phase` of a compute step.
[[nodiscard]] std::size_t lowered_step_phase(const tarn_compiler::LoweredTileStep& step) noexcept;

// A Compute step that keeps the kernel's semantics: kernel and role,
// shape, workers, alignment, the output and each paired input with its
// address, every argument, then the command's own metadata in key order.
// `local_index` is the number of steps already produced for the tile; it is
// kept to its low 32 bits like the command's phase.
[[nodiscard]] tarn_package::ProfileStep compute_profile_step(std::size_t local_index,
                                                             const tarn_compiler::LoweredComputeCommand& command);

}  // namespace tarn_runtime
