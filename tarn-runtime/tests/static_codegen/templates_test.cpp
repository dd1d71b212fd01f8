/*
 * Tests the planner that folds repeated stretches of one tile's program, the instances, into one
 * template plus a short record of words per instance. Small programs are built from fixture steps
 * and passed to plan_static_templates with plan addresses, patches, regions and a cursor; the
 * tests then compare template steps, record words, record addresses and the returned cursor.
 * Values shared by the instances stay in the template's steps, while differing ones are flagged
 * dynamic and moved to the records. Later tests take the parts alone: plan_template_compute_step
 * for one call position and phase_range_to_step_range for mapping phases to steps. The mapping is
 * also compared with a reference and with a brute-force form of its rule.
 */
#include "tarn/runtime/static_codegen/templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/static_codegen_fixtures.hpp"
#include "tarn/runtime/testing/static_codegen_reference.hpp"

namespace {

using namespace tarn_runtime::static_codegen;
namespace reference = tarn_runtime::static_codegen::reference;
using tarn_compiler::LoweredTileProgram;
using tarn_compiler::LoweredTileStep;
using tarn_runtime::StaticTemplateRegion;
using tarn_runtime::static_codegen::tests::compute;
using tarn_runtime::static_codegen::tests::compute_with_operation;
using tarn_runtime::static_codegen::tests::exchange;
using Patches = std::vector<std::optional<StaticPlanPatch>>;
using Record = StaticTemplateRecord;

// Together with symbol below, keeps the expected records short: a record word is either a plain
// number or the name of a kernel symbol.
StaticTemplateRecordWord value(std::uint32_t word) { return StaticTemplateRecordWord::Value{word}; }
StaticTemplateRecordWord symbol(std::string name) { return StaticTemplateRecordWord::Symbol{std::move(name)}; }

// A step that carries a phase but gives the template no command, so the planner has to treat it
// like a phase with no steps.
LoweredTileStep idle(std::size_t phase) { return LoweredTileStep::IdleCompute{.op = {}, .phase = phase}; }

LoweredTileProgram program_of(std::vector<LoweredTileStep> steps) { return {.tile = 7, .steps = std::move(steps)}; }

// A program with one step per listed phase: exchanges, so that only the phases matter.
LoweredTileProgram phases_program(const std::vector<std::size_t>& phases) {
  // The phases are kept in the order given, so a caller can build programs whose phases fall as
  // well as rise.
  LoweredTileProgram program{.tile = 0, .steps = {}};
  for (const std::size_t phase : phases) program.steps.push_back(exchange(phase, true));
  return program;
}

// Unwraps a result that should hold exactly one plan. A fatal gtest assertion needs a function
// returning void, so failures here are non-fatal and an empty plan is returned. Callers that index
// into the plan's steps therefore assert the step count first.
StaticTemplatePlan single_plan(const tarn::Result<StaticTemplatePlans>& planned) {
  if (!planned) {
    ADD_FAILURE() << planned.error().message();
    return {};
  }
  // Non-fatal, so the next line still runs with a wrong count and has to handle an empty list
  // before calling front().
  EXPECT_EQ(planned->plans.size(), 1u);
  return planned->plans.empty() ? StaticTemplatePlan{} : planned->plans.front();
}

TEST(PlanStaticTemplates, RotatedTileWorkGivesTheFullPlan) {
  // Phases 0 and 1 hold three steps and phases 2 and 3 hold two, so the instances have equal phase
  // counts but unequal call counts. The second call of the first instance has no partner and must
  // become conditional.
  const auto program = program_of({exchange(0, true), compute_with_operation(1, 0x54000, {}, "gemm_f16_accumulate"),
                                   compute_with_operation(1, 0x58000, {}, "add_f16"), exchange(2, false),
                                   compute_with_operation(3, 0x5C000, {}, "add_f16")});
  // Patches are matched to exchanges, not to steps: the second entry belongs to the exchange of
  // phase 2, which is the fourth step of the program.
  const Patches patches{StaticPlanPatch{.word_address = 0x52004, .word_offset = 1, .instruction = 0x78001238},
                        std::nullopt};

  // The cursor 0x53002 is not a multiple of four and is rounded up to 0x53004, where the first
  // record starts. Each record has six words, or 0x18 bytes, so the second starts at 0x5301C and
  // the returned cursor is 0x53034.
  const auto planned =
      plan_static_templates(program, {0x52000, 0x52020}, patches, {{"encoder_layer", {{0, 2}, {2, 4}}}}, 0x53002);

  ASSERT_TRUE(planned) << planned.error().message();
  const StaticTemplatePlan expected{
      .name = "encoder_layer",
      .instance_steps = {{0, 3}, {3, 5}},
      .record_addresses = {0x53004, 0x5301C},
      .records = {{value(0x78001238), value(0x52000), value(1), symbol("tarn_stack_gemm_f16_accumulate"),
                   value(0x54000), value(1)},
                  {value(0), value(0x52020), value(0), symbol("tarn_stack_add_f16"), value(0x5C000), value(0)}},
      .steps = {StaticTemplateStep::Exchange{
                    .sender_word_offset = 1, .dynamic_sender_offset = false, .active = true, .dynamic_active = true},
                StaticTemplateStep::Compute{.operation = "gemm_f16_accumulate",
                                            .operands = {0x80000, 0x50000, 0x54000},
                                            .dynamic_operands = {false, false, true},
                                            .dynamic_kernel = true,
                                            .conditional = false},
                StaticTemplateStep::Compute{.operation = "add_f16",
                                            .operands = {0x80000, 0x50000, 0x58000},
                                            .dynamic_operands = {false, false, false},
                                            .dynamic_kernel = false,
                                            .conditional = true}},
  };
  // Word order matters as much as the values: the exchange gives instruction, plan address and
  // active flag, then the first call gives kernel and third operand, then the conditional call
  // gives its condition. The address 0x58000 stays in the template because only one instance has
  // that call.
  EXPECT_EQ(planned->plans, std::vector{expected});
  EXPECT_EQ(planned->cursor, 0x53034u);
}

// Identical instances differ in nothing: each exchange epoch records only its
// plan address (and the patch instruction), each compute step nothing.
TEST(PlanStaticTemplates, IdenticalInstancesRecordOnlyPlansAndInstructions) {
  const auto program =
      program_of({exchange(0, true), compute(1, 0x54000, {7}), exchange(2, true), compute(3, 0x54000, {7})});
  // Both patches sit at word offset 1 of their own plan (0x52004 is 0x52000 plus one word), so the
  // offset can stay in the template and no patch address is recorded.
  const Patches patches{StaticPlanPatch{0x52004, 1, 0x11}, StaticPlanPatch{0x52024, 1, 0x22}};

  const auto plan =
      single_plan(plan_static_templates(program, {0x52000, 0x52020}, patches, {{"t", {{0, 2}, {2, 4}}}}, 0x100));

  // The instruction comes before the plan address, and would be recorded per instance even if it
  // were the only thing that differed.
  EXPECT_EQ(plan.records, (std::vector<Record>{{value(0x11), value(0x52000)}, {value(0x22), value(0x52020)}}));
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0], (StaticTemplateStep{StaticTemplateStep::Exchange{1, false, true, false}}));
  const auto& call = std::get<StaticTemplateStep::Compute>(plan.steps[1]);
  // The step address handed to the fixture is the third operand and the call's arguments follow
  // it, so the 7 is operand 3.
  EXPECT_EQ(call.operands, (std::vector<std::uint32_t>{0x80000, 0x50000, 0x54000, 7}));
  EXPECT_EQ(call.dynamic_operands, (std::vector<bool>{false, false, false, false}));
  EXPECT_FALSE(call.dynamic_kernel);
  EXPECT_FALSE(call.conditional);
}

