// What the diff page and the diff's card map show, made by hand at any
// size: a comparison of two runs whose tiles, kernels, synchronisations
// and paths vary, for the page's tests and the browser's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/report/card_diff.hpp"
#include "tarn/report/timeline.hpp"

namespace tarn_report::testing {

// The defaults make a small diff with something of each sort in it. `tiles` must not be zero while
// there are flagged kernels, synchronisations or unmatched steps, since their tiles are picked
// modulo that number.
struct DiffSizes {
  std::size_t tiles = 6;
  std::size_t kernels = 5;
  std::size_t slower_kernels = 1;  // the first kernels, each slower on `flagged_tiles` tiles
  std::size_t faster_kernels = 1;  // the next ones, faster on as many
  std::size_t flagged_tiles = 2;
  std::size_t syncs = 4;
  std::size_t unmatched = 2;
  std::size_t path_groups = 4;
};

// Names of the length a compiler gives them.
inline std::string diff_kernel_name(std::size_t n) {
  // The layer number repeats after 40 kernels, but `n` itself is in the name too, so names stay
  // distinct.
  return "gemm_f143_block32_" + std::to_string(n) + "x2048_layer" + std::to_string(n % 40);
}

// At 1 GHz (a cycle is a nanosecond), tile t at physical tile t. Tile t's
// span goes from 100 000 cycles to 100 000 + (t % 7 - 3) * 1000: some
// faster, some slower, every seventh unchanged.
inline CardDiff diff_data(const DiffSizes& sizes) {
  using tarn_package::ProfileStepKind;
  CardDiff diff{.time_base = *time_base(1'000'000'000), .runs = {.base = 1, .next = 1}};
  diff.matched_steps = sizes.tiles * 60;
  for (std::size_t t = 0; t < sizes.tiles; ++t) {
    // Signed before the subtraction, as `t % 7 - 3` would wrap for the first three of every seven
    // tiles. Tile 0 gets -3, tile 3 gets 0 and tile 6 gets 3.
    const auto shift = static_cast<std::int64_t>(t % 7) - 3;
    // Busy time moves by as much as the span and the wait stays, so the parts still add up: tile 0
    // goes to 77 000 + 20 000 = 97 000 cycles.
    diff.tiles.push_back(
        {.physical_tile = static_cast<std::uint32_t>(t),
         .busy_cycles = {.base = 80'000, .next = static_cast<std::uint64_t>(80'000 + shift * 1000)},
         .wait_cycles = {.base = 20'000, .next = 20'000},
         .span_cycles = {.base = 100'000, .next = static_cast<std::uint64_t>(100'000 + shift * 1000)}});
  }
  for (std::size_t k = 0; k < sizes.kernels; ++k) {
    KernelDiff kernel{.kind = k % 5 == 4 ? ProfileStepKind::Exchange : ProfileStepKind::Compute,
                      .name = diff_kernel_name(k)};
    // Falls with the index, 10 000, 5000, 3333.3 and so on, so that the kernels differ in weight.
    // The totals use it cut to whole cycles: for six tiles the third kernel has 3333 * 18 = 59
    // 994.
    const double median = 10'000.0 / static_cast<double>(k + 1);
    kernel.figures.base = {.count = sizes.tiles * 3,
                           .total_cycles = static_cast<std::uint64_t>(median) * sizes.tiles * 3,
                           .median_cycles = median,
                           .p90_cycles = median * 1.25};
    kernel.figures.next = kernel.figures.base;
    const bool slower = k < sizes.slower_kernels;
    const bool faster = !slower && k < sizes.slower_kernels + sizes.faster_kernels;
    if (slower || faster) {
      for (std::size_t f = 0; f < sizes.flagged_tiles && f < sizes.tiles; ++f) {
        // The stride of 37 scatters the flagged tiles over the card, and `k` shifts them from
        // kernel to kernel. On 1472 tiles kernel 0 gets 0, 37, 74 and so on.
        const std::size_t tile = (f * 37 + k) % sizes.tiles;
        const auto base = static_cast<std::uint64_t>(median) * 3;
        kernel.tiles.push_back({.tile = tile,
                                .physical_tile = static_cast<std::uint32_t>(tile),
                                .cycles = {.base = base, .next = slower ? base * 2 : base / 2},
                                .change = slower ? Change::Regression : Change::Improvement});
      }
      // The modulo leaves the tiles out of order, and on a card whose size is a multiple of 37 it
      // can pick one twice. Sorting comes first because `std::unique` drops only neighbours that
      // are equal.
      std::sort(kernel.tiles.begin(), kernel.tiles.end(),
                [](const TileKernelChange& a, const TileKernelChange& b) { return a.tile < b.tile; });
      kernel.tiles.erase(
          std::unique(kernel.tiles.begin(), kernel.tiles.end(),
                      [](const TileKernelChange& a, const TileKernelChange& b) { return a.tile == b.tile; }),
          kernel.tiles.end());
      // A fixed 3000 cycles either way, not the sum of the tiles' changes, which gives tests one
      // known value to look for. Median and 90th percentile stay the base's. A faster kernel needs
      // a base total of at least 3000, or the unsigned subtraction wraps.
      kernel.figures.next.total_cycles =
          slower ? kernel.figures.base.total_cycles + 3000 : kernel.figures.base.total_cycles - 3000;
    }
    diff.kernels.push_back(std::move(kernel));
  }
  // Phase and epoch together are distinct: number 4 is phase 1, epoch 1. The first synchronisation
  // keeps its wait, the second waits 7907 cycles more, and every fifth has no gating tile in the
  // new run.
  for (std::size_t s = 0; s < sizes.syncs; ++s) {
    diff.syncs.push_back(
        {.phase = static_cast<std::uint32_t>(s / 3),
         .epoch = static_cast<std::uint32_t>(s % 3),
         .gating_tile = {.base = s % sizes.tiles,
                         .next = s % 5 == 4 ? std::nullopt : std::optional<std::size_t>((s + 1) % sizes.tiles)},
         .total_wait_cycles = {.base = 50'000, .next = 50'000 + (s * 7907) % 20'000}});
  }
  for (std::size_t u = 0; u < sizes.unmatched; ++u) {
    diff.unmatched.push_back({.tile = u % sizes.tiles,
                              .kind = ProfileStepKind::Compute,
                              .operation = "extra_" + std::to_string(u),
                              .kernel = "k_extra_" + std::to_string(u),
                              .count = {.base = 0, .next = 1}});
    ++diff.unmatched_steps.next;
  }
  auto& path = diff.critical_path;
  path.run_cycles.base = 100'000;
  path.run_cycles.next = 103'000;
  for (std::size_t g = 0; g < sizes.path_groups; ++g) {
    // Falls with the square of the rank: 40 000, 10 000, 4444, 2500. However many groups are asked
    // for, their sum stays under the 100 000 cycles of the base run.
    const std::uint64_t cycles = 40'000 / (g + 1) / (g + 1);
    path.kernels.push_back({.kind = ProfileStepKind::Compute,
                            .operation = "op_" + std::to_string(g),
                            .kernel = diff_kernel_name(g),
                            .path_cycles = {.base = cycles, .next = g == 0 ? cycles + 3000 : cycles}});
    path.length_cycles.base += cycles;
  }
  // The 3000 are what the first group gained, so with the default four groups the path goes from
  // 56 944 to 60 444 cycles.
  path.length_cycles.next = path.length_cycles.base + 3000 + 500;  // and 500 cycles more of gaps
  return diff;
}

}  // namespace tarn_report::testing
