// The tables of a what-if (whatif.hpp), declared once (see table.hpp):
// whatif.txt, whatif.json and capture.whatif() in Python walk them. Cycles
// of a departure or a start are in the replay's frame (replay.hpp): one
// timeline for every tile of the run. The against_ tables compare the
// prediction with the run measured after the change, and have rows only
// where there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tarn/package/profile_step.hpp"
#include "tarn/report/table.hpp"
#include "tarn/report/whatif.hpp"

namespace tarn_report::table {

namespace whatif_detail {

// Both values are cast to signed before subtracting, so a smaller first argument gives a negative
// result: 900 against 1000 is -100. This holds while both lie below 2^63. The order of the
// arguments fixes the sign, which the TimeChange columns show, so swapping them would turn a gain
// into a loss.
[[nodiscard]] constexpr std::int64_t difference(std::uint64_t a, std::uint64_t b) noexcept {
  return static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
}

// A whole of zero gives 0.0, so neither a NaN nor an infinity reaches a Share column. The exact
// comparison with 0 is enough because the callers convert the whole from an integer count of
// cycles. The part may be negative, as in error_share: -50 of 1000 is -0.05.
[[nodiscard]] constexpr double ratio(double part, double whole) noexcept { return whole == 0 ? 0.0 : part / whole; }

// The new run's synchronisation that row s of the run's matches.
[[nodiscard]] inline const ReplaySync* matched(const WhatIf& w, std::size_t s) {
  // The index of the match is looked up, not assumed to be s: the new run may hold the same
  // synchronisation at another position, say 5 for s = 3. The caller must make sure that w.against
  // is set, since it is dereferenced here without a test; the against_ tables do so by having no
  // rows otherwise. A null result means no match, and a pointer is borrowed from w.against.
  const auto& at = w.against->syncs[s];
  return at ? &w.against->replay.syncs[*at] : nullptr;
}

// The critical path's last row holds the cycles between its steps.
[[nodiscard]] inline bool gaps_row(const WhatIf& w, std::size_t r) {
  // With four groups, rows 0 to 3 are groups and row 4 holds the gaps; with none, row 0 does.
  // Readers ask this before they touch kernels[r], which has no element at that last index.
  return r == w.replay.critical_path.kernels.size();
}

}  // namespace whatif_detail

// ---- every tile's span: measured, replayed without the change, predicted ----

inline constexpr Column<WhatIf> kWhatIfTileColumns[] = {
    {.name = "tile",
     .type = Type::UInt64,
     .unit = Unit::Tile,
     .doc = "the tile's position on the card",
     .read = [](const auto&, std::size_t t) -> Cell { return t; },
     .text = {"tile", TextForm::Plain}},
    {.name = "synchronised",
     .type = Type::Boolean,
     .doc = "whether it takes part in a synchronisation (else it runs on its own)",
     .read = [](const auto& w, std::size_t t) -> Cell { return w.replay.tiles[t].synchronised; }},
    {.name = "start_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "where it starts in the replay's frame",
     .read = [](const auto& w, std::size_t t) -> Cell { return w.replay.tiles[t].start_cycles; }},
    {.name = "measured_span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its span as measured: its first step's start to its last step's end",
     .read = [](const auto& w, std::size_t t) -> Cell { return w.replay.tiles[t].measured_span_cycles; },
     .text = {"measured", TextForm::Time}},
    {.name = "replayed_span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its span replayed without a change",
     .read = [](const auto& w, std::size_t t) -> Cell { return w.replay.tiles[t].baseline_span_cycles; },
     .text = {"replayed", TextForm::Time}},
    {.name = "predicted_span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its span replayed with the changes",
     .read = [](const auto& w, std::size_t t) -> Cell { return w.replay.tiles[t].predicted_span_cycles; },
     .text = {"predicted", TextForm::Time}},
    {.name = "change_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "predicted_span_cycles less replayed_span_cycles: what the changes do to it",
     .read = [](const auto& w, std::size_t t) -> Cell {
       // Both sides come from the replay, so a misfit between the model and the measurement is not
       // mistaken for an effect of the changes. Negative means shorter: 900 predicted against 1000
       // replayed is -100.
       return whatif_detail::difference(w.replay.tiles[t].predicted_span_cycles,
                                        w.replay.tiles[t].baseline_span_cycles);
     },
     .text = {"change", TextForm::TimeChange}},
    {.name = "residual_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "measured_span_cycles less replayed_span_cycles: what the model leaves unexplained (0 where it fits)",
     .read = [](const auto& w, std::size_t t) -> Cell {
       // The replayed span is subtracted here as in change_cycles, so both columns are offsets
       // from the same base. A tile measured at 1050 and replayed at 1000 shows 50: the replay
       // came out shorter than the run.
       return whatif_detail::difference(w.replay.tiles[t].measured_span_cycles, w.replay.tiles[t].baseline_span_cycles);
     },
     .text = {"residual", TextForm::TimeChange}},
};

// A row's index is used directly as the index into replay.tiles, which is why the tile column can
// return it unchanged. The time base is returned as a pointer into the WhatIf, so the WhatIf has
// to outlive any use of it.
inline constexpr Table<WhatIf> kWhatIfTiles{
    .name = "whatif_tiles",
    .doc = "per tile: its span measured, replayed without a change and predicted with the changes",
    .rows = [](const WhatIf& w) { return w.replay.tiles.size(); },
    .columns = kWhatIfTileColumns,
    .time_base = [](const WhatIf& w) { return &w.replay.time_base; }};

// ---- every synchronisation: its gating tile and departure, before and after ----

inline constexpr Column<WhatIf> kWhatIfSyncColumns[] = {
    {.name = "phase",
     .type = Type::UInt32,
     .doc = "the synchronisation's phase",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].phase; },
     .text = {"phase", TextForm::Plain}},
    {.name = "epoch",
     .type = Type::UInt32,
     .doc = "its epoch",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].epoch; },
     .text = {"epoch", TextForm::Plain}},
    {.name = "tiles",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "tiles taking part (paired)",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].tiles; },
     .text = {"tiles", TextForm::Count}},
    {.name = "measured_gating_tile",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Tile,
     .doc = "the tile that arrived last as measured (the shortest wait); empty without tiles",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].measured_gating_tile; },
     .text = {"gate before", TextForm::Plain}},
    {.name = "predicted_gating_tile",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Tile,
     .doc = "the tile that arrives last with the changes (the lowest of equals)",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].predicted_gating_tile; },
     .text = {"gate after", TextForm::Plain}},
    {.name = "gating_changed",
     .type = Type::Boolean,
     .doc = "whether the changes move its gating tile",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].gating_changed; }},
    {.name = "latency_cycles",
     .type = Type::UInt32,
     .unit = Unit::Cycles,
     .doc = "the barrier's own latency: the measured gating tile's wait",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].latency_cycles; }},
    {.name = "replayed_departure_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "when its tiles leave, replayed without a change",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].baseline_departure_cycles; },
     .text = {"leaves before", TextForm::Time}},
    {.name = "predicted_departure_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "when they leave with the changes",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].predicted_departure_cycles; },
     .text = {"leaves after", TextForm::Time}},
    {.name = "departure_change_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "predicted_departure_cycles less replayed_departure_cycles",
     .read = [](const auto& w, std::size_t s) -> Cell {
       // A departure is a point on the replay's timeline, not a duration. A shift from 5200 to
       // 5000 reads -200 and may stem from an earlier synchronisation that already left sooner, so
       // the rows of this column must not be summed as savings.
       return whatif_detail::difference(w.replay.syncs[s].predicted_departure_cycles,
                                        w.replay.syncs[s].baseline_departure_cycles);
     },
     .text = {"change", TextForm::TimeChange}},
    {.name = "measured_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the waits of its tiles together, as measured",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].measured_wait_cycles; }},
    {.name = "predicted_wait_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the same with the changes",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].predicted_wait_cycles; }},
    {.name = "residual_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "the largest difference over its tiles between the measured and the replayed departure, without a "
            "change: 0 where the model fits",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].residual_cycles; },
     .text = {"residual", TextForm::Time}},
};