TEST(PlanStaticTemplates, DifferentPatchOffsetsRecordEachPatchAddress) {
  // Three instances: offsets 1 and 2, and one without a patch (an empty row: active).
  auto unpatched = exchange(4, true);
  // Clearing the row must not turn the exchange inactive: the expected step below has active true
  // and dynamic_active false for all three instances.
  std::get<LoweredTileStep::Exchange>(unpatched).row.clear();
  const auto program = program_of({exchange(0, true), exchange(2, true), unpatched});
  // Two patches for three exchanges: a list that ends early counts as no patch for the exchanges
  // after it.
  const Patches patches{StaticPlanPatch{0x52004, 1, 0x11}, StaticPlanPatch{0x52028, 2, 0x22}};

  const auto plan = single_plan(
      plan_static_templates(program, {0x52000, 0x52020, 0x52040}, patches, {{"t", {{0, 2}, {2, 4}, {4, 6}}}}, 0));

  // Offsets 1 and 2 differ, so the offset becomes dynamic and the template keeps the first
  // instance's 1. Phases 1, 3 and 5 have no steps at all, yet relative phase 1 still yields an
  // Idle step.
  EXPECT_EQ(plan.steps, (std::vector<StaticTemplateStep>{StaticTemplateStep::Exchange{1, true, true, false},
                                                         StaticTemplateStep::Idle{}}));
  // With a dynamic offset the full patch address leads the record: 0x52028 is plan 0x52020 plus
  // two words. The unpatched instance writes 0 for both address and instruction, so the three
  // records keep the same length and layout.
  EXPECT_EQ(plan.records, (std::vector<Record>{{value(0x52004), value(0x11), value(0x52000)},
                                               {value(0x52028), value(0x22), value(0x52020)},
                                               {value(0), value(0), value(0x52040)}}));
}

