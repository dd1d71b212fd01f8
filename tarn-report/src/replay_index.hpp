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

// The entries of one group in stretch order, the pieces of one stretch
// as one. Each stretch number is coded as its distance from the previous
// entry's in one word (a piece after the first: 0), or, where that distance
// is 0xFFFF or more or the entry is the first the index wrote for a run of
// tiles, as the word 0xFFFF and the number in the next four, lowest first.
class EntryReader {
 public:
  EntryReader(const IndexData& index, std::uint32_t group)
      : words_(index.entry_words.data() + index.word_begin[group]),
        cycles_(index.entry_cycles.data() + index.entry_begin[group]),
        left_(index.entry_begin[group + 1] - index.entry_begin[group]) {
    next();
  }
  [[nodiscard]] bool done() const noexcept { return done_; }
  [[nodiscard]] std::size_t stretch() const noexcept { return stretch_; }
  [[nodiscard]] std::uint64_t cycles() const noexcept { return cycles_now_; }
  void next() {
    if (left_ > 0) {
      decode();
    } else {
      done_ = true;
    }
  }

 private:
  void decode() {
    const std::uint16_t word = *words_++;
    if (word != 0xFFFF) {
      stretch_ += word;
    } else {
      std::uint64_t value = 0;
      for (unsigned part = 0; part < 4; ++part) value |= std::uint64_t{*words_++} << (16 * part);
      stretch_ = static_cast<std::size_t>(value);
    }
    cycles_now_ = *cycles_++;
    --left_;
    while (left_ > 0 && *words_ == 0) {
      ++words_;
      cycles_now_ += *cycles_++;
      --left_;
    }
  }

  const std::uint16_t* words_;
  const std::uint32_t* cycles_;
  std::size_t left_;
  std::size_t stretch_{0};
  std::uint64_t cycles_now_{0};
  bool done_{false};
};

// One tile's steps in the replay's stretches, on its own unwrapped
// timeline from its first placed sample's start. Where `syncs_end_stretches`
// (the tile takes part in synchronisations), each synchronisation step ends
// a stretch; otherwise the tile is one stretch. A sample that cannot be
// placed takes no time; a synchronisation step still ends its stretch.
// `events` has:
//   step(j, n, group, cycles, placed)       a step of stretch j that ends none,
//                                            its cycles as measured (placed or not)
//   sync(j, n, group, arrival, wait, placed) the step that ends stretch j: its
//                                            arrival from the stretch's start
//                                            and its wait as measured
//   end(j, cycles, span)                     the last stretch, j, and the span
template <class Events>
void walk_tile(const IndexData& index, std::size_t t, bool syncs_end_stretches, Events& events) {
  const auto& card = *index.card;
  const auto forms = card.step_forms();
  const auto starts = index.samples->start_cycles();
  const auto ends = index.samples->end_cycles();
  const std::size_t first = card.first_step(t);
  const std::size_t last = first + card.tile_step_count(t);
  TileTimeline timeline;
  std::uint64_t origin = 0;
  bool placed_any = false;
  std::uint64_t at = 0;             // the end of the last placed sample, from the origin
  std::uint64_t stretch_start = 0;  // where the current stretch began
  std::size_t j = 0;
  for (std::size_t n = first; n < last; ++n) {
    const FormInfo& info = index.forms[forms[n]];
    const auto placed = timeline.place(starts[n], ends[n]);
    if (placed && !placed_any) {
      origin = placed->start;
      placed_any = true;
    }
    const std::uint64_t begin = placed ? placed->start - origin : at;
    const std::uint64_t finish = placed ? placed->end - origin : at;
    if (syncs_end_stretches && info.sync != kNone) {
      events.sync(j, n, info.group, begin - stretch_start, sample_cycles(starts[n], ends[n]), placed.has_value());
      at = finish;
      stretch_start = at;
      ++j;
    } else {
      events.step(j, n, info.group, sample_cycles(starts[n], ends[n]), placed.has_value());
      at = finish;
    }
  }
  events.end(j, at - stretch_start, at);
}

// The placed steps of some of a tile's stretches, by group: what the
// critical path and the median tiles need of the steps themselves.
struct GroupCycles {
  std::uint32_t group{};
  std::uint64_t cycles{};
  std::uint64_t steps{};
};
struct StretchGroups {
  std::size_t stretch{};            // the tile's own number
  std::vector<GroupCycles> groups;  // ascending by group
  std::uint32_t sync_group{kNone};  // of the synchronisation step that ends it
};
// Stretches `wanted` of tile t (its own numbers, ascending, no repeats).
[[nodiscard]] std::vector<StretchGroups> stretch_groups(const IndexData& index, std::size_t t,
                                                        std::span<const std::size_t> wanted);

}  // namespace tarn_report::replay_detail
