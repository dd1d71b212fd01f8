// The attribution's tables, declared once (see table.hpp): attribution.csv,
// syncs.csv, critical-path.csv, the attribution's terminal tables and
// Capture.attribution() in Python walk them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn/package/profile_step.hpp"
#include "tarn/report/attribution.hpp"
#include "tarn/report/table.hpp"

namespace tarn_report::table {

namespace attribution_detail {

using tarn_package::ProfileStepKind;

// A part of the whole, 0 for an empty whole.
[[nodiscard]] constexpr double ratio(std::uint64_t part, std::uint64_t whole) noexcept {
  // Both counts are converted before dividing, so 1 of 4 gives 0.25 where integer division would
  // give 0. The test for zero keeps 0/0 from putting a NaN in a table.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// Guards the columns that describe the gating step: they may dereference the optional only after
// this returns true. It is a separate question from whether there is a gating tile, since that
// tile may have no earlier step other than synchronisations. The index must be below the number of
// synchronisations.
[[nodiscard]] inline bool gating_step(const CardAttribution& a, std::size_t s) {
  return a.syncs[s].gating_step.has_value();
}

// The critical path's last row holds the cycles between its steps.
[[nodiscard]] inline bool gaps_row(const CardAttribution& a, std::size_t r) {
  // The gaps row's index is one past the last group, so kernels must not be read at it. With 3
  // groups, rows 0 to 2 are groups and row 3 is the gaps. Each critical path column therefore asks
  // this before it touches kernels.
  return r == a.critical_path.kernels.size();
}

}  // namespace attribution_detail

// ---- attribution.csv: one row per tile ----

inline constexpr Column<CardAttribution> kAttributionColumns[] = {
    {.name = "tile",
     .type = Type::UInt64,
     .unit = Unit::Tile,
     .doc = "the tile's position on the card",
     .read = [](const auto&, std::size_t t) -> Cell { return t; }},
    {.name = "physical_tile",
     .type = Type::UInt32,
     .unit = Unit::Tile,
     .doc = "where the tile sits",
     .read = [](const auto& a, std::size_t t) -> Cell { return a.tiles[t].physical_tile; }},
    {.name = "samples",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "the tile's samples",
     .read = [](const auto& a, std::size_t t) -> Cell { return a.tiles[t].samples; }},
    {.name = "unplaced_samples",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "samples that its timeline cannot place, left out of the figures",
     .read = [](const auto& a, std::size_t t) -> Cell { return a.tiles[t].unplaced_samples; }},
    {.name = "span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "from its first placed sample's start to its last one's end",
     .read = [](const auto& a, std::size_t t) -> Cell { return a.tiles[t].span_cycles; }},
    {.name = "compute_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "in compute steps",
     .read = [](const auto& a, std::size_t t) -> Cell {
       // The kind is looked up by enumerator, so the order of the columns is free to differ from
       // the order of the enum, where exchange comes before compute.
       return a.tiles[t].cycles(attribution_detail::ProfileStepKind::Compute);
     }},
    {.name = "exchange_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "in exchange steps",
     .read = [](const auto& a, std::size_t t) -> Cell {
       return a.tiles[t].cycles(attribution_detail::ProfileStepKind::Exchange);
     }},
    {.name = "sync_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "waiting at synchronisations",
     .read = [](const auto& a, std::size_t t) -> Cell {
       // The reader does not look at the paired flag, so an unpaired tile still shows its waiting
       // here even though the synchronisation table leaves it out of its wait figures.
       return a.tiles[t].cycles(attribution_detail::ProfileStepKind::Synchronization);
     }},
    {.name = "idle_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "in idle steps",
     .read = [](const auto& a, std::size_t t) -> Cell {
       // Idle means recorded idle steps, whereas gap_cycles is time that no step covers. Together
       // the four kinds and the gaps make up the span: 60 compute, 20 exchange, 10 waiting, 5 idle
       // and 5 in gaps for a span of 100.
       return a.tiles[t].cycles(attribution_detail::ProfileStepKind::Idle);
     }},
    {.name = "gap_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "between its placed samples",
     .read = [](const auto& a, std::size_t t) -> Cell { return a.tiles[t].gap_cycles; }},
    {.name = "compute_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "compute_cycles over span_cycles",
     .read = [](const auto& a, std::size_t t) -> Cell {
       // The divisor is the tile's own span, so tiles with spans of different length can be
       // compared. 60 cycles of a span of 100 are written as 0.600000. A tile with an empty span
       // gets 0, which is why the column need not be nullable.
       return a.tiles[t].share(a.tiles[t].cycles(attribution_detail::ProfileStepKind::Compute));
     }},
    {.name = "exchange_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "exchange_cycles over span_cycles",
     .read = [](const auto& a, std::size_t t) -> Cell {
       // The cycles are fetched again from the attribution instead of from the exchange_cycles
       // cell, so no column depends on another having been read first.
       return a.tiles[t].share(a.tiles[t].cycles(attribution_detail::ProfileStepKind::Exchange));
     }},
    {.name = "sync_wait_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "sync_wait_cycles over span_cycles",
     .read = [](const auto& a, std::size_t t) -> Cell {
       return a.tiles[t].share(a.tiles[t].cycles(attribution_detail::ProfileStepKind::Synchronization));
     }},
    {.name = "idle_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "idle_cycles over span_cycles",
     .read = [](const auto& a, std::size_t t) -> Cell {
       // The five shares of a tile add up to 1 only before rounding to six decimals: three equal
       // parts print as 0.333333 each and sum to 0.999999.
       return a.tiles[t].share(a.tiles[t].cycles(attribution_detail::ProfileStepKind::Idle));
     }},
    {.name = "gap_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "gap_cycles over span_cycles",
     .read = [](const auto& a, std::size_t t) -> Cell { return a.tiles[t].share(a.tiles[t].gap_cycles); }},
    {.name = "paired",
     .type = Type::Boolean,
     .doc = "whether its synchronisations pair with the others' (if not, it takes part in none's figures)",
     .read = [](const auto& a, std::size_t t) -> Cell { return a.tiles[t].paired; }},
};

// A row's index is the tile's position on the card, the same numbering that gating_tile uses in
// the synchronisation table, so rows of the two can be matched. The time base is handed out as a
// pointer into the attribution, which must therefore outlive its use.
inline constexpr Table<CardAttribution> kAttribution{
    .name = "attribution",
    .doc = "per tile: its span split into the cycles of its steps by kind and the gaps between them",
    .rows = [](const CardAttribution& a) { return a.tiles.size(); },
    .columns = kAttributionColumns,
    .time_base = [](const CardAttribution& a) { return &a.time_base; }};

// ---- syncs.csv: one row per synchronisation ----

inline constexpr Column<CardAttribution> kSyncColumns[] = {
    {.name = "phase",
     .type = Type::UInt32,
     .doc = "the synchronisation's phase",
     .read = [](const auto& a, std::size_t s) -> Cell { return a.syncs[s].phase; }},
    {.name = "epoch",
     .type = Type::UInt32,
     .doc = "its epoch",
     .read = [](const auto& a, std::size_t s) -> Cell { return a.syncs[s].epoch; }},
    {.name = "tiles",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "tiles taking part whose synchronisations pair",
     .read = [](const auto& a, std::size_t s) -> Cell { return a.syncs[s].tiles; }},
    {.name = "unpaired_tiles",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "tiles taking part whose synchronisations do not pair",
     .read = [](const auto& a, std::size_t s) -> Cell { return a.syncs[s].unpaired_tiles; }},
    {.name = "gating_tile",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Tile,
     .doc = "the tile with the shortest wait (the lowest of equals); empty where no tile taking part pairs",
     .read = [](const auto& a, std::size_t s) -> Cell { return a.syncs[s].gating_tile; }},
    {.name = "gating_physical_tile",
     .type = Type::UInt32,
     .nullable = true,
     .unit = Unit::Tile,
     .doc = "where the gating tile sits",
     .read = [](const auto& a, std::size_t s) -> Cell {
       const auto& tile = a.syncs[s].gating_tile;
       // gating_tile is a card position and has to be translated through tiles to get the physical
       // number. The checked at() throws if the position lies outside the list, where plain
       // indexing would read past its end. Both branches are spelled as Cell because the
       // conditional operator needs a common type.
       return tile ? Cell(a.tiles.at(*tile).physical_tile) : Cell();
     }},
    {.name = "min_wait_cycles",
     .type = Type::UInt32,
     .nullable = true,
     .unit = Unit::Cycles,
     .doc = "the gating tile's wait",
     .read = [](const auto& a, std::size_t s) -> Cell {
       // The stored minimum is a plain integer that starts at 0, so it cannot itself say that it
       // is absent. Without this test, a synchronisation with no paired tile would seem to have a
       // tile that arrived and did not wait at all.
       return a.syncs[s].gating_tile ? Cell(a.syncs[s].min_wait_cycles) : Cell();
     }},
    {.name = "max_wait_cycles",
     .type = Type::UInt32,
     .nullable = true,
     .unit = Unit::Cycles,
     .doc = "the longest wait",
     .read = [](const auto& a, std::size_t s) -> Cell {
       return a.syncs[s].gating_tile ? Cell(a.syncs[s].max_wait_cycles) : Cell();
     }},
    {.name = "spread_cycles",
     .type = Type::UInt32,
     .nullable = true,
     .unit = Unit::Cycles,
     .doc = "the longest wait less the shortest",
     .read = [](const auto& a, std::size_t s) -> Cell {
       // Waits of 40, 100 and 250 cycles give a minimum of 40, a maximum of 250, a spread of 210
       // and a total of 390. The total has no such test: with no paired tile, a sum of 0 is still
       // a true figure.
       return a.syncs[s].gating_tile ? Cell(a.syncs[s].spread_cycles()) : Cell();
     }},
    {.name = "total_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the waits of the tiles taking part that pair",
     .read = [](const auto& a, std::size_t s) -> Cell { return a.syncs[s].total_wait_cycles; }},
    {.name = "gating_kind",
     .type = Type::Text,
     .nullable = true,
     .doc = "the kind of the gating tile's last step before it that is not a synchronisation; empty where none",
     .read = [](const auto& a, std::size_t s) -> Cell {
       // The test is on the step and not on the tile, so a row can name a gating tile and yet
       // leave this cell empty.
       return attribution_detail::gating_step(a, s) ? Cell(tarn_package::to_string(a.syncs[s].gating_step->kind))
                                                    : Cell();
     }},
    {.name = "gating_operation",
     .type = Type::Text,
     .nullable = true,
     .doc = "that step's operation",
     .read = [](const auto& a, std::size_t s) -> Cell {
       return attribution_detail::gating_step(a, s) ? Cell(a.syncs[s].gating_step->operation) : Cell();
     }},
    {.name = "gating_kernel",
     .type = Type::Text,
     .nullable = true,
     .doc = "that step's kernel",
     .read = [](const auto& a, std::size_t s) -> Cell {
       // Steps other than compute have no kernel name, so an empty text here means a step without
       // a kernel, while the empty cell means there was no such step.
       return attribution_detail::gating_step(a, s) ? Cell(a.syncs[s].gating_step->kernel) : Cell();
     }},
    {.name = "gating_label",
     .type = Type::Text,
     .nullable = true,
     .doc = "that step's \"label\" metadata, empty where it has none",
     .read = [](const auto& a, std::size_t s) -> Cell {
       return attribution_detail::gating_step(a, s) ? Cell(a.syncs[s].gating_step->label) : Cell();
     }},
    {.name = "gating_local_index",
     .type = Type::UInt32,
     .nullable = true,
     .doc = "that step's local index on its tile",
     .read = [](const auto& a, std::size_t s) -> Cell {
       // The index is an optional of its own, but it is shown on the same condition as the kind,
       // operation, kernel and label, so the five cells are filled or empty together.
       return attribution_detail::gating_step(a, s) ? Cell(a.syncs[s].gating_step_index) : Cell();
     }},
};

// The rows keep the order of the syncs vector; nothing is sorted here, so whoever fills the vector
// must order it by phase and epoch.
inline constexpr Table<CardAttribution> kSyncs{
    .name = "syncs",
    .doc =
        "per synchronisation, by phase and epoch: its waits, the tile that arrived last and the step that made it late",
    .rows = [](const CardAttribution& a) { return a.syncs.size(); },
    .columns = kSyncColumns,
    .time_base = [](const CardAttribution& a) { return &a.time_base; }};

// ---- critical-path.csv: one row per group of steps, then the gaps ----

inline constexpr Column<CardAttribution> kCriticalPathColumns[] = {
    {.name = "kind",
     .type = Type::Text,
     .doc = "the group's kind of step; \"gaps\" on the last row, the cycles between the path's steps",
     .read = [](const auto& a, std::size_t r) -> Cell {
       // None of the names to_string returns is "gaps", so a reader of the CSV can pick out the
       // last row by this column alone.
       return attribution_detail::gaps_row(a, r) ? Cell("gaps")
                                                 : Cell(tarn_package::to_string(a.critical_path.kernels[r].kind));
     },
     .text = {"kind", TextForm::Name}},
    {.name = "operation",
     .type = Type::Text,
     .doc = "the group's operation",
     .read = [](const auto& a, std::size_t r) -> Cell {
       // The column is not nullable, so the gaps row gets an empty text and not an empty cell.
       return attribution_detail::gaps_row(a, r) ? Cell("") : Cell(a.critical_path.kernels[r].operation);
     },
     .text = {"operation", TextForm::Name}},
    {.name = "kernel",
     .type = Type::Text,
     .doc = "the group's kernel",
     .read = [](const auto& a, std::size_t r) -> Cell {
       // A group is identified by kind, operation and kernel together, so rows that share an
       // operation can still differ here.
       return attribution_detail::gaps_row(a, r) ? Cell("") : Cell(a.critical_path.kernels[r].kernel);
     },
     .text = {"kernel", TextForm::Name}},
    {.name = "path_steps",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "the group's steps on the path",
     .read = [](const auto& a, std::size_t r) -> Cell {
       // The zero is written as a 64-bit value so that both branches have one type; the conversion
       // to a cell happens on return.
       return attribution_detail::gaps_row(a, r) ? std::uint64_t{0} : a.critical_path.kernels[r].path_steps;
     }},
    {.name = "path_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "their cycles",
     .read = [](const auto& a, std::size_t r) -> Cell {
       // A group that never lies on the path still has a row, with 0 here, because kernels lists
       // every group of the card.
       return attribution_detail::gaps_row(a, r) ? a.critical_path.gap_cycles : a.critical_path.kernels[r].path_cycles;
     },
     .text = {"on the path", TextForm::Time}},
    {.name = "path_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "path_cycles over the path's length",
     .read = [](const auto& a, std::size_t r) -> Cell {
       const auto& path = a.critical_path;
       // The divisor is the length of the path and not run_cycles, the longest tile span. With a
       // path of 1000 cycles, 50 of them in gaps, the last row shows 0.050000. A path of length 0
       // gives 0 in each row.
       return attribution_detail::ratio(
           attribution_detail::gaps_row(a, r) ? path.gap_cycles : path.kernels[r].path_cycles, path.length_cycles);
     },
     .text = {"of the path", TextForm::Share}},
    {.name = "card_cycles",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Cycles,
     .doc = "every sample of the group over the card; empty for the gaps",
     .read = [](const auto& a, std::size_t r) -> Cell {
       // Gaps belong to no sample, so a card-wide figure for them does not exist; a 0 would
       // wrongly read as a measured amount.
       return attribution_detail::gaps_row(a, r) ? Cell() : Cell(a.critical_path.kernels[r].card_cycles);
     }},
    {.name = "card_share",
     .type = Type::Real,
     .nullable = true,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "card_cycles over every sample's cycles; empty for the gaps",
     .read = [](const auto& a, std::size_t r) -> Cell {
       const auto& path = a.critical_path;
       // This divides by the cycles of all the card's samples, unlike path_share, so the two can
       // be set side by side. A group with 200 of 1000 path cycles but 5000 of 100,000 card cycles
       // shows 0.2 against 0.05: it weighs more on the run's length than its total work suggests.
       return attribution_detail::gaps_row(a, r)
                  ? Cell()
                  : Cell(attribution_detail::ratio(path.kernels[r].card_cycles, path.card_cycles));
     },
     .text = {"of the card", TextForm::Share}},
};

// The extra row is what makes the gaps appear, and its index is the one gaps_row recognises. It is
// there even when there are no groups, so this table is never empty.
inline constexpr Table<CardAttribution> kCriticalPath{
    .name = "critical_path",
    .doc = "the critical path by group of steps (kind, operation, kernel), largest first, then its gaps",
    .rows = [](const CardAttribution& a) { return a.critical_path.kernels.size() + 1; },
    .columns = kCriticalPathColumns,
    .time_base = [](const CardAttribution& a) { return &a.time_base; }};

// ---- the steps that gate synchronisations ----

inline constexpr Column<CardAttribution> kGatingKernelColumns[] = {
    {.name = "kind",
     .type = Type::Text,
     .doc = "the gating step's kind",
     .read = [](const auto& a, std::size_t g) -> Cell {
       // This table has no additional row, so its columns index gating_kernels directly, without a
       // guard.
       return tarn_package::to_string(a.gating_kernels[g].step.kind);
     }},
    {.name = "operation",
     .type = Type::Text,
     .doc = "its operation",
     .read = [](const auto& a, std::size_t g) -> Cell { return a.gating_kernels[g].step.operation; }},
    {.name = "kernel",
     .type = Type::Text,
     .doc = "its kernel",
     .read = [](const auto& a, std::size_t g) -> Cell { return a.gating_kernels[g].step.kernel; }},
    {.name = "label",
     .type = Type::Text,
     .doc = "the label of its costliest synchronisation's gating step",
     .read = [](const auto& a, std::size_t g) -> Cell { return a.gating_kernels[g].step.label; }},
    {.name = "syncs",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "synchronisations it gates",
     .read = [](const auto& a, std::size_t g) -> Cell { return a.gating_kernels[g].syncs; }},
    {.name = "total_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the total wait of those synchronisations",
     .read = [](const auto& a, std::size_t g) -> Cell { return a.gating_kernels[g].total_wait_cycles; }},
    {.name = "tile",
     .type = Type::UInt64,
     .unit = Unit::Tile,
     .doc = "the gating tile of its costliest synchronisation",
     .read = [](const auto& a, std::size_t g) -> Cell { return a.gating_kernels[g].tile; }},
};

// The table is empty when gating_kernels is. Its order is that of the vector, and each group shows
// a single label and tile, those of its costliest synchronisation, even if its other
// synchronisations had different ones.
inline constexpr Table<CardAttribution> kGatingKernels{
    .name = "gating_kernels",
    .doc = "the steps that gate synchronisations, grouped as the kernel summary groups, the most gating first",
    .rows = [](const CardAttribution& a) { return a.gating_kernels.size(); },
    .columns = kGatingKernelColumns,
    .time_base = [](const CardAttribution& a) { return &a.time_base; }};

}  // namespace tarn_report::table
