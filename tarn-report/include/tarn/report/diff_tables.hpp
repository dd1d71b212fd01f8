// The comparison's tables, declared once (see table.hpp): diff.csv (the
// kernels), the diff's terminal tables and tarn.diff() in Python walk them.
// diff.json keeps its own nested form (diff_json.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/package/profile_step.hpp"
#include "tarn/report/card_diff.hpp"
#include "tarn/report/table.hpp"

namespace tarn_report::table {

namespace diff_detail {

// "regression" where a kernel regressed over the card or on a tile, else
// "improvement" where it improved, else "none".
[[nodiscard]] inline std::string_view verdict(const KernelDiff& kernel) noexcept {
  // Regression is tested first, so a kernel that got slower anywhere is reported as slower even if
  // it also got faster elsewhere. A kernel whose median step over the card improved, but which
  // regressed on one tile, reads "regression" here while its card_change column still reads
  // "improvement". Swapping the two tests would hide such a kernel from anyone who filters on the
  // change column.
  return kernel.regressed() ? "regression" : kernel.improved() ? "improvement" : "none";
}

// Two columns rest on this count: regressed_tiles shows it as it is, and improved_tiles subtracts
// it from the length of the kernel's tile list. The list is walked again for each cell, so the
// cost is linear in the tiles where the kernel changed, not in the tiles of the card.
[[nodiscard]] inline std::size_t regressed_tiles(const KernelDiff& kernel) noexcept {
  // count_if gives a signed difference type, while the columns that use the count are declared
  // UInt64. The cast can't change the value, since a count is never negative and never exceeds the
  // length of the list. A kernel without changed tiles gives 0.
  return static_cast<std::size_t>(std::count_if(kernel.tiles.begin(), kernel.tiles.end(),
                                                [](const auto& tile) { return tile.change == Change::Regression; }));
}

}  // namespace diff_detail

// ---- diff.csv: one row per kernel, in the diff's order ----

inline constexpr Column<CardDiff> kDiffKernelColumns[] = {
    {.name = "kind",
     .type = Type::Text,
     .doc = "the kernel's kind of step",
     .read = [](const auto& d, std::size_t k) -> Cell { return tarn_package::to_string(d.kernels[k].kind); }},
    {.name = "kernel",
     .type = Type::Text,
     .doc = "the kernel; the operation for steps without one",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].name; }},
    {.name = "change",
     .type = Type::Text,
     .doc = "regression where it got slower over the card or on a tile, improvement where faster, else none",
     .read = [](const auto& d, std::size_t k) -> Cell { return diff_detail::verdict(d.kernels[k]); }},
    {.name = "base_count",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "matched steps in the base runs (their middle run's)",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].figures.base.count; }},
    {.name = "new_count",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "matched steps in the new runs",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].figures.next.count; }},
    {.name = "base_total_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the matched steps' cycles together in the base runs",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].figures.base.total_cycles; }},
    {.name = "new_total_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the same in the new runs",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].figures.next.total_cycles; }},
    {.name = "base_median_cycles",
     .type = Type::Real,
     .unit = Unit::Cycles,
     .csv = Csv::Fixed1,
     .doc = "the median step in the base runs",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].figures.base.median_cycles; }},
    {.name = "new_median_cycles",
     .type = Type::Real,
     .unit = Unit::Cycles,
     .csv = Csv::Fixed1,
     .doc = "the median step in the new runs",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].figures.next.median_cycles; }},
    {.name = "delta_median_cycles",
     .type = Type::Real,
     .unit = Unit::Cycles,
     .csv = Csv::Fixed1,
     .doc = "new_median_cycles less base_median_cycles",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].delta_cycles(); }},
    {.name = "ratio",
     .type = Type::Real,
     .csv = Csv::Fixed6,
     .doc = "new_median_cycles over base_median_cycles; 0 where the base median is 0",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].ratio(); }},
    {.name = "base_p90_cycles",
     .type = Type::Real,
     .unit = Unit::Cycles,
     .csv = Csv::Fixed1,
     .doc = "the nearest-rank 90th percentile step in the base runs",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].figures.base.p90_cycles; }},
    {.name = "new_p90_cycles",
     .type = Type::Real,
     .unit = Unit::Cycles,
     .csv = Csv::Fixed1,
     .doc = "the same in the new runs",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].figures.next.p90_cycles; }},
    {.name = "base_spread_cycles",
     .type = Type::Real,
     .unit = Unit::Cycles,
     .csv = Csv::Fixed1,
     .doc = "the base runs' largest median less their smallest (0 for one run)",
     .read = [](const auto& d, std::size_t k) -> Cell { return d.kernels[k].base_spread_cycles; }},
    {.name = "card_change",
     .type = Type::Text,
     .doc = "the change over the card, by the median step: regression, improvement or none",
     .read = [](const auto& d, std::size_t k) -> Cell { return to_string(d.kernels[k].change); }},
    {.name = "regressed_tiles",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "tiles where it got slower beyond the thresholds",
     .read = [](const auto& d, std::size_t k) -> Cell { return diff_detail::regressed_tiles(d.kernels[k]); }},
    {.name = "improved_tiles",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "tiles where it got faster beyond the thresholds",
     .read = [](const auto& d, std::size_t k) -> Cell {
       // This relies on the rule that a kernel's tile list holds flagged changes only, so whatever
       // is not a regression is an improvement. With 5 entries of which 2 are regressions, the
       // cell is 5 - 2 = 3. An entry with Change::None would be counted as an improvement here, so
       // the rule must hold wherever the list is filled. The subtraction can't wrap, because the
       // count is taken from the same list.
       return d.kernels[k].tiles.size() - diff_detail::regressed_tiles(d.kernels[k]);
     }},
};