TEST(PlanStaticTemplates, EpochsOfOnePhaseAlignByPosition) {
  // Each instance runs two exchanges in its one phase. The first pair agrees on being active, the
  // second pair does not, so only the second epoch gets an active word.
  const auto program = program_of({exchange(0, true), exchange(0, false), exchange(1, true), exchange(1, true)});

  const auto plan =
      single_plan(plan_static_templates(program, {0x10, 0x20, 0x30, 0x40}, {}, {{"t", {{0, 1}, {1, 2}}}}, 0));

  EXPECT_EQ(plan.steps,
            (std::vector<StaticTemplateStep>{StaticTemplateStep::Exchange{std::nullopt, false, true, false},
                                             StaticTemplateStep::Exchange{std::nullopt, false, false, true}}));
  // Words follow epoch order: the first epoch's plan address, then the second's plan address and
  // active flag. The template's own active value for the second epoch is false, taken from the
  // first instance.
  EXPECT_EQ(plan.records,
            (std::vector<Record>{{value(0x10), value(0x20), value(0)}, {value(0x30), value(0x40), value(1)}}));
}

// The first instance that has the call sets the template's values; an
// instance without it records 0 for the condition and the kernel and the
// first call's value for each dynamic operand.
TEST(PlanStaticTemplates, ConditionalPositionTakesItsValuesFromTheFirstInstanceWithTheCall) {
  const auto program = program_of({
      compute_with_operation(0, 0x54000, {5, 6}, "copy"),
      compute_with_operation(1, 0x54000, {5, 6}, "copy"),
      compute_with_operation(1, 0x58000, {5, 9}, "add_f16"),
      compute_with_operation(2, 0x54000, {5, 6}, "copy"),
      compute_with_operation(2, 0x5C000, {5, 6}, "mul_f16"),
  });

  const auto plan = single_plan(plan_static_templates(program, {}, {}, {{"t", {{0, 1}, {1, 2}, {2, 3}}}}, 0));

  ASSERT_EQ(plan.steps.size(), 2u);
  // Only instances that have the call are compared: add_f16 and mul_f16 differ in kernel, in the
  // third operand (0x58000 against 0x5C000) and in the last argument (9 against 6). The argument 5
  // is the same in both and stays static although the first instance has no such call.
  EXPECT_EQ(plan.steps[1],
            (StaticTemplateStep{StaticTemplateStep::Compute{.operation = "add_f16",
                                                            .operands = {0x80000, 0x50000, 0x58000, 5, 9},
                                                            .dynamic_operands = {false, false, true, false, true},
                                                            .dynamic_kernel = true,
                                                            .conditional = true}}));
  // The copy call at position 0 is identical in the three instances and adds no words, so each
  // record starts with the condition of position 1.
  EXPECT_EQ(plan.records, (std::vector<Record>{
                              {value(0), value(0), value(0x58000), value(9)},
                              {value(1), symbol("tarn_stack_add_f16"), value(0x58000), value(9)},
                              {value(1), symbol("tarn_stack_mul_f16"), value(0x5C000), value(6)},
                          }));
}

TEST(PlanStaticTemplates, KernelIsDynamicOnlyWhenTheOperationNameDiffers) {
  auto other_variant = compute(1, 0x54000, {});
  // A reference into the step itself, so the edits below change other_variant. Shape, role and
  // worker count differ from the first instance's call while the operation name stays the same.
  auto& specialization = std::get<LoweredTileStep::Compute>(other_variant).specialization;
  specialization.shape = {1, 2, 3};
  specialization.role = "outer-block";
  specialization.worker_count = 1;
  const auto program = program_of({compute(0, 0x54000, {}), other_variant});

  const auto plan = single_plan(plan_static_templates(program, {}, {}, {{"t", {{0, 1}, {1, 2}}}}, 0));

  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_FALSE(std::get<StaticTemplateStep::Compute>(plan.steps[0]).dynamic_kernel);
  // Nothing differs that a record would hold, so both records exist but are empty.
  EXPECT_EQ(plan.records, (std::vector<Record>{{}, {}}));
}

