/*
 * Replays the whole card once under a set of changes. Tiles are taken in ascending order, with one
 * reader per changed group moving forward alongside them, so the entries of those groups are read
 * once. Each tile's arrivals are rewritten and folded into the latest arrival by cell; depart then
 * turns those into departures, from which the spans and the run's length follow.
 */
#include "replay_pass.hpp"

#include <algorithm>

#include "replay_departures.hpp"
#include "replay_entries.hpp"
#include "tarn/base/checked.hpp"

namespace tarn_report::replay_detail {

// Reads `departures`, so replay_pass calls it after depart; the start is taken off because
// departures lie in the common frame.
std::uint64_t PassResult::span(const IndexData& index, std::size_t t) const {
  const TileInfo& tile = index.tiles[t];
  if (tile.pattern == kNone) return ends[t];
  const std::size_t last = index.pattern_begin[tile.pattern + 1] - 1;
  const std::uint64_t end = tarn::saturating_add(departures[index.pattern_syncs[last]], ends[t]);
  return end >= tile.start ? end - tile.start : 0;
}

// A binary search, which needs the pattern's synchronisations ascending and tile t to take part in
// s: in a pattern of 0, 2 and 5, s = 2 gives 1.
std::size_t stretch_at(const IndexData& index, std::size_t t, std::size_t s) {
  const std::uint32_t pattern = index.tiles[t].pattern;
  const auto first = index.pattern_syncs.begin() + static_cast<std::ptrdiff_t>(index.pattern_begin[pattern]);
  const auto last = index.pattern_syncs.begin() + static_cast<std::ptrdiff_t>(index.pattern_begin[pattern + 1]);
  return static_cast<std::size_t>(std::lower_bound(first, last, static_cast<std::uint32_t>(s)) - first);
}

void replay_pass(const IndexData& index, const ResolvedChanges& changes, PassResult& out) {
  const std::size_t cells = index.pattern_syncs.size();
  const std::size_t tiles = index.tiles.size();
  out.latest.assign(cells, 0);
  out.latest_tile.assign(cells, kNone);
  out.arrival_sums.assign(cells, 0);
  out.ends.assign(tiles, 0);
  const auto& groups = changes.groups();
  out.group_deltas.assign(groups.size(), 0);
  std::vector<EntryReader> readers;
  readers.reserve(groups.size());
  for (const ChangedGroup& changed : groups) readers.emplace_back(index, changed.group);
  std::vector<std::uint64_t>& arrivals = out.scratch;

  for (std::size_t t = 0; t < tiles; ++t) {
    const TileInfo& tile = index.tiles[t];
    const std::size_t begin = tile.stretch_begin;
    const std::size_t count = index.stretch_count(t);
    const std::size_t end = begin + count;
    arrivals.resize(count);
    for (std::size_t j = 0; j < count; ++j) arrivals[j] = index.arrival[begin + j];
    if (changes.median(t)) {
      // The median's steps in place of the tile's own; its gaps stay.
      for (EntryReader& reader : readers) {
        while (!reader.done() && reader.stretch() < end) reader.next();
      }
      for (std::size_t j = 0; j < count; ++j) {
        arrivals[j] =
            tarn::saturating_add(arrivals[j] - index.work[begin + j], changes.median_work(index.segment(t, j)));
      }
    } else {
      for (std::size_t k = 0; k < groups.size(); ++k) {
        const ChangedGroup& changed = groups[k];
        EntryReader& reader = readers[k];
        for (; !reader.done() && reader.stretch() < end; reader.next()) {
          const std::size_t stretch = reader.stretch();
          const std::size_t j = stretch - begin;
          const std::uint64_t cycles = reader.cycles();
          const std::uint64_t changed_cycles = changes.changed_cycles(changed, t, index.segment(t, j), cycles);
          // The old cycles come off before the new go on, so several pieces of a group in one
          // stretch can be changed in turn: an arrival of 100 with an entry of 30 halved gives 85,
          // and a delta of -15.
          arrivals[j] = tarn::saturating_add(arrivals[j] - cycles, changed_cycles);
          out.group_deltas[k] += static_cast<std::int64_t>(changed_cycles) - static_cast<std::int64_t>(cycles);
        }
      }
    }
    if (tile.pattern == kNone) {
      out.ends[t] = arrivals[0];
      continue;
    }
    const std::size_t first_cell = index.pattern_begin[tile.pattern];
    const auto tile32 = static_cast<std::uint32_t>(t);
    for (std::size_t j = 0; j + 1 < count; ++j) {
      const std::uint64_t arrival = j == 0 ? tarn::saturating_add(arrivals[0], tile.start) : arrivals[j];
      const std::size_t cell = first_cell + j;
      // Tiles come in ascending order and a tie does not replace, so the lowest tile of equals is
      // kept.
      if (out.latest_tile[cell] == kNone || arrival > out.latest[cell]) {
        out.latest[cell] = arrival;
        out.latest_tile[cell] = tile32;
      }
      out.arrival_sums[cell] = tarn::saturating_add(out.arrival_sums[cell], arrival);
    }
    out.ends[t] = arrivals[count - 1];
  }
  depart(index, out.latest, out.latest_tile, out.departures, out.gating);
  out.run = 0;
  for (std::size_t t = 0; t < tiles; ++t) out.run = std::max(out.run, out.span(index, t));
}

}  // namespace tarn_report::replay_detail
