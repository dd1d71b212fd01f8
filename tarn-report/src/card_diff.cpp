#include "tarn/report/card_diff.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "sample_statistics.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/ordered_run.hpp"
#include "tarn/base/text.hpp"
#include "tarn/io/json_writer.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/readable.hpp"
#include "text_safety.hpp"
#include "text_table.hpp"

namespace tarn_report {

using tarn_package::ProfileStepKind;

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

double KernelDiff::ratio() const noexcept {
  return base.median_cycles == 0.0 ? 0.0 : next.median_cycles / base.median_cycles;
}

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

std::int64_t signed_delta(std::uint64_t base, std::uint64_t next) {
  // Cycle counts stay far below 2^63; the clamp only keeps the arithmetic defined.
  constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(next, kMost)) - static_cast<std::int64_t>(std::min(base, kMost));
}

}  // namespace

std::int64_t TileDiff::busy_delta() const noexcept { return signed_delta(base_busy_cycles, new_busy_cycles); }
std::int64_t TileDiff::wait_delta() const noexcept { return signed_delta(base_wait_cycles, new_wait_cycles); }
std::int64_t TileDiff::span_delta() const noexcept { return signed_delta(base_span_cycles, new_span_cycles); }
std::int64_t SyncDiff::wait_delta() const noexcept {
  return signed_delta(base_total_wait_cycles, new_total_wait_cycles);
}

std::size_t CardDiff::regressions() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(kernels.begin(), kernels.end(), [](const KernelDiff& k) { return k.regressed(); }));
}

std::size_t CardDiff::improvements() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(kernels.begin(), kernels.end(), [](const KernelDiff& k) { return k.improved(); }));
}

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kTilesPerItem = 32;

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

std::vector<FormKeys> number_forms(const tarn_runtime::CardProfile& card, Keys& keys) {
  std::vector<FormKeys> forms(card.form_count());
  for (std::size_t f = 0; f < card.form_count(); ++f) {
    const auto& key = card.form_key(f);
    const std::string_view operation = card.text(key.operation);
    const std::string_view kernel = card.text(key.kernel);
    auto step = keys.step_ids.try_emplace({key.kind, operation, kernel}, static_cast<std::uint32_t>(keys.steps.size()));
    if (step.second) keys.steps.push_back({key.kind, std::string(operation), std::string(kernel)});
    const std::string_view name = key.kind == ProfileStepKind::Compute && !kernel.empty() ? kernel : operation;
    auto named = keys.kernel_ids.try_emplace({key.kind, name}, static_cast<std::uint32_t>(keys.kernels.size()));
    if (named.second) keys.kernels.push_back({key.kind, std::string(name)});
    forms[f] = {step.first->second, named.first->second};
  }
  return forms;
}

// Per tile, how many steps of each identity the first runs share: sorted
// (step id, count) pairs.
using TileLimits = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Scratch {
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> other;
  std::vector<std::uint32_t> touched;
};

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

struct Partial {
  std::vector<std::vector<std::uint32_t>> cycles;
  std::uint64_t matched{};
};

