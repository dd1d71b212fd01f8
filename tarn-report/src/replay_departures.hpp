// The step of the replay that couples tiles: each synchronisation's
// departure from the latest arrival over the tiles taking part, in the
// card's order of synchronisations.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "replay_index.hpp"
#include "tarn/base/checked.hpp"

namespace tarn_report::replay_detail {

// `latest[c]`: the latest arrival at cell c over its tiles, counted from
// the departure before (a tile's first stretch: from the frame's 0), and
// `tile[c]` the tile that arrives then. Each synchronisation departs at its
// latency after the latest arrival over its cells, which names its gating
// tile (the lowest of equals); one without tiles departs at 0 with none.
inline void depart(const IndexData& index, std::span<const std::uint64_t> latest, std::span<const std::uint32_t> tile,
                   std::vector<std::uint64_t>& departures, std::vector<std::uint32_t>& gating) {
  const std::size_t syncs = index.sync_count();
  departures.assign(syncs, 0);
  gating.assign(syncs, kNone);
  for (std::size_t s = 0; s < syncs; ++s) {
    std::uint64_t last = 0;
    std::uint32_t last_tile = kNone;
    for (std::size_t at = index.sync_cell_begin[s]; at < index.sync_cell_begin[s + 1]; ++at) {
      const std::size_t cell = index.sync_cells[at];
      const std::uint32_t pattern = index.cell_pattern[cell];
      const std::uint64_t before = cell == index.pattern_begin[pattern] ? 0 : departures[index.pattern_syncs[cell - 1]];
      const std::uint64_t arrival = tarn::saturating_add(before, latest[cell]);
      if (last_tile == kNone || arrival > last || (arrival == last && tile[cell] < last_tile)) {
        last = arrival;
        last_tile = tile[cell];
      }
    }
    if (last_tile == kNone) continue;
    departures[s] = tarn::saturating_add(last, std::uint64_t{index.syncs[s].latency});
    gating[s] = last_tile;
  }
}

}  // namespace tarn_report::replay_detail
