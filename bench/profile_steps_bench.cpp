// profile_steps over one tile's program of up to 10^5 lowered steps, at Step
// and Phase granularity. The program repeats blocks of an exchange phase
// followed by a compute phase with four commands for the profiled tile
// (every tenth compute phase has none, so the tile idles there).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tarn/runtime/profile_steps.hpp"

namespace {

using namespace tarn_compiler;

// The two halves must agree: each lowered step names its phase by index into schedule.phases, so
// they are built together.
struct Fixture {
  Schedule schedule;
  LoweredTileProgram program;
};

// With n below 4, block * 8 + n gives each command of a tile its own output id: block 3 uses 24 to
// 27. The same block and n on another tile give the same id.
KernelCommand kernel_command(std::uint16_t tile, std::size_t block, std::size_t n) {
  return {.tile = tile,
          .output = TensorId{block * 8 + n},
          .inputs = {TensorId{1}, TensorId{2}},
          .arguments = {64},
          .specialization = {.operation = "gemm_f32_accumulate",
                             .shape = {64, 64, 64},
                             .worker_count = 6,
                             .role = "inner-block-" + std::to_string(n),
                             .alignment = 32},
          .metadata = {{"label", "GEMM block " + std::to_string(block)}, {"layer", std::to_string(block % 24)}}};
}

// An ordinary block adds five lowered steps and an idle one two, so ten blocks make 47. For 1000
// steps, 210 blocks give 987, two more give 997, and the last is cut after its exchange and two
// commands.
Fixture build(std::size_t lowered_steps) {
  constexpr std::uint16_t tile = 0;
  Fixture fixture;
  fixture.program.tile = tile;
  auto& phases = fixture.schedule.phases;
  auto& steps = fixture.program.steps;
  for (std::size_t block = 0; steps.size() < lowered_steps; ++block) {
    // Taken before the push, so the size is the index the new phase gets: block 3 has its exchange
    // at 6 and its compute at 7.
    const std::size_t exchange = phases.size();
    phases.push_back(
        Phase::Exchange{.transfers = {
                            {.source_tile = tile, .destination_tile = 1, .tensor = TensorId{block}, .bytes = 4096},
                            {.source_tile = 2, .destination_tile = tile, .tensor = TensorId{block}, .bytes = 4096},
                            {.source_tile = 1, .destination_tile = 2, .tensor = TensorId{block}, .bytes = 4096},
                            {.source_tile = 3, .destination_tile = 1, .tensor = TensorId{block}, .bytes = 4096},
                        }});
    const std::size_t compute = phases.size();
    const bool idle = block % 10 == 9;
    Phase::Compute phase{.op = OpId{block}, .commands = {}};
    for (std::size_t n = 0; n < 4; ++n) {
      // The profiled tile's command goes in ahead of tile 1's, which puts its commands at even
      // positions; the lowering below relies on this order.
      if (!idle) phase.commands.push_back(kernel_command(tile, block, n));
      phase.commands.push_back(kernel_command(1, block, n));
    }
    steps.push_back(LoweredTileStep::Exchange{.phase = exchange, .epoch = block, .row = {0x40C00001}});
    if (idle) {
      steps.push_back(LoweredTileStep::IdleCompute{.op = OpId{block}, .phase = compute});
    } else {
      // The size check can end the last block early, while its schedule phase still holds all four
      // commands per tile.
      for (std::size_t n = 0; n < 4 && steps.size() < lowered_steps; ++n) {
        const auto& command = phase.commands[2 * n];
        steps.push_back(LoweredComputeCommand{.op = OpId{block},
                                              .phase = compute,
                                              .output = command.output,
                                              .inputs = command.inputs,
                                              .output_address = 0x80000,
                                              .input_addresses = {0x50000, 0x54000},
                                              .arguments = command.arguments,
                                              .specialization = command.specialization,
                                              .metadata = command.metadata});
      }
    }
    // Moved in only now, because the loop above copies from phase.commands.
    phases.push_back(std::move(phase));
  }
  return fixture;
}

// The fixture is built outside the timed loop, but freeing each result falls inside it.
void run(benchmark::State& state, tarn_runtime::ProfileGranularity granularity) {
  const Fixture fixture = build(static_cast<std::size_t>(state.range(0)));
  std::size_t produced = 0;
  for (auto _ : state) {
    auto result = tarn_runtime::profile_steps(fixture.schedule, fixture.program, granularity);
    produced = result.steps.size();
    benchmark::DoNotOptimize(result);
  }
  // Counts the steps requested, not the profile steps produced, so both granularities are rated on
  // the same input.
  state.SetItemsProcessed(state.iterations() * state.range(0));  // lowered steps per second
  state.counters["profile_steps"] = static_cast<double>(produced);
  // Gives the complexity fit its N; the registrations below ask for a linear one.
  state.SetComplexityN(state.range(0));
}

void BM_ProfileStepsStep(benchmark::State& state) { run(state, tarn_runtime::ProfileGranularity::Step); }
void BM_ProfileStepsPhase(benchmark::State& state) { run(state, tarn_runtime::ProfileGranularity::Phase); }

// Runs at 1000, 10000 and 100000 steps, three points for the fit.
BENCHMARK(BM_ProfileStepsStep)
    ->RangeMultiplier(10)
    ->Range(1'000, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ProfileStepsPhase)
    ->RangeMultiplier(10)
    ->Range(1'000, 100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