TEST(PlanStaticTemplates, PhasesWithoutCommandsBecomeIdleSteps) {
  // Relative phase 0: idle in one instance, no steps in the other; relative phase 1: idle in both.
  const auto program = program_of({idle(0), idle(1), exchange(2, true), idle(4), exchange(5, true)});

  // The second range starts at phase 3, which has no step, and still maps to steps 3 to 5 because
  // its first step is the one in phase 4. Idle steps use up no plan address, so two addresses
  // serve five steps.
  const auto plan = single_plan(plan_static_templates(program, {0x10, 0x20}, {}, {{"t", {{0, 3}, {3, 6}}}}, 0));

  EXPECT_EQ(plan.steps,
            (std::vector<StaticTemplateStep>{StaticTemplateStep::Idle{}, StaticTemplateStep::Idle{},
                                             StaticTemplateStep::Exchange{std::nullopt, false, true, false}}));
  EXPECT_EQ(plan.records, (std::vector<Record>{{value(0x10)}, {value(0x20)}}));
}

TEST(PlanStaticTemplates, EmptyRecordsStillRoundTheCursorUp) {
  const auto program = program_of({idle(0), idle(1)});

  const auto planned = plan_static_templates(program, {}, {}, {{"t", {{0, 1}, {1, 2}}}}, 0x53002);

  ASSERT_TRUE(planned) << planned.error().message();
  // Zero-length records take no room, so both instances share the rounded address and the cursor
  // ends there too.
  EXPECT_EQ(planned->plans.at(0).record_addresses, (std::vector<std::uint32_t>{0x53004, 0x53004}));
  EXPECT_EQ(planned->cursor, 0x53004u);
}

TEST(PlanStaticTemplates, TouchingRegionsPlaceTheirRecordsInRegionOrder) {
  const auto program = program_of({exchange(0, true), exchange(1, true), exchange(2, false), exchange(3, true)});

  // Region a needs one word per instance, from 0x104 (0x101 rounded up) and 0x108. Region b's
  // instances differ in their active flag and need two words each, so its records start at 0x10C
  // and 0x114 and end at 0x11C.
  const auto planned = plan_static_templates(program, {0x10, 0x20, 0x30, 0x40}, {},
                                             {{"a", {{0, 1}, {1, 2}}}, {"b", {{2, 3}, {3, 4}}}}, 0x101);

  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_EQ(planned->plans.size(), 2u);
  EXPECT_EQ(planned->plans[0].record_addresses, (std::vector<std::uint32_t>{0x104, 0x108}));
  EXPECT_EQ(planned->plans[1].instance_steps, (std::vector<tarn::IndexRange>{{2, 3}, {3, 4}}));
  EXPECT_EQ(planned->plans[1].record_addresses, (std::vector<std::uint32_t>{0x10C, 0x114}));
  EXPECT_EQ(planned->cursor, 0x11Cu);
}

TEST(PlanStaticTemplates, NoRegionsReturnTheCursorUnchanged) {
  const auto program = program_of({exchange(0, true), exchange(1, true)});

  // Rounding belongs to placing records, so without regions the odd cursor comes back as it was.
  // Fewer plan addresses than exchanges is no error here, because no region needs the absent one.
  const auto planned = plan_static_templates(program, {0x10}, {std::nullopt, std::nullopt}, {}, 0x53002);

  ASSERT_TRUE(planned) << planned.error().message();
  EXPECT_THAT(planned->plans, ::testing::IsEmpty());
  EXPECT_EQ(planned->cursor, 0x53002u);
}

struct TemplateErrorCase {
  std::string title;
  LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  Patches patches;
  std::vector<StaticTemplateRegion> regions;
  std::uint32_t cursor{};
  // Compared whole, so the template name and the phase and call numbers count. Those phase numbers
  // are relative to the instance: a clash between program phases 0 and 1 is reported as phase 0
  // when each is an instance's first phase.
  std::string message;
};

