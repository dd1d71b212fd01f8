#include "tarn/runtime/profile_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/runtime/compute_profile.hpp"
#include "tarn/runtime/exchange_profile.hpp"
#include "tarn/runtime/testing/profile_step_matchers.hpp"
#include "tarn/runtime/testing/step_fixtures.hpp"

namespace {

using namespace tarn_runtime::tests::step_names;
using Entries = tarn_runtime::tests::MetadataEntries;
using tarn_runtime::tests::metadata_entries;
using Kinds = std::vector<ProfileStepKind>;

constexpr ProfileGranularity kGranularities[] = {ProfileGranularity::Graph, ProfileGranularity::Phase,
                                                 ProfileGranularity::Step};

Kinds kinds(const std::vector<ProfileStep>& steps) {
  Kinds out;
  for (const auto& step : steps) out.push_back(step.kind);
  return out;
}

KernelCommand command(std::uint16_t tile, std::string kernel, tarn_compiler::Metadata metadata = {}) {
  return {
      .tile = tile,
      .output = TensorId{3},
      .specialization = {.operation = std::move(kernel), .shape = {64, 64}, .worker_count = 6, .role = "activation"},
      .metadata = std::move(metadata)};
}

LoweredTileStep lowered_compute(std::size_t phase, std::string kernel) {
  return LoweredComputeCommand{.op = OpId{1}, .phase = phase, .specialization = {.operation = std::move(kernel)}};
}

LoweredTileStep lowered_exchange(std::size_t phase) {
  return LoweredTileStep::Exchange{.phase = phase, .epoch = phase + 100, .row = {0x40C00001}};
}

// Phase 0 exchanges one transfer from tile 0 to tile 1; phase 1 computes on
// tiles 0 and 1; phase 2 computes on tile 1 only; phase 3 exchanges nothing.
Schedule four_phases() {
  return {
      .phases = {Phase::Exchange{.transfers = {Transfer{
                                     .source_tile = 0, .destination_tile = 1, .tensor = TensorId{5}, .bytes = 256}}},
                 Phase::Compute{.op = OpId{1},
                                .commands = {command(1, "other_tile"), command(0, "gelu", {{"label", "GeLU"}}),
                                             command(0, "second")}},
                 Phase::Compute{.op = OpId{2}, .commands = {command(1, "only_tile_1")}}, Phase::Exchange{}},
      .tile_count = 2};
}

// Flags read in program order, after_sync before after_step.
std::size_t set_flags(const std::vector<ProfileBoundary>& boundaries) {
  std::size_t count = 0;
  for (const auto& boundary : boundaries) count += std::size_t{boundary.after_sync} + std::size_t{boundary.after_step};
  return count;
}

TEST(ProfileSteps, EverySetFlagEndsOneStepAtEveryGranularity) {
  const auto schedule = four_phases();
  const std::vector<std::vector<LoweredTileStep>> programs = {
      {},
      {lowered_exchange(0)},
      {lowered_exchange(0), lowered_compute(1, "a"), lowered_compute(1, "b"),
       LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 2}, lowered_exchange(3), lowered_exchange(3),
       lowered_compute(1, "c")},
  };
  for (const auto& lowered : programs) {
    for (const auto granularity : kGranularities) {
      SCOPED_TRACE(testing::Message() << lowered.size() << " lowered steps, granularity "
                                      << static_cast<int>(granularity));
      const auto [steps, boundaries] =
          tarn_runtime::profile_steps(schedule, LoweredTileProgram{.tile = 0, .steps = lowered}, granularity);
      EXPECT_EQ(boundaries.size(), lowered.size());
      EXPECT_EQ(set_flags(boundaries), steps.size());
      for (std::size_t k = 0; k < steps.size(); ++k) EXPECT_EQ(steps[k].local_index, k);
    }
  }
}