// The row number that a column's read receives is used directly as an index into diff.kernels,
// without a bounds check, so a caller must stay below what rows returns. Nothing is sorted here:
// row 0 is whatever kernel the diff put first. time_base hands out a pointer into the diff itself,
// which therefore has to outlive any use of that pointer.
inline constexpr Table<CardDiff> kDiffKernels{
    .name = "diff_kernels",
    .doc = "per kernel of matched steps: both sides' figures and the verdict, regressions first",
    .rows = [](const CardDiff& d) { return d.kernels.size(); },
    .columns = kDiffKernelColumns,
    .time_base = [](const CardDiff& d) { return &d.time_base; }};

// ---- the tiles where a kernel changed, kernel by kernel ----

// What that table reads: each row's kernel and its change's place in it.
struct KernelTileRows {
  // Borrowed, not owned: the CardDiff must outlive this object. Its kernels, and each kernel's
  // tiles, must also keep their order and length meanwhile, because rows holds positions in those
  // vectors and not copies of the entries. The accessors below dereference the pointer without a
  // check, so it has to be set before either is called.
  const CardDiff* diff{};
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // (kernel, change)

  // Resolves a table row to its kernel through the first half of the pair. Several rows can lead
  // to the same kernel, one for each tile it changed on. The result is a reference into the diff,
  // and r must be below rows.size(), as neither index is checked.
  [[nodiscard]] const KernelDiff& kernel(std::size_t r) const { return diff->kernels[rows[r].first]; }
  // The second half of the pair counts within one kernel's own tile list, so it means something
  // only together with the first half. It is a place in that list and not a tile number: a pair
  // (2, 0) is the first changed tile of kernel 2, which may be tile 700 of the card.
  [[nodiscard]] const TileKernelChange& change(std::size_t r) const { return kernel(r).tiles[rows[r].second]; }
};

