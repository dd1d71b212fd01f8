/*
 * Breaks each tile's measured span down by kind of step and gaps, finds the tile that held up each
 * synchronisation, and joins those tiles' stretches into the card's critical path. The steps'
 * forms are first indexed by group and synchronisation; blocks of tiles are then walked by
 * workers, each filling a partial of its own, and the partials are merged. The merge must run in
 * tile order, because ties go to the first tile. Gating tiles are final only after it, so the path
 * and the ranked lists are built afterwards, serially.
 */
#include "tarn/report/attribution.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "tarn/base/checked.hpp"
#include "tarn/base/ordered_run.hpp"

namespace tarn_report {

using tarn_package::ProfileStepKind;

// Synchronisation is left out because it counts as waiting. The sum stops at the largest 64-bit
// value instead of wrapping to a small one.
std::uint64_t TileAttribution::busy_cycles() const noexcept {
  return tarn::saturating_add(cycles(ProfileStepKind::Compute), cycles(ProfileStepKind::Exchange));
}

// A tile without a span gets 0.0 and no division by zero. A part of 250 in a span of 1000 gives
// 0.25.
double TileAttribution::share(std::uint64_t part) const noexcept {
  return span_cycles == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(span_cycles);
}

// Waits of tiles that run side by side are added up, so the result can exceed the length of the
// run: three tiles waiting 100 cycles each give 300.
std::uint64_t CardAttribution::wait_cycles() const noexcept {
  std::uint64_t total = 0;
  for (const TileAttribution& tile : tiles)
    total = tarn::saturating_add(total, tile.cycles(ProfileStepKind::Synchronization));
  return total;
}

// This is tile time, the counterpart of wait_cycles(); the longest single span is
// critical_path.run_cycles.
std::uint64_t CardAttribution::span_cycles() const noexcept {
  std::uint64_t total = 0;
  for (const TileAttribution& tile : tiles) total = tarn::saturating_add(total, tile.span_cycles);
  return total;
}

// Dividing the sums weights each tile by its span. Waits of 100 in 1000 and 50 in 200 give 150 /
// 1200 = 0.125, not the mean of 0.1 and 0.25.
double CardAttribution::wait_share() const noexcept {
  const std::uint64_t span = span_cycles();
  return span == 0 ? 0.0 : static_cast<double>(wait_cycles()) / static_cast<double>(span);
}

namespace {

// Also marks a group slot not yet numbered in index_card and a synchronisation without a gating
// group in attribute_card, so no real number may reach this value.
constexpr std::uint32_t kNoSync = std::numeric_limits<std::uint32_t>::max();
// Stands for a missing tile as well as a missing step, and for a group that has no gating row yet.
constexpr std::size_t kNoStep = std::numeric_limits<std::size_t>::max();
// Tiles walked by one work item: enough to amortise a partial's merge.
constexpr std::size_t kTilesPerItem = 32;

// What a pass needs of a step's form, looked up once per form.
struct FormInfo {
  ProfileStepKind kind{};
  std::uint32_t group{};        // the kernel summary's group: kind, operation, kernel
  std::uint32_t sync{kNoSync};  // the synchronisation, numbered by (phase, epoch)
};

// Operation and kernel are kept as the card's text ids; card.text() turns them into names once the
// result is built.
struct GroupKey {
  ProfileStepKind kind{};
  std::uint32_t operation{};
  std::uint32_t kernel{};
};

// forms is indexed by the card's form number, groups by FormInfo::group and syncs by
// FormInfo::sync. Groups are numbered in order of first appearance.
struct CardIndex {
  std::vector<FormInfo> forms;
  std::vector<GroupKey> groups;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> syncs;  // (phase, epoch), ascending
};

// The forms are read twice: a synchronisation's number depends on its rank among all (phase,
// epoch) pairs, which is known only after the first pass.
CardIndex index_card(const tarn_runtime::CardProfile& card) {
  CardIndex index;
  index.forms.resize(card.form_count());
  std::unordered_map<std::uint64_t, std::array<std::uint32_t, 4>> groups;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> syncs;
  for (std::size_t f = 0; f < card.form_count(); ++f) {
    const auto& key = card.form_key(f);
    // Both 32-bit ids are packed into one key without overlap: operation 2 and kernel 5 give
    // 0x200000005. The kind then selects one of four slots under that key.
    auto [found, fresh] = groups.try_emplace((std::uint64_t{key.operation} << 32) | key.kernel);
    // A new array starts out as zeros, and 0 is a valid group number, so its slots have to be
    // marked as unused first.
    if (fresh) found->second.fill(kNoSync);
    std::uint32_t& group = found->second[static_cast<std::size_t>(key.kind) & 3];
    if (group == kNoSync) {
      group = static_cast<std::uint32_t>(index.groups.size());
      index.groups.push_back({key.kind, key.operation, key.kernel});
    }
    index.forms[f] = {.kind = key.kind, .group = group, .sync = kNoSync};
    // The 0 is a placeholder. Several forms may share a pair, and try_emplace keeps a single entry
    // for them.
    if (key.kind == ProfileStepKind::Synchronization) syncs.try_emplace({key.phase, key.epoch}, 0);
  }
  // The map iterates in ascending order, so (0,4), (1,0), (1,2) become 0, 1, 2. CardWalk relies on
  // this when it compares numbers to see whether a tile met its synchronisations in order.
  for (auto& [phase_epoch, number] : syncs) {
    number = static_cast<std::uint32_t>(index.syncs.size());
    index.syncs.push_back(phase_epoch);
  }
  for (std::size_t f = 0; f < card.form_count(); ++f) {
    const auto& key = card.form_key(f);
    if (key.kind == ProfileStepKind::Synchronization) index.forms[f].sync = syncs.at({key.phase, key.epoch});
  }
  return index;
}

// A synchronisation's figures over the tiles seen so far, with the gating
// candidate: the first tile with the shortest wait.
struct SyncAcc {
  std::uint64_t tiles{};
  std::uint64_t unpaired{};
  std::uint64_t total{};
  // Means something only once tile is set; the tests ask for tile == kNoStep first, so even a wait
  // equal to this start value can become the candidate.
  std::uint32_t min{std::numeric_limits<std::uint32_t>::max()};
  std::uint32_t max{};
  std::size_t tile{kNoStep};
  std::size_t sync_step{kNoStep};      // the gating tile's synchronisation step
  std::size_t stretch_begin{kNoStep};  // the step after its previous synchronisation step, or its first
  std::size_t late_step{kNoStep};      // its last step before that is not a synchronisation

