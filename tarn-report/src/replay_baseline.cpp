/*
 * Puts the measured run into one time frame and checks how closely a replay of it, without a
 * change, meets the measured departures. settle_syncs runs four steps in the order their results
 * are needed: the latencies first, which depart adds; then the tiles' starts, which the replay's
 * first arrivals include; then the medians; and last the unchanged replay with its residuals. The
 * steps share the IndexData they fill, and each goes from a synchronisation to its tiles through
 * for_each_taking_part. The measured departures are walked twice, once to place the starts and
 * again, after restart, to compare.
 */
#include "replay_baseline.hpp"

#include <algorithm>
#include <vector>

#include "replay_departures.hpp"
#include "tarn/base/checked.hpp"

namespace tarn_report::replay_detail {
namespace {

// Calls visit(t, stretch, j) for every tile taking part in synchronisation
// s, pattern by pattern.
template <class Visit>
void for_each_taking_part(const IndexData& index, std::size_t s, Visit&& visit) {
  // A cell is one position in one pattern, so its offset from the pattern's first cell is also the
  // stretch's position in each of the pattern's tiles. With a pattern that begins at cell 4, cell
  // 6 gives j = 2, and a tile whose stretches begin at 30 is visited with stretch 32. Tiles come
  // grouped by pattern, not in ascending order, so callers that need the lowest tile must compare
  // numbers.
  for (std::size_t at = index.sync_cell_begin[s]; at < index.sync_cell_begin[s + 1]; ++at) {
    const std::size_t cell = index.sync_cells[at];
    const std::uint32_t p = index.cell_pattern[cell];
    const std::size_t j = cell - index.pattern_begin[p];
    for (std::size_t k = index.pattern_tile_begin[p]; k < index.pattern_tile_begin[p + 1]; ++k) {
      const std::uint32_t t = index.pattern_tiles[k];
      visit(t, index.tiles[t].stretch_begin + j, j);
    }
  }
}

// Each synchronisation's tiles, waits and gating tile, as the attribution
// finds them.
void measure_syncs(IndexData& index, const std::vector<std::uint32_t>& waits,
                   const std::vector<std::uint32_t>& sync_groups) {
  for (std::size_t s = 0; s < index.sync_count(); ++s) {
    SyncInfo& sync = index.syncs[s];
    for_each_taking_part(index, s, [&](std::uint32_t t, std::size_t stretch, std::size_t) {
      const std::uint32_t wait = waits[stretch];
      ++sync.tiles;
      sync.measured_wait = tarn::saturating_add(sync.measured_wait, std::uint64_t{wait});
      // The tile that waited least arrived last, so it gates the synchronisation and its wait is
      // the latency. Waits of 5, 2 and 2 on tiles 3, 7 and 4 give latency 2, gating tile 4 and a
      // measured wait of 9; the tie goes to the lower tile whatever the visiting order.
      if (sync.gating_tile == kNone || wait < sync.latency || (wait == sync.latency && t < sync.gating_tile)) {
        sync.gating_tile = t;
        sync.latency = wait;
        sync.group = sync_groups[stretch];
      }
    });
  }
}

// A tile's own cycles from its first sample's start to the end of its
// synchronisation steps, one synchronisation after another.
class MeasuredDepartures {
 public:
  MeasuredDepartures(const IndexData& index, const std::vector<std::uint32_t>& waits,
                     const std::vector<std::size_t>& unplaced)
      : index_(index), waits_(waits), unplaced_(unplaced), ends_(index.tiles.size(), 0) {}

  // Stretch `stretch` of tile t ends at its next synchronisation step: the
  // end of that step.
  [[nodiscard]] std::uint64_t next(std::uint32_t t, std::size_t stretch) const {
    // The binary search needs `unplaced` in ascending order. An unplaced step adds no wait, so the
    // tile's end is then just its arrival.
    const bool placed = unplaced_.empty() || !std::binary_search(unplaced_.begin(), unplaced_.end(), stretch);
    return tarn::saturating_add(tarn::saturating_add(ends_[t], index_.arrival[stretch]),
                                placed ? std::uint64_t{waits_[stretch]} : 0);
  }
  // Call this once for each of a tile's stretches, in order, and only after the last use of next
  // for that stretch: next adds to ends_, so a later call would count the stretch twice.
  void advance(std::uint32_t t, std::size_t stretch) { ends_[t] = next(t, stretch); }
  void restart() { std::fill(ends_.begin(), ends_.end(), 0); }