// Several cases break more than one rule and so fix the order of the checks. Instances {2, 3} and
// {0, 2} are out of order and also differ in length, but the order message must win; likewise a
// change of phase kind is reported although no plan addresses are given.
TEST(PlanStaticTemplates, FailsWithTheFirstBrokenRuleAndNoPlan) {
  const auto two_exchanges = program_of({exchange(0, true), exchange(1, true)});
  const auto one_per_phase =
      program_of({exchange(0, true), exchange(1, true), exchange(2, true), exchange(3, true), exchange(4, true)});
  // Builds one compute call in phase 0 and one in phase 1, each with its own argument list and
  // exactly the given number of input addresses, so a case can vary arguments and inputs
  // separately.
  const auto calls = [](std::vector<std::uint32_t> first, std::vector<std::uint32_t> second, std::uint32_t inputs) {
    auto left = compute(0, 0x54000, std::move(first));
    auto right = compute(1, 0x54000, std::move(second));
    for (auto* step : {&left, &right})
      std::get<LoweredTileStep::Compute>(*step).input_addresses.resize(inputs, 0x50000);
    return program_of({left, right});
  };
  // Idle against compute is accepted, since a call may be conditional, but an exchange needs a
  // partner: in "exchange against no step" relative phase 0 passes and phase 1 fails. In the last
  // case the first one-word record at 0xFFFFFFFC would already end past the 32-bit range.
  const std::vector<TemplateErrorCase> cases{
      {"more plans than exchanges, checked before the patches and without regions",
       two_exchanges,
       {1, 2, 3},
       Patches(3),
       {},
       0,
       "unused exchange plan while planning static templates"},
      {"more patches than exchanges",
       two_exchanges,
       {},
       Patches(3),
       {},
       0,
       "unused exchange plan patch while planning static templates"},
      {"one instance", two_exchanges, {}, {}, {{"solo", {{0, 2}}}}, 0, "template solo requires at least two instances"},
      {"empty phase range",
       two_exchanges,
       {},
       {},
       {{"t", {{0, 1}, {1, 1}}}},
       0,
       "static template phase range is empty"},
      {"phases without tile steps, before the order check",
       two_exchanges,
       {},
       {},
       {{"t", {{1, 2}, {5, 6}}}},
       0,
       "static template phase range does not map to contiguous tile steps"},
      {"gap between instances",
       one_per_phase,
       {},
       {},
       {{"t", {{0, 1}, {2, 3}}}},
       0,
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"instances out of order, before the phase counts",
       one_per_phase,
       {},
       {},
       {{"t", {{2, 3}, {0, 2}}}},
       0,
       "template t instances must be ordered, contiguous, and non-overlapping"},
      {"region overlapping the previous one",
       one_per_phase,
       {1, 2, 3, 4, 5},
       {},
       {{"a", {{0, 1}, {1, 2}}}, {"b", {{1, 2}, {2, 3}}}},
       0,
       "template b instances must be ordered, contiguous, and non-overlapping"},
      {"unequal phase counts",
       one_per_phase,
       {},
       {},
       {{"t", {{0, 2}, {2, 5}}}},
       0,
       "template t instances have different phase counts"},
      {"exchange against compute",
       program_of({exchange(0, true), compute(1, 0x54000, {})}),
       {},
       {},
       {{"t", {{0, 1}, {1, 2}}}},
       0,
       "template t changes phase kind in phase 0"},
      {"exchange against no step",
       program_of({idle(0), exchange(1, true), compute(2, 0x54000, {})}),
       {},
       {},
       {{"t", {{0, 2}, {2, 4}}}},
       0,
       "template t changes phase kind in phase 1"},
      {"unequal epoch counts",
       program_of({exchange(0, true), exchange(0, true), exchange(1, true)}),
       {},
       {},
       {{"t", {{0, 1}, {1, 2}}}},
       0,
       "template t changes exchange epoch count in phase 0"},
      {"exchange beyond the plan addresses",
       two_exchanges,
       {0x10},
       {},
       {{"t", {{0, 1}, {1, 2}}}},
       0,
       "template exchange has no plan address"},
      {"unequal argument counts",
       calls({1}, {}, 2),
       {},
       {},
       {{"t", {{0, 1}, {1, 2}}}},
       0,
       "template t changes compute ABI in phase 0 call 0"},
      {"unequal input counts",
       program_of({compute(0, 0x54000, {}), calls({}, {}, 3).steps[1]}),
       {},
       {},
       {{"t", {{0, 1}, {1, 2}}}},
       0,
       "template t changes compute ABI in phase 0 call 0"},
      {"three inputs",
       calls({}, {}, 3),
       {},
       {},
       {{"t", {{0, 1}, {1, 2}}}},
       0,
       "template t has unsupported compute ABI in phase 0 call 0"},
      {"six arguments",
       calls({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 2),
       {},
       {},
       {{"t", {{0, 1}, {1, 2}}}},
       0,
       "template t has unsupported compute ABI in phase 0 call 0"},
      {"records past the top of the address space",
       two_exchanges,
       {0x10, 0x20},
       {},
       {{"t", {{0, 1}, {1, 2}}}},
       0xFFFFFFFC,
       "static template record address overflow"},
  };
  for (const auto& c : cases) {
    const auto planned = plan_static_templates(c.program, c.plan_addresses, c.patches, c.regions, c.cursor);
    EXPECT_FALSE(planned) << c.title;
    // A successful result has no error to read, so the case is left here and the remaining ones
    // still run.
    if (planned) continue;
    EXPECT_EQ(planned.error().message(), c.message) << c.title;
  }
}

TEST(PlanStaticTemplates, FiveArgumentsAreTheMostACallMayTake) {
  // Only the fifth argument differs, so the last argument allowed must also be able to become
  // dynamic. Six arguments fail in the error cases above.
  const auto program = program_of({compute(0, 0x54000, {1, 2, 3, 4, 5}), compute(1, 0x54000, {1, 2, 3, 4, 6})});

  const auto plan = single_plan(plan_static_templates(program, {}, {}, {{"t", {{0, 1}, {1, 2}}}}, 0));

  EXPECT_EQ(plan.records, (std::vector<Record>{{value(5)}, {value(6)}}));
}

TEST(PlanStaticTemplates, CursorThatCannotBeRoundedUpIsAnInternalStop) {
  const auto program = program_of({idle(0), idle(1)});
  const std::vector<StaticTemplateRegion> regions{{"t", {{0, 1}, {1, 2}}}};

  // 0xFFFFFFFC is the highest multiple of four in 32 bits and, with empty records, a valid cursor.
  // From 0xFFFFFFFD rounding up would need 0x100000000, which is thrown as an InternalError
  // instead of being returned as an error.
  const auto highest = plan_static_templates(program, {}, {}, regions, 0xFFFFFFFC);
  ASSERT_TRUE(highest) << highest.error().message();
  EXPECT_EQ(highest->cursor, 0xFFFFFFFCu);
  EXPECT_THROW((void)plan_static_templates(program, {}, {}, regions, 0xFFFFFFFD), tarn::InternalError);
}

TEST(PlanTemplateComputeStep, ErrorsLeaveTheRecordsUnchanged) {
  const auto good = std::get<LoweredTileStep::Compute>(compute(0, 0x54000, {}));
  const auto with_argument = std::get<LoweredTileStep::Compute>(compute(0, 0x58000, {1}));
  const auto six_arguments = std::get<LoweredTileStep::Compute>(compute(0, 0x58000, {1, 2, 3, 4, 5, 6}));
  auto three_inputs = good;
  three_inputs.input_addresses.push_back(0x5C000);
  // One record per instance, already holding a word as if earlier steps had been planned. Words
  // for a step are appended here, so a failure after a partial append would show as a changed
  // record.
  const std::vector<Record> before{{value(1)}, {value(2)}};

  // Only the second instance has call 1, so its command alone decides the ABI.
  const std::pair<const char*, LoweredTileStep::Compute> seconds[] = {{"six arguments", six_arguments},
                                                                      {"three inputs", three_inputs}};
  for (const auto& [what, second] : seconds) {
    SCOPED_TRACE(what);
    auto records = before;
    // Each inner list holds one instance's calls of the phase; the following arguments are the
    // call position, the records to extend, and the template name and phase used in messages.
    const auto step = plan_template_compute_step({{&good}, {&good, &second}}, 1, records, "t", 3);
    EXPECT_FALSE(step);
    if (step) continue;
    EXPECT_EQ(step.error().message(), "template t has unsupported compute ABI in phase 3 call 1");
    EXPECT_EQ(records, before);
  }
  auto records = before;
  // Both instances have call 0, but with no argument and with one, so the counts disagree even
  // though each would be supported alone.
  const auto step = plan_template_compute_step({{&good}, {&with_argument}}, 0, records, "t", 3);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().message(), "template t changes compute ABI in phase 3 call 0");
  EXPECT_EQ(records, before);
}