  // `later` holds tiles after this one's: on equal waits, the earlier tile stays.
  void absorb(const SyncAcc& later) {
    tiles += later.tiles;
    unpaired += later.unpaired;
    total = tarn::saturating_add(total, later.total);
    max = std::max(max, later.max);
    // The strict comparison settles ties: if tile 3 and a later tile 35 both waited 40, tile 3
    // stays, while a wait of 39 replaces it. The fields below describe one tile and must change
    // together.
    if (later.tile != kNoStep && (tile == kNoStep || later.min < min)) {
      min = later.min;
      tile = later.tile;
      sync_step = later.sync_step;
      stretch_begin = later.stretch_begin;
      late_step = later.late_step;
    }
  }
};

// The longest of some tiles' stretches (after the last synchronisation, or
// whole spans), the first tile of equals.
struct LongestStretch {
  std::uint64_t cycles{};
  std::size_t tile{kNoStep};
  std::size_t begin{kNoStep};   // first step of the stretch
  std::size_t before{kNoStep};  // the step whose end starts it, if any

  // Replaces the whole record, so that begin and before fit the tile. Offers must come in tile
  // order for the first of equals to win.
  void offer(const LongestStretch& later) {
    if (later.tile != kNoStep && (tile == kNoStep || later.cycles > cycles)) *this = later;
  }
};

// One work item's figures: tiles [first, last).
struct Partial {
  std::vector<SyncAcc> syncs;
  std::vector<std::uint64_t> group_cycles;
  // The path ends with this stretch where the card has synchronisations; span is used where it has
  // none.
  LongestStretch tail;
  LongestStretch span;
  std::uint64_t samples{};
};

// A synchronisation step as one tile met it, held back until the whole tile is known to be paired.
struct SyncEntry {
  std::uint32_t sync{};
  std::uint32_t wait{};
  std::size_t step{};
  std::size_t stretch_begin{};
  std::size_t late_step{};
};

// Buffers handed from tile to tile so that their memory is reused; walk() clears each before
// filling it.
struct Scratch {
  std::vector<SyncEntry> entries;
  std::vector<std::uint32_t> syncs;
};

// Holds references and spans into its arguments, which must outlive it. walk() is const and writes
// only to what it is passed, so workers can share one instance as long as each has its own
// partial, row and scratch.
class CardWalk {
 public:
  CardWalk(const tarn_runtime::CardProfile& card, const tarn_runtime::CardProfileLayout& layout,
           const tarn_runtime::CardSamples& samples, const CardIndex& index)
      : card_(card),
        layout_(layout),
        forms_(card.step_forms()),
        starts_(samples.start_cycles()),
        ends_(samples.end_cycles()),
        index_(index) {}