TEST(ProfileSteps, GraphGranularityProfilesNothing) {
  const LoweredTileProgram program{.tile = 0, .steps = {lowered_exchange(0), lowered_compute(1, "a")}};
  const auto result = tarn_runtime::profile_steps(four_phases(), program, ProfileGranularity::Graph);
  EXPECT_THAT(result.steps, ::testing::IsEmpty());
  EXPECT_EQ(result.boundaries, std::vector<ProfileBoundary>(2));
}

TEST(ProfileSteps, StepGranularityKeepsEveryLoweredStepAndFullExchanges) {
  const LoweredTileProgram program{
      .tile = 0,
      .steps = {lowered_exchange(0), lowered_compute(1, "a"), LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 2}}};
  const auto [steps, boundaries] = tarn_runtime::profile_steps(four_phases(), program, ProfileGranularity::Step);
  ASSERT_EQ(kinds(steps), (Kinds{ProfileStepKind::Synchronization, ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                 ProfileStepKind::Idle}));
  EXPECT_EQ(steps[1].epoch, 100u);
  EXPECT_EQ(steps[1].operation, "exchange for gelu (activation)");
  EXPECT_EQ(steps[1].metadata.at(5).name, "send_0");  // not compacted
  EXPECT_EQ(steps[2], tarn_runtime::compute_profile_step(2, std::get<LoweredComputeCommand>(program.steps[1])));
  EXPECT_EQ(steps[3].operation, "idle during only_tile_1 (activation)");
  EXPECT_EQ(steps[3].local_index, 3u);
  EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{{true, true}, {false, true}, {false, true}}));
}

TEST(ProfileSteps, PhaseGranularitySummarisesARunFromTheSchedule) {
  // Three lowered commands of phase 1 become one step built from the
  // schedule's first command for tile 0, not from the lowered commands.
  const LoweredTileProgram program{
      .tile = 0, .steps = {lowered_compute(1, "x"), lowered_compute(1, "y"), lowered_compute(1, "z")}};
  const auto [steps, boundaries] = tarn_runtime::profile_steps(four_phases(), program, ProfileGranularity::Phase);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], tarn_runtime::phase_compute_profile_step(four_phases(), 0, 0, 1));
  EXPECT_EQ(steps[0].kernel, "gelu");
  EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{{}, {}, {false, true}}));
}

TEST(ProfileSteps, PhaseGroupsAreMaximalRunsOfOnePhase) {
  const auto schedule = four_phases();
  // Phases [1, 1, 2, 1]: the last step is a group of its own; tile 0 has no
  // command in phase 2, so that group is an idle step.
  const LoweredTileProgram program{
      .tile = 0,
      .steps = {lowered_compute(1, "a"), lowered_compute(1, "b"),
                LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 2}, lowered_compute(1, "c")}};
  const auto [steps, boundaries] = tarn_runtime::profile_steps(schedule, program, ProfileGranularity::Phase);
  ASSERT_EQ(kinds(steps), (Kinds{ProfileStepKind::Compute, ProfileStepKind::Idle, ProfileStepKind::Compute}));
  EXPECT_EQ(steps[1].local_index, 1u);
  EXPECT_EQ(steps[1].phase, 2u);
  EXPECT_EQ(steps[1].operation, "idle during only_tile_1 (activation)");
  EXPECT_EQ(steps[2].phase, 1u);
  EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{{}, {false, true}, {false, true}, {false, true}}));
}

TEST(ProfileSteps, PhaseGranularityKeepsAPairPerExchangeAndCompactsIt) {
  const LoweredTileProgram program{.tile = 0, .steps = {lowered_exchange(0), lowered_exchange(0)}};
  const auto [steps, boundaries] = tarn_runtime::profile_steps(four_phases(), program, ProfileGranularity::Phase);
  ASSERT_EQ(kinds(steps), (Kinds{ProfileStepKind::Synchronization, ProfileStepKind::Exchange,
                                 ProfileStepKind::Synchronization, ProfileStepKind::Exchange}));
  EXPECT_EQ(metadata_entries(steps[3]), (Entries{{"active", "true"},
                                                 {"send_count", "1"},
                                                 {"receive_count", "0"},
                                                 {"send_bytes", "256"},
                                                 {"receive_bytes", "0"},
                                                 {"next_kernel", "gelu"},
                                                 {"next_role", "activation"}}));
  EXPECT_EQ(steps[3].local_index, 3u);
  EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{{true, true}, {true, true}}));
}

