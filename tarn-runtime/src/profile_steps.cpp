/*
 * Builds profile steps, either for a whole lowered program or for a single phase compute step on
 * one tile. The overloads of a pair differ just in the lookup they wrap, one scanning the schedule
 * and the other reading a prebuilt index, so both run the same shared builder.
 */
#include "tarn/runtime/profile_steps.hpp"

#include "profile_record_sink.hpp"

namespace tarn_runtime {

using tarn_compiler::LoweredTileProgram;
using tarn_compiler::Schedule;
using tarn_package::ProfileStep;

ProfileSteps profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  return detail::profile_program(detail::ScanLookup(schedule), program, granularity);
}

ProfileSteps profile_steps(const ScheduleIndex& index, const LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  return detail::profile_program(detail::IndexLookup(index), program, granularity);
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, std::uint16_t tile, std::size_t local_index,
                                       std::size_t phase) {
  return detail::make_record([&](auto& sink) {
    detail::build_phase_compute_step(sink, detail::ScanLookup(schedule), tile, local_index, phase);
  });
}

ProfileStep phase_compute_profile_step(const ScheduleIndex& index, std::uint16_t tile, std::size_t local_index,
                                       std::size_t phase) {
  // The lookup holds a reference to the index, so the index and the schedule behind it must stay
  // alive throughout the call.
  return detail::make_record([&](auto& sink) {
    detail::build_phase_compute_step(sink, detail::IndexLookup(index), tile, local_index, phase);
  });
}

}  // namespace tarn_runtime