  // Tile t's row, and its part of `partial`.
  void walk(std::size_t t, Partial& partial, TileAttribution& row, Scratch& scratch) const {
    row = TileAttribution{.physical_tile = layout_.tiles[t].physical_tile};
    const std::size_t first = card_.first_step(t);
    const std::size_t end = first + card_.tile_step_count(t);
    TileTimeline timeline;
    std::uint64_t first_start = 0;
    std::uint64_t last_end = 0;
    bool placed_any = false;
    std::size_t stretch_begin = first;
    std::size_t late_step = kNoStep;
    std::optional<std::uint64_t> last_sync_end;
    scratch.entries.clear();
    for (std::size_t n = first; n < end; ++n) {
      const FormInfo& info = index_.forms[forms_[n]];
      const std::uint32_t cycles = sample_cycles(starts_[n], ends_[n]);
      std::uint64_t& group = partial.group_cycles[info.group];
      // Counted before the sample is placed: a sample that the timeline rejects still adds to its
      // group here, but not to the row's kinds below.
      group = tarn::saturating_add(group, std::uint64_t{cycles});
      const auto placed = timeline.place(starts_[n], ends_[n]);
      if (placed) {
        if (!placed_any) {
          first_start = placed->start;
          placed_any = true;
        } else {
          // With the previous step ending at 120 and this one starting at 150, the gap is 30. Time
          // before the first placed step is not a gap, as the span starts there.
          row.gap_cycles += placed->start - last_end;
        }
        row.kind_cycles[static_cast<std::size_t>(info.kind) & 3] += cycles;
        last_end = placed->end;
      } else {
        ++row.unplaced_samples;
      }
      if (info.sync != kNoSync) {
        // For steps 10 compute, 11 exchange, 12 synchronisation, 13 compute, 14 synchronisation,
        // the entries have stretch_begin 10 and late_step 11, then 13 and 13. Two synchronisations
        // in a row leave late_step unset.
        scratch.entries.push_back({info.sync, cycles, n, stretch_begin, late_step});
        stretch_begin = n + 1;
        late_step = kNoStep;
        // Without a placed end there is no point to measure the tail from, so the tile then offers
        // none.
        last_sync_end = placed ? std::optional(placed->end) : std::nullopt;
      } else {
        late_step = n;
      }
    }
    row.samples = end - first;
    // If no sample could be placed, both ends are still zero and so is the span.
    row.span_cycles = last_end - first_start;
    partial.samples += row.samples;
    partial.span.offer({.cycles = row.span_cycles, .tile = t, .begin = first, .before = kNoStep});

    const auto& entries = scratch.entries;
    // Paired means that the numbers strictly increase: 0, 1, 3 passes although 2 is skipped, while
    // 0, 2, 2 and 0, 2, 1 do not. A tile without synchronisations passes too.
    row.paired = std::adjacent_find(entries.begin(), entries.end(), [](const SyncEntry& a, const SyncEntry& b) {
                   return a.sync >= b.sync;
                 }) == entries.end();
    if (!row.paired) {
      // Counted once for every synchronisation it met, however often.
      scratch.syncs.clear();
      for (const SyncEntry& entry : entries) scratch.syncs.push_back(entry.sync);
      // unique() removes only neighbouring duplicates, hence the sort: 2, 2, 1 adds one to
      // synchronisation 1 and one to synchronisation 2.
      std::sort(scratch.syncs.begin(), scratch.syncs.end());
      scratch.syncs.erase(std::unique(scratch.syncs.begin(), scratch.syncs.end()), scratch.syncs.end());
      for (const std::uint32_t sync : scratch.syncs) ++partial.syncs[sync].unpaired;
      // Leaving here keeps the tile out of the waits, the choice of gating tile and the tail; its
      // row and its whole span are already recorded.
      return;
    }
    for (const SyncEntry& entry : entries) {
      SyncAcc& acc = partial.syncs[entry.sync];
      ++acc.tiles;
      // A plain sum is enough: a paired tile adds one 32-bit wait per synchronisation, and at most
      // 32 tiles share a partial, so it stays below 2^37.
      acc.total += entry.wait;
      acc.max = std::max(acc.max, entry.wait);
      // The last tile to arrive waits least: with waits of 80, 15 and 40 on tiles 0, 1 and 2, tile
      // 1 gates.
      if (acc.tile == kNoStep || entry.wait < acc.min) {
        acc.min = entry.wait;
        acc.tile = t;
        acc.sync_step = entry.step;
        acc.stretch_begin = entry.stretch_begin;
        acc.late_step = entry.late_step;
      }
    }
    // The run's last stretch: from the card's last synchronisation, which
    // every tile leaves at the same moment, to the tile's end.
    if (!entries.empty() && entries.back().sync + 1 == index_.syncs.size() && last_sync_end) {
      // A tile that leaves its last synchronisation at 900 and ends at 1150 offers 250. With no
      // step after it the stretch is empty and offers 0.
      partial.tail.offer({.cycles = last_end - *last_sync_end,
                          .tile = t,
                          .begin = entries.back().step + 1,
                          .before = entries.back().step});
    }
  }

