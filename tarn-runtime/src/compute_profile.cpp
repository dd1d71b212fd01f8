/*
 * Reads the phase number from a lowered tile step, whichever alternative it holds, and builds a
 * compute command's profile record by running the step builder against a sink that make_record
 * supplies.
 */
#include "tarn/runtime/compute_profile.hpp"

#include <variant>

#include "profile_record_sink.hpp"

namespace tarn_runtime {

std::size_t lowered_step_phase(const tarn_compiler::LoweredTileStep& step) noexcept {
  if (const auto* compute = std::get_if<tarn_compiler::LoweredTileStep::Compute>(&step)) return compute->phase;
  if (const auto* exchange = std::get_if<tarn_compiler::LoweredTileStep::Exchange>(&step)) return exchange->phase;
  // The last alternative is taken without a test: std::get throws on a mismatch, and inside
  // noexcept that ends the process.
  return std::get<tarn_compiler::LoweredTileStep::IdleCompute>(step).phase;
}

tarn_package::ProfileStep compute_profile_step(std::size_t local_index,
                                               const tarn_compiler::LoweredComputeCommand& command) {
  return detail::make_record([&](auto& sink) { detail::build_compute_step(sink, local_index, command); });
}

}  // namespace tarn_runtime
