// The replay on the demo's synthetic card (167 layers: 1002 profile steps a
// tile), beside read_capture of the same card's capture, in one run: at
// the full card's 1472 tiles (1.47 M steps) and an eighth of them.
//
//   Read/tiles:N          read_capture of the card's capture.jsonl (every core),
//                         written once into a scratch folder, read from the page cache
//   Attribution/tiles:N   attribute_card of the card (every core), for scale
//   Index/tiles:N         index_replay (every core), with its bytes per step
//                         (index_bytes_per_step) and the heap it reached beyond
//                         the card and its samples while made (peak_bytes_per_step)
//   Replay/tiles:N        one replay_card: the GEMMs twice as fast
//   Opportunities/tiles:N replay_opportunities (every core): every row
//   ReportExtra/tiles:N   what tarn report adds for what would help most: the
//                         index made afresh, every opportunity, both tables' CSV
//                         texts and the page's section (report_page of them alone)
//
// Targets, at 1472 tiles: one replay within 0.05 of the read, the
// opportunities within 0.25 of it, the report's extra within 0.25 of it,
// and the index within 8 bytes a step.
// Run with --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// so that the cases compared share the machine's slow and fast phases.
// Making the card pays the first touch of its memory; each index is made
// afresh (its pages fresh too), the replays read one index made before.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "heap_accounting.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/opportunity_csv.hpp"
#include "tarn/report/opportunity_tables.hpp"
#include "tarn/report/replay.hpp"
#include "tarn/report/replay_opportunities.hpp"
#include "tarn/report/report_page.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLayers = 167;