 private:
  const tarn_runtime::CardProfile& card_;
  const tarn_runtime::CardProfileLayout& layout_;
  std::span<const std::uint32_t> forms_;
  std::span<const std::uint32_t> starts_;
  std::span<const std::uint32_t> ends_;
  const CardIndex& index_;
};

// step is numbered over the whole card and must belong to the tile, as card.step() takes it
// relative to the tile's first. The names are copied into strings, and the first metadata entry
// called "label" is used.
NamedStep named_step(const tarn_runtime::CardProfile& card, std::size_t tile, std::size_t step,
                     std::uint32_t* local_index = nullptr) {
  const auto view = card.step(tile, step - card.first_step(tile));
  NamedStep named{
      .kind = view.kind, .operation = std::string(view.operation), .kernel = std::string(view.kernel), .label = {}};
  for (const tarn_runtime::CardMetadata entry : view.metadata) {
    if (card.text(entry.name) == "label") {
      named.label = entry.value.str();
      break;
    }
  }
  if (local_index != nullptr) *local_index = view.local_index;
  return named;
}

// The critical path's cycles by group, stretch by stretch.
class PathWalk {
 public:
  PathWalk(const tarn_runtime::CardProfile& card, const tarn_runtime::CardSamples& samples, const CardIndex& index)
      : card_(card), samples_(samples), index_(index), cycles_(index.groups.size()), steps_(index.groups.size()) {}

  // Steps [begin, end) of the card, placed after the end of step `before`
  // (kNoStep: none), as one tile's timeline places them.
  void add(std::size_t begin, std::size_t end, std::size_t before) {
    const auto starts = samples_.start_cycles();
    const auto ends = samples_.end_cycles();
    // A new timeline for each stretch, because successive stretches may lie on different tiles.
    TileTimeline timeline;
    std::optional<std::uint64_t> last_end;
    if (before != kNoStep) {
      // Placing the preceding step anchors the stretch without counting that step. If it ends at
      // 500 and the first step runs from 520 to 600, the path gains a gap of 20 and 80 cycles of
      // work.
      if (const auto placed = timeline.place(starts[before], ends[before])) last_end = placed->end;
    }
    for (std::size_t n = begin; n < end; ++n) {
      const auto placed = timeline.place(starts[n], ends[n]);
      // last_end is left alone here, so the time around a skipped sample falls into the next gap.
      if (!placed) continue;
      if (last_end) gaps_ += placed->start - *last_end;
      last_end = placed->end;
      const std::uint32_t group = index_.forms[card_.step_forms()[n]].group;
      cycles_[group] += placed->end - placed->start;
      ++steps_[group];
    }
  }

  [[nodiscard]] std::uint64_t gaps() const noexcept { return gaps_; }
  [[nodiscard]] const std::vector<std::uint64_t>& cycles() const noexcept { return cycles_; }
  [[nodiscard]] const std::vector<std::uint64_t>& steps() const noexcept { return steps_; }

