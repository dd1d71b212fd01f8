#include "tarn/runtime/compute_profile.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <variant>

#include "tarn/base/checked.hpp"
#include "tarn/base/text.hpp"
#include "tarn/runtime/profile_metadata.hpp"

namespace tarn_runtime {

using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;

std::size_t lowered_step_phase(const tarn_compiler::LoweredTileStep& step) noexcept {
  if (const auto* compute = std::get_if<tarn_compiler::LoweredTileStep::Compute>(&step)) return compute->phase;
  if (const auto* exchange = std::get_if<tarn_compiler::LoweredTileStep::Exchange>(&step)) return exchange->phase;
  return std::get<tarn_compiler::LoweredTileStep::IdleCompute>(step).phase;
}

ProfileStep compute_profile_step(std::size_t local_index, const tarn_compiler::LoweredComputeCommand& command) {
  const auto& specialization = command.specialization;
  ProfileStep step;
  step.local_index = tarn::low_bits<std::uint32_t>(local_index);
  step.phase = tarn::low_bits<std::uint32_t>(command.phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = specialization.operation;

  if (const auto label = command.metadata.find("label"); label != command.metadata.end()) {
    step.operation = label->second;
  } else if (specialization.role.empty()) {
    step.operation = step.kernel;
  } else {
    step.operation = tarn::text::concat({step.kernel, " (", specialization.role, ")"});
  }

  const std::size_t paired = std::min(command.inputs.size(), command.input_addresses.size());
  auto& metadata = step.metadata;
  metadata.reserve(6 + 2 * paired + command.arguments.size() + command.metadata.size());
  metadata.push_back(profile_metadata("role", specialization.role));
  metadata.push_back(profile_metadata("shape", tarn::text::join_dimensions(specialization.shape)));
  metadata.push_back(profile_metadata("worker_count", specialization.worker_count));
  metadata.push_back(profile_metadata("alignment", specialization.alignment));
  metadata.push_back(profile_metadata("output_tensor", command.output.value));
  metadata.push_back(profile_metadata("output_address", tarn::text::hex_address(command.output_address)));
  for (std::size_t n = 0; n < paired; ++n) {
    const std::string position = tarn::text::decimal(n);
    metadata.push_back(profile_metadata("input_" + position + "_tensor", command.inputs[n].value));
    metadata.push_back(
        profile_metadata("input_" + position + "_address", tarn::text::hex_address(command.input_addresses[n])));
  }
  for (std::size_t n = 0; n < command.arguments.size(); ++n) {
    metadata.push_back(profile_metadata("argument_" + tarn::text::decimal(n), command.arguments[n]));
  }
  for (const auto& [name, value] : command.metadata) metadata.push_back(profile_metadata(name, value));
  return step;
}

}  // namespace tarn_runtime
