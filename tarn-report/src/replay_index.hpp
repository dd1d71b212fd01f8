// What the replay keeps of a card (see tarn/report/replay.hpp for the
// model): for every tile its stretches between the synchronisations it
// takes part in, each as the cycles from its previous departure to its
// next arrival and the part of them that steps take, and, group by group,
// the cycles of each group's steps in each stretch. Made once by
// index_replay; every replay and every opportunity reads it.
//
// Stretches are numbered over the card, tile after tile: tile t's are
// stretch_begin .. stretch_begin + stretch_count - 1. A tile that takes part
// in synchronisations has one stretch up to each (its arrival there) and a
// tail after its last; any other tile one stretch, its whole span. Tiles
// that take part in the same synchronisations share a pattern, whose
// positions (cells, numbered over every pattern's) are where the replay
// takes each synchronisation's latest arrival.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarn/package/profile_step.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/runtime/card_profile.hpp"

namespace tarn_report::replay_detail {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Cycles in 32 bits each, the rare larger value held aside.
class CycleColumn {
 public:
  static constexpr std::uint32_t kWide = std::numeric_limits<std::uint32_t>::max();

  void resize(std::size_t size) { narrow_.assign(size, 0); }
  [[nodiscard]] std::size_t size() const noexcept { return narrow_.size(); }
  // Wide values go into `aside` (index, value), for add_aside in index order.
  void set(std::size_t i, std::uint64_t value, std::vector<std::pair<std::size_t, std::uint64_t>>& aside) {
    if (value < kWide) {
      narrow_[i] = static_cast<std::uint32_t>(value);
    } else {
      narrow_[i] = kWide;
      aside.emplace_back(i, value);
    }
  }
  void add_aside(std::span<const std::pair<std::size_t, std::uint64_t>> aside) {
    wide_.insert(wide_.end(), aside.begin(), aside.end());
  }
  [[nodiscard]] std::uint64_t operator[](std::size_t i) const {
    const std::uint32_t value = narrow_[i];
    return value != kWide ? value : wide(i);
  }
  [[nodiscard]] std::size_t memory_bytes() const noexcept {
    return narrow_.capacity() * sizeof(std::uint32_t) + wide_.capacity() * sizeof(wide_[0]);
  }

 private:
  [[nodiscard]] std::uint64_t wide(std::size_t i) const;
  std::vector<std::uint32_t> narrow_;
  std::vector<std::pair<std::size_t, std::uint64_t>> wide_;  // ascending
};

// A group of the kernel summary: kind, operation, kernel (text numbers).
struct GroupKey {
  tarn_package::ProfileStepKind kind{};
  std::uint32_t operation{};
  std::uint32_t kernel{};
};

// What the walks need of a step's form.
struct FormInfo {
  std::uint32_t group{};
  std::uint32_t sync{kNone};  // numbered by (phase, epoch)
};

struct TileInfo {
  std::uint32_t pattern{kNone};  // none: the tile takes part in no synchronisation
  bool paired{true};             // as the attribution pairs it
  std::size_t stretch_begin{};
  std::uint64_t start{};  // where the tile starts in the replay's frame
  std::uint64_t measured_span{};
  std::uint64_t baseline_span{};  // replayed without a change
};

struct SyncInfo {
  std::uint32_t phase{};
  std::uint32_t epoch{};
  std::uint32_t gating_tile{kNone};  // shortest wait, lowest tile on a tie; none without paired tiles
  std::uint32_t latency{};           // that wait: the barrier's own latency
  std::uint32_t group{kNone};        // of the gating tile's synchronisation step
  std::uint64_t tiles{};             // taking part, paired
  std::uint64_t measured_wait{};     // over them
  std::uint64_t baseline_departure{};
  std::uint64_t residual{};  // the largest |measured - replayed departure| over its tiles
};

// The largest and second largest of some values, with the largest's tile.
struct Top2 {
  std::int64_t first{std::numeric_limits<std::int64_t>::min()};
  std::int64_t second{std::numeric_limits<std::int64_t>::min()};
  std::uint32_t tile{kNone};

