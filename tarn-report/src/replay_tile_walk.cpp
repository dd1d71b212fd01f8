/*
 * Collects, for chosen stretches of one tile, the cycles and step counts by group and the group of
 * the closing synchronisation. walk_tile drives the collector through step, sync and end, and each
 * event first asks open whether its stretch is wanted. Groups stay ascending within a record,
 * which the binary search in step relies on.
 */
#include "replay_tile_walk.hpp"

#include <algorithm>

#include "tarn/base/checked.hpp"

namespace tarn_report::replay_detail {
namespace {

class GroupsOfStretches {
 public:
  GroupsOfStretches(std::span<const std::size_t> wanted, std::vector<StretchGroups>& out)
      : wanted_(wanted), out_(out) {}

  void step(std::size_t j, std::size_t, std::uint32_t group, std::uint64_t cycles, bool placed) {
    // A step that isn't placed adds nothing and opens no record.
    if (!placed || !open(j)) return;
    auto& groups = out_.back().groups;
    auto found = std::lower_bound(groups.begin(), groups.end(), group,
                                  [](const GroupCycles& entry, std::uint32_t g) { return entry.group < g; });
    if (found == groups.end() || found->group != group) found = groups.insert(found, GroupCycles{group, 0, 0});
    found->cycles = tarn::saturating_add(found->cycles, cycles);
    ++found->steps;
  }
  void sync(std::size_t j, std::size_t, std::uint32_t group, std::uint64_t, std::uint32_t, bool) {
    if (open(j)) out_.back().sync_group = group;
  }
  // Gives a wanted stretch a record even when no step or synchronisation opened one.
  void end(std::size_t j, std::uint64_t, std::uint64_t) { (void)open(j); }

 private:
  // Whether stretch j is wanted, its record then last in `out`.
  bool open(std::size_t j) {
    // The cursor only moves forward, so `wanted` must be ascending without repeats: in 3, 3, 5 the
    // second 3 would never be passed and 5 never opened.
    if (!out_.empty() && out_.back().stretch == j) return true;
    if (next_ == wanted_.size() || wanted_[next_] != j) return false;
    ++next_;
    out_.push_back({.stretch = j, .groups = {}, .sync_group = kNone});
    return true;
  }

  std::span<const std::size_t> wanted_;
  std::vector<StretchGroups>& out_;
  std::size_t next_{0};
};

}  // namespace

std::vector<StretchGroups> stretch_groups(const IndexData& index, std::size_t t, std::span<const std::size_t> wanted) {
  std::vector<StretchGroups> out;
  out.reserve(wanted.size());
  GroupsOfStretches events(wanted, out);
  walk_tile(index, t, index.tiles[t].pattern != kNone, events);
  return out;
}

}  // namespace tarn_report::replay_detail
