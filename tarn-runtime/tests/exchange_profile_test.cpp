/*
 * Checks the profile steps that stand for a tile's exchanges and idle compute phases. A lowered
 * exchange becomes two steps, a synchronization and the exchange itself, appended to the caller's
 * list, and the boundary entry of that lowered step is marked. Names and part of the metadata come
 * from the schedule: an exchange looks ahead to the compute phase after it, an idle step looks at
 * the commands of its own phase. The tests build small schedules by hand and compare whole
 * metadata lists, first through the appending function and then through the single step builders
 * it has to agree with.
 */
#include "tarn/runtime/exchange_profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/runtime/testing/profile_step_matchers.hpp"
#include "tarn/runtime/testing/step_fixtures.hpp"

namespace {

using namespace tarn_runtime::tests::step_names;
using Entries = tarn_runtime::tests::MetadataEntries;
using tarn_runtime::tests::metadata_entries;

// The commands made here differ only in tile and metadata, so when two of them share a phase, a
// difference in the result comes from one of those two.
KernelCommand add_command(std::uint16_t tile, tarn_compiler::Metadata metadata = {}) {
  return {.tile = tile,
          .output = TensorId{3},
          .inputs = {TensorId{1}, TensorId{2}},
          .specialization =
              {.operation = "add_u32", .shape = {64}, .worker_count = 6, .role = "elementwise", .alignment = 8},
          .metadata = std::move(metadata)};
}

// Phase 0 an exchange without transfers, phase 1 a compute phase whose only
// command runs on tile 1.
Schedule exchange_then_add() {
  // Tile 0 has no command in phase 1, so a step built for tile 0 has to borrow the name of tile
  // 1's command.
  return {.phases = {Phase::Exchange{}, Phase::Compute{.op = OpId{2}, .commands = {add_command(1)}}}, .tile_count = 2};
}

// The program belongs to tile 0 and has a single step, so 0 is the only step index that fits it.
// The row matters through its first word, which decides whether the exchange counts as active.
LoweredTileProgram one_exchange(std::vector<std::uint32_t> row, std::size_t phase = 0, std::size_t epoch = 0) {
  return {.tile = 0, .steps = {LoweredTileStep::Exchange{.phase = phase, .epoch = epoch, .row = std::move(row)}}};
}

// One lowered exchange gives two profile steps, the synchronization first, with consecutive local
// indices. Both carry the same activity and the same next command; the exchange adds its transfer
// totals, which are written even when they are zero.
TEST(AppendExchangeProfile, InactiveExchangeIsNamedAfterTheNextPhasesCommand) {
  const auto schedule = exchange_then_add();
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries(1);
  // The 0 picks the step within the program, and the final true asks for the compact form, without
  // an entry for each transfer.
  tarn_runtime::append_exchange_profile(schedule, one_exchange({0x40C00000}), steps, boundaries, 0, true);

  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].local_index, 0u);
  EXPECT_EQ(steps[0].kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(steps[0].operation, "sync before exchange for add_u32 (elementwise)");
  EXPECT_EQ(steps[0].kernel, "");
  EXPECT_EQ(metadata_entries(steps[0]),
            (Entries{{"active", "false"}, {"next_kernel", "add_u32"}, {"next_role", "elementwise"}}));
  EXPECT_EQ(steps[1].local_index, 1u);
  EXPECT_EQ(steps[1].kind, ProfileStepKind::Exchange);
  EXPECT_EQ(steps[1].operation, "exchange for add_u32 (elementwise)");
  EXPECT_EQ(metadata_entries(steps[1]), (Entries{{"active", "false"},
                                                 {"send_count", "0"},
                                                 {"receive_count", "0"},
                                                 {"send_bytes", "0"},
                                                 {"receive_bytes", "0"},
                                                 {"next_kernel", "add_u32"},
                                                 {"next_role", "elementwise"}}));
  // Boundaries are counted by lowered step, not by profile step: the two appended steps share this
  // one entry, and both of its flags are set.
  EXPECT_EQ(boundaries[0], (ProfileBoundary{.after_sync = true, .after_step = true}));

  // Here 2 is the local index and 1 the phase. The phase has a command, so the idle step is named
  // after that command and not after the operation id.
  const auto idle = tarn_runtime::idle_compute_profile_step(schedule, 2, OpId{2}, 1);
  EXPECT_EQ(idle.kind, ProfileStepKind::Idle);
  EXPECT_EQ(idle.operation, "idle during add_u32 (elementwise)");
  EXPECT_EQ(metadata_entries(idle), (Entries{{"active", "false"},
                                             {"scheduled_kernel", "add_u32"},
                                             {"scheduled_role", "elementwise"},
                                             {"scheduled_shape", "64"}}));
}

