#include "tarn/runtime/static_codegen/runs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/static_codegen_fixtures.hpp"

namespace {

using namespace tarn_runtime::static_codegen;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileProgram;
using tarn_compiler::LoweredTileStep;
using tarn_runtime::static_codegen::tests::compute;
using tarn_runtime::static_codegen::tests::compute_with_operation;
using tarn_runtime::static_codegen::tests::exchange;

LoweredTileProgram program_of(std::vector<LoweredTileStep> steps) { return {.tile = 7, .steps = std::move(steps)}; }

LoweredTileStep idle(std::size_t phase) { return LoweredTileStep::IdleCompute{.op = {}, .phase = phase}; }

LoweredTileStep with_three_inputs(std::size_t phase) {
  auto step = compute(phase, 0x54000, {});
  std::get<LoweredTileStep::Compute>(step).input_addresses.push_back(0x5C000);
  return step;
}

struct RunsCase {
  std::string title;
  LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  std::uint32_t cursor{};
  std::vector<ExchangeComputeRun> runs;
  std::uint32_t end{};
};

TEST(PlanExchangeComputeRuns, FindsEveryRunGreedilyFromTheLeft) {
  const auto a = [](std::size_t phase) { return compute(phase, 0x54000, {}); };
  const auto b = [](std::size_t phase) { return compute(phase, 0x58000, {}); };
  const std::vector<RunsCase> cases{
      {"fewer than four steps",
       program_of({exchange(0, true), a(1), exchange(2, true)}),
       {0x10, 0x20},
       0x101,
       {},
       0x101},
      {"one pair of each call: no run, cursor not rounded",
       program_of({exchange(0, true), a(1), exchange(2, true), b(3)}),
       {0x10, 0x20},
       0x101,
       {},
       0x101},
      {"two pairs of one call, an empty row counting as active",
       program_of({exchange(0, true), a(1), LoweredTileStep::Exchange{.phase = 2, .epoch = 0, .row = {}}, a(3)}),
       {0x10, 0x20},
       0x101,
       {{0, 2, 0x104, {0x11, 0x21}}},
       0x10C},
      {"a run stops at another call and the next run starts there",
       program_of({exchange(0, true), a(1), exchange(2, false), a(3), exchange(4, true), b(5), exchange(6, true), b(7),
                   exchange(8, false), b(9)}),
       {0x10, 0x20, 0x30, 0x40, 0x50},
       0x101,
       {{0, 2, 0x104, {0x11, 0x20}}, {4, 3, 0x10C, {0x31, 0x41, 0x50}}},
       0x118},
      {"a run stops at a step pair that is not exchange then compute; the search resumes after it",
       program_of({exchange(0, true), a(1), exchange(2, true), a(3), idle(4), exchange(5, true), a(6), a(7),
                   exchange(8, true), a(9), exchange(10, true), a(11)}),
       {0x10, 0x20, 0x30, 0x40, 0x50},
       0x100,
       {{0, 2, 0x100, {0x11, 0x21}}, {8, 2, 0x108, {0x41, 0x51}}},
       0x110},
      {"calls that take arguments or other than two inputs never start a run",
       program_of({exchange(0, true), compute(1, 0x54000, {64}), exchange(2, true), compute(3, 0x54000, {64}),
                   exchange(4, true), with_three_inputs(5), exchange(6, true), with_three_inputs(7)}),
       {0x10, 0x20, 0x30, 0x40},
       0x100,
       {},
       0x100},
      {"exchanges outside runs need no plan, nor an aligned one",
       program_of({exchange(0, true), b(1), exchange(2, true), a(3), exchange(4, true), a(5), exchange(6, true)}),
       {0x13, 0x20, 0x30},
       0x100,
       {{2, 2, 0x100, {0x21, 0x31}}},
       0x108},
  };
  for (const auto& c : cases) {
    const auto planned = plan_exchange_compute_runs(c.program, c.plan_addresses, c.cursor, true);
    EXPECT_TRUE(planned) << c.title << ": " << planned.error().message();
    if (!planned) continue;
    EXPECT_EQ(planned->runs, c.runs) << c.title;
    EXPECT_EQ(planned->cursor, c.end) << c.title;
  }
}

TEST(PlanExchangeComputeRuns, DisabledExaminesNothing) {
  const auto program =
      program_of({exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), compute(3, 0x54000, {})});

