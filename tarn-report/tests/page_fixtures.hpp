// What the report page shows, made by hand at any size: a kernel summary,
// an attribution and the memory rows of a card whose figures vary from
// tile to tile, for the page's tests and the browser's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "attribution_fixtures.hpp"
#include "tarn/report/report_page.hpp"

namespace tarn_report::testing {

// Sizes for page_data. It divides by the number of tiles and takes remainders by tiles and groups,
// so tiles must be at least 1 once there are syncs or groups, and groups at least 1 once there are
// syncs.
struct PageSizes {
  std::size_t tiles = 6;
  std::size_t syncs = 5;
  std::size_t groups = 4;  // kernel groups, of the summary and the path
  std::size_t gating_groups = 3;
};

// Owns the data that a page shows. page() hands out pointers into this object, so it must outlive
// the page and must not be moved while the page is in use; calling page() on a temporary would
// leave them dangling.
struct PageData {
  ProfileSummary summary;
  CardAttribution attribution;
  std::vector<TileUsage> memory;
  std::vector<std::string> files;

  [[nodiscard]] ReportPage page() const {
    return {.title = "run/capture.jsonl",
            .summary = &summary,
            .attribution = &attribution,
            .memory = &memory,
            .memory_window_bytes = 0x9C000,
            .files = files};
  }
};

// Kernel names of the length a compiler gives them.
inline std::string operation_name(std::size_t n) {
  // Layers repeat after 40, but the number at the end keeps names distinct: 43 gives
  // "layer3/attention/matmul_43".
  return "layer" + std::to_string(n % 40) + "/attention/matmul_" + std::to_string(n);
}
inline std::string kernel_name(std::size_t n) { return "gemm_f143_block32_" + std::to_string(n) + "x2048"; }

// Fills the parts in order, the attribution first because the summary takes its time base from it.
// Figures come from arithmetic on the index, not from random numbers, so equal sizes give equal
// data.
inline PageData page_data(const PageSizes& sizes) {
  using tarn_package::ProfileStepKind;
  PageData data;
  std::vector<TileAttribution> tiles;
  for (std::size_t t = 0; t < sizes.tiles; ++t) {
    // 7919 and 50,000 share no factor, so waits scatter between 1,000 and 50,999 without repeating
    // in the first 50,000 tiles. Tile 7 gets 1,000 + 55,433 % 50,000 = 6,433.
    const std::uint64_t wait = 1'000 + (t * 7919) % 50'000;
    tiles.push_back(tile_attribution(static_cast<std::uint32_t>(t), 20'000 + t % 13 * 100, 150'000 + t % 17 * 1000,
                                     wait, t % 5 * 10));
  }
  data.attribution = attribution_of(std::move(tiles));
  for (std::size_t s = 0; s < sizes.syncs; ++s) {
    // Three epochs make a phase, so sync 4 is phase 1, epoch 1. Each seventh sync has no gating
    // tile, the first being sync 6; the default of five syncs does not reach that case.
    data.attribution.syncs.push_back(
        {.phase = static_cast<std::uint32_t>(s / 3),
         .epoch = static_cast<std::uint32_t>(s % 3),
         .tiles = sizes.tiles,
         .gating_tile = s % 7 == 6 ? std::nullopt : std::optional<std::size_t>(s % sizes.tiles),
         .gating_step = NamedStep{.kind = ProfileStepKind::Compute,
                                  .operation = operation_name(s % sizes.groups),
                                  .kernel = kernel_name(s % sizes.groups),
                                  .label = "block " + std::to_string(s)},
         .gating_step_index = static_cast<std::uint32_t>(2 * s),
         .min_wait_cycles = 10,
         .max_wait_cycles = static_cast<std::uint32_t>(100 + (s * 37) % 1000),
         .total_wait_cycles = 1'000 + (s * 7907) % 100'000});
  }
  auto& path = data.attribution.critical_path;
  path.run_cycles = 10'000'000;
  path.gap_cycles = 200'000;
  // The length starts at the gaps and grows by each group's cycles, so it equals the sum of its
  // parts. Four groups give 200,000 + 4,000,000 + 1,000,000 + 444,444 + 250,000 = 5,894,444.
  // Because the cycles fall with the square of the index, the length stays below run_cycles for
  // any number of groups.
  path.length_cycles = path.gap_cycles;
  for (std::size_t g = 0; g < sizes.groups; ++g) {
    const std::uint64_t cycles = 4'000'000 / (g + 1) / (g + 1);
    path.kernels.push_back({.kind = g % 4 == 3 ? ProfileStepKind::Exchange : ProfileStepKind::Compute,
                            .operation = operation_name(g),
                            .kernel = kernel_name(g),
                            .path_steps = g + 1,
                            .path_cycles = cycles,
                            .card_cycles = cycles * sizes.tiles});
    path.length_cycles += cycles;
    path.card_cycles += cycles * sizes.tiles;
  }
  for (std::size_t g = 0; g < sizes.gating_groups; ++g) {
    // Sync counts fall while waits rise: three groups have 3, 2 and 1 syncs but 5,000, 10,000 and
    // 15,000 cycles. These are set by hand, not tallied from the syncs above.
    data.attribution.gating_kernels.push_back({.step = {.kind = ProfileStepKind::Compute,
                                                        .operation = operation_name(g),
                                                        .kernel = kernel_name(g),
                                                        .label = "block " + std::to_string(g)},
                                               .syncs = sizes.gating_groups - g,
                                               .total_wait_cycles = 5'000 * (g + 1),
                                               .tile = g % sizes.tiles});
  }

  // Sharing the time base makes equal cycle counts show as equal times in both parts of the page.
  data.summary.time_base = data.attribution.time_base;
  data.summary.tiles = sizes.tiles;
  for (std::size_t g = 0; g < sizes.groups; ++g) {
    const std::uint64_t total = 9'000'000 / (g + 1);
    // Each group has three samples per tile. With six tiles the first group has 18 samples, a mean
    // of 500,000 and a maximum of 1,500,000. The share is a fixed figure, so shares do not add up
    // to 1.
    data.summary.kernels.push_back({.kind = ProfileStepKind::Compute,
                                    .operation = operation_name(g),
                                    .kernel = kernel_name(g),
                                    .count = sizes.tiles * 3,
                                    .total_cycles = total,
                                    .min_cycles = 10,
                                    .max_cycles = static_cast<std::uint32_t>(total / sizes.tiles),
                                    .mean_cycles = static_cast<double>(total) / static_cast<double>(sizes.tiles * 3),
                                    .median_cycles = static_cast<double>(total) / static_cast<double>(sizes.tiles * 3),
                                    .share = 0.01,
                                    .tiles = sizes.tiles,
                                    .tile_min_cycles = 1,
                                    .tile_mean_cycles = 2.5,
                                    .tile_max_cycles = 4});
    data.summary.total_cycles += total;
    data.summary.samples += sizes.tiles * 3;
  }

  for (std::size_t t = 0; t < sizes.tiles; ++t) {
    // Use stays between 200,000 and 599,999 bytes. The window less the reservation is 606,208, so
    // the unsigned subtraction for the free block below cannot wrap.
    const auto in_use = static_cast<std::uint32_t>(200'000 + (t * 104'729) % 400'000);
    // Tile numbers are cut to 16 bits here, so they would repeat from 65,536 tiles on. The second
    // category takes what the halving leaves, so the two add up to the bytes in use even for an
    // odd number.
    data.memory.push_back({.logical_tile = static_cast<std::uint16_t>(t),
                           .physical_tile = static_cast<std::uint16_t>(t),
                           .regions = 40,
                           .bytes_in_use = in_use,
                           .by_category = {{"home", in_use / 2}, {"exchange_staging", in_use - in_use / 2}},
                           .reserved_bytes = 0x8000,
                           .largest_free_block = static_cast<std::uint32_t>(0x9C000 - 0x8000 - in_use) / 3,
                           .largest_free_address = 0x4C000});
  }
  // These are names for the page to list; no files are created here.
  data.files = {"trace.json",     "summary.txt",       "summary.csv",     "attribution.csv",
                "syncs.csv",      "critical-path.csv", "attribution.txt", "memory.json",
                "card-tiles.csv", "card.svg",          "card-wait.svg",   "tile-3.svg"};
  return data;
}

}  // namespace tarn_report::testing
