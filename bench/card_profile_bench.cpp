// The card path on a realistic card (the demo's synthetic program: every
// exchange phase carries a transfer from every tile, every compute phase one
// command per tile), 1000 lowered steps per tile:
//   - profile_card at 184 and 1472 tiles on one thread (the growth from one
//     to the other should be linear: 8 times the tiles), and at 1472 tiles
//     on two threads;
//   - deep copies of the same card's ProfileStep records, the yardstick of
//     profile_card on one thread;
//   - profile_steps tile by tile through the index, the per-tile path;
//   - decode_card beside a memcpy of the profile region it reads, both into
//     fresh memory and into memory reused from the last run;
//   - CardProfileBuilder on a layout of the demo's 20 layers, tile by tile
//     and in batches of steps.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "tarn/runtime/card_builder.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/schedule_index.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

using tarn_runtime::ProfileGranularity;

constexpr std::size_t kLoweredStepsPerTile = 1000;
constexpr std::size_t kLoweredStepsPerLayer = 4;  // exchange, GEMM, exchange, GeLU

const tarn_synthetic_card::SyntheticProgram& card(std::size_t tiles) {
  static std::map<std::size_t, std::unique_ptr<tarn_synthetic_card::SyntheticProgram>> cards;
  auto& made = cards[tiles];
  if (!made) {
    made = std::make_unique<tarn_synthetic_card::SyntheticProgram>(
        tarn_synthetic_card::synthetic_program(tiles, kLoweredStepsPerTile / kLoweredStepsPerLayer));
  }
  return *made;
}

