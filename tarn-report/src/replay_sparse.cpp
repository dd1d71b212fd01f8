/*
 * Finds the length of a changed run by correcting the unchanged replay's arrivals. Changed groups
 * become signed cycle differences by stretch, ordered by pattern, and only the cells, tails and
 * free tiles they fall on are taken again. Departures are then recomputed, and the run is the
 * longest among the free tiles and each pattern's last departure plus its tail. The scratch
 * carries the unchanged arrivals from call to call, so sparse_run must restore what it overwrites.
 */
#include "replay_sparse.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "replay_departures.hpp"
#include "replay_entries.hpp"

namespace tarn_report::replay_detail {
namespace {

// Tails are signed, so their maximum starts from the lowest value, not from 0.
constexpr std::int64_t kNothing = std::numeric_limits<std::int64_t>::min();

std::uint64_t at_least_zero(std::int64_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

// Each changed group's entries as changes of their stretches' cycles, by
// stretch, those of one stretch together. Each group's are in stretch order
// already, so the groups' runs are merged, not sorted.
void touch_stretches(const IndexData& index, const ResolvedChanges& changes, SparseScratch& s) {
  s.touches.clear();
  // runs[i] and runs[i + 1] bound the touches of the i-th changed group.
  std::vector<std::size_t> runs{0};
  for (const ChangedGroup& changed : changes.groups()) {
    std::size_t tile = 0;
    for (EntryReader entry(index, changed.group); !entry.done(); entry.next()) {
      const std::size_t stretch = entry.stretch();
      while (tile + 1 < index.tiles.size() && index.tiles[tile + 1].stretch_begin <= stretch) ++tile;
      const std::uint64_t cycles = entry.cycles();
      const std::uint64_t now =
          changes.changed_cycles(changed, tile, index.segment(tile, stretch - index.tiles[tile].stretch_begin), cycles);
      // Signed, as a change may shorten or lengthen: 100 cycles that become 70 are stored as -30.
      s.touches.emplace_back(stretch, static_cast<std::int64_t>(now) - static_cast<std::int64_t>(cycles));
    }
    runs.push_back(s.touches.size());
  }
  const auto by_stretch = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Neighbouring runs are merged in rounds of doubling width. With five runs, the first round
  // joins 0 with 1 and 2 with 3, the second joins those pairs, and the third adds run 4, which had
  // no partner before.
  for (std::size_t width = 1; width + 1 < runs.size(); width *= 2) {
    for (std::size_t first = 0; first + width + 1 < runs.size(); first += 2 * width) {
      const auto begin = s.touches.begin();
      const std::size_t last = std::min(first + 2 * width, runs.size() - 1);
      std::inplace_merge(begin + static_cast<std::ptrdiff_t>(runs[first]),
                         begin + static_cast<std::ptrdiff_t>(runs[first + width]),
                         begin + static_cast<std::ptrdiff_t>(runs[last]), by_stretch);
    }
  }
  // One touch per stretch must remain, because the lookups below take a single one: -30 and +10 on
  // the same stretch become -20.
  std::size_t kept = 0;
  for (std::size_t n = 0; n < s.touches.size(); ++n) {
    if (kept > 0 && s.touches[kept - 1].first == s.touches[n].first) {
      s.touches[kept - 1].second += s.touches[n].second;
    } else {
      s.touches[kept++] = s.touches[n];
    }
  }
  s.touches.resize(kept);
}

}  // namespace

std::uint64_t sparse_run(const IndexData& index, const ResolvedChanges& changes, SparseScratch& s) {
  const std::size_t cells = index.pattern_syncs.size();
  const std::size_t patterns = index.pattern_begin.size() - 1;
  // Fills the cells on first use. Only sizes are compared, so a scratch must stay with one index.
  if (s.latest.size() != cells || s.cell_touched.size() != cells) {
    s.latest.resize(cells);
    s.latest_tile.resize(cells);
    s.cell_touched.assign(cells, 0);
    for (std::size_t c = 0; c < cells; ++c) {
      s.latest[c] = static_cast<std::uint64_t>(index.cell_arrivals[c].first);
      s.latest_tile[c] = index.cell_arrivals[c].tile;
    }
  }
  s.tails.assign(patterns, kNothing);
  s.tail_touched.assign(patterns, 0);
  touch_stretches(index, changes, s);

  // Where each touched stretch lies: a cell, a tail, or a tile without a
  // pattern (kNone, last once sorted).
  s.touch_patterns.resize(s.touches.size());
  bool free_touched = false;
  std::size_t tile = 0;
  for (std::size_t n = 0; n < s.touches.size(); ++n) {
    const std::size_t stretch = s.touches[n].first;
    while (tile + 1 < index.tiles.size() && index.tiles[tile + 1].stretch_begin <= stretch) ++tile;
    const TileInfo& info = index.tiles[tile];
    s.touch_patterns[n] = info.pattern;
    if (info.pattern == kNone) {
      free_touched = true;
      continue;
    }
    const std::size_t j = stretch - info.stretch_begin;
    // A pattern of 3 synchronisations has its cells at stretches 0, 1 and 2; stretch 3, after the
    // last of them, is the tail.
    if (j < index.pattern_length(info.pattern)) {
      s.cell_touched[index.pattern_begin[info.pattern] + j] = 1;
    } else {
      s.tail_touched[info.pattern] = 1;
    }
  }
  // Touches pattern by pattern, each pattern's in stretch order: the order
  // in which its tiles are walked below.
  std::vector<std::size_t>& order = s.order;
  order.resize(s.touches.size());
  for (std::size_t n = 0; n < order.size(); ++n) order[n] = n;
  const auto by_pattern = [&](std::size_t a, std::size_t b) { return s.touch_patterns[a] < s.touch_patterns[b]; };
  if (!std::is_sorted(order.begin(), order.end(), by_pattern)) std::stable_sort(order.begin(), order.end(), by_pattern);

  std::vector<std::size_t> touched_cells;
  std::size_t at = 0;
  while (at < order.size() && s.touch_patterns[order[at]] != kNone) {
    const std::uint32_t p = s.touch_patterns[order[at]];
    s.cells.clear();
    for (std::size_t c = index.pattern_begin[p]; c < index.pattern_begin[p + 1]; ++c) {
      if (s.cell_touched[c] == 0) continue;
      s.cells.push_back(c);
      touched_cells.push_back(c);
      // kNone lets the first tile in whatever its arrival; after that only a strictly later one
      // takes over, so a tie stays with the earlier tile.
      s.latest_tile[c] = kNone;
    }
    const std::size_t length = index.pattern_length(p);
    const bool tail = s.tail_touched[p] != 0;
    // Hands out each touch once and moves on, so stretches must be asked for in ascending order;
    // one left unasked would block those after it.
    const auto delta_at = [&](std::size_t stretch) {
      if (at < order.size() && s.touch_patterns[order[at]] == p && s.touches[order[at]].first == stretch)
        return s.touches[order[at++]].second;
      return std::int64_t{0};
    };
    // Untouched tiles are compared too, since the tile that used to arrive last may now come
    // before another.
    for (std::size_t k = index.pattern_tile_begin[p]; k < index.pattern_tile_begin[p + 1]; ++k) {
      const std::uint32_t u = index.pattern_tiles[k];
      const TileInfo& info = index.tiles[u];
      for (const std::size_t c : s.cells) {
        const std::size_t j = c - index.pattern_begin[p];
        const std::size_t stretch = info.stretch_begin + j;
        const std::uint64_t base = index.arrival[stretch] + (j == 0 ? info.start : 0);
        const std::uint64_t arrival = at_least_zero(static_cast<std::int64_t>(base) + delta_at(stretch));
        if (s.latest_tile[c] == kNone || arrival > s.latest[c]) {
          s.latest[c] = arrival;
          s.latest_tile[c] = u;
        }
      }
      // The tail is kept without the tile's start, as a length to add to the last departure.
      if (tail) {
        const std::size_t stretch = info.stretch_begin + length;
        s.tails[p] = std::max(s.tails[p], static_cast<std::int64_t>(index.arrival[stretch]) -
                                              static_cast<std::int64_t>(info.start) + delta_at(stretch));
      }
    }
  }
  std::uint64_t run = at_least_zero(index.free_spans.first);
  // The longest free tile may have shrunk, so the stored maximum can't be corrected and all free
  // tiles are compared again. `at` has reached their touches, which follow in tile order.
  if (free_touched) {
    run = 0;
    for (std::size_t t = 0; t < index.tiles.size(); ++t) {
      const TileInfo& info = index.tiles[t];
      if (info.pattern != kNone) continue;
      std::int64_t delta = 0;
      if (at < order.size() && s.touches[order[at]].first == info.stretch_begin) delta = s.touches[order[at++]].second;
      run = std::max(run, at_least_zero(static_cast<std::int64_t>(index.arrival[info.stretch_begin]) + delta));
    }
  }

  depart(index, s.latest, s.latest_tile, s.departures, s.gating);
  for (std::uint32_t p = 0; p < patterns; ++p) {
    const std::int64_t tail = s.tail_touched[p] != 0 ? s.tails[p] : index.pattern_tails[p].first;
    // The pattern's last synchronisation; a pattern must hold at least one for this index to be
    // its own.
    const std::uint64_t last = s.departures[index.pattern_syncs[index.pattern_begin[p + 1] - 1]];
    run = std::max(run, at_least_zero(static_cast<std::int64_t>(last) + tail));
  }
  // Puts the unchanged arrivals back for the next call, which skips the fill at the top.
  for (const std::size_t c : touched_cells) {
    s.latest[c] = static_cast<std::uint64_t>(index.cell_arrivals[c].first);
    s.latest_tile[c] = index.cell_arrivals[c].tile;
    s.cell_touched[c] = 0;
  }
  return run;
}

}  // namespace tarn_report::replay_detail
