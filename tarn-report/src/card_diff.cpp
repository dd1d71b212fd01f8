/*
 * Compares two sides of profiled runs, base and new, and reports what changed per kernel, tile,
 * synchronisation and critical path. Step forms of every run are first given common ids; the first
 * run of each side then sets, per tile and step identity, how many steps count as matched, and
 * every run is measured up to those limits. Each side's figures are middles over its runs, and a
 * kernel is flagged when the difference passes the thresholds and the base runs' own spread.
 * Tiles, synchronisations and paths come from a separate attribution of each run, not from the
 * matched steps.
 */
#include "tarn/report/card_diff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "sample_statistics.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/ordered_run.hpp"
#include "tarn/report/attribution.hpp"

namespace tarn_report {

using tarn_package::ProfileStepKind;

// A value outside the enumerators also comes out as "none".
std::string_view to_string(Change change) noexcept {
  switch (change) {
    case Change::Regression:
      return "regression";
    case Change::Improvement:
      return "improvement";
    case Change::None:
      break;
  }
  return "none";
}

// New median over base median: 200 to 250 cycles gives 1.25. A base median of 0 gives 0 instead of
// a division by zero, so 0 does not by itself mean that the new side took no time.
double KernelDiff::ratio() const noexcept {
  return figures.base.median_cycles == 0.0 ? 0.0 : figures.next.median_cycles / figures.base.median_cycles;
}

// One changed tile is enough, even when the median over the card is unchanged. A kernel can be
// both regressed and improved, slower on one tile and faster on another.
bool KernelDiff::regressed() const noexcept {
  return change == Change::Regression || std::any_of(tiles.begin(), tiles.end(), [](const TileKernelChange& t) {
           return t.change == Change::Regression;
         });
}

bool KernelDiff::improved() const noexcept {
  return change == Change::Improvement || std::any_of(tiles.begin(), tiles.end(), [](const TileKernelChange& t) {
           return t.change == Change::Improvement;
         });
}

namespace {

// New minus base, so growth is positive: base 500 and new 380 give -120. With both operands
// between 0 and 2^63 - 1, the subtraction cannot overflow.
std::int64_t signed_delta(const Sides<std::uint64_t>& figure) {
  // Cycle counts stay far below 2^63; the clamp only keeps the arithmetic defined.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(figure.next, kMost)) -
         static_cast<std::int64_t>(std::min(figure.base, kMost));
}

}  // namespace

std::int64_t TileDiff::busy_delta() const noexcept { return signed_delta(busy_cycles); }
std::int64_t TileDiff::wait_delta() const noexcept { return signed_delta(wait_cycles); }
std::int64_t TileDiff::span_delta() const noexcept { return signed_delta(span_cycles); }
std::int64_t SyncDiff::wait_delta() const noexcept { return signed_delta(total_wait_cycles); }

// Counts kernels, not tiles: a kernel slower on five tiles adds one. A kernel with changes both
// ways is counted here and in improvements(), so the two may add up to more than the kernels
// listed.
std::size_t CardDiff::regressions() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(kernels.begin(), kernels.end(), [](const KernelDiff& k) { return k.regressed(); }));
}

std::size_t CardDiff::improvements() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(kernels.begin(), kernels.end(), [](const KernelDiff& k) { return k.improved(); }));
}