tarn::Result<RunFigures> run_figures(const RunView& run, const std::vector<FormKeys>& forms, const Keys& keys,
                                     const std::vector<TileLimits>& limits, std::size_t threads) {
  const std::size_t tiles = run.card.tile_count();
  RunFigures figures;
  figures.cycles.resize(keys.kernels.size());
  figures.tile_cycles.assign(keys.kernels.size() * tiles, 0);
  const auto step_forms = run.card.step_forms();
  const auto starts = run.samples.start_cycles();
  const auto ends = run.samples.end_cycles();
  const std::size_t items = (tiles + kTilesPerItem - 1) / kTilesPerItem;
  auto done = tarn::run_ordered<Partial, Scratch>(
      {.threads = tarn::worker_count(threads, items), .window = 8},
      [&](std::size_t item, Partial&) { return item < items; },
      [&](std::size_t item, Partial& partial, Scratch& scratch) -> tarn::Result<void> {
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
            if (scratch.counts[key.step]++ >= scratch.other[key.step]) continue;
            const std::uint32_t cycles = sample_cycles(starts[n], ends[n]);
            partial.cycles[key.kernel].push_back(cycles);
            std::uint64_t& total = figures.tile_cycles[key.kernel * tiles + t];
            total = tarn::saturating_add(total, std::uint64_t{cycles});
            ++partial.matched;
          }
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
        for (std::size_t k = 0; k < partial.cycles.size(); ++k)
          figures.cycles[k].insert(figures.cycles[k].end(), partial.cycles[k].begin(), partial.cycles[k].end());
        figures.matched += partial.matched;
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return figures;
}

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
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

template <class T>
T spread_of(const std::vector<T>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return *high - *low;
}

// Whether `next` differs from `base` by more than the thresholds and the
// base runs' spread.
Change judge(double base, double next, double spread, const DiffOptions& options) {
  const double delta = next - base;
  const double size = std::fabs(delta);
  if (!(size > options.threshold_percent / 100.0 * std::fabs(base)) ||
      !(size > static_cast<double>(options.min_cycles)) || !(size > spread))
    return Change::None;
  return delta > 0 ? Change::Regression : Change::Improvement;
}

tarn::Error refused(std::string message) { return tarn::Error(tarn::ErrorKind::InvalidInput, std::move(message)); }

std::string run_name(bool base, std::size_t index) {
  return std::string(base ? "base" : "new") + " run " + std::to_string(index + 1);
}

// Runs that can be compared: one clock, one tile count, one layout.
tarn::Result<void> check_runs(std::span<const RunView> base, std::span<const RunView> next) {
  if (base.empty()) return std::unexpected(refused("no base run to compare"));
  if (next.empty()) return std::unexpected(refused("no new run to compare"));
  const RunView& first = base.front();
  for (std::size_t side = 0; side < 2; ++side) {
    const auto runs = side == 0 ? base : next;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const RunView& run = runs[i];
      const std::string name = run_name(side == 0, i);
      if (run.samples.size() != run.card.step_count() || run.layout.tiles.size() != run.card.tile_count())
        tarn::internal_error("diff: a run's samples or layout do not match its card");
      if (run.samples.clock_hz() != first.samples.clock_hz()) {
        return std::unexpected(refused("captures differ in clock: base run 1 at " +
                                       std::to_string(first.samples.clock_hz()) + " Hz, " + name + " at " +
                                       std::to_string(run.samples.clock_hz()) + " Hz"));
      }
      if (run.card.tile_count() != first.card.tile_count()) {
        return std::unexpected(refused("captures differ in tile count: base run 1 has " +
                                       std::to_string(first.card.tile_count()) + " tiles, " + name + " has " +
                                       std::to_string(run.card.tile_count())));
      }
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

// The step limits and unmatched steps of the first runs, tile by tile.
void match_first_runs(const RunView& base, const RunView& next, const std::vector<FormKeys>& base_forms,
                      const std::vector<FormKeys>& next_forms, const Keys& keys, std::vector<TileLimits>& limits,
                      CardDiff& diff) {
  std::vector<std::uint32_t> base_counts(keys.steps.size(), 0);
  std::vector<std::uint32_t> next_counts(keys.steps.size(), 0);
  std::vector<std::uint32_t> touched;
  limits.resize(base.card.tile_count());
  for (std::size_t t = 0; t < base.card.tile_count(); ++t) {
    touched.clear();
    count_tile(base.card, base_forms, t, base_counts, touched);
    count_tile(next.card, next_forms, t, next_counts, touched);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<UnmatchedSteps> unmatched;
    for (const std::uint32_t id : touched) {
      const std::uint32_t shared = std::min(base_counts[id], next_counts[id]);
      if (shared > 0) limits[t].emplace_back(id, shared);
      diff.matched_steps += shared;
      if (base_counts[id] != next_counts[id]) {
        diff.unmatched_base_steps += base_counts[id] - shared;
        diff.unmatched_new_steps += next_counts[id] - shared;
        const auto& key = keys.steps[id];
        unmatched.push_back({.tile = t,
                             .kind = key.kind,
                             .operation = key.operation,
                             .kernel = key.kernel,
                             .base_count = base_counts[id],
                             .new_count = next_counts[id]});
      }
      base_counts[id] = 0;
      next_counts[id] = 0;
    }
    std::sort(unmatched.begin(), unmatched.end(), [](const UnmatchedSteps& a, const UnmatchedSteps& b) {
      return std::tie(a.kind, a.operation, a.kernel) < std::tie(b.kind, b.operation, b.kernel);
    });
    for (auto& entry : unmatched) diff.unmatched.push_back(std::move(entry));
  }
}

}  // namespace

tarn::Result<CardDiff> diff_cards(std::span<const RunView> base, std::span<const RunView> next,
                                  const DiffOptions& options) {
  if (!(options.threshold_percent >= 0.0) || !std::isfinite(options.threshold_percent))
    return std::unexpected(refused("the threshold must be a percentage of 0 or more"));
  if (auto checked = check_runs(base, next); !checked) return std::unexpected(checked.error());
  const auto time = time_base(base.front().samples.clock_hz());
  if (!time) return std::unexpected(time.error());

  CardDiff diff{.time_base = *time, .options = options, .base_runs = base.size(), .new_runs = next.size()};
  const std::size_t tiles = base.front().card.tile_count();

  Keys keys;
  std::vector<std::vector<FormKeys>> base_forms;
  std::vector<std::vector<FormKeys>> next_forms;
  for (const RunView& run : base) base_forms.push_back(number_forms(run.card, keys));
  for (const RunView& run : next) next_forms.push_back(number_forms(run.card, keys));

  std::vector<TileLimits> limits;
  match_first_runs(base.front(), next.front(), base_forms.front(), next_forms.front(), keys, limits, diff);

  // Every run's matched steps, then each kernel's figures per run.
  const std::size_t kernel_count = keys.kernels.size();
  std::vector<std::vector<KernelFigures>> base_figures(kernel_count);
  std::vector<std::vector<KernelFigures>> next_figures(kernel_count);
  std::vector<std::vector<std::uint64_t>> base_tiles;  // per run: kernel * tiles + tile
  std::vector<std::vector<std::uint64_t>> next_tiles;
  for (std::size_t side = 0; side < 2; ++side) {
    const auto runs = side == 0 ? base : next;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      auto figures = run_figures(runs[i], side == 0 ? base_forms[i] : next_forms[i], keys, limits, options.threads);
      if (!figures) return std::unexpected(figures.error());
      for (std::size_t k = 0; k < kernel_count; ++k)
        (side == 0 ? base_figures : next_figures)[k].push_back(kernel_figures(figures->cycles[k]));
      (side == 0 ? base_tiles : next_tiles).push_back(std::move(figures->tile_cycles));
    }
  }

  for (std::size_t k = 0; k < kernel_count; ++k) {
    KernelDiff kernel{.kind = keys.kernels[k].kind, .name = keys.kernels[k].name};
    const auto side_figures = [](const std::vector<KernelFigures>& runs) {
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
    };
    kernel.base = side_figures(base_figures[k]);
    kernel.next = side_figures(next_figures[k]);
    if (kernel.base.count == 0 && kernel.next.count == 0) continue;  // met only in unmatched steps
    std::vector<double> base_medians;
    for (const auto& run : base_figures[k]) base_medians.push_back(run.median_cycles);
    kernel.base_spread_cycles = spread_of(base_medians);
    // Waits are not work: they change with every other tile's work.
    if (kernel.kind != ProfileStepKind::Synchronization) {
      kernel.change = judge(kernel.base.median_cycles, kernel.next.median_cycles, kernel.base_spread_cycles, options);
      std::vector<std::uint64_t> base_values(base.size());
      std::vector<std::uint64_t> next_values(next.size());
      for (std::size_t t = 0; t < tiles; ++t) {
        for (std::size_t i = 0; i < base.size(); ++i) base_values[i] = base_tiles[i][k * tiles + t];
        for (std::size_t i = 0; i < next.size(); ++i) next_values[i] = next_tiles[i][k * tiles + t];
        const std::uint64_t base_cycles = middle_of(base_values);
        const std::uint64_t next_cycles = middle_of(next_values);
        const std::uint64_t spread = spread_of(base_values);
        const Change change = judge(static_cast<double>(base_cycles), static_cast<double>(next_cycles),
                                    static_cast<double>(spread), options);
        if (change == Change::None) continue;
        kernel.tiles.push_back({.tile = t,
                                .physical_tile = base.front().layout.tiles[t].physical_tile,
                                .base_cycles = base_cycles,
                                .new_cycles = next_cycles,
                                .base_spread_cycles = spread,
                                .change = change});
      }
    }
    diff.kernels.push_back(std::move(kernel));
  }
  // The largest relative change among a kernel's flagged figures.
  const auto size_of = [](const KernelDiff& kernel, Change change) {
    double size = 0.0;
    const auto relative = [](double from, double to) {
      return from == 0.0 ? std::fabs(to) : std::fabs(to - from) / from;
    };
    if (kernel.change == change) size = relative(kernel.base.median_cycles, kernel.next.median_cycles);
    for (const auto& tile : kernel.tiles) {
      if (tile.change == change)
        size = std::max(size, relative(static_cast<double>(tile.base_cycles), static_cast<double>(tile.new_cycles)));
    }
    return size;
  };
  const auto rank = [&](const KernelDiff& kernel) {
    if (kernel.regressed()) return std::pair(0, -size_of(kernel, Change::Regression));
    if (kernel.improved()) return std::pair(1, -size_of(kernel, Change::Improvement));
    return std::pair(2, -static_cast<double>(kernel.base.total_cycles));
  };
  std::stable_sort(diff.kernels.begin(), diff.kernels.end(), [&](const KernelDiff& a, const KernelDiff& b) {
    const auto ra = rank(a);
    const auto rb = rank(b);
    if (ra != rb) return ra < rb;
    return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
  });

  // Tiles, synchronisations and the critical path, from each run's attribution.
  std::vector<CardAttribution> base_attributions;
  std::vector<CardAttribution> next_attributions;
  for (std::size_t side = 0; side < 2; ++side) {
    for (const RunView& run : side == 0 ? base : next) {
      auto attribution = attribute_card(run.card, run.layout, run.samples, {.threads = options.threads});
      if (!attribution) return std::unexpected(attribution.error());
      (side == 0 ? base_attributions : next_attributions).push_back(std::move(*attribution));
    }
  }
  const auto tile_middle = [](const std::vector<CardAttribution>& runs, std::size_t t, auto figure) {
    std::vector<std::uint64_t> values;
    for (const auto& run : runs) values.push_back(figure(run.tiles[t]));
    return middle_of(values);
  };
  const auto busy = [](const TileAttribution& tile) { return tile.busy_cycles(); };
  const auto wait = [](const TileAttribution& tile) { return tile.cycles(ProfileStepKind::Synchronization); };
  const auto span = [](const TileAttribution& tile) { return tile.span_cycles; };
  diff.tiles.reserve(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    diff.tiles.push_back({.physical_tile = base.front().layout.tiles[t].physical_tile,
                          .base_busy_cycles = tile_middle(base_attributions, t, busy),
                          .new_busy_cycles = tile_middle(next_attributions, t, busy),
                          .base_wait_cycles = tile_middle(base_attributions, t, wait),
                          .new_wait_cycles = tile_middle(next_attributions, t, wait),
                          .base_span_cycles = tile_middle(base_attributions, t, span),
                          .new_span_cycles = tile_middle(next_attributions, t, span)});
  }

  // Synchronisations by (phase, epoch) over both sides.
  std::map<std::pair<std::uint32_t, std::uint32_t>, SyncDiff> syncs;
  const auto sync_waits = [](const std::vector<CardAttribution>& runs, std::pair<std::uint32_t, std::uint32_t> key) {
    std::vector<std::uint64_t> values;
    for (const auto& run : runs) {
      const auto found =
          std::lower_bound(run.syncs.begin(), run.syncs.end(), key,
                           [](const SyncAttribution& s, auto k) { return std::pair(s.phase, s.epoch) < k; });
      values.push_back(
          found != run.syncs.end() && std::pair(found->phase, found->epoch) == key ? found->total_wait_cycles : 0);
    }
    return middle_of(values);
  };
  for (std::size_t side = 0; side < 2; ++side) {
    for (const SyncAttribution& sync : (side == 0 ? base_attributions : next_attributions).front().syncs) {
      SyncDiff& entry = syncs[{sync.phase, sync.epoch}];
      entry.phase = sync.phase;
      entry.epoch = sync.epoch;
      (side == 0 ? entry.base_gating_tile : entry.new_gating_tile) = sync.gating_tile;
    }
  }
  for (auto& [key, entry] : syncs) {
    entry.base_total_wait_cycles = sync_waits(base_attributions, key);
    entry.new_total_wait_cycles = sync_waits(next_attributions, key);
    diff.syncs.push_back(std::move(entry));
  }

  // The critical path's groups by text, each side's cycles the middle run's.
  PathDiff& path = diff.critical_path;
  const auto path_middle = [](const std::vector<CardAttribution>& runs, auto figure) {
    std::vector<std::uint64_t> values;
    for (const auto& run : runs) values.push_back(figure(run.critical_path));
    return middle_of(values);
  };
  path.base_length_cycles = path_middle(base_attributions, [](const CriticalPath& p) { return p.length_cycles; });
  path.new_length_cycles = path_middle(next_attributions, [](const CriticalPath& p) { return p.length_cycles; });
  path.base_run_cycles = path_middle(base_attributions, [](const CriticalPath& p) { return p.run_cycles; });
  path.new_run_cycles = path_middle(next_attributions, [](const CriticalPath& p) { return p.run_cycles; });
  std::map<std::tuple<ProfileStepKind, std::string, std::string>,
           std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>>
      groups;
  for (std::size_t side = 0; side < 2; ++side) {
    const auto& runs = side == 0 ? base_attributions : next_attributions;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      for (const PathKernel& kernel : runs[i].critical_path.kernels) {
        if (kernel.path_cycles == 0) continue;
        auto& values = groups[{kernel.kind, kernel.operation, kernel.kernel}];
        auto& list = side == 0 ? values.first : values.second;
        list.resize(runs.size(), 0);
        list[i] = kernel.path_cycles;
      }
    }
  }
  for (auto& [key, values] : groups) {
    values.first.resize(base.size(), 0);
    values.second.resize(next.size(), 0);
    path.kernels.push_back({.kind = std::get<0>(key),
                            .operation = std::get<1>(key),
                            .kernel = std::get<2>(key),
                            .base_path_cycles = middle_of(values.first),
                            .new_path_cycles = middle_of(values.second)});
  }
  std::stable_sort(path.kernels.begin(), path.kernels.end(), [](const PathKernelDiff& a, const PathKernelDiff& b) {
    return std::max(a.base_path_cycles, a.new_path_cycles) > std::max(b.base_path_cycles, b.new_path_cycles);
  });
  return diff;
}

