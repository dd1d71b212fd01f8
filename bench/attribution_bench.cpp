// Attribution of the demo's synthetic card (167 layers: 1002 profile steps
// a tile) against the kernel summary of the same card, at the full card's
// 1472 tiles and an eighth of them, with the attribution's heap beyond the
// card and its samples (counted from every malloc and free) per step; and
// the attribution's CSV files written from their tables' declarations
// against the hand-written writers they replaced.
//
//   tarn-bench-attribution --benchmark_filter=tiles:1472
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstddef>
#include <map>
#include <span>
#include <string>

#include "heap_accounting.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/attribution_csv.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/synthetic/synthetic_card.hpp"
#include "text_safety.hpp"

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

// ---- The attribution's CSV files ----
//
// Written by walking the tables' declarations (attribution_tables.hpp),
// against the hand-written writers they replaced, kept here as the
// yardstick: declared:1 against declared:0 on the same attribution, whose
// outputs must be equal. Both append into strings they allocate afresh.

namespace handwritten {

using tarn_package::ProfileStepKind;
using namespace tarn_report;

void append_share(std::string& out, double share) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, share, std::chars_format::fixed, 6);
  out.append(buffer, result.ptr);
}

double ratio(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

template <class... Numbers>
void append_numbers(std::string& out, Numbers... numbers) {
  ((out.push_back(','), tarn::text::append_decimal(out, numbers)), ...);
}

void append_named(std::string& out, const NamedStep& step) {
  detail::append_csv_group(out, step.kind, step.operation, step.kernel);
  out.push_back(',');
  detail::append_csv_field(out, step.label);
}

std::string attribution_csv(const CardAttribution& attribution) {
  std::string out =
      "tile,physical_tile,samples,unplaced_samples,span_cycles,compute_cycles,exchange_cycles,sync_wait_cycles,"
      "idle_cycles,gap_cycles,compute_share,exchange_share,sync_wait_share,idle_share,gap_share,paired\n";
  for (std::size_t t = 0; t < attribution.tiles.size(); ++t) {
    const TileAttribution& tile = attribution.tiles[t];
    tarn::text::append_decimal(out, t);
    append_numbers(out, tile.physical_tile, tile.samples, tile.unplaced_samples, tile.span_cycles,
                   tile.cycles(ProfileStepKind::Compute), tile.cycles(ProfileStepKind::Exchange),
                   tile.cycles(ProfileStepKind::Synchronization), tile.cycles(ProfileStepKind::Idle), tile.gap_cycles);
    for (const std::uint64_t part :
         {tile.cycles(ProfileStepKind::Compute), tile.cycles(ProfileStepKind::Exchange),
          tile.cycles(ProfileStepKind::Synchronization), tile.cycles(ProfileStepKind::Idle), tile.gap_cycles}) {
      out.push_back(',');
      append_share(out, tile.share(part));
    }
    out.append(tile.paired ? ",true\n" : ",false\n");
  }
  return out;
}

std::string syncs_csv(const CardAttribution& attribution) {
  std::string out =
      "phase,epoch,tiles,unpaired_tiles,gating_tile,gating_physical_tile,min_wait_cycles,max_wait_cycles,"
      "spread_cycles,total_wait_cycles,gating_kind,gating_operation,gating_kernel,gating_label,gating_local_index\n";
  for (const SyncAttribution& sync : attribution.syncs) {
    tarn::text::append_decimal(out, sync.phase);
    append_numbers(out, sync.epoch, sync.tiles, sync.unpaired_tiles);
    if (sync.gating_tile) {
      append_numbers(out, *sync.gating_tile, attribution.tiles.at(*sync.gating_tile).physical_tile,
                     sync.min_wait_cycles, sync.max_wait_cycles, sync.spread_cycles());
    } else {
      out.append(",,,,,");
    }
    append_numbers(out, sync.total_wait_cycles);
    out.push_back(',');
    if (sync.gating_step) {
      append_named(out, *sync.gating_step);
      append_numbers(out, *sync.gating_step_index);
    } else {
      out.append(",,,,");
    }
    out.push_back('\n');
  }
  return out;
}

std::string critical_path_csv(const CardAttribution& attribution) {
  const CriticalPath& path = attribution.critical_path;
  std::string out = "kind,operation,kernel,path_steps,path_cycles,path_share,card_cycles,card_share\n";
  for (const PathKernel& kernel : path.kernels) {
    detail::append_csv_group(out, kernel.kind, kernel.operation, kernel.kernel);
    append_numbers(out, kernel.path_steps, kernel.path_cycles);
    out.push_back(',');
    append_share(out, ratio(kernel.path_cycles, path.length_cycles));
    append_numbers(out, kernel.card_cycles);
    out.push_back(',');
    append_share(out, ratio(kernel.card_cycles, path.card_cycles));
    out.push_back('\n');
  }
  out.append("gaps,,");
  append_numbers(out, std::uint64_t{0}, path.gap_cycles);
  out.push_back(',');
  append_share(out, ratio(path.gap_cycles, path.length_cycles));
  out.append(",,\n");
  return out;
}

}  // namespace handwritten

void BM_AttributionCsv(benchmark::State& state) {
  const DecodedCard& card = card_of(static_cast<std::size_t>(state.range(0)));
  const bool declared = state.range(1) == 1;
  const auto attribution = tarn_report::attribute_card(card.run.card, card.run.layout, card.samples);
  if (!attribution) return state.SkipWithError(attribution.error().message().c_str());
  const auto write = [&](const tarn_report::CardAttribution& a) {
    return declared ? tarn_report::attribution_csv(a) + tarn_report::syncs_csv(a) + tarn_report::critical_path_csv(a)
                    : handwritten::attribution_csv(a) + handwritten::syncs_csv(a) + handwritten::critical_path_csv(a);
  };
  if (tarn_report::attribution_csv(*attribution) + tarn_report::syncs_csv(*attribution) +
          tarn_report::critical_path_csv(*attribution) !=
      handwritten::attribution_csv(*attribution) + handwritten::syncs_csv(*attribution) +
          handwritten::critical_path_csv(*attribution))
    return state.SkipWithError("the declared tables write other text than the hand-written writers");
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = write(*attribution);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["rows"] = static_cast<double>(attribution->tiles.size() + attribution->syncs.size() +
                                               attribution->critical_path.kernels.size() + 1);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

BENCHMARK(BM_AttributionCsv)
    ->ArgNames({"tiles", "declared"})
    ->Args({184, 0})
    ->Args({184, 1})
    ->Args({1472, 0})
    ->Args({1472, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