TEST(PhaseRangeToStepRange, RisingProgramsMapEachRangeToItsSteps) {
  const auto program = phases_program({0, 0, 1, 2, 2, 4});
  // The end of a range is exclusive and may lie past the last phase: 2..100 maps to steps 3 to 5.
  // Phases without steps inside a range are allowed, so 0..5 covers the whole program although
  // phase 3 is absent.
  const std::vector<std::pair<tarn::IndexRange, tarn::IndexRange>> cases{
      {{0, 1}, {0, 2}}, {{1, 3}, {2, 5}}, {{0, 5}, {0, 6}}, {{2, 100}, {3, 6}}, {{4, 5}, {5, 6}}};
  for (const auto& [phases, steps] : cases) {
    const auto mapped = phase_range_to_step_range(program, phases);
    EXPECT_TRUE(mapped) << phases.start << ".." << phases.end << ": " << mapped.error().message();
    if (!mapped) continue;
    EXPECT_EQ(*mapped, steps) << phases.start << ".." << phases.end;
  }
  // Two kinds of failure: 3..4 and 5..9 are proper ranges that contain no step, while 2..2 and
  // 3..1 contain no phase. The message is chosen below by whether start is less than end.
  for (const tarn::IndexRange phases :
       {tarn::IndexRange{3, 4}, tarn::IndexRange{5, 9}, tarn::IndexRange{2, 2}, tarn::IndexRange{3, 1}}) {
    const auto mapped = phase_range_to_step_range(program, phases);
    EXPECT_FALSE(mapped) << phases.start << ".." << phases.end;
    if (mapped) continue;
    EXPECT_EQ(mapped.error().message(), phases.start < phases.end
                                            ? "static template phase range does not map to contiguous tile steps"
                                            : "static template phase range is empty");
  }
}

