// ProfileLayout::decode of a whole card: 1472 tiles of 1000 steps each, with
// separate start/end values and with shared boundary values. "Labelled"
// steps carry names and metadata that live on the heap, as real steps do;
// "bare" steps fit in their inline storage, which leaves the cost of reading
// the host result and building the samples.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn/runtime/profile_layout.hpp"

namespace {

constexpr std::uint32_t kTiles = 1472;
constexpr std::uint32_t kStepsPerTile = 1000;

tarn_package::ProfileStep make_step(std::uint32_t i, bool labelled) {
  tarn_package::ProfileStep step{.local_index = i, .phase = i, .kind = tarn_package::ProfileStepKind::Compute};
  if (labelled) {
    step.operation = "GEMM block (2, 5) inner block " + std::to_string(i);
    step.kernel = "gemm_f32_accumulate";
    step.metadata = {{"role", "inner-block-3"}, {"shape", "64x64x64"}, {"worker_count", "6"}, {"layer", "3"}};
  } else {
    step.operation = "step";
  }
  return step;
}

void BM_ProfileDecode(benchmark::State& state) {
  const bool boundary_samples = state.range(0) != 0;
  const bool labelled = state.range(1) != 0;
  const std::size_t tile_bytes = boundary_samples ? 4 * (kStepsPerTile + 1) : 8 * kStepsPerTile;

  tarn_runtime::ProfileLayout layout{.output_offset = 64, .tiles = {}};
  std::vector<tarn_package::ProfileStep> steps;
  for (std::uint32_t i = 0; i < kStepsPerTile; ++i) steps.push_back(make_step(i, labelled));
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    layout.tiles.push_back({.physical_tile = tile,
                            .file_offset = tile * tile_bytes,
                            .steps = steps,
                            .boundary_samples = boundary_samples});
  }
  std::vector<std::byte> output(layout.output_offset + kTiles * tile_bytes);
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = static_cast<std::byte>(i * 131);

  for (auto _ : state) {
    auto report = tarn_runtime::ProfileLayout::decode(layout, output, 1'330'000'000);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(state.iterations() * kTiles * kStepsPerTile);  // samples per second
  state.SetBytesProcessed(state.iterations() * kTiles * static_cast<std::int64_t>(tile_bytes));
}

// The yardstick of decoding: a deep copy of every tile's steps, which the
// report holds once decoded.
void BM_CopySteps(benchmark::State& state) {
  const bool labelled = state.range(0) != 0;
  std::vector<tarn_package::ProfileStep> steps;
  for (std::uint32_t i = 0; i < kStepsPerTile; ++i) steps.push_back(make_step(i, labelled));
  const std::vector<std::vector<tarn_package::ProfileStep>> tiles(kTiles, steps);
  {
    // The first copy takes the process's fresh pages; decoding, run many
    // times, reuses them.
    auto warm_up = tiles;
    benchmark::DoNotOptimize(warm_up);
  }
  for (auto _ : state) {
    auto copy = tiles;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kTiles * kStepsPerTile);
}
BENCHMARK(BM_CopySteps)->ArgName("labelled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ProfileDecode)
    ->ArgNames({"boundary", "labelled"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
