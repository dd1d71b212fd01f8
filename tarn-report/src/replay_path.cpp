/*
 * Traces the critical path of a replay and splits its cycles by group. The path takes, at each
 * synchronisation with a gating tile, that tile's stretch up to it, then one last stretch after
 * them. The stretches whose steps are needed are first collected, then walked together, then
 * looked up, in that order. From them come the cycles and steps on the path and, with the deltas
 * of the replay, the card's cycles by group after the changes.
 */
#include "replay_path.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "replay_tile_walk.hpp"
#include "tarn/base/checked.hpp"

namespace tarn_report::replay_detail {
namespace {

// `stretch` counts from 0 within the tile; the tile's stretch_begin is added where the card's
// number is needed.
struct PathStretch {
  std::uint32_t tile{};
  std::size_t stretch{};
  std::uint32_t sync{kNone};  // the synchronisation it ends at; none for the run's last stretch
};

// Stretches whose steps are needed, each tile walked once.
class WalkedStretches {
 public:
  void want(std::uint32_t tile, std::size_t stretch) { wanted_[tile].insert(stretch); }
  // Runs after the last `want`: a stretch asked for later would be missing, and `at` stops on it.
  // The set drops repeats and gives each tile's numbers in ascending order.
  void walk(const IndexData& index) {
    for (const auto& [tile, stretches] : wanted_) {
      const std::vector<std::size_t> numbers(stretches.begin(), stretches.end());
      for (StretchGroups& found : stretch_groups(index, tile, numbers)) {
        const std::size_t stretch = found.stretch;
        found_.emplace(std::pair(tile, stretch), std::move(found));
      }
    }
  }
  [[nodiscard]] const StretchGroups& at(std::uint32_t tile, std::size_t stretch) const {
    const auto found = found_.find(std::pair(tile, stretch));
    if (found == found_.end()) tarn::internal_error("replay: a stretch of the critical path was not walked");
    return found->second;
  }