// Flattens the nested lists, kernels with their changed tiles, into one row per change, so that a
// table addressed by a single row number can walk them. Kernels with 2, 0 and 1 changed tiles give
// the rows (0,0), (0,1), (2,0). The result refers to the argument, so pass a diff that lives at
// least as long; a temporary would be gone by the end of the statement.
[[nodiscard]] inline KernelTileRows kernel_tile_rows(const CardDiff& diff) {
  // The address kept here is the caller's diff, not anything inside the result, so returning,
  // copying or moving the result leaves it valid.
  KernelTileRows out{.diff = &diff, .rows = {}};
  // Kernels are taken in the diff's own order, so the rows of the regressed ones come first here
  // too, as they do in kDiffKernels.
  for (std::size_t k = 0; k < diff.kernels.size(); ++k) {
    // A kernel flagged only over the card has an empty tile list and adds no row, so its absence
    // from this table does not mean that it was unchanged. Within a kernel the rows keep the order
    // of its list, which is by tile.
    for (std::size_t c = 0; c < diff.kernels[k].tiles.size(); ++c) out.rows.emplace_back(k, c);
  }
  return out;
}

// These columns read through kernel(r) and change(r) and never index the diff themselves, which
// keeps the pair lookup in one place. Kind and kernel repeat on every row of the same kernel, so
// that each row can be read alone. The change column has no "none" to show, since unflagged tiles
// are not in the lists that the rows come from.
inline constexpr Column<KernelTileRows> kDiffKernelTileColumns[] = {
    {.name = "kind",
     .type = Type::Text,
     .doc = "the kernel's kind of step",
     .read = [](const auto& d, std::size_t r) -> Cell { return tarn_package::to_string(d.kernel(r).kind); }},
    {.name = "kernel",
     .type = Type::Text,
     .doc = "the kernel",
     .read = [](const auto& d, std::size_t r) -> Cell { return d.kernel(r).name; }},
    {.name = "tile",
     .type = Type::UInt64,
     .unit = Unit::Tile,
     .doc = "the tile's position on the card",
     .read = [](const auto& d, std::size_t r) -> Cell { return d.change(r).tile; }},
    {.name = "physical_tile",
     .type = Type::UInt32,
     .unit = Unit::Tile,
     .doc = "where the tile sits",
     .read = [](const auto& d, std::size_t r) -> Cell { return d.change(r).physical_tile; }},
    {.name = "base_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the kernel's cycles on the tile in the base runs (their middle run's)",
     .read = [](const auto& d, std::size_t r) -> Cell { return d.change(r).cycles.base; }},
    {.name = "new_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the same in the new runs",
     .read = [](const auto& d, std::size_t r) -> Cell { return d.change(r).cycles.next; }},
    {.name = "base_spread_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the base runs' largest less their smallest",
     .read = [](const auto& d, std::size_t r) -> Cell { return d.change(r).base_spread_cycles; }},
    {.name = "change",
     .type = Type::Text,
     .doc = "regression or improvement",
     .read = [](const auto& d, std::size_t r) -> Cell { return to_string(d.change(r).change); }},
};

// The number of rows is that of the flattened pairs, not of the kernels. time_base goes through
// the borrowed pointer, so diff has to be set even where there are no rows; kernel_tile_rows does
// so for an empty comparison as well.
inline constexpr Table<KernelTileRows> kDiffKernelTiles{
    .name = "diff_kernel_tiles",
    .doc = "the tiles where a kernel changed beyond the thresholds, kernel by kernel, by tile",
    .rows = [](const KernelTileRows& d) { return d.rows.size(); },
    .columns = kDiffKernelTileColumns,
    .time_base = [](const KernelTileRows& d) { return &d.diff->time_base; }};

// ---- every tile on both sides ----

inline constexpr Column<CardDiff> kDiffTileColumns[] = {
    {.name = "tile",
     .type = Type::UInt64,
     .unit = Unit::Tile,
     .doc = "the tile's position on the card",
     .read = [](const auto&, std::size_t t) -> Cell { return t; }},
    {.name = "physical_tile",
     .type = Type::UInt32,
     .unit = Unit::Tile,
     .doc = "where it sits",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].physical_tile; }},
    {.name = "base_busy_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its compute and exchange cycles in the base runs (their middle run's)",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].busy_cycles.base; }},
    {.name = "new_busy_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the same in the new runs",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].busy_cycles.next; }},
    {.name = "base_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its synchronisation wait in the base runs",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].wait_cycles.base; }},
    {.name = "new_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the same in the new runs",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].wait_cycles.next; }},
    {.name = "base_span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its span in the base runs",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].span_cycles.base; }},
    {.name = "new_span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the same in the new runs",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].span_cycles.next; }},
    {.name = "busy_delta",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "new_busy_cycles less base_busy_cycles",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].busy_delta(); }},
    {.name = "wait_delta",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "new_wait_cycles less base_wait_cycles",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].wait_delta(); }},
    {.name = "span_delta",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "new_span_cycles less base_span_cycles",
     .read = [](const auto& d, std::size_t t) -> Cell { return d.tiles[t].span_delta(); }},
};

