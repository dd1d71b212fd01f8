// What the fixtures that build schedules and lowered programs share: the
// names they are written with, and a scheduled command placed on its tile
// as lowering places it.
//
//   using namespace tarn_runtime::tests::step_names;
//   const KernelCommand scheduled{.tile = 3, ...};
//   program.steps.push_back(tarn_runtime::tests::lowered_command(scheduled, OpId{1}, 4, 0x50000, {0x60000}));
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/samples/commands.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/profile_steps.hpp"

namespace tarn_runtime::tests {

namespace step_names {
using tarn_compiler::KernelCommand;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileProgram;
using tarn_compiler::LoweredTileStep;
using tarn_compiler::OpId;
using tarn_compiler::Phase;
using tarn_compiler::Schedule;
using tarn_compiler::TensorId;
using tarn_compiler::Transfer;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;
using tarn_runtime::ProfileBoundary;
using tarn_runtime::ProfileGranularity;
}  // namespace step_names

// The lowered step of `scheduled` in phase `phase` of op `op`: its tensors,
// arguments, kernel and metadata, at the addresses given (as the synthetic
// card lowers its commands).
using tarn_compiler::samples::lowered_command;

}  // namespace tarn_runtime::tests