TEST(ProfileSteps, InconsistentProgramsStopWithTheirFault) {
  const struct {
    const char* name;
    std::vector<LoweredTileStep> lowered;
    ProfileGranularity granularity;
    const char* message;  // nullptr: any internal error
  } cases[] = {
      {"exchange run holding a compute",
       {lowered_exchange(0), lowered_compute(0, "a")},
       ProfileGranularity::Phase,
       "internal error: one phase lowered to mixed step kinds"},
      {"idle step over an exchange phase",
       {LoweredTileStep::IdleCompute{.op = OpId{1}, .phase = 3}},
       ProfileGranularity::Phase,
       "internal error: expected a compute phase"},
      {"compute group over a missing phase", {lowered_compute(9, "a")}, ProfileGranularity::Phase, nullptr},
      {"exchange over a missing phase", {lowered_exchange(9)}, ProfileGranularity::Step, nullptr},
      {"idle step over a missing phase",
       {LoweredTileStep::IdleCompute{.op = OpId{1}, .phase = 9}},
       ProfileGranularity::Step,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)tarn_runtime::profile_steps(four_phases(), LoweredTileProgram{.tile = 0, .steps = c.lowered},
                                        c.granularity);
      ADD_FAILURE() << "no internal error";
    } catch (const tarn::InternalError& error) {
      if (c.message != nullptr) {
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

TEST(ProfileSteps, AComputeGroupDoesNotExamineItsOtherSteps) {
  // Only a group that starts with an exchange must hold nothing else.
  const LoweredTileProgram program{.tile = 0, .steps = {lowered_compute(1, "a"), lowered_exchange(1)}};
  const auto [steps, boundaries] = tarn_runtime::profile_steps(four_phases(), program, ProfileGranularity::Phase);
  EXPECT_EQ(kinds(steps), Kinds{ProfileStepKind::Compute});
  EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{{}, {false, true}}));
}

TEST(PhaseComputeProfileStep, SummarisesTheTilesFirstCommandAndCountsTheRest) {
  const auto step = tarn_runtime::phase_compute_profile_step(
      Schedule{.phases = {Phase::Compute{.op = OpId{9},
                                         .commands = {command(2, "elsewhere"),
                                                      command(7, "gelu", {{"b", "2"}, {"label", "GeLU"}, {"a", "1"}}),
                                                      command(7, "second", {{"z", "9"}})}}}},
      7, (std::size_t{1} << 32) + 4, 0);
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.local_index, 4u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(step.operation, "GeLU");
  EXPECT_EQ(step.kernel, "gelu");
  EXPECT_EQ(metadata_entries(step), (Entries{{"role", "activation"},
                                             {"shape", "64x64"},
                                             {"worker_count", "6"},
                                             {"active_commands", "2"},
                                             {"a", "1"},
                                             {"b", "2"}}));
}

TEST(PhaseComputeProfileStep, WithoutALabelTheKernelNameAloneEvenWithARole) {
  KernelCommand add = command(0, "add_u32");
  add.specialization.role = "elementwise";
  const Schedule schedule{.phases = {Phase::Compute{.op = OpId{1}, .commands = {add}}}};
  EXPECT_EQ(tarn_runtime::phase_compute_profile_step(schedule, 0, 0, 0).operation, "add_u32");
}

TEST(PhaseComputeProfileStep, ATileWithoutCommandsIsIdle) {
  const auto schedule = four_phases();
  const auto step = tarn_runtime::phase_compute_profile_step(schedule, 0, 5, 2);
  EXPECT_EQ(step, tarn_runtime::idle_compute_profile_step(schedule, 5, OpId{2}, 2));
  EXPECT_EQ(step.kind, ProfileStepKind::Idle);
}

}  // namespace