 private:
  const IndexData& index_;
  const std::vector<std::uint32_t>& waits_;
  const std::vector<std::size_t>& unplaced_;
  std::vector<std::uint64_t> ends_;
};

// The tiles' starts in the frame: a tile first met at a synchronisation
// starts where that synchronisation's departure puts it, the departure
// being the latest of the tiles met before, or, where every tile is new,
// the longest first stretch.
void place_starts(IndexData& index, MeasuredDepartures& measured) {
  // Signed, because a tile first met late may have to start before the tiles placed so far.
  std::vector<std::int64_t> starts(index.tiles.size(), 0);
  for (std::size_t s = 0; s < index.sync_count(); ++s) {
    bool known = false;
    std::int64_t departure = 0;
    for_each_taking_part(index, s, [&](std::uint32_t t, std::size_t stretch, std::size_t j) {
      const auto end = static_cast<std::int64_t>(measured.next(t, stretch));
      // At j > 0 the tile was met at an earlier synchronisation, so its start is already set and
      // its end can be put in the frame.
      if (j > 0) {
        const std::int64_t at = starts[t] + end;
        departure = known ? std::max(departure, at) : at;
        known = true;
      }
    });
    if (!known) {
      for_each_taking_part(index, s, [&](std::uint32_t t, std::size_t stretch, std::size_t) {
        departure = std::max(departure, static_cast<std::int64_t>(measured.next(t, stretch)));
      });
    }
    for_each_taking_part(index, s, [&](std::uint32_t t, std::size_t stretch, std::size_t j) {
      // Only now, with the departure final, are new tiles fitted to it. If the first
      // synchronisation has two new tiles with ends 100 and 70, it departs at 100 and they start
      // at 0 and 30. A third tile first met at a departure of 250 with an end of 260 starts at
      // -10.
      if (j == 0) starts[t] = departure - static_cast<std::int64_t>(measured.next(t, stretch));
      measured.advance(t, stretch);
    });
  }
  // Shifts the frame so that the earliest start is 0 and the starts fit an unsigned field: 0, 30
  // and -10 become 10, 40 and 0. Tiles without a pattern are left out, as nothing ties them to the
  // frame.
  std::int64_t earliest = 0;
  bool any = false;
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    if (index.tiles[t].pattern == kNone) continue;
    earliest = any ? std::min(earliest, starts[t]) : starts[t];
    any = true;
  }
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    if (index.tiles[t].pattern != kNone) index.tiles[t].start = static_cast<std::uint64_t>(starts[t] - earliest);
  }
}

// `stretch` is the position within the tile, not the index-wide stretch number.
struct Candidate {
  std::uint64_t work;
  std::uint32_t tile;
  std::uint32_t stretch;
};

Median median_of(std::vector<Candidate>& candidates) {
  if (candidates.empty()) return {};
  // The lower middle for an even count: of four candidates, the second smallest. This way the
  // median is a real tile's stretch, never an average of two. Ties in work are ordered by tile, so
  // the result doesn't depend on the order of the candidates, which nth_element rearranges.
  const auto middle = candidates.begin() + static_cast<std::ptrdiff_t>((candidates.size() - 1) / 2);
  std::nth_element(candidates.begin(), middle, candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.work != b.work ? a.work < b.work : a.tile < b.tile;
  });
  return {.tile = middle->tile, .stretch = middle->stretch, .work = middle->work};
}

void find_medians(IndexData& index) {
  const std::size_t syncs = index.sync_count();
  // Slots below `syncs` hold the stretches that end at each synchronisation, the rest the tails.
  // With 3 synchronisations there are 7 slots, and tails use 3 to 6.
  index.medians.assign(2 * syncs + 1, Median{});
  std::vector<Candidate> candidates;
  for (std::size_t s = 0; s < syncs; ++s) {
    candidates.clear();
    for_each_taking_part(index, s, [&](std::uint32_t t, std::size_t stretch, std::size_t j) {
      candidates.push_back({index.work[stretch], t, static_cast<std::uint32_t>(j)});
    });
    index.medians[s] = median_of(candidates);
  }
  // Tails by the synchronisation they follow; the tiles without one.
  std::vector<std::vector<Candidate>> tails(syncs + 1);
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    const std::size_t j = index.stretch_count(t) - 1;
    tails[index.segment(t, j) - syncs].push_back(
        {index.work[index.tiles[t].stretch_begin + j], static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(j)});
  }
  for (std::size_t k = 0; k <= syncs; ++k) index.medians[syncs + k] = median_of(tails[k]);
}