 private:
  std::map<std::uint32_t, std::set<std::size_t>> wanted_;
  std::map<std::pair<std::uint32_t, std::size_t>, StretchGroups> found_;
};

std::vector<PathStretch> path_stretches(const IndexData& index, const PassResult& pass) {
  std::vector<PathStretch> path;
  const std::size_t syncs = index.sync_count();
  for (std::size_t s = 0; s < syncs; ++s) {
    const std::uint32_t tile = pass.gating[s];
    if (tile == kNone) continue;
    path.push_back({tile, stretch_at(index, tile, s), static_cast<std::uint32_t>(s)});
  }
  // After the card's last synchronisation, the tile that runs longest after
  // it; without synchronisations, the longest tile.
  std::uint32_t last = kNone;
  for (std::size_t t = 0; t < index.tiles.size(); ++t) {
    const TileInfo& tile = index.tiles[t];
    if (syncs > 0 &&
        (tile.pattern == kNone || index.pattern_syncs[index.pattern_begin[tile.pattern + 1] - 1] + 1 != syncs))
      continue;
    // These ends count from the same departure, or are whole spans without synchronisations, so
    // they compare directly; a tie keeps the lower tile.
    if (last == kNone || pass.ends[t] > pass.ends[last]) last = static_cast<std::uint32_t>(t);
  }
  // The last stretch is the tail, or the whole span of a tile without synchronisations. A card
  // without tiles has an empty path.
  if (last != kNone) path.push_back({last, index.stretch_count(last) - 1, kNone});
  return path;
}

}  // namespace

// `pass` must come from a replay of the same `index` and `changes`, since its group_deltas are
// matched to changes.groups() by position; `predicted_waits` holds one value per synchronisation.
CriticalPath replay_critical_path(const IndexData& index, const ResolvedChanges& changes, const PassResult& pass,
                                  std::span<const std::uint64_t> predicted_waits) {
  const std::vector<PathStretch> path = path_stretches(index, pass);
  WalkedStretches walked;
  const auto want_median = [&](std::size_t tile, std::size_t stretch) {
    const Median& median = index.medians[index.segment(tile, stretch)];
    walked.want(median.tile, median.stretch);
  };
  for (const PathStretch& stretch : path) {
    // The tile's own stretch is needed even where the median's steps replace its own, because its
    // synchronisation group is read from it below.
    walked.want(stretch.tile, stretch.stretch);
    if (changes.median(stretch.tile)) want_median(stretch.tile, stretch.stretch);
  }
  // Median tiles need all their stretches, on the path or not: the card's cycles lose their own
  // steps and gain the median's.
  for (std::uint32_t t = 0; t < index.tiles.size() && changes.any_median(); ++t) {
    if (!changes.median(t)) continue;
    for (std::size_t j = 0; j < index.stretch_count(t); ++j) {
      walked.want(t, j);
      want_median(t, j);
    }
  }
  walked.walk(index);

  const std::size_t groups = index.groups.size();
  std::vector<std::uint64_t> path_cycles(groups, 0);
  std::vector<std::uint64_t> path_steps(groups, 0);
  std::uint64_t gaps = 0;
  // The changed cycles of the steps that tile `tile` runs in stretch
  // `stretch`: a median tile's are its median's.
  const auto changed_groups = [&](std::uint32_t tile, std::size_t stretch, auto&& use) {
    const std::size_t segment = index.segment(tile, stretch);
    std::uint32_t source = tile;
    std::size_t source_stretch = stretch;
    if (changes.median(tile)) {
      source = index.medians[segment].tile;
      source_stretch = index.medians[segment].stretch;
    }
    for (const GroupCycles& group : walked.at(source, source_stretch).groups)
      use(group, changes.changed_cycles(group.group, source, segment, group.cycles));
  };
  for (const PathStretch& stretch : path) {
    const std::size_t at = index.tiles[stretch.tile].stretch_begin + stretch.stretch;
    // Gaps are kept as measured under the changes, and a median tile keeps its own.
    gaps = tarn::saturating_add(gaps, index.arrival[at] - index.work[at]);
    changed_groups(stretch.tile, stretch.stretch, [&](const GroupCycles& group, std::uint64_t cycles) {
      path_cycles[group.group] = tarn::saturating_add(path_cycles[group.group], cycles);
      path_steps[group.group] += group.steps;
    });
    if (stretch.sync != kNone) {
      // The last tile to arrive waits just the barrier's own latency, so that is what the path
      // gains, and not a wait for others.
      const std::uint32_t group = walked.at(stretch.tile, stretch.stretch).sync_group;
      path_cycles[group] = tarn::saturating_add(path_cycles[group], std::uint64_t{index.syncs[stretch.sync].latency});
      ++path_steps[group];
    }
  }

  // The card's cycles by group after the change.
  std::vector<std::int64_t> deltas(groups, 0);
  // group_deltas leaves out the median tiles, which the next loop adds, so nothing is counted
  // twice.
  for (std::size_t k = 0; k < changes.groups().size(); ++k) deltas[changes.groups()[k].group] += pass.group_deltas[k];
  for (std::uint32_t t = 0; t < index.tiles.size() && changes.any_median(); ++t) {
    if (!changes.median(t)) continue;
    for (std::size_t j = 0; j < index.stretch_count(t); ++j) {
      // A tile with 80 cycles of a group where its median has 50 changes that group by -80 + 50 =
      // -30.
      for (const GroupCycles& group : walked.at(t, j).groups)
        deltas[group.group] -= static_cast<std::int64_t>(group.cycles);
      changed_groups(t, j, [&](const GroupCycles& group, std::uint64_t cycles) {
        deltas[group.group] += static_cast<std::int64_t>(cycles);
      });
    }
  }
  for (std::size_t s = 0; s < index.sync_count(); ++s) {
    const SyncInfo& sync = index.syncs[s];
    if (sync.group == kNone) continue;
    // The whole change in waiting goes to the group of the gating tile's synchronisation step: 400
    // measured and 250 predicted give -150.
    deltas[sync.group] += static_cast<std::int64_t>(predicted_waits[s]) - static_cast<std::int64_t>(sync.measured_wait);
  }

  CriticalPath critical;
  critical.gap_cycles = gaps;
  // Starts from the gaps; the loop below adds the groups' path cycles, so the length is the gaps
  // plus the path cycles of the rows.
  critical.length_cycles = gaps;
  critical.run_cycles = pass.run;
  critical.kernels.reserve(groups);
  const auto& card = *index.card;
  for (std::size_t g = 0; g < groups; ++g) {
    const GroupKey& key = index.groups[g];
    const std::int64_t card_cycles = static_cast<std::int64_t>(index.group_cycles[g]) + deltas[g];
    critical.kernels.push_back({.kind = key.kind,
                                .operation = std::string(card.text(key.operation)),
                                .kernel = std::string(card.text(key.kernel)),
                                .path_steps = path_steps[g],
                                .path_cycles = path_cycles[g],
                                .card_cycles = card_cycles > 0 ? static_cast<std::uint64_t>(card_cycles) : 0});
    critical.length_cycles = tarn::saturating_add(critical.length_cycles, path_cycles[g]);
    critical.card_cycles = tarn::saturating_add(critical.card_cycles, critical.kernels.back().card_cycles);
  }
  std::sort(critical.kernels.begin(), critical.kernels.end(), [](const PathKernel& a, const PathKernel& b) {
    if (a.path_cycles != b.path_cycles) return a.path_cycles > b.path_cycles;
    if (a.card_cycles != b.card_cycles) return a.card_cycles > b.card_cycles;
    return std::tie(a.kind, a.operation, a.kernel) < std::tie(b.kind, b.operation, b.kernel);
  });
  return critical;
}

}  // namespace tarn_report::replay_detail