// Rows follow the order of replay.syncs, the same order that whatif_against_syncs uses. Where that
// table has rows, row s of both describes the same synchronisation, so the two can be laid side by
// side by position.
inline constexpr Table<WhatIf> kWhatIfSyncs{
    .name = "whatif_syncs",
    .doc =
        "per synchronisation (phase, epoch): its gating tile and departure replayed without and with the changes, "
        "and the model's residual",
    .rows = [](const WhatIf& w) { return w.replay.syncs.size(); },
    .columns = kWhatIfSyncColumns,
    .time_base = [](const WhatIf& w) { return &w.replay.time_base; }};

// ---- the critical path after the changes ----

inline constexpr Column<WhatIf> kWhatIfPathColumns[] = {
    {.name = "kind",
     .type = Type::Text,
     .doc = "the group's kind of step; \"gaps\" on the last row, the cycles between the path's steps",
     .read = [](const auto& w, std::size_t r) -> Cell {
       // The test has to come before the access, since kernels[r] does not exist on the last row.
       // Both arms are wrapped in Cell to give the conditional a single type, whatever each of
       // them holds.
       return whatif_detail::gaps_row(w, r) ? Cell("gaps")
                                            : Cell(tarn_package::to_string(w.replay.critical_path.kernels[r].kind));
     },
     .text = {"kind", TextForm::Name}},
    {.name = "operation",
     .type = Type::Text,
     .doc = "the group's operation",
     .read = [](const auto& w, std::size_t r) -> Cell {
       // The column is not declared nullable, so the gaps row returns a text cell here and not the
       // empty Cell() that card_cycles uses.
       return whatif_detail::gaps_row(w, r) ? Cell("") : Cell(w.replay.critical_path.kernels[r].operation);
     },
     .text = {"operation", TextForm::Name}},
    {.name = "kernel",
     .type = Type::Text,
     .doc = "the group's kernel",
     .read = [](const auto& w, std::size_t r) -> Cell {
       // Handled like the operation: on the gaps row it is the kind column alone that tells what
       // the row stands for.
       return whatif_detail::gaps_row(w, r) ? Cell("") : Cell(w.replay.critical_path.kernels[r].kernel);
     },
     .text = {"kernel", TextForm::Name}},
    {.name = "path_steps",
     .type = Type::UInt64,
     .unit = Unit::Count,
     .doc = "the group's steps on the path",
     .read = [](const auto& w, std::size_t r) -> Cell {
       // No step belongs to the gaps, so the last row counts zero and a sum over the column
       // remains a count of steps. The zero is spelled as a 64-bit value to match the column's
       // UInt64 type.
       return whatif_detail::gaps_row(w, r) ? std::uint64_t{0} : w.replay.critical_path.kernels[r].path_steps;
     }},
    {.name = "path_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "their cycles with the changes; a synchronisation's, its barrier's latency",
     .read = [](const auto& w, std::size_t r) -> Cell {
       // Taken by reference: the path holds a list of groups with their names, which would
       // otherwise be copied for each cell read.
       const auto& path = w.replay.critical_path;
       // The gaps' cycles are kept on the path itself and not in an entry of kernels, hence the
       // separate source for the last row.
       return whatif_detail::gaps_row(w, r) ? path.gap_cycles : path.kernels[r].path_cycles;
     },
     .text = {"on the path", TextForm::Time}},
    {.name = "path_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "path_cycles over the path's length",
     .read = [](const auto& w, std::size_t r) -> Cell {
       // The numerator must be chosen exactly as in path_cycles above; if one of the two changes,
       // the other has to follow, or a row's share would no longer belong to its cycles.
       const auto& path = w.replay.critical_path;
       const auto cycles = whatif_detail::gaps_row(w, r) ? path.gap_cycles : path.kernels[r].path_cycles;
       // A group with 300 cycles on a path of 1200 gets 0.25. A path of length zero gives 0 on
       // each of its rows through ratio().
       return whatif_detail::ratio(static_cast<double>(cycles), static_cast<double>(path.length_cycles));
     },
     .text = {"of the path", TextForm::Share}},
    {.name = "card_cycles",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Cycles,
     .doc = "the group's cycles over the card with the changes; empty for the gaps",
     .read = [](const auto& w, std::size_t r) -> Cell {
       // Empty and not zero: gaps are only counted along the path here, and a zero would read as a
       // group that took no cycles on the whole card.
       return whatif_detail::gaps_row(w, r) ? Cell() : Cell(w.replay.critical_path.kernels[r].card_cycles);
     }},
};

