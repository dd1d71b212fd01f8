// Profile steps of a tile's exchanges and idle computes. A lowered exchange
// becomes a synchronization step followed by the exchange step proper; since
// an exchange runs no kernel, both are named after the command that follows
// in the next phase. A tile without a command in a compute phase gets an
// idle step named after the phase's first command.
//
//   std::vector<ProfileStep> steps;
//   std::vector<ProfileBoundary> boundaries(program.steps.size());
//   append_exchange_profile(schedule, program, steps, boundaries, 0, /*compact=*/true);
//   // steps: "sync before exchange for add_u32 (elementwise)", then
//   //        "exchange for add_u32 (elementwise)"; both flags of boundaries[0] set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/compiler/ids.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/schedule_index.hpp"

namespace tarn_runtime {

// The Exchange step of `tile` in phase `phase`: its sends and receives
// (counts, byte sums, one entry per transfer) and the next phase's command.
// A compute phase moves nothing. Stops when `phase` is outside the schedule.
[[nodiscard]] tarn_package::ProfileStep exchange_profile_step(const tarn_compiler::Schedule& schedule,
                                                              std::uint16_t tile, std::size_t local_index,
                                                              std::size_t phase, std::size_t epoch, bool active);

// The Synchronization step that opens that exchange: the exchange step's
// name after "sync before ", with only its "active", "next_kernel",
// "next_role" and "next_layer..." entries.
[[nodiscard]] tarn_package::ProfileStep synchronization_profile_step(const tarn_compiler::Schedule& schedule,
                                                                     std::uint16_t tile, std::size_t local_index,
                                                                     std::size_t phase, std::size_t epoch, bool active);

// The Idle step of a tile that has no command in compute phase `phase`,
// with the scheduled kernel and the metadata that every command of the
// phase shares. Stops when `phase` is outside the schedule.
[[nodiscard]] tarn_package::ProfileStep idle_compute_profile_step(const tarn_compiler::Schedule& schedule,
                                                                  std::size_t local_index, tarn_compiler::OpId op,
                                                                  std::size_t phase);

// Appends the synchronization and exchange steps of lowered exchange
// `step_index` (numbered from steps.size()), the exchange step compacted
// when `compact`, and sets both flags of boundaries[step_index]. Stops with
// "expected a lowered exchange step" on another kind of step, and when
// `step_index` is outside the program or the boundaries; nothing is
// appended then.
void append_exchange_profile(const tarn_compiler::Schedule& schedule, const tarn_compiler::LoweredTileProgram& program,
                             std::vector<tarn_package::ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact);

// Drops the per-transfer "send_N"/"receive_N" entries of an exchange step,
// keeping the counters, the byte sums, "active" and every "next_" entry.
void compact_exchange_profile(tarn_package::ProfileStep& step);

// The same four through an index of the schedule, with equal results.
[[nodiscard]] tarn_package::ProfileStep exchange_profile_step(const ScheduleIndex& index, std::uint16_t tile,
                                                              std::size_t local_index, std::size_t phase,
                                                              std::size_t epoch, bool active);
[[nodiscard]] tarn_package::ProfileStep synchronization_profile_step(const ScheduleIndex& index, std::uint16_t tile,
                                                                     std::size_t local_index, std::size_t phase,
                                                                     std::size_t epoch, bool active);
[[nodiscard]] tarn_package::ProfileStep idle_compute_profile_step(const ScheduleIndex& index, std::size_t local_index,
                                                                  tarn_compiler::OpId op, std::size_t phase);
void append_exchange_profile(const ScheduleIndex& index, const tarn_compiler::LoweredTileProgram& program,
                             std::vector<tarn_package::ProfileStep>& steps, std::vector<ProfileBoundary>& boundaries,
                             std::size_t step_index, bool compact);

}  // namespace tarn_runtime