// The row number is itself the tile number: the tile column returns its index and reads nothing
// from the diff. This holds only while diff.tiles has one entry for each card tile, in card order;
// sorting or filtering that vector would put wrong numbers beside the figures. The deltas are
// Int64, unlike the cycles they come from, because they fall below zero when a tile got faster: a
// span going from 500 to 300 cycles gives -200.
inline constexpr Table<CardDiff> kDiffTiles{.name = "diff_tiles",
                                            .doc = "per tile: its busy, wait and span cycles on both sides",
                                            .rows = [](const CardDiff& d) { return d.tiles.size(); },
                                            .columns = kDiffTileColumns,
                                            .time_base = [](const CardDiff& d) { return &d.time_base; }};

// ---- every synchronisation met on either side ----

inline constexpr Column<CardDiff> kDiffSyncColumns[] = {
    {.name = "phase",
     .type = Type::UInt32,
     .doc = "the synchronisation's phase",
     .read = [](const auto& d, std::size_t s) -> Cell { return d.syncs[s].phase; },
     .text = {"phase", TextForm::Plain}},
    {.name = "epoch",
     .type = Type::UInt32,
     .doc = "its epoch",
     .read = [](const auto& d, std::size_t s) -> Cell { return d.syncs[s].epoch; },
     .text = {"epoch", TextForm::Plain}},
    {.name = "base_gating_tile",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Tile,
     .doc = "the tile that arrived last in the first base run; empty where it is not met there",
     .read = [](const auto& d, std::size_t s) -> Cell { return d.syncs[s].gating_tile.base; },
     .text = {"base gate", TextForm::Plain}},
    {.name = "new_gating_tile",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Tile,
     .doc = "the same in the first new run",
     .read = [](const auto& d, std::size_t s) -> Cell { return d.syncs[s].gating_tile.next; },
     .text = {"new gate", TextForm::Plain}},
    {.name = "base_total_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "every tile's wait at it in the base runs (their middle run's)",
     .read = [](const auto& d, std::size_t s) -> Cell { return d.syncs[s].total_wait_cycles.base; },
     .text = {"base wait", TextForm::Time}},
    {.name = "new_total_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the same in the new runs",
     .read = [](const auto& d, std::size_t s) -> Cell { return d.syncs[s].total_wait_cycles.next; },
     .text = {"new wait", TextForm::Time}},
    {.name = "wait_delta",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "new_total_wait_cycles less base_total_wait_cycles",
     .read = [](const auto& d, std::size_t s) -> Cell { return d.syncs[s].wait_delta(); },
     .text = {"delta", TextForm::TimeChange}},
};

// A synchronisation met on one side only still has a row, which is why the gating tiles are
// nullable: 0 is a real tile and could not stand for "not met". The columns of a row may also
// describe different runs. With three base runs whose waits are 100, 300 and 200 cycles, the base
// wait is 200, from the third run, while the base gate is the tile from the first.
inline constexpr Table<CardDiff> kDiffSyncs{
    .name = "diff_syncs",
    .doc = "per synchronisation (phase, epoch) met on either side: its gating tiles and waits",
    .rows = [](const CardDiff& d) { return d.syncs.size(); },
    .columns = kDiffSyncColumns,
    .time_base = [](const CardDiff& d) { return &d.time_base; }};

// ---- the critical path's groups on either side ----