// The extra row is there even when the path has no groups, so the table has at least one row. The
// + 1 belongs together with gaps_row(): dropping it would hide the gaps, and adding another row
// would make the readers index past the end of kernels. The rows are shown in the order that
// kernels already has, as nothing is sorted here.
inline constexpr Table<WhatIf> kWhatIfPath{
    .name = "whatif_critical_path",
    .doc =
        "the critical path with the changes, by group of steps (kind, operation, kernel), largest first, then its "
        "gaps",
    .rows = [](const WhatIf& w) { return w.replay.critical_path.kernels.size() + 1; },
    .columns = kWhatIfPathColumns,
    .time_base = [](const WhatIf& w) { return &w.replay.time_base; }};

// ---- against the run measured after the change: every tile ----

inline constexpr Column<WhatIf> kWhatIfAgainstTileColumns[] = {
    {.name = "tile",
     .type = Type::UInt64,
     .unit = Unit::Tile,
     .doc = "the tile's position on the card, in both runs",
     .read = [](const auto&, std::size_t t) -> Cell { return t; },
     .text = {"tile", TextForm::Plain}},
    {.name = "predicted_span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its span as predicted",
     .read = [](const auto& w, std::size_t t) -> Cell { return w.replay.tiles[t].predicted_span_cycles; },
     .text = {"predicted", TextForm::Time}},
    {.name = "new_span_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "its span as measured in the new run",
     .read = [](const auto& w, std::size_t t) -> Cell { return w.against->replay.tiles[t].measured_span_cycles; },
     .text = {"measured", TextForm::Time}},
    {.name = "error_cycles",
     .type = Type::Int64,
     .unit = Unit::Cycles,
     .doc = "predicted_span_cycles less new_span_cycles",
     .read = [](const auto& w, std::size_t t) -> Cell {
       // One index reads both runs, so they must have the same tiles in the same positions. A
       // positive error means that the prediction was too long: 1050 predicted against 1000
       // measured is 50.
       return whatif_detail::difference(w.replay.tiles[t].predicted_span_cycles,
                                        w.against->replay.tiles[t].measured_span_cycles);
     },
     .text = {"error", TextForm::TimeChange}},
    {.name = "error_share",
     .type = Type::Real,
     .unit = Unit::Share,
     .csv = Csv::Fixed6,
     .doc = "error_cycles over new_span_cycles (0 for an empty span)",
     .read = [](const auto& w, std::size_t t) -> Cell {
       // The new run's span is both what is subtracted and what is divided by, so the share is
       // relative to the measurement and not to the prediction.
       const auto measured = w.against->replay.tiles[t].measured_span_cycles;
       // The difference is taken in integers and converted afterwards, which keeps it exact where
       // large counts would already be rounded as doubles. With 950 predicted and 1000 measured
       // the result is -50 / 1000 = -0.05. A measured span of zero gives 0 even if the prediction
       // is not zero, so error_cycles has to be read along with it.
       return whatif_detail::ratio(
           static_cast<double>(whatif_detail::difference(w.replay.tiles[t].predicted_span_cycles, measured)),
           static_cast<double>(measured));
     }},
};

