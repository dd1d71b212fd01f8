// One replay of the run: every tile's stretches with the changes applied,
// the latest arrival at each synchronisation, the departures, the tiles'
// ends and the run's length. Costs the card's stretches and the entries of
// the groups that the changes touch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "replay_index.hpp"
#include "replay_resolved.hpp"

namespace tarn_report::replay_detail {

struct PassResult {
  // By cell: the latest arrival (from the departure before), its tile, and
  // the sum of the arrivals of the cell's tiles.
  std::vector<std::uint64_t> latest;
  std::vector<std::uint32_t> latest_tile;
  std::vector<std::uint64_t> arrival_sums;
  // By tile: from its last departure to its end; a tile without
  // synchronisations, its span.
  std::vector<std::uint64_t> ends;
  std::vector<std::uint64_t> departures;  // by synchronisation
  std::vector<std::uint32_t> gating;      // the tile that arrives last; none without tiles
  // By changed group: its cycles changed less measured, over the tiles
  // that do not take the median's.
  std::vector<std::int64_t> group_deltas;
  std::uint64_t run{};
  std::vector<std::uint64_t> scratch;  // one tile's stretches

  // Tile t's span in the replay.
  [[nodiscard]] std::uint64_t span(const IndexData& index, std::size_t t) const;
};

// `changes` prepared for `index`; `out` is reused from replay to replay.
void replay_pass(const IndexData& index, const ResolvedChanges& changes, PassResult& out);

// Where synchronisation s lies in tile t's pattern: its stretch there.
[[nodiscard]] std::size_t stretch_at(const IndexData& index, std::size_t t, std::size_t s);

}  // namespace tarn_report::replay_detail
