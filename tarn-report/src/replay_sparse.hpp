// The run's length after a change to some groups' steps, found from the
// replay without a change by taking again only the arrivals the change
// touches: the cells (and tails) where a changed group has steps, over
// their tiles, then every departure. What the opportunities ask of their
// many replays, which mostly touch a few stretches; the same length as
// replay_pass finds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "replay_index.hpp"
#include "replay_resolved.hpp"

namespace tarn_report::replay_detail {

// A thread's buffers, reused from replay to replay.
struct SparseScratch {
  std::vector<std::pair<std::size_t, std::int64_t>> touches;  // (stretch, change of its cycles)
  std::vector<std::uint32_t> touch_patterns;                  // by touch
  std::vector<std::size_t> order;                             // of the touches, pattern by pattern
  std::vector<std::uint64_t> latest;                          // by cell: the replay without a change's, between uses
  std::vector<std::uint32_t> latest_tile;
  std::vector<std::uint8_t> cell_touched;
  std::vector<std::size_t> cells;   // of the pattern at hand
  std::vector<std::int64_t> tails;  // by pattern, where its tails are touched
  std::vector<std::uint8_t> tail_touched;
  std::vector<std::uint64_t> departures;
  std::vector<std::uint32_t> gating;
};

// `changes` prepared for `index`, with no median tile.
[[nodiscard]] std::uint64_t sparse_run(const IndexData& index, const ResolvedChanges& changes, SparseScratch& scratch);

}  // namespace tarn_report::replay_detail