 private:
  const tarn_runtime::CardProfile& card_;
  const tarn_runtime::CardSamples& samples_;
  const CardIndex& index_;
  std::vector<std::uint64_t> cycles_;
  std::vector<std::uint64_t> steps_;
  std::uint64_t gaps_{};
};

bool by_name(const NamedStep& a, const NamedStep& b) {
  return std::tie(a.kind, a.operation, a.kernel) < std::tie(b.kind, b.operation, b.kernel);
}

}  // namespace

// An error from time_base() or from the walk is returned to the caller, whereas samples or a
// layout whose size does not match the card count as internal errors.
tarn::Result<CardAttribution> attribute_card(const tarn_runtime::CardProfile& card,
                                             const tarn_runtime::CardProfileLayout& layout,
                                             const tarn_runtime::CardSamples& samples,
                                             const AttributionOptions& options) {
  const auto base = time_base(samples.clock_hz());
  if (!base) return std::unexpected(base.error());
  if (samples.size() != card.step_count()) tarn::internal_error("card samples do not match the card's steps");
  if (layout.tiles.size() != card.tile_count()) tarn::internal_error("card layout does not match the card's tiles");

  const CardIndex index = index_card(card);
  const std::size_t sync_count = index.syncs.size();
  CardAttribution result{.time_base = *base};
  // Sized before the walk so that each worker writes to its own tiles' rows without the vector
  // ever growing.
  result.tiles.resize(card.tile_count());

  Partial total;
  total.syncs.resize(sync_count);
  total.group_cycles.assign(index.groups.size(), 0);
  const CardWalk walk(card, layout, samples, index);
  // Rounded up: 100 tiles make 4 items, the last of which covers tiles 96 to 99.
  const std::size_t items = (card.tile_count() + kTilesPerItem - 1) / kTilesPerItem;
  auto run = tarn::run_ordered<Partial, Scratch>(
      {.threads = tarn::worker_count(options.threads, items), .window = 8},
      [&](std::size_t item, Partial&) { return item < items; },
      [&](std::size_t item, Partial& partial, Scratch& scratch) -> tarn::Result<void> {
        // Each field is reset, so nothing that the partial held before can leak into this item.
        partial.syncs.assign(sync_count, SyncAcc{});
        partial.group_cycles.assign(index.groups.size(), 0);
        partial.tail = {};
        partial.span = {};
        partial.samples = 0;
        const std::size_t last = std::min(card.tile_count(), (item + 1) * kTilesPerItem);
        for (std::size_t t = item * kTilesPerItem; t < last; ++t) walk.walk(t, partial, result.tiles[t], scratch);
        return {};
      },
      [&](std::size_t, Partial& partial) -> tarn::Result<void> {
        // Items have to arrive in ascending order, since absorb() and offer() take their argument
        // to hold later tiles.
        for (std::size_t s = 0; s < sync_count; ++s) total.syncs[s].absorb(partial.syncs[s]);
        for (std::size_t g = 0; g < index.groups.size(); ++g)
          total.group_cycles[g] = tarn::saturating_add(total.group_cycles[g], partial.group_cycles[g]);
        total.tail.offer(partial.tail);
        total.span.offer(partial.span);
        total.samples += partial.samples;
        return {};
      });
  if (!run) return std::unexpected(run.error());
  result.samples = total.samples;

  // The synchronisations, and the path up to each.
  PathWalk path(card, samples, index);
  std::vector<std::uint32_t> late_groups;
  result.syncs.reserve(sync_count);
  for (std::size_t s = 0; s < sync_count; ++s) {
    const SyncAcc& acc = total.syncs[s];
    SyncAttribution& sync = result.syncs.emplace_back();
    sync.phase = index.syncs[s].first;
    sync.epoch = index.syncs[s].second;
    sync.tiles = acc.tiles;
    sync.unpaired_tiles = acc.unpaired;
    sync.total_wait_cycles = acc.total;
    // Pushed before the early exit below, so that late_groups keeps one entry per synchronisation.
    late_groups.push_back(kNoSync);
    // No paired tile reached it: the gating fields stay unset and the path gets no stretch here.
    if (acc.tile == kNoStep) continue;
    sync.gating_tile = acc.tile;
    sync.min_wait_cycles = acc.min;
    sync.max_wait_cycles = acc.max;
    if (acc.late_step != kNoStep) {
      std::uint32_t local_index = 0;
      sync.gating_step = named_step(card, acc.tile, acc.late_step, &local_index);
      sync.gating_step_index = local_index;
      late_groups.back() = index.forms[card.step_forms()[acc.late_step]].group;
    }
    // The range includes the gating tile's synchronisation step, whose wait is the shortest. With
    // the tile's first step at 10, a stretch from 13 is anchored on step 12; one from 10 has no
    // anchor, as step 9 would belong to another tile.
    path.add(acc.stretch_begin, acc.sync_step + 1,
             acc.stretch_begin > card.first_step(acc.tile) ? acc.stretch_begin - 1 : kNoStep);
  }
  // Without synchronisations the tiles run independently, so the path is the longest tile's whole
  // span.
  const LongestStretch& last = sync_count == 0 ? total.span : total.tail;
  if (last.tile != kNoStep) {
    path.add(last.begin, card.first_step(last.tile) + card.tile_step_count(last.tile), last.before);
  }

  CriticalPath& critical = result.critical_path;
  critical.gap_cycles = path.gaps();
  // Starts from the gaps; the loop below adds each group's cycles, which makes the length the sum
  // of all the path's parts.
  critical.length_cycles = path.gaps();
  for (const TileAttribution& tile : result.tiles)
    critical.run_cycles = std::max(critical.run_cycles, tile.span_cycles);
  critical.kernels.reserve(index.groups.size());
  for (std::size_t g = 0; g < index.groups.size(); ++g) {
    const GroupKey& key = index.groups[g];
    critical.kernels.push_back({.kind = key.kind,
                                .operation = std::string(card.text(key.operation)),
                                .kernel = std::string(card.text(key.kernel)),
                                .path_steps = path.steps()[g],
                                .path_cycles = path.cycles()[g],
                                .card_cycles = total.group_cycles[g]});
    critical.length_cycles = tarn::saturating_add(critical.length_cycles, path.cycles()[g]);
    critical.card_cycles = tarn::saturating_add(critical.card_cycles, total.group_cycles[g]);
  }
  // Groups that are not on the path stay in the list with zero path cycles and sort behind those
  // with some. The names break the remaining ties, so the order does not depend on how groups were
  // numbered.
  std::sort(critical.kernels.begin(), critical.kernels.end(), [](const PathKernel& a, const PathKernel& b) {
    if (a.path_cycles != b.path_cycles) return a.path_cycles > b.path_cycles;
    if (a.card_cycles != b.card_cycles) return a.card_cycles > b.card_cycles;
    return std::tie(a.kind, a.operation, a.kernel) < std::tie(b.kind, b.operation, b.kernel);
  });

  // The steps that gate, by group; each shows its costliest synchronisation's
  // tile and label (the first of equals).
  std::vector<std::size_t> gating_of(index.groups.size(), kNoStep);
  // Runs parallel to gating_kernels, holding the highest total wait seen so far for each row.
  std::vector<std::uint64_t> costliest;
  for (std::size_t s = 0; s < sync_count; ++s) {
    if (late_groups[s] == kNoSync) continue;
    const SyncAttribution& sync = result.syncs[s];
    std::size_t& slot = gating_of[late_groups[s]];
    if (slot == kNoStep) {
      slot = result.gating_kernels.size();
      result.gating_kernels.push_back(
          {.step = *sync.gating_step, .syncs = 0, .total_wait_cycles = 0, .tile = *sync.gating_tile});
      costliest.push_back(sync.total_wait_cycles);
    } else if (sync.total_wait_cycles > costliest[slot]) {
      // Only a strictly higher wait gets here: for waits of 300, 500 and 500 the second
      // synchronisation supplies the label and tile.
      result.gating_kernels[slot].step.label = sync.gating_step->label;
      result.gating_kernels[slot].tile = *sync.gating_tile;
      costliest[slot] = sync.total_wait_cycles;
    }
    // The reference is taken after the push_back above, which may move the elements.
    GatingKernel& gating = result.gating_kernels[slot];
    ++gating.syncs;
    gating.total_wait_cycles = tarn::saturating_add(gating.total_wait_cycles, sync.total_wait_cycles);
  }
  // Must come last: sorting moves the rows, after which gating_of and costliest no longer point to
  // the right ones.
  std::sort(result.gating_kernels.begin(), result.gating_kernels.end(),
            [](const GatingKernel& a, const GatingKernel& b) {
              if (a.syncs != b.syncs) return a.syncs > b.syncs;
              if (a.total_wait_cycles != b.total_wait_cycles) return a.total_wait_cycles > b.total_wait_cycles;
              return by_name(a.step, b.step);
            });
  return result;
}

}  // namespace tarn_report
