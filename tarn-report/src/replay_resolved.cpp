/*
 * Turns the requested changes into tables by group and by tile, and answers from them what a
 * group's steps cost afterwards. A selector picks groups, touch gives each a slot in groups_, and
 * median tiles get a flag. prepare then works out the balanced means first and from them the
 * median works, so it must run before changed_cycles meets a balanced group or median_work is
 * asked. Balancing averages cycles that are already scaled, whatever the order of the changes.
 */
#include "replay_resolved.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <variant>

#include "replay_entries.hpp"
#include "replay_tile_walk.hpp"
#include "tarn/base/checked.hpp"

namespace tarn_report::replay_detail {
namespace {

using tarn_package::ProfileStepKind;

std::unexpected<tarn::Error> refuse(const ReplayChange& change, const std::string& what) {
  return tarn::fail(change.text.empty() ? what : change.text + ": " + what);
}

std::string describe(const StepSelector& selector) {
  std::vector<std::string> parts;
  if (selector.kind) parts.push_back("kind " + std::string(replay_kind_name(*selector.kind)));
  if (selector.operation) parts.push_back("operation \"" + *selector.operation + "\"");
  if (selector.kernel) parts.push_back("kernel \"" + *selector.kernel + "\"");
  std::string out;
  for (std::size_t n = 0; n < parts.size(); ++n) {
    if (n > 0) out.append(n + 1 == parts.size() ? " and " : ", ");
    out.append(parts[n]);
  }
  return out;
}

// A field left unset matches every group. Operation and kernel are compared as text looked up on
// the card, not by id.
bool matches(const IndexData& index, const GroupKey& group, const StepSelector& selector) {
  if (selector.kind && group.kind != *selector.kind) return false;
  if (selector.operation && index.card->text(group.operation) != *selector.operation) return false;
  if (selector.kernel && index.card->text(group.kernel) != *selector.kernel) return false;
  return true;
}

// The groups a change selects; none is an error that names the selector.
tarn::Result<std::vector<std::uint32_t>> select(const IndexData& index, const ReplayChange& change,
                                                const StepSelector& selector) {
  std::vector<std::uint32_t> out;
  bool synchronisations = false;
  for (std::uint32_t g = 0; g < index.groups.size(); ++g) {
    if (!matches(index, index.groups[g], selector)) continue;
    // A selector by operation or kernel may match synchronisation groups too; they are passed over
    // as long as some other group matches.
    if (index.groups[g].kind == ProfileStepKind::Synchronization) {
      synchronisations = true;
    } else {
      out.push_back(g);
    }
  }
  if (selector.kind == ProfileStepKind::Synchronization) {
    return refuse(change, "synchronisation waits are what the replay works out; they cannot be changed");
  }
  if (out.empty() && synchronisations) {
    return refuse(change, "only synchronisation steps have " + describe(selector) +
                              "; their waits are what the replay works out");
  }
  if (out.empty()) return refuse(change, "no step has " + describe(selector));
  return out;
}

// `last` is inclusive. With 8 tiles, a range 5 to 12 reports tile 8, the first missing one, and a
// range 10 to 12 reports 10.
std::optional<std::size_t> first_past(std::span<const TileRange> tiles, std::size_t count) {
  for (const TileRange& range : tiles) {
    if (range.last >= count) return std::max(range.first, count);
  }
  return std::nullopt;
}

// Tests only the last range that begins at or before the tile, so the ranges must be ascending and
// disjoint. With 2 to 4 and 8 to 9, tile 5 lands on the first and fails, as 4 < 5.
bool applies(const Scaling& scaling, std::size_t tile) {
  if (scaling.tiles.empty()) return true;
  const auto found = std::upper_bound(scaling.tiles.begin(), scaling.tiles.end(), tile,
                                      [](std::size_t t, const TileRange& range) { return t < range.first; });
  return found != scaling.tiles.begin() && std::prev(found)->last >= tile;
}

}  // namespace

// Half the denominator, which must not be zero, is added before dividing: 5 cycles at 1/2 give (5
// + 1) / 2 = 3, and 7 at 1/3 give (7 + 1) / 3 = 2. The 128-bit product keeps large counts from
// wrapping before the cap.
std::uint64_t scale_cycles(std::uint64_t cycles, Fraction factor) noexcept {
  __extension__ using u128 = unsigned __int128;
  const u128 scaled = (u128{cycles} * factor.numerator + factor.denominator / 2) / factor.denominator;
  return scaled > u128{UINT64_MAX} ? UINT64_MAX : static_cast<std::uint64_t>(scaled);
}

// The reference points into groups_ and holds only until a new group is touched, which may move
// the vector. slot_of_group_ must be sized first.
ChangedGroup& ResolvedChanges::touch(std::uint32_t group) {
  std::uint32_t& slot = slot_of_group_[group];
  if (slot == kNone) {
    slot = static_cast<std::uint32_t>(groups_.size());
    groups_.push_back({.group = group, .scalings = {}, .balanced = false, .means = {}});
  }
  return groups_[slot];
}

// Stops at the first change that fails. Changes to one group gather in its slot: scalings queue in
// the order given, while balancing twice is the same as once.
tarn::Result<ResolvedChanges> ResolvedChanges::resolve(const IndexData& index, std::span<const ReplayChange> changes) {
  ResolvedChanges out;
  out.slot_of_group_.assign(index.groups.size(), kNone);
  const std::size_t tiles = index.tiles.size();
  const auto past = [&](const ReplayChange& change, std::size_t tile) {
    return refuse(change, "tile " + std::to_string(tile) + " is past the card's " + std::to_string(tiles) + " tiles");
  };
  for (const ReplayChange& change : changes) {
    if (const auto* scale = std::get_if<ScaleSteps>(&change.what)) {
      const auto groups = select(index, change, scale->steps);
      if (!groups) return std::unexpected(groups.error());
      if (const auto tile = first_past(scale->tiles, tiles)) return past(change, *tile);
      for (const std::uint32_t g : *groups) out.touch(g).scalings.push_back({scale->factor, scale->tiles});
    } else if (const auto* balance = std::get_if<BalanceSteps>(&change.what)) {
      const auto groups = select(index, change, balance->steps);
      if (!groups) return std::unexpected(groups.error());
      for (const std::uint32_t g : *groups) out.touch(g).balanced = true;
    } else {
      const std::size_t tile = std::get<MedianTile>(change.what).tile;
      if (tile >= tiles) return past(change, tile);
      // Sized only when a median change comes, since an empty vector tells median() and
      // any_median() that there is none. Repeating the resize keeps earlier flags.
      out.median_tiles_.resize(tiles, 0);
      out.median_tiles_[tile] = 1;
    }
  }
  std::sort(out.groups_.begin(), out.groups_.end(),
            [](const ChangedGroup& a, const ChangedGroup& b) { return a.group < b.group; });
  // The sort moved the groups, so the slots touch handed out are stale and are written again.
  for (std::uint32_t slot = 0; slot < out.groups_.size(); ++slot) out.slot_of_group_[out.groups_[slot].group] = slot;
  return out;
}

// No sort follows, so groups_ is ascending only if `groups` is. A group listed twice would be
// scaled twice.
ResolvedChanges ResolvedChanges::scaled(const IndexData& index, std::span<const std::uint32_t> groups,
                                        Fraction factor) {
  ResolvedChanges out;
  out.slot_of_group_.assign(index.groups.size(), kNone);
  for (const std::uint32_t g : groups) out.touch(g).scalings.push_back({factor, {}});
  return out;
}

ResolvedChanges ResolvedChanges::balanced(const IndexData& index, std::span<const std::uint32_t> groups) {
  ResolvedChanges out;
  out.slot_of_group_.assign(index.groups.size(), kNone);
  for (const std::uint32_t g : groups) out.touch(g).balanced = true;
  return out;
}

const ChangedGroup* ResolvedChanges::changed_group(std::uint32_t group) const {
  const std::uint32_t slot = slot_of_group_[group];
  return slot == kNone ? nullptr : &groups_[slot];
}

// Each scaling rounds before the next: 9 cycles halved twice go to 5 and then 3, where a single
// 1/4 would give 2.
std::uint64_t ResolvedChanges::scaled_cycles(const ChangedGroup& changed, std::size_t tile,
                                             std::uint64_t cycles) const {
  for (const Scaling& scaling : changed.scalings) {
    if (applies(scaling, tile)) cycles = scale_cycles(cycles, scaling.factor);
  }
  return cycles;
}

// For a balanced group `tile` and `cycles` play no part: its mean already includes the scalings.
// means is empty until prepare has run.
std::uint64_t ResolvedChanges::changed_cycles(const ChangedGroup& changed, std::size_t tile, std::size_t segment,
                                              std::uint64_t cycles) const {
  return changed.balanced ? changed.means[segment] : scaled_cycles(changed, tile, cycles);
}

std::uint64_t ResolvedChanges::changed_cycles(std::uint32_t group, std::size_t tile, std::size_t segment,
                                              std::uint64_t cycles) const {
  const ChangedGroup* changed = changed_group(group);
  return changed == nullptr ? cycles : changed_cycles(*changed, tile, segment, cycles);
}

void ResolvedChanges::prepare(const IndexData& index) {
  const std::size_t segments = index.medians.size();
  std::vector<std::uint64_t> sums;
  std::vector<std::uint64_t> counts;
  for (ChangedGroup& changed : groups_) {
    if (!changed.balanced) continue;
    sums.assign(segments, 0);
    counts.assign(segments, 0);
    std::size_t tile = 0;
    for (EntryReader entry(index, changed.group); !entry.done(); entry.next()) {
      const std::size_t stretch = entry.stretch();
      while (tile + 1 < index.tiles.size() && index.tiles[tile + 1].stretch_begin <= stretch) ++tile;
      const std::size_t segment = index.segment(tile, stretch - index.tiles[tile].stretch_begin);
      sums[segment] = tarn::saturating_add(sums[segment], scaled_cycles(changed, tile, entry.cycles()));
      // Entries are counted, not tiles, so a tile without steps of the group in this segment
      // doesn't pull the mean down.
      ++counts[segment];
    }
    changed.means.assign(segments, 0);
    for (std::size_t s = 0; s < segments; ++s) {
      if (counts[s] == 0) continue;
      // Rounds half up: 7 over 2 gives 3 with remainder 1, and 2 >= 2 makes it 4; 7 over 3 stays
      // 2, as 2 < 3.
      const std::uint64_t whole = sums[s] / counts[s];
      changed.means[s] = whole + ((sums[s] % counts[s]) * 2 >= counts[s] ? 1 : 0);
    }
  }

  if (median_tiles_.empty()) return;
  median_works_.assign(segments, 0);
  std::vector<std::uint8_t> needed(segments, 0);
  for (std::size_t t = 0; t < median_tiles_.size(); ++t) {
    if (median_tiles_[t] == 0) continue;
    for (std::size_t j = 0; j < index.stretch_count(t); ++j) needed[index.segment(t, j)] = 1;
  }
  // The median tiles' stretches, each tile walked once.
  std::map<std::uint32_t, std::vector<std::pair<std::size_t, std::size_t>>> wanted;  // tile: (stretch, segment)
  for (std::size_t s = 0; s < segments; ++s) {
    // A segment without a median tile keeps a work of 0. When no group is changed the index's
    // stored work stands; otherwise it is summed again below from the median tile's changed
    // groups.
    if (needed[s] == 0 || index.medians[s].tile == kNone) continue;
    if (groups_.empty()) {
      median_works_[s] = index.medians[s].work;
    } else {
      wanted[index.medians[s].tile].emplace_back(index.medians[s].stretch, s);
    }
  }
  for (auto& [tile, stretches] : wanted) {
    // stretch_groups needs its stretches ascending and answers in that order, so record k belongs
    // to stretches[k] and its segment.
    std::sort(stretches.begin(), stretches.end());
    std::vector<std::size_t> numbers;
    for (const auto& [stretch, segment] : stretches) numbers.push_back(stretch);
    const auto found = stretch_groups(index, tile, numbers);
    for (std::size_t k = 0; k < found.size(); ++k) {
      const std::size_t segment = stretches[k].second;
      std::uint64_t work = 0;
      for (const GroupCycles& group : found[k].groups)
        work = tarn::saturating_add(work, changed_cycles(group.group, tile, segment, group.cycles));
      median_works_[segment] = work;
    }
  }
}

}  // namespace tarn_report::replay_detail