  const auto planned = plan_exchange_compute_runs(program, {0x10, 0x20, 0x30}, 0xFFFFFFFF, false);

  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_THAT(planned->runs, ::testing::IsEmpty());
  EXPECT_EQ(planned->cursor, 0xFFFFFFFFu);
}

TEST(PlanExchangeComputeRuns, FailsWithoutPartialRuns) {
  const auto pairs = program_of({exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), compute(3, 0x54000, {}),
                                 exchange(4, true), compute(5, 0x54000, {})});
  struct Case {
    std::string title;
    std::vector<std::uint32_t> plan_addresses;
    std::uint32_t cursor{};
    std::string message;
  };
  const std::vector<Case> cases{
      {"more plans than exchanges",
       {0x10, 0x20, 0x30, 0x40},
       0,
       "unused exchange plan while finding compact compute runs"},
      {"an exchange of the run beyond the plans", {0x10, 0x20}, 0, "compact compute run exchange has no plan address"},
      {"a misaligned plan inside the run", {0x10, 0x22, 0x30}, 0, "exchange plan address is not word aligned"},
      {"a table past the top of the address space",
       {0x10, 0x20, 0x30},
       0xFFFFFFF8,
       "compact exchange/compute run table address overflow"},
  };
  for (const auto& c : cases) {
    const auto planned = plan_exchange_compute_runs(pairs, c.plan_addresses, c.cursor, true);
    EXPECT_FALSE(planned) << c.title;
    if (planned) continue;
    EXPECT_EQ(planned.error().message(), c.message) << c.title;
  }
  // The highest table that fits: rounded up to 0xFFFFFFF0, it ends at 0xFFFFFFFC.
  const auto last_fit = plan_exchange_compute_runs(pairs, {0x10, 0x20, 0x30}, 0xFFFFFFED, true);
  ASSERT_TRUE(last_fit) << last_fit.error().message();
  EXPECT_EQ(last_fit->cursor, 0xFFFFFFFCu);
}

// The cursor is rounded before the run's plans are read, and only when a run exists.
TEST(PlanExchangeComputeRuns, CursorThatCannotBeRoundedUpStopsOnlyForARun) {
  const auto pairs =
      program_of({exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), compute(3, 0x54000, {})});
  const auto unpaired = program_of({exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), idle(3)});

  EXPECT_THROW((void)plan_exchange_compute_runs(pairs, {}, 0xFFFFFFFE, true), tarn::InternalError);
  const auto planned = plan_exchange_compute_runs(unpaired, {}, 0xFFFFFFFE, true);
  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_EQ(planned->cursor, 0xFFFFFFFEu);
}

TEST(SameComputeAbi, ComparesTheCallNotItsBookkeeping) {
  const auto base = std::get<LoweredTileStep::Compute>(compute(1, 0x54000, {}));
  auto bookkeeping = std::get<LoweredTileStep::Compute>(compute(9, 0x54000, {}));
  bookkeeping.op = {42};
  bookkeeping.inputs = {};
  bookkeeping.specialization.shape = {1};
  bookkeeping.metadata = {{"label", "other"}};
  EXPECT_TRUE(same_compute_abi(base, bookkeeping));

  std::vector<LoweredComputeCommand> different(4, base);
  different[0].specialization.operation = "add_f16";
  different[1].output_address = 0x90000;
  different[2].input_addresses = {0x50000, 0x58000};
  different[3].arguments = {0};
  for (const auto& other : different) EXPECT_FALSE(same_compute_abi(base, other));
  EXPECT_FALSE(same_compute_abi(base, std::get<LoweredTileStep::Compute>(compute_with_operation(1, 0x54000, {}, "x"))));
}

}  // namespace