// An empty row counts as active, and so does a row whose first word is not 0x40C00000. The last
// two cases hold the same two words in opposite order, which shows that the second word has no
// say.
TEST(AppendExchangeProfile, ActivityComesFromTheRowsFirstWord) {
  const struct {
    std::vector<std::uint32_t> row;
    const char* active;
  } cases[] = {
      {{}, "true"},
      {{0x40C00000, 0x40C00001}, "false"},
      {{0x40C00001, 0x40C00000}, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << testing::PrintToString(c.row));
    std::vector<ProfileStep> steps;
    std::vector<ProfileBoundary> boundaries(1);
    tarn_runtime::append_exchange_profile(exchange_then_add(), one_exchange(c.row), steps, boundaries, 0, false);
    EXPECT_EQ(steps.size(), 2u);
    // An ASSERT would leave the whole test at the first bad case. Skipping to the next one keeps
    // the remaining rows checked and avoids indexing into a list that is too short.
    if (steps.size() != 2) continue;
    EXPECT_EQ(steps[0].metadata.at(0).value, c.active);
    EXPECT_EQ(steps[1].metadata.at(0).value, c.active);
  }
}

// The five steps already in the list make the new ones numbers 5 and 6, whatever the position of
// the exchange in its program. The epoch 2^32 + 7 is cut to 7 in both steps.
TEST(AppendExchangeProfile, NumbersFromTheListLengthAndKeepsLow32Bits) {
  std::vector<ProfileStep> steps(5);
  std::vector<ProfileBoundary> boundaries(3);
  LoweredTileProgram program{.tile = 0,
                             .steps = {LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 1},
                                       LoweredTileStep::Exchange{.phase = 0, .epoch = (std::size_t{1} << 32) + 7},
                                       LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 1}}};
  // Step index 1 picks both the exchange between the two idle steps and the boundary to mark, so
  // boundaries 0 and 2 must stay as they were.
  tarn_runtime::append_exchange_profile(exchange_then_add(), program, steps, boundaries, 1, false);
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps[5].local_index, 5u);
  EXPECT_EQ(steps[6].local_index, 6u);
  EXPECT_EQ(steps[5].epoch, 7u);
  EXPECT_EQ(steps[6].epoch, 7u);
  EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{{}, {true, true}, {}}));
}

// All the failing calls but the one with the empty boundary list share the same boundaries, and
// every call shares the same steps. The checks at the end therefore cover each failure: the
// arguments have to be validated before anything is appended or marked.
TEST(AppendExchangeProfile, StopsOnAnythingButALoweredExchangeAndAppendsNothing) {
  const auto schedule = exchange_then_add();
  LoweredTileProgram program{
      .tile = 0,
      .steps = {LoweredTileStep::IdleCompute{.op = OpId{2}, .phase = 1}, LoweredTileStep::Exchange{.phase = 5}}};
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries(2);
  try {
    tarn_runtime::append_exchange_profile(schedule, program, steps, boundaries, 0, true);
    // Reached only if the call returns. Without it, a call that wrongly accepted the idle step
    // would pass unnoticed.
    ADD_FAILURE() << "an idle step was profiled as an exchange";
  } catch (const tarn::InternalError& error) {
    EXPECT_STREQ(error.what(), "internal error: expected a lowered exchange step");
  }
  // A phase outside the schedule, a step outside the program, a boundary
  // list shorter than the program.
  EXPECT_THROW(tarn_runtime::append_exchange_profile(schedule, program, steps, boundaries, 1, true),
               tarn::InternalError);
  // The program has steps 0 and 1, so index 2 is the first one past its end.
  EXPECT_THROW(tarn_runtime::append_exchange_profile(schedule, program, steps, boundaries, 2, true),
               tarn::InternalError);
  // One exchange needs one boundary entry, so an empty list is already too short for step 0.
  std::vector<ProfileBoundary> no_boundaries;
  EXPECT_THROW(tarn_runtime::append_exchange_profile(schedule, one_exchange({}), steps, no_boundaries, 0, true),
               tarn::InternalError);
  EXPECT_THAT(steps, ::testing::IsEmpty());
  EXPECT_EQ(boundaries, std::vector<ProfileBoundary>(2));
}