void BM_ProfileCard(benchmark::State& state) {
  const auto& program = card(static_cast<std::size_t>(state.range(0)));
  const auto threads = static_cast<std::size_t>(state.range(1));
  const auto granularity = static_cast<ProfileGranularity>(state.range(2));
  std::size_t steps = 0;
  for (auto _ : state) {
    auto profile =
        tarn_runtime::profile_card(program.graph.schedule, program.programs, granularity, {.threads = threads});
    steps = profile.step_count();
    benchmark::DoNotOptimize(profile);
    state.PauseTiming();
    profile = {};
    state.ResumeTiming();
  }
  state.counters["steps"] = static_cast<double>(steps);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(steps));
}
BENCHMARK(BM_ProfileCard)
    ->ArgNames({"tiles", "threads", "granularity"})
    ->Args({184, 1, 2})
    ->Args({1472, 1, 2})
    ->Args({1472, 2, 2})
    ->Args({184, 1, 1})
    ->Args({1472, 1, 1})
    ->Args({1472, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The records profile_card stands for: every tile's steps, copied deeply.
void BM_DeepCopyRecords(benchmark::State& state) {
  const auto& program = card(static_cast<std::size_t>(state.range(0)));
  const auto granularity = static_cast<ProfileGranularity>(state.range(1));
  const auto profile = tarn_runtime::profile_card(program.graph.schedule, program.programs, granularity);
  std::vector<std::vector<tarn_package::ProfileStep>> records;
  for (std::size_t t = 0; t < profile.tile_count(); ++t) records.push_back(profile.materialise(t).steps);
  for (auto _ : state) {
    auto copy = records;
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(profile.step_count()));
}
BENCHMARK(BM_DeepCopyRecords)
    ->ArgNames({"tiles", "granularity"})
    ->Args({1472, 2})
    ->Args({1472, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The per-tile path, tile after tile through one index.
void BM_ProfileStepsEachTile(benchmark::State& state) {
  const auto& program = card(static_cast<std::size_t>(state.range(0)));
  const tarn_runtime::ScheduleIndex index(program.graph.schedule);
  for (auto _ : state) {
    std::size_t steps = 0;
    for (const auto& tile : program.programs) {
      auto result = tarn_runtime::profile_steps(index, tile, ProfileGranularity::Step);
      steps += result.steps.size();
      benchmark::DoNotOptimize(result);
    }
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(BM_ProfileStepsEachTile)
    ->ArgName("tiles")
    ->Arg(1472)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

struct DecodeFixture {
  tarn_synthetic_card::CardRun run;
  std::span<const std::byte> region;
};

const DecodeFixture& decode_fixture() {
  static const DecodeFixture fixture = [] {
    DecodeFixture made{.run = tarn_synthetic_card::simulate_card_run(card(1472)), .region = {}};
    made.region = std::as_bytes(std::span(made.run.host_result)).subspan(made.run.layout.output_offset);
    return made;
  }();
  return fixture;
}

void BM_DecodeCard(benchmark::State& state) {
  const auto& fixture = decode_fixture();
  for (auto _ : state) {
    auto samples = tarn_runtime::decode_card(fixture.run.card, fixture.run.layout,
                                             std::as_bytes(std::span(fixture.run.host_result)), 1'330'000'000);
    benchmark::DoNotOptimize(samples);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.region.size()));
}
BENCHMARK(BM_DecodeCard)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding run after run into the same arrays: no fresh pages to fault in.
void BM_DecodeCardInto(benchmark::State& state) {
  const auto& fixture = decode_fixture();
  tarn_runtime::CardSamples samples;
  for (auto _ : state) {
    auto decoded =
        tarn_runtime::decode_card_into(fixture.run.card, fixture.run.layout,
                                       std::as_bytes(std::span(fixture.run.host_result)), 1'330'000'000, samples);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(samples);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.region.size()));
}
BENCHMARK(BM_DecodeCardInto)->Unit(benchmark::kMillisecond)->UseRealTime();

// What reading the profile region costs at the least: copying it into a
// fresh buffer.
void BM_MemcpyProfileRegion(benchmark::State& state) {
  const auto& fixture = decode_fixture();
  for (auto _ : state) {
    auto copy = std::make_unique_for_overwrite<std::byte[]>(fixture.region.size());
    std::memcpy(copy.get(), fixture.region.data(), fixture.region.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.region.size()));
}
BENCHMARK(BM_MemcpyProfileRegion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyProfileRegionInto(benchmark::State& state) {
  const auto& fixture = decode_fixture();
  std::vector<std::byte> copy(fixture.region.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), fixture.region.data(), fixture.region.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fixture.region.size()));
}
BENCHMARK(BM_MemcpyProfileRegionInto)->Unit(benchmark::kMillisecond)->UseRealTime();

// A layout's card built as a capture's reader builds it, on one thread:
// whole tiles through one reused tile (batch 0), or tiles announced and
// their steps in batches of `batch` steps through one reused record and
// batch, cut anywhere in the tiles. Per step the two should cost the same.
// The demo's 20 layers (120 steps a tile).
const tarn_runtime::ProfileLayout& layout_of(std::size_t tiles) {
  static std::map<std::size_t, std::unique_ptr<tarn_runtime::ProfileLayout>> layouts;
  auto& made = layouts[tiles];
  if (!made) {
    made = std::make_unique<tarn_runtime::ProfileLayout>(
        tarn_synthetic_card::simulate_profiled_run(tarn_synthetic_card::synthetic_program(tiles, 20)).layout);
  }
  return *made;
}

void BM_BuildLayoutCard(benchmark::State& state) {
  const auto& layout = layout_of(static_cast<std::size_t>(state.range(0)));
  const auto batch_size = static_cast<std::size_t>(state.range(1));
  std::size_t steps = 0;
  for (auto _ : state) {
    tarn_runtime::CardProfileBuilder builder;
    builder.set_output_offset(layout.output_offset);
    if (batch_size == 0) {
      tarn_runtime::ProfileTileLayout reused;
      for (const auto& tile : layout.tiles) {
        reused = tile;
        builder.add_tile(reused);
      }
    } else {
      for (const auto& tile : layout.tiles) {
        builder.add_tile_head({.physical_tile = tile.physical_tile,
                               .file_offset = tile.file_offset,
                               .boundary_samples = tile.boundary_samples},
                              tile.steps.size());
      }
      tarn_runtime::CardStepBatch batch;
      tarn_package::ProfileStep record;
      for (const auto& tile : layout.tiles) {
        for (const auto& step : tile.steps) {
          record = step;
          batch.add_step(record);
          if (batch.size() == batch_size) builder.add_steps(batch);
        }
      }
      builder.add_steps(batch);
    }
    auto card = std::move(builder).finish();
    steps = card.card.step_count();
    benchmark::DoNotOptimize(card);
    state.PauseTiming();
    card = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(steps));
}
BENCHMARK(BM_BuildLayoutCard)
    ->ArgNames({"tiles", "batch"})
    ->Args({184, 0})
    ->Args({184, 4096})
    ->Args({1472, 0})
    ->Args({1472, 64})
    ->Args({1472, 4096})
    ->Args({1472, 65536})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