// Steps [1, 1, 3, 2]: phases 1..4 must not run phase 3 before phase 2, and
// phases 1..3 must not leave out the phase-2 step at the end. Phases 2..3 and
// 3..4 fail too: the first step at or past phase 2 is the phase-3 step, so
// the steps between the range's bounds are none, or the phase-3 step
// followed by the phase-2 one.
TEST(PhaseRangeToStepRange, FallingPhasesMapOnlyWhereTheStepsKeepTheirOrder) {
  const auto program = phases_program({1, 1, 3, 2});
  for (const tarn::IndexRange phases : {tarn::IndexRange{1, 4}, tarn::IndexRange{1, 3}, tarn::IndexRange{2, 4},
                                        tarn::IndexRange{2, 3}, tarn::IndexRange{3, 4}}) {
    const auto mapped = phase_range_to_step_range(program, phases);
    EXPECT_FALSE(mapped) << phases.start << ".." << phases.end;
    if (mapped) continue;
    EXPECT_EQ(mapped.error().message(), "static template phase range does not map to contiguous tile steps")
        << phases.start << ".." << phases.end;
  }
  // The fall from phase 3 to 2 lies after this range: the first step at or past phase 1 is step 0
  // and the first at or past phase 2 is step 2, leaving just the two phase-1 steps.
  EXPECT_EQ(phase_range_to_step_range(program, {1, 2}), (tarn::IndexRange{0, 2}));

  // Every step of the range in one contiguous run, but falling inside it.
  const auto fall_inside = phase_range_to_step_range(phases_program({0, 2, 1, 3}), {0, 4});
  ASSERT_FALSE(fall_inside);
  EXPECT_EQ(fall_inside.error().message(), "static template phase range does not map to contiguous tile steps");
}

// Ranges whose steps form one ordered run, but which the bounds of the run
// (the first steps at or past the range's start and end) do not give: a
// step of a later phase comes first, or one of an earlier phase follows.
// Both the planner and the step-by-step reference reject them.
TEST(PhaseRangeToStepRange, RunsThatTheRangeBoundsDoNotGiveFail) {
  struct Case {
    const char* name;
    std::vector<LoweredTileStep> steps;
    tarn::IndexRange phases;
  };
  // In the first case no step reaches phase 2, so the upper bound is the program's end and takes
  // in the phase-0 idle step. In the second, step 0 is already past the range and both bounds are
  // 0, which gives an empty run.
  const std::vector<Case> cases{
      {"an earlier phase follows the run", {exchange(1, true), idle(0)}, {1, 2}},
      {"a later phase precedes the run", {idle(1), exchange(0, true)}, {0, 1}},
  };
  for (const auto& [name, steps, phases] : cases) {
    const LoweredTileProgram program{.tile = 0, .steps = steps};
    const auto mapped = phase_range_to_step_range(program, phases);
    // The streamed text is evaluated only when the expectation fails, which is when mapped holds a
    // value, so reading *mapped here is valid.
    EXPECT_FALSE(mapped) << name << ": " << ::testing::PrintToString(*mapped);
    if (mapped) continue;
    EXPECT_EQ(mapped.error().message(), "static template phase range does not map to contiguous tile steps") << name;
    // Asks the reference the same question, and below requires the same message, so planner and
    // reference cannot drift apart in how they reject a range.
    const auto expected = reference::phase_range(steps, phases);
    EXPECT_FALSE(expected) << name;
    if (expected) continue;
    EXPECT_EQ(expected.error().message(), mapped.error().message()) << name;
  }

  // The second instance's run is followed by a step of an earlier phase.
  const reference::Inputs inputs{
      .program = {.tile = 0, .steps = {exchange(1, true), exchange(2, true), idle(0)}},
      .plan_addresses = {0x52000, 0x52020},
      .plan_patches = {},
      .regions = {{"t", {{1, 2}, {2, 3}}}},
      .cursor = 0x53000,
      .runs_enabled = true,
  };
  // The first instance maps to step 0. The second starts at step 1 and, with no step at or past
  // phase 3, runs to the program's end, so it takes in the phase-0 idle step and the whole plan
  // fails.
  const auto planned =
      plan_static_templates(inputs.program, inputs.plan_addresses, inputs.plan_patches, inputs.regions, inputs.cursor);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "static template phase range does not map to contiguous tile steps");
  EXPECT_EQ(reference::static_templates(inputs).message, planned.error().message());
}