TEST(ExchangeProfileStep, ListsSendsThenReceivesAndCompactionKeepsTheTotals) {
  // Tile 2 sends twice, receives once and sends one transfer to itself;
  // the transfer between tiles 0 and 1 is not its own.
  const Schedule schedule{
      .phases = {Phase::Exchange{
          .transfers = {{.source_tile = 2, .destination_tile = 3, .tensor = TensorId{5}, .bytes = 256},
                        {.source_tile = 0, .destination_tile = 1, .tensor = TensorId{6}, .bytes = 1},
                        {.source_tile = 4, .destination_tile = 2, .tensor = TensorId{7}, .bytes = 0xFFFFFFFF},
                        {.source_tile = 2, .destination_tile = 2, .tensor = TensorId{8}, .bytes = 0xFFFFFFFF}}}},
      .tile_count = 5};
  // The arguments after the schedule are tile 2, local index 4, phase 0, epoch 9 and the activity.
  // No phase follows phase 0, so the step is named after its own phase number. The transfer from
  // tile 2 to itself counts as a send and as a receive. Entries are numbered within each
  // direction, skipping the transfers of other tiles: the first and fourth transfers become send_0
  // and send_1.
  const auto step = tarn_runtime::exchange_profile_step(schedule, 2, 4, 0, 9, true);
  EXPECT_EQ(step.operation, "exchange phase 0");
  EXPECT_EQ(step.local_index, 4u);
  EXPECT_EQ(step.epoch, 9u);
  EXPECT_EQ(step.kernel, "");
  // Byte sums run in 64 bits: 256 + 0xFFFFFFFF and 2 * 0xFFFFFFFF.
  EXPECT_EQ(metadata_entries(step), (Entries{{"active", "true"},
                                             {"send_count", "2"},
                                             {"receive_count", "2"},
                                             {"send_bytes", "4294967551"},
                                             {"receive_bytes", "8589934590"},
                                             {"send_0", "tensor=5,destination_tile=3,bytes=256"},
                                             {"send_1", "tensor=8,destination_tile=2,bytes=4294967295"},
                                             {"receive_0", "tensor=7,source_tile=4,bytes=4294967295"},
                                             {"receive_1", "tensor=8,source_tile=2,bytes=4294967295"}}));

  // Compaction works in place, so it runs on a copy; the full step is needed again for the
  // comparisons below.
  auto compacted = step;
  tarn_runtime::compact_exchange_profile(compacted);
  EXPECT_EQ(metadata_entries(compacted), (Entries{{"active", "true"},
                                                  {"send_count", "2"},
                                                  {"receive_count", "2"},
                                                  {"send_bytes", "4294967551"},
                                                  {"receive_bytes", "8589934590"}}));
  EXPECT_EQ(compacted.operation, step.operation);

  // The compacted step that append_exchange_profile builds is exactly that.
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries(1);
  LoweredTileProgram program{.tile = 2, .steps = {LoweredTileStep::Exchange{.phase = 0, .epoch = 9}}};
  tarn_runtime::append_exchange_profile(schedule, program, steps, boundaries, 0, true);
  // The synchronization takes index 0 and the exchange 1, while the step built directly was given
  // 4. Only after this change can the two be compared whole. The program's empty row counts as
  // active, which matches the true passed above.
  compacted.local_index = 1;
  EXPECT_EQ(steps.at(1), compacted);
  // Emptying the list puts the exchange back at position 1. Only metadata is compared this time,
  // because the full step still has local index 4.
  steps.clear();
  tarn_runtime::append_exchange_profile(schedule, program, steps, boundaries, 0, false);
  EXPECT_EQ(metadata_entries(steps.at(1)), metadata_entries(step));
}

