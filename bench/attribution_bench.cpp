// Attribution of the demo's synthetic card (167 layers: 1002 profile steps
// a tile) against the kernel summary of the same card, at the full card's
// 1472 tiles and an eighth of them, with the attribution's heap beyond the
// card and its samples (counted from every malloc and free) per step.
//
//   tarn-bench-attribution --benchmark_filter=tiles:1472
#include <benchmark/benchmark.h>

#include <cstddef>
#include <map>
#include <span>

#include "heap_accounting.hpp"
#include "synthetic_card.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/runtime/card_decode.hpp"

namespace {

struct DecodedCard {
  tarn_synthetic_card::CardRun run;
  tarn_runtime::CardSamples samples;
};

const DecodedCard& card_of(std::size_t tiles) {
  static std::map<std::size_t, DecodedCard> cards;
  auto found = cards.find(tiles);
  if (found == cards.end()) {
    auto run = tarn_synthetic_card::simulate_card_run(tarn_synthetic_card::synthetic_program(tiles, 167));
    auto samples =
        tarn_runtime::decode_card(run.card, run.layout, std::as_bytes(std::span(run.host_result)), 1'330'000'000);
    found = cards.emplace(tiles, DecodedCard{std::move(run), std::move(*samples)}).first;
  }
  return found->second;
}

void BM_KernelSummary(benchmark::State& state) {
  const DecodedCard& card = card_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto summary = tarn_report::summarize_profile(card.run.card, card.samples);
    benchmark::DoNotOptimize(summary);
  }
  state.counters["steps"] = static_cast<double>(card.samples.size());
}

void BM_Attribution(benchmark::State& state) {
  const DecodedCard& card = card_of(static_cast<std::size_t>(state.range(0)));
  const auto threads = static_cast<std::size_t>(state.range(1));
  std::int64_t peak = 0;
  for (auto _ : state) {
    const auto before = tarn_bench::start_heap_peak();
    auto attribution = tarn_report::attribute_card(card.run.card, card.run.layout, card.samples, {.threads = threads});
    peak = std::max(peak, tarn_bench::heap_peak() - before);
    if (!attribution) state.SkipWithError(attribution.error().message().c_str());
    benchmark::DoNotOptimize(attribution);
  }
  state.counters["steps"] = static_cast<double>(card.samples.size());
  state.counters["heap_bytes_per_step"] = static_cast<double>(peak) / static_cast<double>(card.samples.size());
}

BENCHMARK(BM_KernelSummary)->ArgName("tiles")->Arg(184)->Arg(1472)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Attribution)
    ->ArgNames({"tiles", "threads"})
    ->Args({184, 0})
    ->Args({1472, 0})
    ->Args({1472, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
