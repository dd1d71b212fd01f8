#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "cases.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/testing/profile_step_matchers.hpp"
#include "tarn/runtime/testing/step_fixtures.hpp"

namespace tarn_runtime::tests {

using namespace step_names;

void exchange_profile_separates_sync_exchange_and_idle_compute() {
  const KernelCommand command{
      .tile = 1,
      .output = TensorId{3},
      .inputs = {TensorId{1}, TensorId{2}},
      .arguments = {},
      .specialization =
          {.operation = "add_u32", .shape = {64}, .worker_count = 6, .role = "elementwise", .alignment = 8},
      .metadata = {},
  };
  const Schedule schedule{
      .layouts = {},
      .phases = {Phase::Exchange{.transfers = {}}, Phase::Compute{.op = OpId{2}, .commands = {command}}},
      .allocations = {},
      .tile_count = 2,
      .peak_sram = {},
  };
  const LoweredTileProgram program{
      .tile = 0,
      .steps = {LoweredTileStep::Exchange{.phase = 0, .epoch = 0, .row = {0x40C00000}},
                LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 1}},
  };

  const auto [steps, boundaries] = profile_steps(schedule, program, ProfileGranularity::Phase);

  std::vector<ProfileStepKind> kinds;
  for (const auto& step : steps) kinds.push_back(step.kind);
  ASSERT_EQ(kinds, (std::vector{ProfileStepKind::Synchronization, ProfileStepKind::Exchange, ProfileStepKind::Idle}));
  ASSERT_EQ(boundaries.size(), 2u);
  EXPECT_TRUE(boundaries[0].after_sync);
  EXPECT_TRUE(boundaries[0].after_step);
  EXPECT_TRUE(boundaries[1].after_step);
  EXPECT_THAT(steps[1], HasMetadata("active", "false"));
}

void phase_profile_groups_commands_and_keeps_compact_semantics() {
  const auto command = [](std::uint16_t tile, std::string_view label) {
    return KernelCommand{
        .tile = tile,
        .output = TensorId{3},
        .inputs = {TensorId{1}, TensorId{2}},
        .arguments = {64},
        .specialization = {.operation = "gelu_c16_to_a8",
                           .shape = {64, 64},
                           .worker_count = 6,
                           .role = "activation",
                           .alignment = 32},
        .metadata = {{"label", std::string(label)}, {"layer", "3"}},
    };
  };
  const Schedule schedule{
      .layouts = {},
      .phases = {Phase::Compute{.op = OpId{9}, .commands = {command(7, "layer 3 GeLU"), command(7, "second command")}}},
      .allocations = {},
      .tile_count = 8,
      .peak_sram = {},
  };

  const ProfileStep step = phase_compute_profile_step(schedule, 7, 0, 0);

  EXPECT_EQ(step.operation, "layer 3 GeLU");
  EXPECT_EQ(step.kernel, "gelu_c16_to_a8");
  EXPECT_THAT(step, HasMetadata("active_commands", "2"));
  EXPECT_THAT(step, HasMetadata("layer", "3"));
  EXPECT_THAT(step, ::testing::Not(HasMetadataName("label")));
}

}  // namespace tarn_runtime::tests
