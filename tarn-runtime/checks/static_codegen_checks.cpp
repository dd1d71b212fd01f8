#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cases.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"
#include "tarn/runtime/static_codegen/runs.hpp"
#include "tarn/runtime/static_codegen/templates.hpp"
#include "tarn/runtime/testing/static_codegen_fixtures.hpp"

namespace tarn_runtime::static_codegen::tests {

using tarn_compiler::LoweredTileProgram;

namespace {

// The value the case needs, or an internal stop that carries the error.
template <class T>
T required(tarn::Result<T> result, std::string_view what) {
  if (!result) tarn::internal_error(std::string(what) + " failed: " + result.error().message());
  return std::move(*result);
}

}  // namespace

void templates_align_rotated_tile_work_by_global_phase() {
  const LoweredTileProgram program{
      .tile = 7,
      .steps = {exchange(0, true), compute_with_operation(1, 0x54000, {}, "gemm_f16_accumulate"),
                compute_with_operation(1, 0x58000, {}, "add_f16"), exchange(2, false),
                compute_with_operation(3, 0x5C000, {}, "add_f16")},
  };
  const std::vector<StaticTemplateRegion> regions{{.name = "encoder_layer", .phase_instances = {{0, 2}, {2, 4}}}};
  const std::vector<std::optional<StaticPlanPatch>> plan_patches{
      StaticPlanPatch{.word_address = 0x52004, .word_offset = 1, .instruction = 0x78001238}, std::nullopt};
  const std::vector<std::uint32_t> plan_addresses{0x52000, 0x52020};

  const auto [templates, end] =
      required(plan_static_templates(program, plan_addresses, plan_patches, regions, 0x53002), "plan_static_templates");

  ASSERT_EQ(templates.size(), 1u);
  const auto& plan = templates[0];
  EXPECT_EQ(plan.name, "encoder_layer");
  EXPECT_EQ(plan.instance_steps, (std::vector<tarn::IndexRange>{{0, 3}, {3, 5}}));
  ASSERT_EQ(plan.steps.size(), 3u);

  const auto* exchange_step = std::get_if<StaticTemplateStep::Exchange>(&plan.steps[0]);
  ASSERT_NE(exchange_step, nullptr);
  EXPECT_EQ(exchange_step->sender_word_offset, std::optional<std::uint16_t>(1));
  EXPECT_FALSE(exchange_step->dynamic_sender_offset);
  EXPECT_TRUE(exchange_step->active);
  EXPECT_TRUE(exchange_step->dynamic_active);

  const auto* rotated = std::get_if<StaticTemplateStep::Compute>(&plan.steps[1]);
  ASSERT_NE(rotated, nullptr);
  EXPECT_TRUE(rotated->dynamic_kernel);
  EXPECT_FALSE(rotated->conditional);

  const auto* extra = std::get_if<StaticTemplateStep::Compute>(&plan.steps[2]);
  ASSERT_NE(extra, nullptr);
  EXPECT_TRUE(extra->conditional);

  ASSERT_EQ(plan.records.size(), 2u);
  ASSERT_EQ(plan.record_addresses.size(), 2u);
  EXPECT_EQ(plan.records[0].size(), plan.records[1].size());
  const auto record_words = tarn::checked_narrow<std::uint32_t>(plan.records[0].size());
  ASSERT_TRUE(record_words.has_value());
  const auto record_bytes = tarn::checked_mul(*record_words, 4u);
  ASSERT_TRUE(record_bytes.has_value());
  const auto both_records = tarn::checked_mul(*record_bytes, 2u);
  ASSERT_TRUE(both_records.has_value());
  const auto span = tarn::checked_sub(end, plan.record_addresses[0]);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(*span, *both_records);
}

void plans_fixed_compute_abi_run_with_per_exchange_table() {
  const LoweredTileProgram program{
      .tile = 7,
      .steps = {exchange(0, true), compute(1, 0x54000, {}), exchange(2, false), compute(3, 0x54000, {}),
                exchange(4, true), compute(5, 0x54000, {})},
  };
  const std::vector<std::uint32_t> plans{0x52000, 0x52020, 0x52040};

  const auto [runs, end] =
      required(plan_exchange_compute_runs(program, plans, 0x53002, true), "plan_exchange_compute_runs");

  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run.start_step, 0u);
  EXPECT_EQ(run.iterations, 3u);
  EXPECT_EQ(run.table_address % 4, 0u);
  ASSERT_EQ(run.table_entries.size(), run.iterations);
  constexpr std::array activities{true, false, true};
  for (std::size_t k = 0; k < run.table_entries.size(); ++k) {
    const std::uint32_t entry = run.table_entries[k];
    EXPECT_EQ(entry & ~1u, plans[k]) << "entry " << k;
    EXPECT_EQ((entry & 1u) != 0, activities[k]) << "entry " << k;
  }
  const auto iterations = tarn::checked_narrow<std::uint32_t>(run.iterations);
  ASSERT_TRUE(iterations.has_value());
  const auto table_bytes = tarn::checked_mul(*iterations, 4u);
  ASSERT_TRUE(table_bytes.has_value());
  const auto span = tarn::checked_sub(end, run.table_address);
  ASSERT_TRUE(span.has_value());
  EXPECT_EQ(*span, *table_bytes);
}

void leaves_irregular_or_argument_taking_calls_unrolled() {
  const LoweredTileProgram irregular{
      .tile = 7,
      .steps = {exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), compute(3, 0x58000, {}),
                exchange(4, true), compute(5, 0x58000, {64}), exchange(6, true), compute(7, 0x58000, {64})},
  };

  const auto [runs, end] =
      required(plan_exchange_compute_runs(irregular, {0x52000, 0x52020, 0x52040, 0x52060}, 0x53000, true),
               "plan_exchange_compute_runs");

  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(end, 0x53000u);
}

void profiling_can_disable_compaction_without_changing_plan_extent() {
  const LoweredTileProgram program{
      .tile = 7,
      .steps = {exchange(0, true), compute(1, 0x54000, {}), exchange(2, true), compute(3, 0x54000, {})},
  };

  const auto [runs, end] =
      required(plan_exchange_compute_runs(program, {0x52000, 0x52020}, 0x53000, false), "plan_exchange_compute_runs");

  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(end, 0x53000u);
}

}  // namespace tarn_runtime::static_codegen::tests