// The indexed lookup against the rule itself: the steps from the first one
// at or past the range's start to the first one at or past its end, which
// must be non-empty, hold only and all of the range's steps, and not fall.
TEST(PhaseRangeToStepRange, AgreesWithTheRuleOnRandomPrograms) {
  // The fixed seed keeps the sequence of programs repeatable, so a failing round can be run again.
  std::mt19937 random(5);
  std::uniform_int_distribution<std::size_t> phase(0, 6);
  std::uniform_int_distribution<std::size_t> length(0, 9);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::size_t> phases(length(random));
    for (auto& p : phases) p = phase(random);
    // Even rounds are sorted so that many ranges do map; unsorted programs mostly test rejection.
    // A length of 0 also gives empty programs, for which no range may map.
    if (round % 2 == 0) std::ranges::sort(phases);
    const auto program = phases_program(phases);
    // Phases go up to 6 but ranges reach 8, so ranges wholly past the last phase are covered too.
    // That is 36 ranges for each program.
    for (std::size_t start = 0; start < 8; ++start) {
      for (std::size_t end = start + 1; end <= 8; ++end) {
        // Gives the program's length when no step reaches the bound, which makes the end of the
        // program the upper bound of the run.
        const auto first_at_least = [&](std::size_t bound) {
          return static_cast<std::size_t>(std::ranges::find_if(phases, [&](std::size_t p) { return p >= bound; }) -
                                          phases.begin());
        };
        const std::size_t from = first_at_least(start);
        const std::size_t to = first_at_least(end);
        std::vector<std::size_t> inside;
        for (std::size_t i = 0; i < phases.size(); ++i) {
          if (phases[i] >= start && phases[i] < end) inside.push_back(i);
        }
        // Compares the range's own steps with the two bounds. For phases 1, 1, 3, 2 and range
        // 1..3, inside is steps 0, 1 and 3 and the bounds are 0 and 2; the last step plus one is
        // 4, not 2, so the range must not map.
        bool maps = !inside.empty() && inside.front() == from && inside.back() + 1 == to &&
                    inside.back() - inside.front() + 1 == inside.size();
        for (std::size_t k = 1; maps && k < inside.size(); ++k) maps = phases[inside[k]] >= phases[inside[k - 1]];

        const auto mapped = phase_range_to_step_range(program, {start, end});
        // Fatal on purpose: it stops at the first disagreement, and it ensures that mapped holds a
        // value wherever it is read below.
        ASSERT_EQ(mapped.has_value(), maps) << "round " << round << " range " << start << ".." << end;
        if (maps) {
          EXPECT_EQ(*mapped, (tarn::IndexRange{from, to}));
        }
      }
    }
  }
}

// Whole templates over a program whose phases fall elsewhere still plan the
// part that keeps its order.
TEST(PlanStaticTemplates, RegionsPlanWhereAFallingProgramKeepsItsOrder) {
  // The falls, from 1 to 0 and from 9 to 8, lie outside phases 2 to 5. The leading ones shift
  // nothing here, as phase 2 is still first reached at step 2.
  const auto program = phases_program({1, 0, 2, 3, 4, 5, 9, 8});

  const auto plan =
      single_plan(plan_static_templates(program, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {{"t", {{2, 4}, {4, 6}}}}, 0));

  EXPECT_EQ(plan.instance_steps, (std::vector<tarn::IndexRange>{{2, 4}, {4, 6}}));
  // Plan addresses are counted over the whole program, not from the region's start: steps 2 and 3
  // are the third and fourth exchanges and take addresses 3 and 4.
  EXPECT_EQ(plan.records, (std::vector<Record>{{value(3), value(4)}, {value(5), value(6)}}));
}

TEST(StepPhase, IsThePhaseEveryStepKindCarries) {
  // One step of each kind built by the fixtures, each with a different phase, so a value read from
  // the wrong alternative would not match by chance.
  EXPECT_EQ(step_phase(exchange(3, true)), 3u);
  EXPECT_EQ(step_phase(compute(4, 0x54000, {})), 4u);
  EXPECT_EQ(step_phase(idle(5)), 5u);
}

}  // namespace