tarn::Result<CardDiff> diff_cards(const RunView& base, const RunView& next, const DiffOptions& options) {
  return diff_cards(std::span<const RunView>(&base, 1), std::span<const RunView>(&next, 1), options);
}

namespace {

std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return {buffer, result.ptr};
}

// A double as JSON: the shortest text that reads back as the same value.
std::string json_number(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return {buffer, result.ptr};
}

std::string display(std::string_view text) {
  std::string out;
  detail::append_display_text(out, text);
  return out;
}

std::string tile_list(const KernelDiff& kernel, Change change, std::size_t most) {
  std::string out;
  std::size_t listed = 0;
  std::size_t left = 0;
  for (const auto& tile : kernel.tiles) {
    if (tile.change != change) continue;
    if (listed == most) {
      ++left;
      continue;
    }
    if (listed++ > 0) out.append(" ");
    tarn::text::append_decimal(out, tile.tile);
  }
  if (left > 0) out.append(" and ").append(std::to_string(left)).append(" more");
  return out;
}

}  // namespace

std::string diff_text(const CardDiff& diff) {
  const std::uint64_t hz = diff.time_base.clock_hz;
  const auto time = [hz](double cycles) { return readable_time(cycles, hz); };
  std::string out;
  const std::size_t regressions = diff.regressions();
  const std::size_t improvements = diff.improvements();
  out.append(regressions > 0 ? "REGRESSION: " : "OK: ")
      .append(std::to_string(regressions))
      .append(regressions == 1 ? " kernel regressed, " : " kernels regressed, ")
      .append(std::to_string(improvements))
      .append(improvements == 1 ? " improved" : " improved")
      .append(" (changes above ")
      .append(json_number(diff.options.threshold_percent))
      .append(" % and ")
      .append(std::to_string(diff.options.min_cycles))
      .append(" cycles");
  if (diff.base_runs > 1) out.append(" and the spread of ").append(std::to_string(diff.base_runs)).append(" base runs");
  out.append(")\n");
  out.append(std::to_string(diff.base_runs))
      .append(diff.base_runs == 1 ? " base run, " : " base runs, ")
      .append(std::to_string(diff.new_runs))
      .append(diff.new_runs == 1 ? " new run; " : " new runs; ")
      .append(readable_count(static_cast<double>(diff.matched_steps)))
      .append(" steps matched, ")
      .append(readable_count(static_cast<double>(diff.unmatched_base_steps)))
      .append(" only in the base, ")
      .append(readable_count(static_cast<double>(diff.unmatched_new_steps)))
      .append(" only in the new run.\n");
  const PathDiff& path = diff.critical_path;
  out.append("Run: ")
      .append(time(static_cast<double>(path.base_run_cycles)))
      .append(" -> ")
      .append(time(static_cast<double>(path.new_run_cycles)))
      .append(" (")
      .append(readable_change(static_cast<double>(path.base_run_cycles), static_cast<double>(path.new_run_cycles)))
      .append("); critical path ")
      .append(time(static_cast<double>(path.base_length_cycles)))
      .append(" -> ")
      .append(time(static_cast<double>(path.new_length_cycles)))
      .append(".\n");

  std::vector<std::vector<std::string>> rows;
  for (const KernelDiff& kernel : diff.kernels) {
    const bool flagged = kernel.regressed() || kernel.improved();
    if (!flagged && rows.size() >= 20) break;
    std::string verdict = kernel.regressed() ? "regression" : kernel.improved() ? "improvement" : "";
    if (kernel.regressed() && kernel.improved()) verdict = "both";
    std::string where;
    if (kernel.change != Change::None) where = "card";
    const std::string regressed_tiles = tile_list(kernel, Change::Regression, 8);
    const std::string improved_tiles = tile_list(kernel, Change::Improvement, 8);
    if (!regressed_tiles.empty()) where.append(where.empty() ? "" : "; ").append("slower on ").append(regressed_tiles);
    if (!improved_tiles.empty()) where.append(where.empty() ? "" : "; ").append("faster on ").append(improved_tiles);
    rows.push_back(
        {verdict, std::string(tarn_package::to_string(kernel.kind)), display(kernel.name),
         readable_count(static_cast<double>(kernel.base.count)), readable_count(static_cast<double>(kernel.next.count)),
         time(kernel.base.median_cycles), time(kernel.next.median_cycles),
         readable_change(kernel.base.median_cycles, kernel.next.median_cycles), time(kernel.base.p90_cycles),
         time(kernel.next.p90_cycles),
         readable_time_change(
             static_cast<double>(kernel.next.total_cycles) - static_cast<double>(kernel.base.total_cycles), hz),
         where});
  }
  if (!rows.empty()) {
    out.append("\nKernels\n\n");
    out.append(detail::layout_table({{"change", false},
                                     {"kind", false},
                                     {"kernel", false},
                                     {"base n", true},
                                     {"new n", true},
                                     {"base median", true},
                                     {"new median", true},
                                     {"delta", true},
                                     {"base p90", true},
                                     {"new p90", true},
                                     {"total delta", true},
                                     {"where", false}},
                                    rows));
  }

  if (!diff.unmatched.empty()) {
    out.append("\nUnmatched steps\n\n");
    rows.clear();
    for (const auto& entry : diff.unmatched) {
      if (rows.size() == 20) break;
      rows.push_back({std::to_string(entry.tile), std::string(tarn_package::to_string(entry.kind)),
                      display(entry.operation), display(entry.kernel), std::to_string(entry.base_count),
                      std::to_string(entry.new_count)});
    }
    out.append(detail::layout_table(
        {{"tile", true}, {"kind", false}, {"operation", false}, {"kernel", false}, {"base", true}, {"new", true}},
        rows));
    if (diff.unmatched.size() > rows.size())
      out.append("... and ").append(std::to_string(diff.unmatched.size() - rows.size())).append(" more\n");
  }

  std::vector<const SyncDiff*> syncs;
  for (const auto& sync : diff.syncs) syncs.push_back(&sync);
  const auto change_size = [](const SyncDiff* s) {
    const std::int64_t delta = s->wait_delta();
    return delta < 0 ? -static_cast<double>(delta) : static_cast<double>(delta);
  };
  std::stable_sort(syncs.begin(), syncs.end(),
                   [&](const SyncDiff* a, const SyncDiff* b) { return change_size(a) > change_size(b); });
  rows.clear();
  for (const SyncDiff* sync : syncs) {
    if (rows.size() == 10 || sync->wait_delta() == 0) break;
    const auto tile = [](const std::optional<std::size_t>& t) { return t ? std::to_string(*t) : std::string("-"); };
    rows.push_back({std::to_string(sync->phase), std::to_string(sync->epoch), tile(sync->base_gating_tile),
                    tile(sync->new_gating_tile), time(static_cast<double>(sync->base_total_wait_cycles)),
                    time(static_cast<double>(sync->new_total_wait_cycles)),
                    readable_time_change(static_cast<double>(sync->wait_delta()), hz)});
  }
  if (!rows.empty()) {
    out.append("\nSynchronisations whose wait changed most\n\n");
    out.append(detail::layout_table({{"phase", true},
                                     {"epoch", true},
                                     {"base gate", true},
                                     {"new gate", true},
                                     {"base wait", true},
                                     {"new wait", true},
                                     {"delta", true}},
                                    rows));
  }

  rows.clear();
  for (const auto& kernel : path.kernels) {
    if (rows.size() == 10) break;
    rows.push_back(
        {std::string(tarn_package::to_string(kernel.kind)), display(kernel.operation), display(kernel.kernel),
         time(static_cast<double>(kernel.base_path_cycles)), time(static_cast<double>(kernel.new_path_cycles)),
         readable_change(static_cast<double>(kernel.base_path_cycles), static_cast<double>(kernel.new_path_cycles))});
  }
  if (!rows.empty()) {
    out.append("\nThe critical path, before and after\n\n");
    out.append(detail::layout_table(
        {{"kind", false}, {"operation", false}, {"kernel", false}, {"base", true}, {"new", true}, {"change", true}},
        rows));
  }
  return out;
}