// The replay without a change: its arrivals by cell, departures, spans and
// run; then each synchronisation's residual against the measured
// departures.
void replay_baseline(IndexData& index, MeasuredDepartures& measured) {
  const std::size_t cells = index.pattern_syncs.size();
  index.cell_arrivals.assign(cells, Top2{});
  index.pattern_tails.assign(index.pattern_begin.size() - 1, Top2{});
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    const TileInfo& tile = index.tiles[t];
    const auto tile32 = static_cast<std::uint32_t>(t);
    if (tile.pattern == kNone) {
      // A tile without a pattern waits for no other, so its one stretch is its whole span.
      index.free_spans.offer(static_cast<std::int64_t>(index.arrival[tile.stretch_begin]), tile32);
      continue;
    }
    const std::size_t length = index.pattern_length(tile.pattern);
    const std::size_t cell = index.pattern_begin[tile.pattern];
    for (std::size_t j = 0; j < length; ++j) {
      std::uint64_t arrival = index.arrival[tile.stretch_begin + j];
      // depart counts a first stretch from the frame's 0, so the tile's start has to be part of
      // that arrival; later stretches count from the departure before.
      if (j == 0) arrival = tarn::saturating_add(arrival, tile.start);
      index.cell_arrivals[cell + j].offer(static_cast<std::int64_t>(arrival), tile32);
    }
    // The tail less the start, so that adding the last departure gives the tile's span. It may be
    // negative for a tile that starts late, hence the signed value.
    index.pattern_tails[tile.pattern].offer(
        static_cast<std::int64_t>(index.arrival[tile.stretch_begin + length]) - static_cast<std::int64_t>(tile.start),
        tile32);
  }
  std::vector<std::uint64_t> latest(cells);
  std::vector<std::uint32_t> latest_tile(cells);
  for (std::size_t c = 0; c < cells; ++c) {
    latest[c] = static_cast<std::uint64_t>(index.cell_arrivals[c].first);
    latest_tile[c] = index.cell_arrivals[c].tile;
  }
  std::vector<std::uint64_t> departures;
  std::vector<std::uint32_t> gating;
  depart(index, latest, latest_tile, departures, gating);
  for (std::size_t s = 0; s < index.sync_count(); ++s) index.syncs[s].baseline_departure = departures[s];

  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    TileInfo& tile = index.tiles[t];
    if (tile.pattern == kNone) {
      tile.baseline_span = index.arrival[tile.stretch_begin];
    } else {
      const std::size_t length = index.pattern_length(tile.pattern);
      const std::uint64_t last = departures[index.pattern_syncs[index.pattern_begin[tile.pattern] + length - 1]];
      const std::uint64_t end = tarn::saturating_add(last, index.arrival[tile.stretch_begin + length]);
      // The subtraction is unsigned, so an end before the start gives 0 instead of wrapping round.
      tile.baseline_span = end >= tile.start ? end - tile.start : 0;
    }
    index.measured_run = std::max(index.measured_run, tile.measured_span);
    index.baseline_run = std::max(index.baseline_run, tile.baseline_span);
    index.baseline_spans.offer(static_cast<std::int64_t>(tile.baseline_span), static_cast<std::uint32_t>(t));
  }

  // place_starts has advanced each tile to its last synchronisation; without going back to zero,
  // the ends below would be counted on top of those.
  measured.restart();
  for (std::size_t s = 0; s < index.sync_count(); ++s) {
    SyncInfo& sync = index.syncs[s];
    for_each_taking_part(index, s, [&](std::uint32_t t, std::size_t stretch, std::size_t) {
      const std::uint64_t at = tarn::saturating_add(index.tiles[t].start, measured.next(t, stretch));
      // The residual is the largest distance, early or late, between a tile's measured departure
      // and the replay's. Against a replayed 100, tiles at 97 and 102 leave 3.
      sync.residual = std::max(
          sync.residual, at > sync.baseline_departure ? at - sync.baseline_departure : sync.baseline_departure - at);
      measured.advance(t, stretch);
    });
  }
}

}  // namespace

void settle_syncs(IndexData& index, const std::vector<std::uint32_t>& waits,
                  const std::vector<std::uint32_t>& sync_groups, const std::vector<std::size_t>& unplaced) {
  measure_syncs(index, waits, sync_groups);
  MeasuredDepartures measured(index, waits, unplaced);
  place_starts(index, measured);
  find_medians(index);
  replay_baseline(index, measured);
}

}  // namespace tarn_report::replay_detail
