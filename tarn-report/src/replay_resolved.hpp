// A replay's changes resolved against one card: which groups each scales
// or balances and on which tiles, and which tiles take the median's cycles;
// and what the replay then asks of them, a group's changed cycles in a
// stretch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "replay_index.hpp"
#include "tarn/base/error.hpp"
#include "tarn/report/replay_change.hpp"

namespace tarn_report::replay_detail {

struct Scaling {
  Fraction factor;
  std::vector<TileRange> tiles;  // empty: every tile
};

// A group some change touches.
struct ChangedGroup {
  std::uint32_t group{};
  std::vector<Scaling> scalings;  // in the order given
  bool balanced{false};
  std::vector<std::uint64_t> means;  // by segment, once prepared, where balanced
};

class ResolvedChanges {
 public:
  // Errors as replay_card documents them.
  [[nodiscard]] static tarn::Result<ResolvedChanges> resolve(const IndexData& index,
                                                             std::span<const ReplayChange> changes);
  // The opportunities' changes: one scaling of some groups, every tile;
  // the same groups balanced; one tile made the median.
  [[nodiscard]] static ResolvedChanges scaled(const IndexData& index, std::span<const std::uint32_t> groups,
                                              Fraction factor);
  [[nodiscard]] static ResolvedChanges balanced(const IndexData& index, std::span<const std::uint32_t> groups);

  // The balanced groups' means, and the median works the median tiles take:
  // once before a replay.
  void prepare(const IndexData& index);

  [[nodiscard]] const std::vector<ChangedGroup>& groups() const noexcept { return groups_; }
  [[nodiscard]] bool any_median() const noexcept { return !median_tiles_.empty(); }
  [[nodiscard]] bool median(std::size_t tile) const { return !median_tiles_.empty() && median_tiles_[tile] != 0; }
  // The work (cycles of its steps) that a median tile's stretch of segment
  // `segment` takes: the median tile's there, after the other changes.
  [[nodiscard]] std::uint64_t median_work(std::size_t segment) const { return median_works_[segment]; }
  // Group `changed`'s cycles `cycles` of tile `tile` on a stretch of
  // `segment`, after the scalings and balancing (a balanced group's whole
  // cycles in the stretch).
  [[nodiscard]] std::uint64_t scaled_cycles(const ChangedGroup& changed, std::size_t tile, std::uint64_t cycles) const;
  [[nodiscard]] std::uint64_t changed_cycles(const ChangedGroup& changed, std::size_t tile, std::size_t segment,
                                             std::uint64_t cycles) const;
  // The same for any group; a group no change touches keeps its cycles.
  [[nodiscard]] std::uint64_t changed_cycles(std::uint32_t group, std::size_t tile, std::size_t segment,
                                             std::uint64_t cycles) const;
  [[nodiscard]] const ChangedGroup* changed_group(std::uint32_t group) const;

 private:
  ChangedGroup& touch(std::uint32_t group);

  std::vector<ChangedGroup> groups_;          // ascending by group
  std::vector<std::uint32_t> slot_of_group_;  // kNone: untouched
  std::vector<std::uint8_t> median_tiles_;    // by tile; empty when there is none
  std::vector<std::uint64_t> median_works_;   // by segment, once prepared
};

// cycles * factor, rounded to the nearest whole cycle (half up), at most 2^64 - 1.
[[nodiscard]] std::uint64_t scale_cycles(std::uint64_t cycles, Fraction factor) noexcept;

}  // namespace tarn_report::replay_detail