// Tile 0's command comes second in the phase and still wins for tile 0. The label is dropped from
// both steps, and the other names gain the prefix next_.
TEST(ExchangeProfileStep, NextCommandPrefersTheTilesOwnAndDropsItsLabel) {
  const Schedule schedule{
      .phases = {
          Phase::Exchange{},
          Phase::Compute{
              .op = OpId{2},
              .commands = {
                  add_command(1, {{"label", "first"}, {"layer", "4"}}),
                  KernelCommand{
                      .tile = 0,
                      .specialization = {.operation = "gemm", .role = ""},
                      .metadata = {{"block", "7"}, {"label", "mine"}, {"layer", "3"}, {"layer_name", "attn"}}}}}}};
  const auto exchange = tarn_runtime::exchange_profile_step(schedule, 0, 0, 0, 0, true);
  // An empty role leaves its parentheses in place here, unlike in the name of a compute step.
  EXPECT_EQ(exchange.operation, "exchange for gemm ()");
  EXPECT_EQ(metadata_entries(exchange), (Entries{{"active", "true"},
                                                 {"send_count", "0"},
                                                 {"receive_count", "0"},
                                                 {"send_bytes", "0"},
                                                 {"receive_bytes", "0"},
                                                 {"next_kernel", "gemm"},
                                                 {"next_role", ""},
                                                 {"next_block", "7"},
                                                 {"next_layer", "3"},
                                                 {"next_layer_name", "attn"}}));
  const auto sync = tarn_runtime::synchronization_profile_step(schedule, 0, 3, 0, 0, true);
  EXPECT_EQ(sync.kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(sync.local_index, 3u);
  EXPECT_EQ(sync.operation, "sync before exchange for gemm ()");
  // The synchronization carries less than the exchange: next_block is absent, while the layer
  // entries stay.
  EXPECT_EQ(metadata_entries(sync), (Entries{{"active", "true"},
                                             {"next_kernel", "gemm"},
                                             {"next_role", ""},
                                             {"next_layer", "3"},
                                             {"next_layer_name", "attn"}}));

  // Tile 5 has no command there: the phase's first command, of tile 1.
  EXPECT_EQ(tarn_runtime::exchange_profile_step(schedule, 5, 0, 0, 0, true).operation,
            "exchange for add_u32 (elementwise)");
}

// In each case phase 1 is the exchange, and it has no following command for a different reason.
// The step then falls back to its phase number and keeps just five entries, the activity and the
// four totals, with none of the next_ ones.
TEST(ExchangeProfileStep, WithoutANextCommandIsNamedAfterItsPhase) {
  const struct {
    const char* name;
    Schedule schedule;
  } cases[] = {
      {"last phase", {.phases = {Phase::Compute{.commands = {add_command(0)}}, Phase::Exchange{}}}},
      {"next is an exchange", {.phases = {Phase::Compute{}, Phase::Exchange{}, Phase::Exchange{}}}},
      {"next has no commands", {.phases = {Phase::Compute{}, Phase::Exchange{}, Phase::Compute{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = tarn_runtime::exchange_profile_step(c.schedule, 0, 0, 1, 0, false);
    EXPECT_EQ(step.operation, "exchange phase 1");
    EXPECT_EQ(step.metadata.size(), 5u);
    const auto sync = tarn_runtime::synchronization_profile_step(c.schedule, 0, 0, 1, 0, false);
    EXPECT_EQ(sync.operation, "sync before exchange phase 1");
    EXPECT_EQ(metadata_entries(sync), (Entries{{"active", "false"}}));
  }
}

// A compute phase is not refused as long as it lies inside the schedule: it has no transfers, so
// the totals are zero. Its own command is not taken for the next one, hence no next_ entries.
TEST(ExchangeProfileStep, OverAComputePhaseMovesNothing) {
  const Schedule schedule{.phases = {Phase::Compute{.op = OpId{1}, .commands = {add_command(0)}}}};
  const auto step = tarn_runtime::exchange_profile_step(schedule, 0, 0, 0, 0, true);
  EXPECT_EQ(metadata_entries(step), (Entries{{"active", "true"},
                                             {"send_count", "0"},
                                             {"receive_count", "0"},
                                             {"send_bytes", "0"},
                                             {"receive_bytes", "0"}}));
}

// The schedule has phases 0 and 1, so 2 is the first index outside it. SIZE_MAX covers wrapping: a
// range check that added one to the phase before comparing would get 0 and let it through.
TEST(StepBuilders, StopOnAPhaseOutsideTheSchedule) {
  const auto schedule = exchange_then_add();
  EXPECT_THROW((void)tarn_runtime::exchange_profile_step(schedule, 0, 0, 2, 0, true), tarn::InternalError);
  EXPECT_THROW((void)tarn_runtime::synchronization_profile_step(schedule, 0, 0, 2, 0, true), tarn::InternalError);
  EXPECT_THROW((void)tarn_runtime::idle_compute_profile_step(schedule, 0, OpId{2}, 2), tarn::InternalError);
  EXPECT_THROW((void)tarn_runtime::exchange_profile_step(schedule, 0, 0, SIZE_MAX, 0, true), tarn::InternalError);
}

TEST(IdleComputeProfileStep, KeepsOnlyMetadataThatEveryCommandShares) {
  // "layer" agrees everywhere, "label" never counts, "block" differs,
  // "stage" is missing from one command; tiles do not matter.
  const Schedule schedule{
      .phases = {Phase::Compute{
          .op = OpId{4},
          .commands = {add_command(1, {{"block", "1"}, {"label", "a"}, {"layer", "3"}, {"stage", "x"}}),
                       add_command(2, {{"block", "2"}, {"label", "b"}, {"layer", "3"}, {"stage", "x"}}),
                       add_command(1, {{"block", "1"}, {"label", "c"}, {"layer", "3"}})}}}};
  // Shared entries keep their own names, without the scheduled_ prefix that the kernel, role and
  // shape get. "stage" has the same value in two of the three commands, which is not enough: an
  // entry must be present in all of them with one value.
  const auto step = tarn_runtime::idle_compute_profile_step(schedule, 6, OpId{4}, 0);
  EXPECT_EQ(step.local_index, 6u);
  EXPECT_EQ(step.phase, 0u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(step.kernel, "");
  EXPECT_EQ(metadata_entries(step), (Entries{{"active", "false"},
                                             {"scheduled_kernel", "add_u32"},
                                             {"scheduled_role", "elementwise"},
                                             {"scheduled_shape", "64"},
                                             {"layer", "3"}}));
}

// Phase 1 is an exchange and holds no operation id, so the 12 in its name can only come from the
// argument. An exchange phase is treated like a compute phase without commands: no error, and no
// scheduled_ entries.
TEST(IdleComputeProfileStep, APhaseWithoutCommandsNamesTheOperation) {
  const Schedule schedule{.phases = {Phase::Compute{.op = OpId{12}}, Phase::Exchange{}}};
  for (const std::size_t phase : {0u, 1u}) {
    const auto step = tarn_runtime::idle_compute_profile_step(schedule, 0, OpId{12}, phase);
    EXPECT_EQ(step.kind, ProfileStepKind::Idle);
    EXPECT_EQ(step.operation, "idle compute op 12");
    EXPECT_EQ(metadata_entries(step), (Entries{{"active", "false"}}));
  }
}

}  // namespace