std::string diff_csv(const CardDiff& diff) {
  std::string out =
      "kind,kernel,change,base_count,new_count,base_total_cycles,new_total_cycles,base_median_cycles,"
      "new_median_cycles,delta_median_cycles,ratio,base_p90_cycles,new_p90_cycles,base_spread_cycles,card_change,"
      "regressed_tiles,improved_tiles\n";
  for (const KernelDiff& kernel : diff.kernels) {
    out.append(tarn_package::to_string(kernel.kind));
    out.push_back(',');
    detail::append_csv_field(out, kernel.name);
    out.push_back(',');
    out.append(kernel.regressed() ? "regression" : kernel.improved() ? "improvement" : "none");
    for (const std::uint64_t value :
         {kernel.base.count, kernel.next.count, kernel.base.total_cycles, kernel.next.total_cycles}) {
      out.push_back(',');
      tarn::text::append_decimal(out, value);
    }
    for (const double value : {kernel.base.median_cycles, kernel.next.median_cycles, kernel.delta_cycles()}) {
      out.push_back(',');
      out.append(fixed(value, 1));
    }
    out.push_back(',');
    out.append(fixed(kernel.ratio(), 6));
    for (const double value : {kernel.base.p90_cycles, kernel.next.p90_cycles, kernel.base_spread_cycles}) {
      out.push_back(',');
      out.append(fixed(value, 1));
    }
    out.push_back(',');
    out.append(to_string(kernel.change));
    std::size_t regressed = 0;
    std::size_t improved = 0;
    for (const auto& tile : kernel.tiles) (tile.change == Change::Regression ? regressed : improved) += 1;
    out.push_back(',');
    tarn::text::append_decimal(out, regressed);
    out.push_back(',');
    tarn::text::append_decimal(out, improved);
    out.push_back('\n');
  }
  return out;
}

