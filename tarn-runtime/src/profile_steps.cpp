#include "tarn/runtime/profile_steps.hpp"

#include <algorithm>
#include <span>
#include <variant>

#include "schedule_phase.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"
#include "tarn/base/text.hpp"
#include "tarn/runtime/compute_profile.hpp"
#include "tarn/runtime/exchange_profile.hpp"
#include "tarn/runtime/profile_metadata.hpp"

namespace tarn_runtime {

using tarn_compiler::is_exchange_step;
using tarn_compiler::KernelCommand;
using tarn_compiler::LoweredTileProgram;
using tarn_compiler::LoweredTileStep;
using tarn_compiler::Phase;
using tarn_compiler::Schedule;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;

namespace {

// One step per lowered compute or idle step, a synchronization and an
// exchange step per lowered exchange.
void profile_each_step(const Schedule& schedule, const LoweredTileProgram& program, ProfileSteps& out) {
  auto& steps = out.steps;
  auto& boundaries = out.boundaries;
  steps.reserve(program.steps.size() +
                static_cast<std::size_t>(std::ranges::count_if(program.steps, is_exchange_step)));
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    const LoweredTileStep& lowered = program.steps[i];
    if (is_exchange_step(lowered)) {
      append_exchange_profile(schedule, program, steps, boundaries, i, false);
    } else if (const auto* command = std::get_if<LoweredTileStep::Compute>(&lowered)) {
      steps.push_back(compute_profile_step(steps.size(), *command));
      boundaries[i].after_step = true;
    } else {
      const auto& idle = std::get<LoweredTileStep::IdleCompute>(lowered);
      steps.push_back(idle_compute_profile_step(schedule, steps.size(), idle.op, idle.phase));
      boundaries[i].after_step = true;
    }
  }
}

// One step per maximal run of lowered steps with the same phase; a run of
// exchanges keeps a compacted synchronization/exchange pair per exchange.
void profile_each_phase(const Schedule& schedule, const LoweredTileProgram& program, ProfileSteps& out) {
  const auto& lowered = program.steps;
  std::size_t start = 0;
  while (start < lowered.size()) {
    const std::size_t phase = lowered_step_phase(lowered[start]);
    std::size_t end = start + 1;
    while (end < lowered.size() && lowered_step_phase(lowered[end]) == phase) ++end;

    if (is_exchange_step(lowered[start])) {
      for (std::size_t j = start; j < end; ++j) {
        if (!is_exchange_step(lowered[j])) tarn::internal_error("one phase lowered to mixed step kinds");
        append_exchange_profile(schedule, program, out.steps, out.boundaries, j, true);
      }
    } else {
      // The schedule's commands describe the group, whatever its lowered
      // steps are.
      out.steps.push_back(phase_compute_profile_step(schedule, program.tile, out.steps.size(), phase));
      out.boundaries[end - 1].after_step = true;
    }
    start = end;
  }
}

}  // namespace

ProfileSteps profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  ProfileSteps out;
  out.boundaries.resize(program.steps.size());
  switch (granularity) {
    case ProfileGranularity::Graph:
      return out;
    case ProfileGranularity::Phase:
      profile_each_phase(schedule, program, out);
      return out;
    case ProfileGranularity::Step:
      profile_each_step(schedule, program, out);
      return out;
  }
  tarn::internal_error("unknown profile granularity");
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                       std::size_t phase) {
  const auto* compute = std::get_if<Phase::Compute>(&detail::schedule_phase(schedule, phase));
  if (compute == nullptr) tarn::internal_error("expected a compute phase");

  const KernelCommand* first = nullptr;
  std::size_t active_commands = 0;
  for (const KernelCommand& command : compute->commands) {
    if (command.tile != tile) continue;
    if (first == nullptr) first = &command;
    ++active_commands;
  }
  if (first == nullptr) return idle_compute_profile_step(schedule, local_index, compute->op, phase);

  const auto& specialization = first->specialization;
  ProfileStep step;
  step.local_index = tarn::low_bits<std::uint32_t>(local_index);
  step.phase = tarn::low_bits<std::uint32_t>(phase);
  step.epoch = 0;
  step.kind = ProfileStepKind::Compute;
  step.kernel = specialization.operation;
  // Without a label, the kernel name alone (a single command's step adds
  // the role).
  const auto label = first->metadata.find("label");
  step.operation = label != first->metadata.end() ? label->second : step.kernel;

  auto& metadata = step.metadata;
  metadata.reserve(4 + first->metadata.size());
  metadata.push_back(profile_metadata("role", specialization.role));
  metadata.push_back(profile_metadata("shape", tarn::text::join_dimensions(specialization.shape)));
  metadata.push_back(profile_metadata("worker_count", specialization.worker_count));
  metadata.push_back(profile_metadata("active_commands", active_commands));
  for (const auto& [key, value] : first->metadata) {
    if (key != "label") metadata.push_back(profile_metadata(key, value));
  }
  return step;
}

}  // namespace tarn_runtime
