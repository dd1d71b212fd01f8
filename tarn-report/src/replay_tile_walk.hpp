// One tile's steps walked as the replay splits them into stretches: the
// index's walks, and what the critical path and the median tiles read of
// the steps themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "replay_index.hpp"
#include "tarn/report/timeline.hpp"

namespace tarn_report::replay_detail {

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