namespace {

// Tiles handed to a worker at once. A tile belongs to exactly one item, which run_figures relies
// on when its workers write tile totals straight into the shared table.
constexpr std::size_t kTilesPerItem = 32;

using Runs = Sides<std::span<const RunView>>;

// Step identities and diff kernels numbered over every run, by text: two
// runs intern their texts apart.
struct Keys {
  struct StepKey {
    ProfileStepKind kind;
    std::string operation;
    std::string kernel;
  };
  struct KernelKey {
    ProfileStepKind kind;
    std::string name;
  };
  std::map<std::tuple<ProfileStepKind, std::string_view, std::string_view>, std::uint32_t> step_ids;
  std::map<std::pair<ProfileStepKind, std::string_view>, std::uint32_t> kernel_ids;
  std::vector<StepKey> steps;      // by step id; views in the maps point into the cards
  std::vector<KernelKey> kernels;  // by kernel id
};

// What a run's form is, in the shared numbering.
struct FormKeys {
  std::uint32_t step{};
  std::uint32_t kernel{};
};

// Gives each form of a card its step id and kernel id, adding to `keys` whatever texts earlier
// cards did not have. The maps keep views of the card's texts, so the cards must outlive the use
// of the maps.
std::vector<FormKeys> number_forms(const tarn_runtime::CardProfile& card, Keys& keys) {
  std::vector<FormKeys> forms(card.form_count());
  for (std::size_t f = 0; f < card.form_count(); ++f) {
    const auto& key = card.form_key(f);
    const std::string_view operation = card.text(key.operation);
    const std::string_view kernel = card.text(key.kernel);
    // The id offered is the vector's current size, and the vector grows only when the id was
    // taken, so ids run from 0 without gaps and index `steps` directly. The kernel ids below work
    // the same way.
    auto step = keys.step_ids.try_emplace({key.kind, operation, kernel}, static_cast<std::uint32_t>(keys.steps.size()));
    if (step.second) keys.steps.push_back({key.kind, std::string(operation), std::string(kernel)});
    // Compute steps are grouped by kernel, other steps and compute steps without a kernel by
    // operation. Two operations running the same kernel thus have two step ids but share one
    // kernel id.
    const std::string_view name = key.kind == ProfileStepKind::Compute && !kernel.empty() ? kernel : operation;
    auto named = keys.kernel_ids.try_emplace({key.kind, name}, static_cast<std::uint32_t>(keys.kernels.size()));
    if (named.second) keys.kernels.push_back({key.kind, std::string(name)});
    forms[f] = {step.first->second, named.first->second};
  }
  return forms;
}

// Each run's forms, side by side and run by run.
using RunForms = Sides<std::vector<std::vector<FormKeys>>>;

// Per tile, how many steps of each identity the first runs share: sorted
// (step id, count) pairs.
using TileLimits = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Tables indexed by step id. Counts and limits are all zero again after each tile, with just the
// entries that the tile used being reset, so that a tile costs its own steps and not the whole
// numbering.
struct Scratch {
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> other;
  std::vector<std::uint32_t> touched;
};

// Counts tile t's steps by identity. The entries it meets must be zero on entry, as an id is noted
// in `touched` when its count leaves zero; two calls with separate counts and one `touched` can
// therefore note an id twice.
void count_tile(const tarn_runtime::CardProfile& card, const std::vector<FormKeys>& forms, std::size_t t,
                std::vector<std::uint32_t>& counts, std::vector<std::uint32_t>& touched) {
  const auto step_forms = card.step_forms();
  const std::size_t first = card.first_step(t);
  for (std::size_t n = first; n < first + card.tile_step_count(t); ++n) {
    const std::uint32_t id = forms[step_forms[n]].step;
    if (counts[id]++ == 0) touched.push_back(id);
  }
}

// A run's matched steps: per kernel, every step's cycles; per kernel and
// tile, the tile's cycles.
struct RunFigures {
  std::vector<std::vector<std::uint32_t>> cycles;  // by kernel id
  std::vector<std::uint64_t> tile_cycles;          // kernel id * tiles + tile
  std::uint64_t matched{};
};

// What one item's tiles add to RunFigures. The lists grow by an unknown number of steps, so they
// are gathered here and joined later; the tile totals have fixed places and need no such detour.
struct Partial {
  std::vector<std::vector<std::uint32_t>> cycles;
  std::uint64_t matched{};
};

// Gathers the cycles of one run's matched steps, with the tiles split into items for the workers.
// `limits` must come from the same step numbering as `forms` and `keys`, since ids index the
// tables unchecked.
tarn::Result<RunFigures> run_figures(const RunView& run, const std::vector<FormKeys>& forms, const Keys& keys,
                                     const std::vector<TileLimits>& limits, std::size_t threads) {
  const std::size_t tiles = run.card.tile_count();
  RunFigures figures;
  figures.cycles.resize(keys.kernels.size());
  // Sized before the workers start and not resized afterwards, because they write into it while
  // others do the same.
  figures.tile_cycles.assign(keys.kernels.size() * tiles, 0);
  const auto step_forms = run.card.step_forms();
  const auto starts = run.samples.start_cycles();
  const auto ends = run.samples.end_cycles();
  // Rounded up so that a last partial item is kept: 100 tiles make (100 + 31) / 32 = 4 items, the
  // last of 4 tiles.
  const std::size_t items = (tiles + kTilesPerItem - 1) / kTilesPerItem;
  auto done = tarn::run_ordered<Partial, Scratch>(
      {.threads = tarn::worker_count(threads, items), .window = 8},
      [&](std::size_t item, Partial&) { return item < items; },
      [&](std::size_t item, Partial& partial, Scratch& scratch) -> tarn::Result<void> {
        // The lists are cleared one by one, which drops anything left from an earlier item but
        // keeps their storage.
        partial.cycles.resize(keys.kernels.size());
        for (auto& list : partial.cycles) list.clear();
        partial.matched = 0;
        scratch.counts.resize(keys.steps.size(), 0);
        scratch.other.resize(keys.steps.size(), 0);  // the limits
        const std::size_t last = std::min(tiles, (item + 1) * kTilesPerItem);
        for (std::size_t t = item * kTilesPerItem; t < last; ++t) {
          for (const auto& [id, limit] : limits[t]) scratch.other[id] = limit;
          const std::size_t first = run.card.first_step(t);
          for (std::size_t n = first; n < first + run.card.tile_step_count(t); ++n) {
            const FormKeys& key = forms[step_forms[n]];
            // The earliest steps of an identity are the ones kept: with a limit of 2, counts 0 and
            // 1 pass and the third step, at 2, is skipped. An identity missing from the tile's
            // limits has limit 0, so none of its steps pass.
            if (scratch.counts[key.step]++ >= scratch.other[key.step]) continue;
            const std::uint32_t cycles = sample_cycles(starts[n], ends[n]);
            partial.cycles[key.kernel].push_back(cycles);
            // Written without a lock: the element depends on t, and t lies in this item alone.
            // With 3 tiles, kernel 2 on tile 1 is element 2 * 3 + 1 = 7.
            std::uint64_t& total = figures.tile_cycles[key.kernel * tiles + t];
            total = tarn::saturating_add(total, std::uint64_t{cycles});
            ++partial.matched;
          }
          // Limits left standing would let the next tile match identities that its own limits do
          // not list.
          for (const auto& [id, limit] : limits[t]) scratch.other[id] = 0;
          // Every identity met on the tile is in its limits or unmatched:
          // clear the counts of both.
          const std::size_t first_step = run.card.first_step(t);
          for (std::size_t n = first_step; n < first_step + run.card.tile_step_count(t); ++n)
            scratch.counts[forms[step_forms[n]].step] = 0;
        }
        return {};
      },
      [&](std::size_t, Partial& partial) -> tarn::Result<void> {
        // Items' lists are joined per kernel here and not in the workers, since inserting may move
        // the shared lists' storage.
        for (std::size_t k = 0; k < partial.cycles.size(); ++k)
          figures.cycles[k].insert(figures.cycles[k].end(), partial.cycles[k].begin(), partial.cycles[k].end());
        figures.matched += partial.matched;
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return figures;
}

// The list comes in as a mutable reference, so callers should not count on its order afterwards.
// It is empty for a kernel that has no matched step in this run, which gives a count and total of
// 0.
KernelFigures kernel_figures(std::vector<std::uint32_t>& cycles) {
  KernelFigures figures{.count = cycles.size()};
  for (const std::uint32_t c : cycles)
    figures.total_cycles = tarn::saturating_add(figures.total_cycles, std::uint64_t{c});
  figures.median_cycles = detail::median(cycles);
  figures.p90_cycles = detail::percentile(cycles, 90.0);
  return figures;
}

// A side's figure: the median over its runs, the lower middle one for an
// even count, so that a figure stays one that a run had.
template <class T>
T middle_of(std::vector<T> values) {
  // `values` must not be empty, or the index below would wrap; check_runs ensures a run on each
  // side. For 10, 20, 30, 40 the index is 3 / 2 = 1, giving 20.
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

// Largest minus smallest, for a list that is not empty: 90, 130, 100 gives 40. A single run has
// spread 0, leaving the decision to the thresholds alone.
template <class T>
T spread_of(const std::vector<T>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high - *low;
}

// Whether `next` differs from `base` by more than the thresholds and the
// base runs' spread.
Change judge(double base, double next, double spread, const DiffOptions& options) {
  // With base 1000, new 1060, a threshold of 5 percent, a minimum of 20 cycles and a spread of 30,
  // the change of 60 passes 50, 20 and 30 and is a regression. With a spread of 60 it is none, as
  // equality does not pass.
  const double delta = next - base;
  const double size = std::fabs(delta);
  // Written as negated comparisons so that a NaN on either side counts as no change. For a base of
  // 0 the percentage asks for no more than a nonzero change, leaving the minimum and the spread to
  // decide.
  if (!(size > options.threshold_percent / 100.0 * std::fabs(base)) ||
      !(size > static_cast<double>(options.min_cycles)) || !(size > spread))
    return Change::None;
  return delta > 0 ? Change::Regression : Change::Improvement;
}

tarn::Error refused(std::string message) { return tarn::Error(tarn::ErrorKind::InvalidInput, std::move(message)); }

// Numbers runs from 1, in step with the "base run 1" that the messages of check_runs spell out.
std::string run_name(Side side, std::size_t index) {
  return std::string(side == Side::Base ? "base" : "new") + " run " + std::to_string(index + 1);
}

// Runs that can be compared: one clock, one tile count, one layout.
tarn::Result<void> check_runs(const Runs& runs) {
  // Tested before anything else: the code from here on takes the front run of both sides, and
  // middles and spreads need at least one value.
  if (runs.base.empty()) return std::unexpected(refused("no base run to compare"));
  if (runs.next.empty()) return std::unexpected(refused("no new run to compare"));
  const RunView& first = runs.base.front();
  // Every run is held against the first base run, that run itself included, so agreement with it
  // means agreement among all of them.
  for (const Side side : kSides) {
    for (std::size_t i = 0; i < runs[side].size(); ++i) {
      const RunView& run = runs[side][i];
      const std::string name = run_name(side, i);
      // A run whose own parts disagree is the caller's mistake and not a property of the captures,
      // so it goes to internal_error and not into a refusal. The loops below index samples and
      // layout by the card's counts.
      if (run.samples.size() != run.card.step_count() || run.layout.tiles.size() != run.card.tile_count())
        tarn::internal_error("diff: a run's samples or layout do not match its card");
      if (run.samples.clock_hz() != first.samples.clock_hz()) {
        return std::unexpected(refused("captures differ in clock: base run 1 at " +
                                       std::to_string(first.samples.clock_hz()) + " Hz, " + name + " at " +
                                       std::to_string(run.samples.clock_hz()) + " Hz"));
      }
      // Must precede the layout loop, which indexes the first run's tiles with this run's tile
      // numbers.
      if (run.card.tile_count() != first.card.tile_count()) {
        return std::unexpected(refused("captures differ in tile count: base run 1 has " +
                                       std::to_string(first.card.tile_count()) + " tiles, " + name + " has " +
                                       std::to_string(run.card.tile_count())));
      }
      // Per-tile figures are paired by tile number, which compares like with like only if that
      // number names the same physical tile in both runs.
      for (std::size_t t = 0; t < run.card.tile_count(); ++t) {
        const auto a = first.layout.tiles[t].physical_tile;
        const auto b = run.layout.tiles[t].physical_tile;
        if (a != b) {
          return std::unexpected(refused("captures differ in card layout: tile " + std::to_string(t) +
                                         " is physical tile " + std::to_string(a) + " in base run 1 and " +
                                         std::to_string(b) + " in " + name));
        }
      }
    }
  }
  return {};
}

// ---- The steps of diff_cards, in order ----

// 1. Every run's forms in one numbering of step identities and kernels.
RunForms number_runs(const Runs& runs, Keys& keys) {
  RunForms forms;
  // All runs are numbered before any table is sized by `keys`, because a later run may still add
  // ids. The forms keep the runs' order, so one index serves both.
  for (const Side side : kSides) {
    for (const RunView& run : runs[side]) forms[side].push_back(number_forms(run.card, keys));
  }
  return forms;
}

// 2. The first runs matched tile by tile: the steps each tile's identities
// share (the limits every run's steps are matched up to), and the steps
// left unmatched.
std::vector<TileLimits> match_first_runs(const Runs& runs, const RunForms& forms, const Keys& keys, CardDiff& diff) {
  // Allocated once for all tiles; the loop below sets back to zero the entries each tile touched.
  Sides<std::vector<std::uint32_t>> counts{.base = std::vector<std::uint32_t>(keys.steps.size(), 0),
                                           .next = std::vector<std::uint32_t>(keys.steps.size(), 0)};
  std::vector<std::uint32_t> touched;
  std::vector<TileLimits> limits(runs.base.front().card.tile_count());
  for (std::size_t t = 0; t < limits.size(); ++t) {
    touched.clear();
    for (const Side side : kSides) count_tile(runs[side].front().card, forms[side].front(), t, counts[side], touched);
    // An id met on both sides is noted twice, so duplicates go. Sorting also puts the tile's
    // limits in step id order.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<UnmatchedSteps> unmatched;
    for (const std::uint32_t id : touched) {
      // With 5 steps in base and 3 in new, 3 are shared and base has 2 unmatched. The entry
      // recorded below keeps the full counts, 5 and 3, not the surplus.
      const std::uint32_t shared = std::min(counts.base[id], counts.next[id]);
      if (shared > 0) limits[t].emplace_back(id, shared);
      diff.matched_steps += shared;
      if (counts.base[id] != counts.next[id]) {
        for (const Side side : kSides) diff.unmatched_steps[side] += counts[side][id] - shared;
        const auto& key = keys.steps[id];
        unmatched.push_back({.tile = t,
                             .kind = key.kind,
                             .operation = key.operation,
                             .kernel = key.kernel,
                             .count = {.base = counts.base[id], .next = counts.next[id]}});
      }
      counts.base[id] = 0;
      counts.next[id] = 0;
    }
    // Step ids follow the order in which texts were first met, so the entries are ordered by kind
    // and text instead. Sorting tile by tile keeps the whole list in tile order.
    std::sort(unmatched.begin(), unmatched.end(), [](const UnmatchedSteps& a, const UnmatchedSteps& b) {
      return std::tie(a.kind, a.operation, a.kernel) < std::tie(b.kind, b.operation, b.kernel);
    });
    for (auto& entry : unmatched) diff.unmatched.push_back(std::move(entry));
  }
  return limits;
}

// 3. Every run's matched steps: each kernel's figures per run, and its
// cycles per tile per run.
struct RunKernels {
  Sides<std::vector<std::vector<KernelFigures>>> figures;      // by kernel id, then run
  Sides<std::vector<std::vector<std::uint64_t>>> tile_cycles;  // by run: kernel id * tiles + tile
};

tarn::Result<RunKernels> measure_runs(const Runs& runs, const RunForms& forms, const Keys& keys,
                                      const std::vector<TileLimits>& limits, std::size_t threads) {
  RunKernels measured;
  for (const Side side : kSides) {
    measured.figures[side].resize(keys.kernels.size());
    // Runs are measured one after another, with the threads working inside a run. Just the
    // summaries and tile totals are kept, so the cycles of single steps are held for one run at a
    // time.
    for (std::size_t i = 0; i < runs[side].size(); ++i) {
      auto figures = run_figures(runs[side][i], forms[side][i], keys, limits, threads);
      if (!figures) return std::unexpected(figures.error());
      for (std::size_t k = 0; k < keys.kernels.size(); ++k)
        measured.figures[side][k].push_back(kernel_figures(figures->cycles[k]));
      measured.tile_cycles[side].push_back(std::move(figures->tile_cycles));
    }
  }
  return measured;
}

// A side's figures of a kernel: each the middle of its runs'.
KernelFigures side_figures(const std::vector<KernelFigures>& runs) {
  std::vector<std::uint64_t> counts;
  std::vector<std::uint64_t> totals;
  std::vector<double> medians;
  std::vector<double> p90s;
  for (const auto& run : runs) {
    counts.push_back(run.count);
    totals.push_back(run.total_cycles);
    medians.push_back(run.median_cycles);
    p90s.push_back(run.p90_cycles);
  }
  return KernelFigures{.count = middle_of(counts),
                       .total_cycles = middle_of(totals),
                       .median_cycles = middle_of(medians),
                       .p90_cycles = middle_of(p90s)};
}

// The tiles where kernel k changed beyond the thresholds, by tile.
std::vector<TileKernelChange> tile_changes(std::size_t k, const RunKernels& measured, const Runs& runs,
                                           const DiffOptions& options) {
  const std::size_t tiles = runs.base.front().card.tile_count();
  // Reused for each tile: the loops overwrite every element, one per run.
  Sides<std::vector<std::uint64_t>> values{.base = std::vector<std::uint64_t>(runs.base.size()),
                                           .next = std::vector<std::uint64_t>(runs.next.size())};
  std::vector<TileKernelChange> changes;
  for (std::size_t t = 0; t < tiles; ++t) {
    for (const Side side : kSides) {
      for (std::size_t i = 0; i < runs[side].size(); ++i)
        values[side][i] = measured.tile_cycles[side][i][k * tiles + t];
    }
    // Tile totals are judged here, not medians. Base runs of 100, 140 and 120 give a middle of 120
    // and a spread of 40, so a new middle of 150 is no change. A tile where the kernel has no
    // matched steps stands at 0 on both sides and is dropped.
    const Sides<std::uint64_t> cycles{.base = middle_of(values.base), .next = middle_of(values.next)};
    const std::uint64_t spread = spread_of(values.base);
    const Change change =
        judge(static_cast<double>(cycles.base), static_cast<double>(cycles.next), static_cast<double>(spread), options);
    if (change == Change::None) continue;
    changes.push_back({.tile = t,
                       .physical_tile = runs.base.front().layout.tiles[t].physical_tile,
                       .cycles = cycles,
                       .base_spread_cycles = spread,
                       .change = change});
  }
  return changes;
}

// Regressions first, the largest relative change first; then improvements;
// then the rest by base total cycles; ties by kind and name.
void rank_kernels(std::vector<KernelDiff>& kernels) {
  // The largest relative change among a kernel's flagged figures.
  const auto size_of = [](const KernelDiff& kernel, Change change) {
    double size = 0.0;
    const auto relative = [](double from, double to) {
      // From 200 to 250 is 0.25. A base of 0 has no ratio, so the new cycles themselves stand in:
      // 0 to 300 counts as 300, which puts it ahead of ordinary relative changes.
      return from == 0.0 ? std::fabs(to) : std::fabs(to - from) / from;
    };
    if (kernel.change == change) size = relative(kernel.figures.base.median_cycles, kernel.figures.next.median_cycles);
    for (const auto& tile : kernel.tiles) {
      if (tile.change == change) {
        size = std::max(size, relative(static_cast<double>(tile.cycles.base), static_cast<double>(tile.cycles.next)));
      }
    }
    return size;
  };
  // Sizes are negated so that the ascending sort puts the largest first, -0.5 before -0.2. A
  // kernel changed both ways ranks among the regressions, by the size of its regressed figures
  // alone.
  const auto rank = [&](const KernelDiff& kernel) {
    if (kernel.regressed()) return std::pair(0, -size_of(kernel, Change::Regression));
    if (kernel.improved()) return std::pair(1, -size_of(kernel, Change::Improvement));
    return std::pair(2, -static_cast<double>(kernel.figures.base.total_cycles));
  };
  std::stable_sort(kernels.begin(), kernels.end(), [&](const KernelDiff& a, const KernelDiff& b) {
    const auto ra = rank(a);
    const auto rb = rank(b);
    if (ra != rb) return ra < rb;
    return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
  });
}

std::vector<KernelDiff> kernel_differences(const Keys& keys, const RunKernels& measured, const Runs& runs,
                                           const DiffOptions& options) {
  std::vector<KernelDiff> kernels;
  for (std::size_t k = 0; k < keys.kernels.size(); ++k) {
    KernelDiff kernel{.kind = keys.kernels[k].kind, .name = keys.kernels[k].name};
    // The judged median is the middle of the runs' medians, not the median of all their steps
    // pooled, which keeps it comparable with the spread of the base medians below.
    for (const Side side : kSides) kernel.figures[side] = side_figures(measured.figures[side][k]);
    if (kernel.figures.base.count == 0 && kernel.figures.next.count == 0) continue;  // met only in unmatched steps
    std::vector<double> base_medians;
    for (const auto& run : measured.figures.base[k]) base_medians.push_back(run.median_cycles);
    kernel.base_spread_cycles = spread_of(base_medians);
    // Waits are not work: they change with every other tile's work.
    if (kernel.kind != ProfileStepKind::Synchronization) {
      kernel.change = judge(kernel.figures.base.median_cycles, kernel.figures.next.median_cycles,
                            kernel.base_spread_cycles, options);
      kernel.tiles = tile_changes(k, measured, runs, options);
    }
    kernels.push_back(std::move(kernel));
  }
  rank_kernels(kernels);
  return kernels;
}

// 4. Each run's attribution, for the tiles, synchronisations and paths.
using RunAttributions = Sides<std::vector<CardAttribution>>;

tarn::Result<RunAttributions> attribute_runs(const Runs& runs, std::size_t threads) {
  RunAttributions attributions;
  for (const Side side : kSides) {
    for (const RunView& run : runs[side]) {
      // Takes in the whole run, unmatched steps included, so these figures need not add up to the
      // kernels' matched totals. Results stay in run order, which makes the front one the first
      // run's.
      auto attribution = attribute_card(run.card, run.layout, run.samples, {.threads = threads});
      if (!attribution) return std::unexpected(attribution.error());
      attributions[side].push_back(std::move(*attribution));
    }
  }
  return attributions;
}

// 5. Each tile's busy, wait and span cycles, the middle run's of each side.
std::vector<TileDiff> tile_differences(const Runs& runs, const RunAttributions& attributions) {
  // The middle is picked anew for each tile and figure, so a tile's busy, wait and span cycles may
  // come from three different runs and need not add up.
  const auto middle = [&](Side side, std::size_t t, auto figure) {
    std::vector<std::uint64_t> values;
    for (const auto& run : attributions[side]) values.push_back(figure(run.tiles[t]));
    return middle_of(values);
  };
  const auto busy = [](const TileAttribution& tile) { return tile.busy_cycles(); };
  const auto wait = [](const TileAttribution& tile) { return tile.cycles(ProfileStepKind::Synchronization); };
  const auto span = [](const TileAttribution& tile) { return tile.span_cycles; };
  std::vector<TileDiff> tiles(runs.base.front().card.tile_count());
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    TileDiff& tile = tiles[t];
    tile.physical_tile = runs.base.front().layout.tiles[t].physical_tile;
    for (const Side side : kSides) {
      tile.busy_cycles[side] = middle(side, t, busy);
      tile.wait_cycles[side] = middle(side, t, wait);
      tile.span_cycles[side] = middle(side, t, span);
    }
  }
  return tiles;
}

// 6. Synchronisations by (phase, epoch) over both sides: each side's first
// run's gating tile, and the middle run's wait.
std::vector<SyncDiff> sync_differences(const RunAttributions& attributions) {
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  // The binary search needs each run's syncs sorted by phase, then epoch. A run without the
  // synchronisation counts as 0 wait, so waits of 0, 0 and 900 over three runs give 0.
  const auto wait_of = [](const std::vector<CardAttribution>& runs, Key key) {
    std::vector<std::uint64_t> values;
    for (const auto& run : runs) {
      const auto found = std::lower_bound(run.syncs.begin(), run.syncs.end(), key, [](const SyncAttribution& s, Key k) {
        return std::pair(s.phase, s.epoch) < k;
      });
      values.push_back(
          found != run.syncs.end() && std::pair(found->phase, found->epoch) == key ? found->total_wait_cycles : 0);
    }
    return middle_of(values);
  };
  std::map<Key, SyncDiff> syncs;
  for (const Side side : kSides) {
    // The first runs alone decide which synchronisations are listed; one that occurs just in later
    // runs gets no entry. If one side's first run lacks it, that side's gating tile keeps its
    // default.
    for (const SyncAttribution& sync : attributions[side].front().syncs) {
      SyncDiff& entry = syncs[{sync.phase, sync.epoch}];
      entry.phase = sync.phase;
      entry.epoch = sync.epoch;
      entry.gating_tile[side] = sync.gating_tile;
    }
  }
  std::vector<SyncDiff> out;
  out.reserve(syncs.size());
  // The map's order makes the result ascend by phase, then epoch.
  for (auto& [key, entry] : syncs) {
    for (const Side side : kSides) entry.total_wait_cycles[side] = wait_of(attributions[side], key);
    out.push_back(std::move(entry));
  }
  return out;
}

// 7. The critical path's length and groups, each side's the middle run's.
PathDiff path_differences(const RunAttributions& attributions) {
  PathDiff path;
  for (const Side side : kSides) {
    // Length and run cycles are picked separately and may belong to different runs.
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint64_t> runs;
    for (const auto& run : attributions[side]) {
      lengths.push_back(run.critical_path.length_cycles);
      runs.push_back(run.critical_path.run_cycles);
    }
    path.length_cycles[side] = middle_of(lengths);
    path.run_cycles[side] = middle_of(runs);
  }
  // Each group's path cycles in every run of each side (0 where it is not on the path).
  std::map<std::tuple<ProfileStepKind, std::string, std::string>, Sides<std::vector<std::uint64_t>>> groups;
  for (const Side side : kSides) {
    const auto& runs = attributions[side];
    for (std::size_t i = 0; i < runs.size(); ++i) {
      for (const PathKernel& kernel : runs[i].critical_path.kernels) {
        // Skipped before the map is indexed, since indexing alone would create an entry for a
        // group that is on no path.
        if (kernel.path_cycles == 0) continue;
        auto& list = groups[{kernel.kind, kernel.operation, kernel.kernel}][side];
        // The first run to name the group fills the list with zeros, one per run; for later runs
        // the size already fits and their predecessors' values stay.
        list.resize(runs.size(), 0);
        list[i] = kernel.path_cycles;
      }
    }
  }
  for (auto& [key, values] : groups) {
    // A side where the group was on no path still has an empty list, which middle_of cannot take.
    // Padding gives it zeros: a group with 400 cycles in one of three runs has the middle 0, and
    // it is listed even if both sides come to 0.
    for (const Side side : kSides) values[side].resize(attributions[side].size(), 0);
    path.kernels.push_back({.kind = std::get<0>(key),
                            .operation = std::get<1>(key),
                            .kernel = std::get<2>(key),
                            .path_cycles = {.base = middle_of(values.base), .next = middle_of(values.next)}});
  }
  // Ordered by the larger of the two sides, so a group that left the path in the new runs still
  // ranks by its base cycles. Ties keep the map's order by kind, operation and kernel.
  std::stable_sort(path.kernels.begin(), path.kernels.end(), [](const PathKernelDiff& a, const PathKernelDiff& b) {
    return std::max(a.path_cycles.base, a.path_cycles.next) > std::max(b.path_cycles.base, b.path_cycles.next);
  });
  return path;
}

}  // namespace

tarn::Result<CardDiff> diff_cards(std::span<const RunView> base, std::span<const RunView> next,
                                  const DiffOptions& options) {
  // The negated comparison also refuses NaN, and isfinite refuses infinity, with which no change
  // could ever pass the threshold.
  if (!(options.threshold_percent >= 0.0) || !std::isfinite(options.threshold_percent))
    return std::unexpected(refused("the threshold must be a percentage of 0 or more"));
  const Runs runs{.base = base, .next = next};
  // Has to come before the first use of front(), as either span may be empty. Once it passes, the
  // runs share one clock, and the first run's time base serves them all.
  if (auto checked = check_runs(runs); !checked) return std::unexpected(checked.error());
  const auto time = time_base(base.front().samples.clock_hz());
  if (!time) return std::unexpected(time.error());

  CardDiff diff{.time_base = *time, .options = options, .runs = {.base = base.size(), .next = next.size()}};
  Keys keys;
  // Numbering must be complete before matching, and matching before measuring: the limits are
  // counted in step ids, and the tables in both steps are sized by `keys`.
  const RunForms forms = number_runs(runs, keys);
  const std::vector<TileLimits> limits = match_first_runs(runs, forms, keys, diff);
  {
    // The block releases the measured tile totals before the attributions of all runs are built
    // and held together.
    auto measured = measure_runs(runs, forms, keys, limits, options.threads);
    if (!measured) return std::unexpected(measured.error());
    diff.kernels = kernel_differences(keys, *measured, runs, options);
  }
  const auto attributions = attribute_runs(runs, options.threads);
  if (!attributions) return std::unexpected(attributions.error());
  diff.tiles = tile_differences(runs, *attributions);
  diff.syncs = sync_differences(*attributions);
  diff.critical_path = path_differences(*attributions);
  return diff;
}

// Each run is viewed in place as a span of one. The base spread is then 0, so the percentage and
// the minimum cycles alone decide what counts as a change.
tarn::Result<CardDiff> diff_cards(const RunView& base, const RunView& next, const DiffOptions& options) {
  return diff_cards(std::span<const RunView>(&base, 1), std::span<const RunView>(&next, 1), options);
}

}  // namespace tarn_report