std::string diff_json(const CardDiff& diff) {
  tarn_io::JsonWriter json(tarn_io::JsonWriter::Sink{}, {.invalid_utf8 = tarn_io::InvalidUtf8::Replace});
  const auto field = [&](std::string_view name, std::uint64_t value) {
    json.literal_key(name);
    json.number(value);
  };
  const auto real = [&](std::string_view name, double value) {
    json.literal_key(name);
    json.value_text(json_number(value));
  };
  const auto text = [&](std::string_view name, std::string_view value) {
    json.literal_key(name);
    static_cast<void>(json.string(value));
  };
  const auto tile_or_null = [&](std::string_view name, const std::optional<std::size_t>& tile) {
    json.literal_key(name);
    if (tile) {
      json.number(*tile);
    } else {
      json.null();
    }
  };
  json.start_object();
  text("format", "tarn-diff");
  field("version", kDiffFormatVersion);
  field("clock_hz", diff.time_base.clock_hz);
  field("base_runs", diff.base_runs);
  field("new_runs", diff.new_runs);
  json.literal_key("options");
  json.start_object();
  real("threshold_percent", diff.options.threshold_percent);
  field("min_cycles", diff.options.min_cycles);
  json.end_object();
  json.literal_key("verdict");
  json.start_object();
  text("status", diff.regressions() > 0 ? "regression" : "ok");
  field("regressions", diff.regressions());
  field("improvements", diff.improvements());
  json.end_object();
  json.literal_key("steps");
  json.start_object();
  field("matched", diff.matched_steps);
  field("unmatched_base", diff.unmatched_base_steps);
  field("unmatched_new", diff.unmatched_new_steps);
  json.end_object();
  json.literal_key("unmatched");
  json.start_array();
  for (const auto& entry : diff.unmatched) {
    json.start_object();
    field("tile", entry.tile);
    text("kind", tarn_package::to_string(entry.kind));
    text("operation", entry.operation);
    text("kernel", entry.kernel);
    field("base_count", entry.base_count);
    field("new_count", entry.new_count);
    json.end_object();
  }
  json.end_array();
  const auto figures = [&](std::string_view name, const KernelFigures& f) {
    json.literal_key(name);
    json.start_object();
    field("count", f.count);
    field("total_cycles", f.total_cycles);
    real("median_cycles", f.median_cycles);
    real("p90_cycles", f.p90_cycles);
    json.end_object();
  };
  json.literal_key("kernels");
  json.start_array();
  for (const KernelDiff& kernel : diff.kernels) {
    json.start_object();
    text("kind", tarn_package::to_string(kernel.kind));
    text("name", kernel.name);
    json.literal_key("regressed");
    json.boolean(kernel.regressed());
    json.literal_key("improved");
    json.boolean(kernel.improved());
    text("card_change", to_string(kernel.change));
    figures("base", kernel.base);
    figures("new", kernel.next);
    real("base_spread_cycles", kernel.base_spread_cycles);
    real("delta_median_cycles", kernel.delta_cycles());
    real("ratio", kernel.ratio());
    json.literal_key("tiles");
    json.start_array();
    for (const auto& tile : kernel.tiles) {
      json.start_object();
      field("tile", tile.tile);
      field("physical_tile", tile.physical_tile);
      field("base_cycles", tile.base_cycles);
      field("new_cycles", tile.new_cycles);
      field("base_spread_cycles", tile.base_spread_cycles);
      text("change", to_string(tile.change));
      json.end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.end_array();
  json.literal_key("tiles");
  json.start_array();
  for (std::size_t t = 0; t < diff.tiles.size(); ++t) {
    const TileDiff& tile = diff.tiles[t];
    json.start_object();
    field("tile", t);
    field("physical_tile", tile.physical_tile);
    for (const bool base : {true, false}) {
      json.literal_key(base ? "base" : "new");
      json.start_object();
      field("busy_cycles", base ? tile.base_busy_cycles : tile.new_busy_cycles);
      field("wait_cycles", base ? tile.base_wait_cycles : tile.new_wait_cycles);
      field("span_cycles", base ? tile.base_span_cycles : tile.new_span_cycles);
      json.end_object();
    }
    json.end_object();
  }
  json.end_array();
  json.literal_key("syncs");
  json.start_array();
  for (const SyncDiff& sync : diff.syncs) {
    json.start_object();
    field("phase", sync.phase);
    field("epoch", sync.epoch);
    tile_or_null("base_gating_tile", sync.base_gating_tile);
    tile_or_null("new_gating_tile", sync.new_gating_tile);
    field("base_total_wait_cycles", sync.base_total_wait_cycles);
    field("new_total_wait_cycles", sync.new_total_wait_cycles);
    json.end_object();
  }
  json.end_array();
  const PathDiff& path = diff.critical_path;
  json.literal_key("critical_path");
  json.start_object();
  field("base_length_cycles", path.base_length_cycles);
  field("new_length_cycles", path.new_length_cycles);
  field("base_run_cycles", path.base_run_cycles);
  field("new_run_cycles", path.new_run_cycles);
  json.literal_key("kernels");
  json.start_array();
  for (const auto& kernel : path.kernels) {
    json.start_object();
    text("kind", tarn_package::to_string(kernel.kind));
    text("operation", kernel.operation);
    text("kernel", kernel.kernel);
    field("base_path_cycles", kernel.base_path_cycles);
    field("new_path_cycles", kernel.new_path_cycles);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  json.end_object();
  json.append("\n");
  return std::string(json.whole());
}

}  // namespace tarn_report