  void offer(std::int64_t value, std::uint32_t from) {
    if (tile == kNone || value > first) {
      second = first;
      first = value;
      tile = from;
    } else if (value > second) {
      second = value;
    }
  }
  // The largest of the values of tiles other than `other`.
  [[nodiscard]] std::int64_t without(std::uint32_t other) const { return other == tile ? second : first; }
};

// The median of a stretch's tiles by the cycles their steps take there:
// the lower one of an even count, the lower tile of equals.
struct Median {
  std::uint32_t tile{kNone};
  std::uint32_t stretch{};  // the tile's own stretch number
  std::uint64_t work{};
};

struct IndexData {
  const tarn_runtime::CardProfile* card{nullptr};
  const tarn_runtime::CardSamples* samples{nullptr};
  TimeBase time_base;
  std::size_t steps{};

  std::vector<FormInfo> forms;
  std::vector<GroupKey> groups;
  std::vector<std::uint64_t> group_cycles;  // every sample's, as the attribution counts them

  std::vector<TileInfo> tiles;
  std::vector<SyncInfo> syncs;  // by (phase, epoch)

  // Patterns: pattern p's synchronisations are pattern_syncs[pattern_begin[p] ..
  // pattern_begin[p + 1]); the cell of its j-th is pattern_begin[p] + j.
  std::vector<std::size_t> pattern_begin{0};
  std::vector<std::uint32_t> pattern_syncs;
  std::vector<std::size_t> pattern_tile_begin{0};
  std::vector<std::uint32_t> pattern_tiles;  // ascending within a pattern
  std::vector<std::size_t> sync_cell_begin{0};
  std::vector<std::size_t> sync_cells;  // ascending within a synchronisation
  std::vector<std::uint32_t> cell_pattern;

  // By stretch: from the previous departure (a tile's first stretch: from
  // its start) to the arrival, or to the tile's end for its last; and the
  // cycles of the steps in between (the rest are gaps, kept as measured).
  CycleColumn arrival;
  CycleColumn work;

  // Group g's entries: entry_begin[g] .. entry_begin[g + 1] of entry_cycles,
  // their stretch numbers coded from word_begin[g] of entry_words (see
  // EntryReader). A stretch holds a group's cycles in one entry, or in
  // pieces of 2^32 - 1 at most.
  std::vector<std::size_t> entry_begin{0};
  std::vector<std::size_t> word_begin{0};
  std::vector<std::uint16_t> entry_words;
  std::vector<std::uint32_t> entry_cycles;

  // Segments: one per synchronisation (the stretches up to it), then one of
  // tiles without synchronisations, then one per synchronisation for the
  // tails of the tiles whose last it is.
  std::vector<Median> medians;

  // The replay without a change, for the opportunities: by cell, by
  // pattern (tail - start of its tiles), of tiles without a pattern, and
  // every tile's span.
  std::vector<Top2> cell_arrivals;
  std::vector<Top2> pattern_tails;
  Top2 free_spans;
  Top2 baseline_spans;
  std::uint64_t measured_run{};
  std::uint64_t baseline_run{};

  [[nodiscard]] std::size_t sync_count() const noexcept { return syncs.size(); }
  [[nodiscard]] std::size_t stretch_count(std::size_t t) const {
    const TileInfo& tile = tiles[t];
    return tile.pattern == kNone ? 1 : pattern_length(tile.pattern) + 1;
  }
  [[nodiscard]] std::size_t pattern_length(std::uint32_t p) const { return pattern_begin[p + 1] - pattern_begin[p]; }
  [[nodiscard]] std::size_t free_segment() const noexcept { return syncs.size(); }
  // The segment of tile t's stretch j.
  [[nodiscard]] std::size_t segment(std::size_t t, std::size_t j) const {
    const TileInfo& tile = tiles[t];
    if (tile.pattern == kNone) return free_segment();
    const std::size_t length = pattern_length(tile.pattern);
    const std::size_t begin = pattern_begin[tile.pattern];
    return j < length ? pattern_syncs[begin + j] : syncs.size() + 1 + pattern_syncs[begin + length - 1];
  }
  [[nodiscard]] std::size_t memory_bytes() const noexcept;
};

}  // namespace tarn_report::replay_detail
