// Looking up a phase by the number that a lowered step or a caller gives.
// Private to the runtime's sources.
#pragma once

#include <cstddef>

#include "tarn/base/error.hpp"
#include "tarn/compiler/schedule.hpp"

namespace tarn_runtime::detail {

// schedule.phases[phase]; valid compiler output never names a phase outside
// the schedule, so such a number stops with an internal error.
[[nodiscard]] inline const tarn_compiler::Phase& schedule_phase(const tarn_compiler::Schedule& schedule,
                                                                std::size_t phase) {
  if (phase >= schedule.phases.size()) tarn::internal_error("profile phase index outside the schedule's phases");
  return schedule.phases[phase];
}

}  // namespace tarn_runtime::detail
