// replay_opportunities: each step row replays the run three times, taking
// again only the arrivals its steps touch (replay_sparse.hpp); a tile's row
// changes only that tile's arrivals, so it takes each cell's latest arrival
// over the other tiles from the replay without a change (its largest, or
// second largest where the tile is the largest) and departs again from
// there.
#include "tarn/report/replay_opportunities.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "replay_departures.hpp"
#include "replay_index.hpp"
#include "replay_resolved.hpp"
#include "replay_sparse.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/ordered_run.hpp"

namespace tarn_report {

std::int64_t StepOpportunity::best_saving_cycles() const noexcept {
  return std::max({tenth_faster_saving_cycles, twice_faster_saving_cycles, balanced_saving_cycles});
}

namespace {

using namespace replay_detail;
using tarn_package::ProfileStepKind;

constexpr std::size_t kTilesPerItem = 32;
constexpr Fraction kTenthFaster{9, 10};
constexpr Fraction kTwiceFaster{1, 2};

struct Candidate {
  StepOpportunity row;
  std::vector<std::uint32_t> groups;
};

// Every group but the synchronisations', then each kernel, operation and
// kind that holds other steps than a single row before it.
std::vector<Candidate> candidates_of(const IndexData& index) {
  const auto& card = *index.card;
  std::vector<Candidate> out;
  // Lists of group numbers that already have a row. Numbers are appended in ascending order, so
  // two lists of the same groups compare equal.
  std::set<std::vector<std::uint32_t>> seen;
  std::map<std::string_view, std::vector<std::uint32_t>> kernels;
  std::map<std::string_view, std::vector<std::uint32_t>> operations;
  std::array<std::vector<std::uint32_t>, 4> kinds;
  for (std::uint32_t g = 0; g < index.groups.size(); ++g) {
    const GroupKey& key = index.groups[g];
    if (key.kind == ProfileStepKind::Synchronization) continue;
    out.push_back({.row = {.scope = OpportunityScope::Group,
                           .steps = {.kind = key.kind,
                                     .operation = std::string(card.text(key.operation)),
                                     .kernel = std::string(card.text(key.kernel))}},
                   .groups = {g}});
    seen.insert({g});
    if (!card.text(key.kernel).empty()) kernels[card.text(key.kernel)].push_back(g);
    operations[card.text(key.operation)].push_back(g);
    kinds[static_cast<std::size_t>(key.kind) & 3].push_back(g);
  }
  for (auto& [kernel, groups] : kernels) {
    // With groups 0 and 2 on one kernel, {0, 2} is new and gets a row; a kernel found in group 1
    // alone gives {1}, which its group row holds already. insert copies the list, so the move
    // below leaves `seen` as it is.
    if (!seen.insert(groups).second) continue;
    out.push_back({.row = {.scope = OpportunityScope::Kernel, .steps = {.kernel = std::string(kernel)}},
                   .groups = std::move(groups)});
  }
  for (auto& [operation, groups] : operations) {
    if (!seen.insert(groups).second) continue;
    out.push_back({.row = {.scope = OpportunityScope::Operation, .steps = {.operation = std::string(operation)}},
                   .groups = std::move(groups)});
  }
  for (const ProfileStepKind kind : {ProfileStepKind::Compute, ProfileStepKind::Exchange, ProfileStepKind::Idle}) {
    auto& groups = kinds[static_cast<std::size_t>(kind)];
    if (groups.empty() || !seen.insert(groups).second) continue;
    out.push_back({.row = {.scope = OpportunityScope::Kind, .steps = {.kind = kind}}, .groups = std::move(groups)});
  }
  for (Candidate& candidate : out) {
    for (const std::uint32_t g : candidate.groups)
      candidate.row.card_cycles = tarn::saturating_add(candidate.row.card_cycles, index.group_cycles[g]);
  }
  return out;
}

// Positive where the changed run is shorter than the replay without a change: a baseline of 1000
// and a run of 940 give 60, a run of 1010 gives -10.
std::int64_t saving(const IndexData& index, std::uint64_t run) {
  return static_cast<std::int64_t>(index.baseline_run) - static_cast<std::int64_t>(run);
}

std::uint64_t at_least_zero(std::int64_t value) { return value > 0 ? static_cast<std::uint64_t>(value) : 0; }

// A thread's buffers, reused from row to row.
struct Worker {
  SparseScratch sparse;
  std::vector<std::uint64_t> latest;  // by cell: the replay without a change's, but for the tile at hand
  std::vector<std::uint32_t> latest_tile;
  std::vector<std::uint64_t> departures;
  std::vector<std::uint32_t> gating;