struct Scratch {
  fs::path folder = fs::temp_directory_path() / ("tarn-bench-replay-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(folder); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const fs::path& scratch() {
  static const Scratch made;
  return made.folder;
}

// A card, its samples and its capture on disk; the graph is dropped once
// written.
struct Card {
  tarn_runtime::CardProfile card;
  tarn_runtime::CardProfileLayout layout;
  tarn_runtime::CardSamples samples;
  fs::path capture;
  std::unique_ptr<tarn_report::ReplayIndex> index;  // made once, for the replays
};

const Card& card_of(std::size_t tiles) {
  static std::map<std::size_t, Card> cards;
  auto found = cards.find(tiles);
  if (found != cards.end()) return found->second;
  auto program = tarn_synthetic_card::synthetic_program(tiles, kLayers);
  auto run = tarn_synthetic_card::simulate_card_run(program);
  Card card;
  card.capture = scratch() / ("card-" + std::to_string(tiles) + ".jsonl");
  {
    tarn_capture::Capture capture{.graph = std::move(program.graph),
                                  .profile = {.card = std::move(run.card), .layout = std::move(run.layout)},
                                  .clock_hz = tarn_synthetic_card::kDemoClockHz,
                                  .host_result_path = "host-result-" + std::to_string(tiles) + ".bin",
                                  .host_result = std::move(run.host_result)};
    if (!tarn_capture::write_capture(card.capture, capture)) std::abort();
    card.card = std::move(capture.profile.card);
    card.layout = std::move(capture.profile.layout);
    auto samples = tarn_runtime::decode_card(card.card, card.layout, std::as_bytes(std::span(capture.host_result)),
                                             tarn_synthetic_card::kDemoClockHz);
    if (!samples) std::abort();
    card.samples = std::move(*samples);
  }
  Card& kept = cards.emplace(tiles, std::move(card)).first->second;
  auto index = tarn_report::index_replay(kept.card, kept.layout, kept.samples);
  if (!index) std::abort();
  kept.index = std::make_unique<tarn_report::ReplayIndex>(std::move(*index));
  return kept;
}

std::size_t tiles_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void set_steps(benchmark::State& state, const Card& card) {
  state.counters["steps"] = static_cast<double>(card.samples.size());
}

void BM_Read(benchmark::State& state) {
  const Card& card = card_of(tiles_of(state));
  if (auto warm = tarn_capture::read_capture(card.capture); !warm) state.SkipWithError(warm.error().message().c_str());
  for (auto _ : state) {
    auto capture = tarn_capture::read_capture(card.capture);
    if (!capture) {
      state.SkipWithError(capture.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(capture);
    // Reading ends with the result in hand; giving it back is not part of it.
    state.PauseTiming();
    capture = tarn::fail("");
    state.ResumeTiming();
  }
  set_steps(state, card);
}

void BM_Attribution(benchmark::State& state) {
  const Card& card = card_of(tiles_of(state));
  for (auto _ : state) {
    auto attribution = tarn_report::attribute_card(card.card, card.layout, card.samples);
    if (!attribution) state.SkipWithError(attribution.error().message().c_str());
    benchmark::DoNotOptimize(attribution);
  }
  set_steps(state, card);
}

void BM_Index(benchmark::State& state) {
  const Card& card = card_of(tiles_of(state));
  std::int64_t peak = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto before = tarn_bench::start_heap_peak();
    auto index = tarn_report::index_replay(card.card, card.layout, card.samples);
    peak = std::max(peak, tarn_bench::heap_peak() - before);
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      break;
    }
    bytes = index->memory_bytes();
    state.counters["stretches"] = static_cast<double>(index->stretch_count());
    benchmark::DoNotOptimize(index);
  }
  set_steps(state, card);
  const auto steps = static_cast<double>(card.samples.size());
  state.counters["index_bytes_per_step"] = static_cast<double>(bytes) / steps;
  state.counters["peak_bytes_per_step"] = static_cast<double>(peak) / steps;
}

void BM_Replay(benchmark::State& state) {
  const Card& card = card_of(tiles_of(state));
  const auto change = tarn_report::parse_replay_change(std::string(tarn_synthetic_card::kGemmKernel) + ":1/2");
  if (!change) std::abort();
  std::int64_t saving = 0;
  for (auto _ : state) {
    auto replay = tarn_report::replay_card(*card.index, std::span(&*change, 1));
    if (!replay) {
      state.SkipWithError(replay.error().message().c_str());
      break;
    }
    saving = replay->saving_cycles();
    benchmark::DoNotOptimize(replay);
  }
  set_steps(state, card);
  state.counters["saving_share"] =
      static_cast<double>(saving) / static_cast<double>(replay_card(*card.index, {})->baseline_run_cycles);
}

void BM_Opportunities(benchmark::State& state) {
  const Card& card = card_of(tiles_of(state));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto opportunities = tarn_report::replay_opportunities(*card.index);
    if (!opportunities) {
      state.SkipWithError(opportunities.error().message().c_str());
      break;
    }
    rows = opportunities->steps.size() + opportunities->tiles.size();
    benchmark::DoNotOptimize(opportunities);
  }
  set_steps(state, card);
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_ReportExtra(benchmark::State& state) {
  const Card& card = card_of(tiles_of(state));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto index = tarn_report::index_replay(card.card, card.layout, card.samples);
    if (!index) {
      state.SkipWithError(index.error().message().c_str());
      break;
    }
    auto opportunities = tarn_report::replay_opportunities(*index);
    if (!opportunities) {
      state.SkipWithError(opportunities.error().message().c_str());
      break;
    }
    const auto rows = tarn_report::table::opportunity_rows(*opportunities, card.layout);
    const std::string steps = tarn_report::opportunities_csv(rows);
    const std::string tiles = tarn_report::opportunity_tiles_csv(rows);
    const std::string page = tarn_report::report_page({.title = "run", .opportunities = &rows});
    bytes = steps.size() + tiles.size() + page.size();
    benchmark::DoNotOptimize(bytes);
  }
  set_steps(state, card);
  state.counters["bytes"] = static_cast<double>(bytes);
}

#define TARN_REPLAY_CASE(name) \
  BENCHMARK(name)->ArgName("tiles")->Arg(184)->Arg(1472)->Unit(benchmark::kMillisecond)->UseRealTime()
TARN_REPLAY_CASE(BM_Read);
TARN_REPLAY_CASE(BM_Attribution);
TARN_REPLAY_CASE(BM_Index);
TARN_REPLAY_CASE(BM_Replay);
TARN_REPLAY_CASE(BM_Opportunities);
TARN_REPLAY_CASE(BM_ReportExtra);

}  // namespace