inline constexpr Column<CardDiff> kDiffPathColumns[] = {
    {.name = "kind",
     .type = Type::Text,
     .doc = "the group's kind of step",
     .read = [](const auto& d, std::size_t g) -> Cell {
       // Here g is a place in critical_path.kernels, a list with its own order and length, so it
       // must not be used on d.kernels: the same number there is an unrelated entry.
       return tarn_package::to_string(d.critical_path.kernels[g].kind);
     }},
    {.name = "operation",
     .type = Type::Text,
     .doc = "its operation",
     .read = [](const auto& d, std::size_t g) -> Cell { return d.critical_path.kernels[g].operation; }},
    {.name = "kernel",
     .type = Type::Text,
     .doc = "its kernel",
     .read = [](const auto& d, std::size_t g) -> Cell { return d.critical_path.kernels[g].kernel; }},
    {.name = "base_path_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its cycles on the base runs' critical path (their middle run's)",
     .read = [](const auto& d, std::size_t g) -> Cell { return d.critical_path.kernels[g].path_cycles.base; }},
    {.name = "new_path_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the same on the new runs' path",
     .read = [](const auto& d, std::size_t g) -> Cell { return d.critical_path.kernels[g].path_cycles.next; }},
};

// The groups are finer than the rows of kDiffKernels: a compute kernel used by two operations has
// one row there, but can have two here, since the operation is part of the key. Order is by the
// larger side, so a group with 100 base and 900 new cycles comes before one with 500 and 400. This
// brings up groups that newly joined the path as well as those that left it.
inline constexpr Table<CardDiff> kDiffPath{
    .name = "diff_critical_path",
    .doc = "the groups of steps on either side's critical path, by the larger of their path cycles",
    .rows = [](const CardDiff& d) { return d.critical_path.kernels.size(); },
    .columns = kDiffPathColumns,
    .time_base = [](const CardDiff& d) { return &d.time_base; }};

// ---- steps whose counts differ between the first runs ----

inline constexpr Column<CardDiff> kDiffUnmatchedColumns[] = {
    {.name = "tile",
     .type = Type::UInt64,
     .unit = Unit::Tile,
     .doc = "the tile's position on the card",
     .read = [](const auto& d, std::size_t u) -> Cell { return d.unmatched[u].tile; },
     .text = {"tile", TextForm::Plain}},
    {.name = "kind",
     .type = Type::Text,
     .doc = "the steps' kind",
     .read = [](const auto& d, std::size_t u) -> Cell { return tarn_package::to_string(d.unmatched[u].kind); },
     .text = {"kind", TextForm::Name}},
    {.name = "operation",
     .type = Type::Text,
     .doc = "their operation",
     .read = [](const auto& d, std::size_t u) -> Cell { return d.unmatched[u].operation; },
     .text = {"operation", TextForm::Name}},
    {.name = "kernel",
     .type = Type::Text,
     .doc = "their kernel",
     .read = [](const auto& d, std::size_t u) -> Cell { return d.unmatched[u].kernel; },
     .text = {"kernel", TextForm::Name}},
    {.name = "base_count",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "such steps on the tile in the first base run",
     .read = [](const auto& d, std::size_t u) -> Cell { return d.unmatched[u].count.base; },
     .text = {"base", TextForm::Plain}},
    {.name = "new_count",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "the same in the first new run",
     .read = [](const auto& d, std::size_t u) -> Cell { return d.unmatched[u].count.next; },
     .text = {"new", TextForm::Plain}},
};

// Both counts include the steps that did find a partner. With 5 such steps in the base and 3 in
// the new run, the first 3 are paired in order and 2 base steps remain unmatched, yet the row
// shows 5 and 3. Groups with equal counts have no row, and an empty table says nothing about
// repeats, because only the first run of each side is counted.
inline constexpr Table<CardDiff> kDiffUnmatched{
    .name = "diff_unmatched",
    .doc = "per tile and (kind, operation, kernel): steps whose counts differ between the first runs",
    .rows = [](const CardDiff& d) { return d.unmatched.size(); },
    .columns = kDiffUnmatchedColumns,
    .time_base = [](const CardDiff& d) { return &d.time_base; }};

}  // namespace tarn_report::table
