// Hand-made attributions for the tests of the share maps and the report
// page: a few tiles with chosen cycles, or a card of the full size.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarn/report/attribution.hpp"
#include "tarn/report/timeline.hpp"

namespace tarn_report::testing {

// A tile whose span is its exchange, compute and wait cycles and `gap`.
inline TileAttribution tile_attribution(std::uint32_t physical, std::uint64_t exchange, std::uint64_t compute,
                                        std::uint64_t wait, std::uint64_t gap = 0) {
  return {.physical_tile = physical,
          .samples = 3,
          .span_cycles = exchange + compute + wait + gap,
          .kind_cycles = {exchange, compute, wait, 0},
          .gap_cycles = gap};
}

// At 1 GHz: a cycle is a nanosecond.
inline CardAttribution attribution_of(std::vector<TileAttribution> tiles) {
  CardAttribution out{.time_base = *time_base(1'000'000'000)};
  for (const auto& tile : tiles) out.samples += tile.samples;
  out.tiles = std::move(tiles);
  return out;
}

}  // namespace tarn_report::testing