inline constexpr Table<WhatIf> kWhatIfAgainstTiles{
    .name = "whatif_against_tiles",
    .doc = "per tile, where a run measured after the change is given: its predicted span against its measured one",
    .rows = [](const WhatIf& w) { return w.against ? w.replay.tiles.size() : std::size_t{0}; },
    .columns = kWhatIfAgainstTileColumns,
    .time_base = [](const WhatIf& w) { return &w.replay.time_base; }};

// ---- against the run measured after the change: every synchronisation of the run ----

inline constexpr Column<WhatIf> kWhatIfAgainstSyncColumns[] = {
    {.name = "phase",
     .type = Type::UInt32,
     .doc = "the synchronisation's phase",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].phase; },
     .text = {"phase", TextForm::Plain}},
    {.name = "epoch",
     .type = Type::UInt32,
     .doc = "its epoch",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].epoch; },
     .text = {"epoch", TextForm::Plain}},
    {.name = "predicted_gating_tile",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Tile,
     .doc = "the tile predicted to arrive last",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].predicted_gating_tile; },
     .text = {"predicted gate", TextForm::Plain}},
    {.name = "new_gating_tile",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Tile,
     .doc = "the tile that arrived last in the new run; empty where the new run does not have the synchronisation",
     .read = [](const auto& w, std::size_t s) -> Cell {
       // The match is looked up afresh in each cell, since a column's reader knows no more than
       // the row index. It is a plain index access, so the repetition costs little.
       const auto* sync = whatif_detail::matched(w, s);
       // An empty cell can arise in two ways: the new run lacks this synchronisation, or it has it
       // but without tiles, so that the gating tile is itself empty.
       return sync != nullptr ? Cell(sync->measured_gating_tile) : Cell();
     },
     .text = {"measured gate", TextForm::Plain}},
    {.name = "gating_as_predicted",
     .type = Type::Boolean,
     .nullable = true,
     .doc = "whether the new run's gating tile is the predicted one; empty where it does not have the "
            "synchronisation",
     .read = [](const auto& w, std::size_t s) -> Cell {
       const auto* sync = whatif_detail::matched(w, s);
       // Without a match the answer is empty and not false. Whoever counts how often the
       // prediction held must leave the empty cells out of the total, or missing synchronisations
       // would count as wrong predictions.
       return sync != nullptr ? Cell(sync->measured_gating_tile == w.replay.syncs[s].predicted_gating_tile) : Cell();
     }},
    {.name = "predicted_departure_cycles",
     .type = Type::UInt64,
     .unit = Unit::Cycles,
     .doc = "when its tiles are predicted to leave, in the run's frame",
     .read = [](const auto& w, std::size_t s) -> Cell { return w.replay.syncs[s].predicted_departure_cycles; },
     .text = {"predicted", TextForm::Time}},
    {.name = "new_departure_cycles",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Cycles,
     .doc = "when they left in the new run, in its frame (its replay without a change); empty where it does not "
            "have the synchronisation",
     .read = [](const auto& w, std::size_t s) -> Cell {
       const auto* sync = whatif_detail::matched(w, s);
       // The new run's replayed departure is used, so that a replay is compared with a replay,
       // each on a single timeline for all its tiles. How far that replay is from the new run's
       // own measurement stands apart, in new_residual_cycles.
       return sync != nullptr ? Cell(sync->baseline_departure_cycles) : Cell();
     },
     .text = {"measured", TextForm::Time}},
    {.name = "departure_error_cycles",
     .type = Type::Int64,
     .nullable = true,
     .unit = Unit::Cycles,
     .doc = "predicted_departure_cycles less new_departure_cycles",
     .read = [](const auto& w, std::size_t s) -> Cell {
       const auto* sync = whatif_detail::matched(w, s);
       // Positive means that the tiles left earlier than predicted: 5200 predicted against 5000 in
       // the new run gives 200. Both arms are Cells because a missing match has no number to
       // return, and a zero would claim a perfect prediction.
       return sync != nullptr ? Cell(whatif_detail::difference(w.replay.syncs[s].predicted_departure_cycles,
                                                               sync->baseline_departure_cycles))
                              : Cell();
     },
     .text = {"error", TextForm::TimeChange}},
    {.name = "new_residual_cycles",
     .type = Type::UInt64,
     .nullable = true,
     .unit = Unit::Cycles,
     .doc = "the new run's own residual there (see whatif_syncs)",
     .read = [](const auto& w, std::size_t s) -> Cell {
       const auto* sync = whatif_detail::matched(w, s);
       // This bounds how much the departure error can tell: with an error of 40 and a residual of
       // 60 at the same synchronisation, the error may be no more than the model's misfit in the
       // new run.
       return sync != nullptr ? Cell(sync->residual_cycles) : Cell();
     }},
};

// The rows are the first run's synchronisations, so one that exists only in the new run does not
// appear at all, while one missing there keeps its row with the new run's cells empty. As in
// whatif_against_tiles, the zero row count keeps the readers from running without a new run.
inline constexpr Table<WhatIf> kWhatIfAgainstSyncs{
    .name = "whatif_against_syncs",
    .doc =
        "per synchronisation of the run, where a run measured after the change is given: its predicted gating "
        "tile and departure against the new run's, matched by (phase, epoch)",
    .rows = [](const WhatIf& w) { return w.against ? w.replay.syncs.size() : std::size_t{0}; },
    .columns = kWhatIfAgainstSyncColumns,
    .time_base = [](const WhatIf& w) { return &w.replay.time_base; }};

}  // namespace tarn_report::table
