// A tile's profile steps: what the tile does between timestamps, and one
// boundary per lowered step that says where those timestamps fall.
//
//   auto [steps, boundaries] = profile_steps(schedule, program, ProfileGranularity::Phase);
//   // Reading `boundaries` in program order, after_sync before after_step,
//   // the k-th flag that is set marks the end of steps[k].
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/schedule_index.hpp"

namespace tarn_runtime {

// How fine the steps are: none at all, one per schedule phase (a lowered
// exchange still yields its synchronization and exchange pair), or one per
// lowered step.
enum class ProfileGranularity : std::uint8_t { Graph = 0, Phase = 1, Step = 2 };

// Where timestamps fall for one lowered step.
struct ProfileBoundary {
  bool after_sync{false};  // after the synchronization that opens the step
  bool after_step{false};  // after the step (at Phase granularity: after its group)
  friend bool operator==(const ProfileBoundary&, const ProfileBoundary&) = default;
};

struct ProfileSteps {
  std::vector<tarn_package::ProfileStep> steps;  // steps[k].local_index == k
  std::vector<ProfileBoundary> boundaries;       // one per lowered step, in program order
  friend bool operator==(const ProfileSteps&, const ProfileSteps&) = default;
};

// The profile steps of one tile's program. The number of set boundary flags
// always equals the number of steps. Linear in the program and in the size
// of the phases its steps refer to. Stops with an internal error on programs
// that valid compiler output cannot produce (a phase outside the schedule,
// a run of one phase that starts with an exchange and holds another kind,
// a compute group over an exchange phase).
[[nodiscard]] ProfileSteps profile_steps(const tarn_compiler::Schedule& schedule,
                                         const tarn_compiler::LoweredTileProgram& program,
                                         ProfileGranularity granularity);
// The same through an index of the schedule: linear in the program and in
// the tile's own part of the phases it refers to.
[[nodiscard]] ProfileSteps profile_steps(const ScheduleIndex& index, const tarn_compiler::LoweredTileProgram& program,
                                         ProfileGranularity granularity);

// One Compute step that summarises compute phase `phase` as `tile` sees it:
// named after the tile's first command there, with the number of its
// commands as "active_commands"; an Idle step when the tile has none.
// Stops with "expected a compute phase" on an exchange phase.
[[nodiscard]] tarn_package::ProfileStep phase_compute_profile_step(const tarn_compiler::Schedule& schedule,
                                                                   std::uint16_t tile, std::size_t local_index,
                                                                   std::size_t phase);
[[nodiscard]] tarn_package::ProfileStep phase_compute_profile_step(const ScheduleIndex& index, std::uint16_t tile,
                                                                   std::size_t local_index, std::size_t phase);

}  // namespace tarn_runtime
