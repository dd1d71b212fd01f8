// Static code generation planning on a 10^5-step tile program: templates
// with few or many instances (the cost must follow the steps, not the
// instance count), and compact runs over regular and irregular programs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tarn/runtime/static_codegen/runs.hpp"
#include "tarn/runtime/static_codegen/templates.hpp"

namespace {

using namespace tarn_runtime::static_codegen;
using tarn_compiler::LoweredComputeCommand;
using tarn_compiler::LoweredTileProgram;
using tarn_compiler::LoweredTileStep;

constexpr std::size_t kSteps = 100'000;

LoweredTileStep exchange(std::size_t phase, bool active) {
  return LoweredTileStep::Exchange{.phase = phase, .epoch = 0, .row = {active ? 0x40C00001u : 0x40C00000u}};
}

LoweredTileStep call(std::size_t phase, std::uint32_t input_address) {
  return LoweredComputeCommand{.phase = phase,
                               .output_address = 0x80000,
                               .input_addresses = {0x50000, input_address},
                               .specialization = {.operation = "gemm_f16_accumulate"}};
}

// Alternating exchange and compute phases, two calls per compute phase, one
// step per exchange; instance i's second call reads its own input.
struct TemplateWorkload {
  LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  std::vector<std::optional<StaticPlanPatch>> plan_patches;
  std::vector<tarn_runtime::StaticTemplateRegion> regions;
};

TemplateWorkload template_workload(std::size_t instances, bool falling) {
  TemplateWorkload workload;
  const std::size_t phases_per_instance = 2 * (kSteps / instances / 3);
  auto& steps = workload.program.steps;
  steps.reserve(kSteps);
  // A stray step of a late phase ahead of the region makes the phases fall
  // once, which takes the planner off its binary search.
  if (falling) {
    steps.push_back(exchange(instances * phases_per_instance + 10, true));
    workload.plan_addresses.push_back(0x5FFFC);
    workload.plan_patches.emplace_back();
  }
  tarn_runtime::StaticTemplateRegion region{.name = "layer", .phase_instances = {}};
  std::size_t phase = 0;
  for (std::size_t i = 0; i < instances; ++i) {
    region.phase_instances.push_back({phase, phase + phases_per_instance});
    for (std::size_t p = 0; p < phases_per_instance; p += 2, phase += 2) {
      steps.push_back(exchange(phase, (p / 2 + i) % 3 != 0));
      workload.plan_addresses.push_back(static_cast<std::uint32_t>(0x60000 + 4 * workload.plan_addresses.size()));
      workload.plan_patches.push_back(StaticPlanPatch{.word_address = 0x52004, .word_offset = 1, .instruction = 7});
      steps.push_back(call(phase + 1, 0x54000));
      steps.push_back(call(phase + 1, static_cast<std::uint32_t>(0x58000 + 4 * i)));
    }
  }
  workload.regions.push_back(std::move(region));
  return workload;
}

void BM_PlanStaticTemplates(benchmark::State& state) {
  const auto workload = template_workload(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto planned = plan_static_templates(workload.program, workload.plan_addresses, workload.plan_patches,
                                         workload.regions, 0x53000);
    if (!planned) {
      state.SkipWithError(planned.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(planned);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(workload.program.steps.size()));
}
BENCHMARK(BM_PlanStaticTemplates)
    ->ArgNames({"instances", "falling"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

// Exchange/compute pairs; every `period`-th call reads another input, which
// ends a run there (period 1: no run at all).
LoweredTileProgram runs_program(std::size_t period) {
  LoweredTileProgram program;
  program.steps.reserve(kSteps);
  for (std::size_t pair = 0; pair < kSteps / 2; ++pair) {
    program.steps.push_back(exchange(2 * pair, pair % 2 == 0));
    const bool odd_one_out = period == 1 ? pair % 2 == 1 : pair % period == period - 1;
    program.steps.push_back(call(2 * pair + 1, odd_one_out ? 0x58000 : 0x54000));
  }
  return program;
}

void BM_PlanExchangeComputeRuns(benchmark::State& state) {
  const auto program = runs_program(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint32_t> plan_addresses(kSteps / 2);
  for (std::size_t k = 0; k < plan_addresses.size(); ++k)
    plan_addresses[k] = static_cast<std::uint32_t>(0x60000 + 32 * k);
  std::size_t runs = 0;
  for (auto _ : state) {
    auto planned = plan_exchange_compute_runs(program, plan_addresses, 0x53000, true);
    if (!planned) {
      state.SkipWithError(planned.error().message().c_str());
      break;
    }
    runs = planned->runs.size();
    benchmark::DoNotOptimize(planned);
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(program.steps.size()));
}
BENCHMARK(BM_PlanExchangeComputeRuns)->ArgName("period")->Arg(1)->Arg(8)->Arg(kSteps)->Unit(benchmark::kMillisecond);

}  // namespace
