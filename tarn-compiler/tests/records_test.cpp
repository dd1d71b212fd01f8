/*
 * Checks the value semantics of the schedule and lowered records: identifiers compare and hash by
 * number, a copied schedule shares nothing with its source, and the first word alone decides
 * whether an exchange row is active.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"

namespace {

using namespace tarn_compiler;

TEST(TensorId, EqualNumbersAreEqualAndHashAlike) {
  const Allocation allocation{.tensor = TensorId{7}};
  const Transfer transfer{.tensor = TensorId{7}};
  EXPECT_EQ(allocation.tensor, transfer.tensor);
  EXPECT_EQ(std::hash<TensorId>{}(allocation.tensor), std::hash<std::uint64_t>{}(7));
  // The repeated 7 hashes alike and compares equal, so the set drops it and keeps {7, 8}.
  std::unordered_set<TensorId> set{TensorId{7}, TensorId{7}, TensorId{8}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Schedule, EmptyScheduleIsAValidValueAndCopiesDeeply) {
  Schedule schedule;
  EXPECT_THAT(schedule.phases, ::testing::IsEmpty());
  schedule.phases.push_back(Phase::Compute{OpId{2}, {KernelCommand{.tile = 1}}});
  Schedule copy = schedule;
  // Changing the copy's tile from 1 to 5 must leave the source at 1, which also makes the two
  // schedules unequal.
  std::get<Phase::Compute>(copy.phases[0]).commands[0].tile = 5;
  EXPECT_EQ(std::get<Phase::Compute>(schedule.phases[0]).commands[0].tile, 1);
  EXPECT_NE(copy, schedule);
}

TEST(LoweredTileStep, ExchangeActivity) {
  EXPECT_TRUE(exchange_row_active({}));
  EXPECT_FALSE(exchange_row_active({0x40C00000u}));
  EXPECT_FALSE(exchange_row_active({0x40C00000u, 0x40C00001u}));
  // sans(0) in second place does not count, as the row starts with sans(1).
  EXPECT_TRUE(exchange_row_active({0x40C00001u, 0x40C00000u}));
  const LoweredTileStep step = LoweredTileStep::Exchange{.phase = 3, .epoch = 1, .row = {}};
  EXPECT_TRUE(std::holds_alternative<LoweredTileStep::Exchange>(step));
}

}  // namespace