  // Fills the buffers on the first tile row a worker takes; later calls return at once. That holds
  // because run_with_median puts back the cells it changes.
  void prepare(const IndexData& index) {
    if (latest.size() == index.cell_arrivals.size() && !latest.empty()) return;
    latest.resize(index.cell_arrivals.size());
    latest_tile.resize(index.cell_arrivals.size());
    for (std::size_t c = 0; c < latest.size(); ++c) {
      latest[c] = static_cast<std::uint64_t>(index.cell_arrivals[c].first);
      latest_tile[c] = index.cell_arrivals[c].tile;
    }
  }
};

// The run with tile t's steps the median's on every stretch.
std::uint64_t run_with_median(const IndexData& index, std::size_t t, Worker& worker) {
  const TileInfo& tile = index.tiles[t];
  const auto tile32 = static_cast<std::uint32_t>(t);
  // The cycles to the arrival less those of the steps are the gaps, which stay; the median's work
  // takes the place of the steps. An arrival of 100 with 80 of work and a median of 50 becomes 20
  // + 50 = 70.
  const auto arrival = [&](std::size_t j) {
    const std::size_t at = tile.stretch_begin + j;
    return tarn::saturating_add(index.arrival[at] - index.work[at], index.medians[index.segment(t, j)].work);
  };
  // Such a tile holds up no synchronisation, so the other tiles' spans stay as they were and the
  // longest of them competes with its new one.
  if (tile.pattern == kNone) return std::max(at_least_zero(index.baseline_spans.without(tile32)), arrival(0));

  worker.prepare(index);
  const std::size_t length = index.pattern_length(tile.pattern);
  const std::size_t first_cell = index.pattern_begin[tile.pattern];
  for (std::size_t j = 0; j < length; ++j) {
    // The first arrival counts from the tile's own start, so the start is added to place it in the
    // common frame; later ones count from the previous departure.
    const std::uint64_t mine = j == 0 ? tarn::saturating_add(arrival(0), tile.start) : arrival(j);
    // If tile t arrived last at 90 and the next at 80, an arrival now at 60 leaves 80 as the
    // latest; where t is the cell's one tile, its own arrival stands.
    const std::int64_t others = index.cell_arrivals[first_cell + j].without(tile32);
    worker.latest[first_cell + j] =
        others == std::numeric_limits<std::int64_t>::min() ? mine : std::max(mine, at_least_zero(others));
  }
  depart(index, worker.latest, worker.latest_tile, worker.departures, worker.gating);
  // Only this pattern's cells were written, so putting them back restores the whole baseline for
  // the next tile. It must come after depart, which reads them.
  for (std::size_t j = 0; j < length; ++j)
    worker.latest[first_cell + j] = static_cast<std::uint64_t>(index.cell_arrivals[first_cell + j].first);

  std::uint64_t run = at_least_zero(index.free_spans.first);
  // All patterns are visited, since a departure that moves can change the end of other patterns'
  // tiles too.
  for (std::uint32_t p = 0; p + 1 < index.pattern_begin.size(); ++p) {
    std::int64_t tail = index.pattern_tails[p].first;
    if (p == tile.pattern) {
      // A tail is held less the tile's start, so that adding the last departure gives a span: a
      // departure at 500, a tail of 40 and a start of 10 give 530.
      tail = std::max(index.pattern_tails[p].without(tile32),
                      static_cast<std::int64_t>(arrival(length)) - static_cast<std::int64_t>(tile.start));
    }
    const std::int64_t end =
        static_cast<std::int64_t>(worker.departures[index.pattern_syncs[index.pattern_begin[p + 1] - 1]]) + tail;
    run = std::max(run, at_least_zero(end));
  }
  return run;
}

bool ranked(const StepOpportunity& a, const StepOpportunity& b) {
  // Largest saving first. std::sort keeps no order among equals, so ties go on to the tenth-faster
  // saving, then to scope and names.
  if (a.best_saving_cycles() != b.best_saving_cycles()) return a.best_saving_cycles() > b.best_saving_cycles();
  if (a.tenth_faster_saving_cycles != b.tenth_faster_saving_cycles)
    return a.tenth_faster_saving_cycles > b.tenth_faster_saving_cycles;
  return std::tie(a.scope, a.steps.kind, a.steps.operation, a.steps.kernel) <
         std::tie(b.scope, b.steps.kind, b.steps.operation, b.steps.kernel);
}

}  // namespace

tarn::Result<ReplayOpportunities> replay_opportunities(const ReplayIndex& replay_index, const ReplayOptions& options) {
  const IndexData& index = replay_index.data();
  std::vector<Candidate> candidates = candidates_of(index);
  const std::size_t tiles = index.tiles.size();
  const std::size_t tile_items = (tiles + kTilesPerItem - 1) / kTilesPerItem;
  // Step rows come first, then blocks of tiles: with 10 candidates and 100 tiles, items 0 to 9 are
  // step rows and item 13 holds tiles 96 to 99.
  const std::size_t items = candidates.size() + tile_items;
  std::vector<TileOpportunity> tile_rows(tiles);

  // The first function says whether an item exists, the second works out its savings with a
  // worker's buffers, the third stores them. The third writes rows and never the group lists that
  // the second reads, and neither vector changes size meanwhile.
  auto run = tarn::run_ordered<std::vector<std::int64_t>, Worker>(
      {.threads = tarn::worker_count(options.threads, items), .window = 16},
      [&](std::size_t item, std::vector<std::int64_t>&) { return item < items; },
      [&](std::size_t item, std::vector<std::int64_t>& savings, Worker& worker) -> tarn::Result<void> {
        savings.clear();
        if (item < candidates.size()) {
          const auto& groups = candidates[item].groups;
          // The order matters to the storing function, which reads savings[0], [1] and [2] as
          // tenth faster, twice faster and balanced.
          for (ResolvedChanges changes :
               {ResolvedChanges::scaled(index, groups, kTenthFaster),
                ResolvedChanges::scaled(index, groups, kTwiceFaster), ResolvedChanges::balanced(index, groups)}) {
            changes.prepare(index);
            savings.push_back(saving(index, sparse_run(index, changes, worker.sparse)));
          }
          return {};
        }
        const std::size_t first = (item - candidates.size()) * kTilesPerItem;
        for (std::size_t t = first; t < std::min(tiles, first + kTilesPerItem); ++t)
          savings.push_back(saving(index, run_with_median(index, t, worker)));
        return {};
      },
      [&](std::size_t item, std::vector<std::int64_t>& savings) -> tarn::Result<void> {
        if (item < candidates.size()) {
          StepOpportunity& row = candidates[item].row;
          row.tenth_faster_saving_cycles = savings[0];
          row.twice_faster_saving_cycles = savings[1];
          row.balanced_saving_cycles = savings[2];
          return {};
        }
        const std::size_t first = (item - candidates.size()) * kTilesPerItem;
        // The number of savings is the number of tiles in the block, which may be under 32 for the
        // last one; clearing the buffer before the work keeps that true.
        for (std::size_t k = 0; k < savings.size(); ++k) {
          tile_rows[first + k] = {.tile = first + k,
                                  .saving_cycles = savings[k],
                                  .baseline_span_cycles = index.tiles[first + k].baseline_span};
        }
        return {};
      });
  if (!run) return std::unexpected(run.error());

  ReplayOpportunities out{.time_base = index.time_base, .baseline_run_cycles = index.baseline_run};
  out.steps.reserve(candidates.size());
  for (Candidate& candidate : candidates) out.steps.push_back(std::move(candidate.row));
  std::sort(out.steps.begin(), out.steps.end(), ranked);
  out.tiles = std::move(tile_rows);
  std::sort(out.tiles.begin(), out.tiles.end(), [](const TileOpportunity& a, const TileOpportunity& b) {
    return a.saving_cycles != b.saving_cycles ? a.saving_cycles > b.saving_cycles : a.tile < b.tile;
  });
  return out;
}

}  // namespace tarn_report
