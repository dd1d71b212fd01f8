/*
 * Replays a card's run under a set of changes and lays the predicted times beside the measured and
 * baseline ones. `replay_card` resolves the changes against the index, runs one pass over it, and
 * derives the waits and the critical path from that pass, so the steps must keep this order. The
 * index is only read, and the result holds one entry per tile and per synchronisation, in the
 * index's order.
 */
#include "tarn/report/replay.hpp"

#include <algorithm>

#include "replay_index.hpp"
#include "replay_pass.hpp"
#include "replay_path.hpp"
#include "replay_resolved.hpp"

namespace tarn_report {

using namespace replay_detail;

// Both sides become signed before the subtraction, so a change that lengthens the run gives a
// negative saving.
std::int64_t CardReplay::saving_cycles() const noexcept {
  return static_cast<std::int64_t>(baseline_run_cycles) - static_cast<std::int64_t>(predicted_run_cycles);
}

// Negative when the replay without changes runs longer than the measurement: 900 measured against
// 1000 gives -100.
std::int64_t CardReplay::run_residual_cycles() const noexcept {
  return static_cast<std::int64_t>(measured_run_cycles) - static_cast<std::int64_t>(baseline_run_cycles);
}

std::uint64_t CardReplay::largest_tile_residual_cycles() const noexcept {
  std::uint64_t largest = 0;
  for (const ReplayTile& tile : tiles) {
    // The spans are unsigned, so the smaller is taken from the larger, whichever it is. A card
    // without tiles gives 0.
    const std::uint64_t a = tile.measured_span_cycles;
    const std::uint64_t b = tile.baseline_span_cycles;
    largest = std::max(largest, a > b ? a - b : b - a);
  }
  return largest;
}

namespace {

// The waits over each synchronisation's tiles in the replay: its
// departure less each tile's arrival.
std::vector<std::uint64_t> predicted_waits(const IndexData& index, const PassResult& pass) {
  // Tiles times cycles, summed over the cells, may pass 64 bits.
  __extension__ using u128 = unsigned __int128;
  std::vector<std::uint64_t> waits(index.sync_count(), 0);
  for (std::size_t s = 0; s < index.sync_count(); ++s) {
    u128 total = 0;
    // `sync_cell_begin` marks where each synchronisation's cells start in `sync_cells`, and the
    // next entry where they end. A cell stands for all tiles of one pattern at this
    // synchronisation.
    for (std::size_t at = index.sync_cell_begin[s]; at < index.sync_cell_begin[s + 1]; ++at) {
      const std::size_t cell = index.sync_cells[at];
      const std::uint32_t p = index.cell_pattern[cell];
      // Times in a cell count from the pattern's previous synchronisation, or from 0 at its first.
      // With 4 tiles, a previous departure at 100, this one at 150 and arrivals summing to 170,
      // the waits come to 4 * 50 - 170 = 30.
      const std::uint64_t before = cell == index.pattern_begin[p] ? 0 : pass.departures[index.pattern_syncs[cell - 1]];
      const std::uint64_t tiles = index.pattern_tile_begin[p + 1] - index.pattern_tile_begin[p];
      const std::uint64_t leave = pass.departures[s] - before;
      total += u128{tiles} * leave - pass.arrival_sums[cell];
    }
    // A total too large for the result is held at the largest value instead of wrapping round to a
    // small one.
    waits[s] = total > u128{UINT64_MAX} ? UINT64_MAX : static_cast<std::uint64_t>(total);
  }
  return waits;
}

// Turns the index's marker for no tile into an empty optional, so that `kNone` never reaches a
// caller as a tile number.
std::optional<std::size_t> tile_or_none(std::uint32_t tile) {
  return tile == kNone ? std::nullopt : std::optional<std::size_t>(tile);
}

}  // namespace

tarn::Result<CardReplay> replay_card(const ReplayIndex& replay_index, std::span<const ReplayChange> changes) {
  const IndexData& index = replay_index.data();
  // A change that can't be resolved ends the call here, before anything is replayed.
  auto resolved = ResolvedChanges::resolve(index, changes);
  if (!resolved) return std::unexpected(resolved.error());
  // Comes before the pass and the critical path, which both work from the resolved changes.
  resolved->prepare(index);
  PassResult pass;
  replay_pass(index, *resolved, pass);
  const std::vector<std::uint64_t> waits = predicted_waits(index, pass);

  CardReplay out{.time_base = index.time_base,
                 .measured_run_cycles = index.measured_run,
                 .baseline_run_cycles = index.baseline_run,
                 .predicted_run_cycles = pass.run};
  out.tiles.reserve(index.tiles.size());
  // A tile's place in the result is its index number, which the gating tiles below refer to as
  // well.
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    const TileInfo& tile = index.tiles[t];
    out.tiles.push_back({.measured_span_cycles = tile.measured_span,
                         .baseline_span_cycles = tile.baseline_span,
                         .predicted_span_cycles = pass.span(index, t),
                         .start_cycles = tile.start,
                         .synchronised = tile.pattern != kNone});
  }
  out.syncs.reserve(index.sync_count());
  // Whether the gating tile changed is judged on the raw numbers, so going from no tile to some
  // tile counts as a change too.
  for (std::size_t s = 0; s < index.sync_count(); ++s) {
    const SyncInfo& sync = index.syncs[s];
    out.syncs.push_back({.phase = sync.phase,
                         .epoch = sync.epoch,
                         .tiles = sync.tiles,
                         .measured_gating_tile = tile_or_none(sync.gating_tile),
                         .predicted_gating_tile = tile_or_none(pass.gating[s]),
                         .gating_changed = sync.gating_tile != pass.gating[s],
                         .latency_cycles = sync.latency,
                         .baseline_departure_cycles = sync.baseline_departure,
                         .predicted_departure_cycles = pass.departures[s],
                         .measured_wait_cycles = sync.measured_wait,
                         .predicted_wait_cycles = waits[s],
                         .residual_cycles = sync.residual});
  }
  out.critical_path = replay_critical_path(index, *resolved, pass, waits);
  return out;
}

}  // namespace tarn_report
