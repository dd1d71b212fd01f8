/*
 * Replays a captured run to show which improvements would help most and what given changes would
 * do, and returns the results as Python dicts and tuples. The functions registered at the end read
 * the capture through card_of, then index it, compute with the GIL released and build the tables
 * with the GIL held again. Failures come back as Result values, which value_or_raise turns into
 * exceptions. Each call indexes the capture anew, as nothing is kept between calls.
 */
#include "whatif_tables.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error_translation.hpp"
#include "report_tables.hpp"
#include "tarn/report/opportunity_csv.hpp"
#include "tarn/report/opportunity_tables.hpp"
#include "tarn/report/replay.hpp"
#include "tarn/report/replay_change.hpp"
#include "tarn/report/replay_opportunities.hpp"
#include "tarn/report/whatif.hpp"
#include "tarn/report/whatif_tables.hpp"

namespace tarn_python {
namespace {

namespace py = pybind11;
namespace table = tarn_report::table;

// Takes the Result by value so that both the error and the value can be moved out. Callers use it
// as an expression, since a failed result leaves by exception.
template <class T>
T value_or_raise(tarn::Result<T> result) {
  if (!result) raise(std::move(result.error()));
  return std::move(*result);
}

// Without the GIL: the errors are C++ exceptions until the GIL is back.
tarn_report::ReplayIndex index_of(const CardOf& capture, std::size_t threads) {
  // Callers run this inside their release scope. If it throws, unwinding leaves that scope and
  // takes the GIL back before the exception reaches pybind11's translation.
  return value_or_raise(
      tarn_report::index_replay(capture.card->card, capture.card->layout, *capture.samples, {.threads = threads}));
}

tarn_report::ReplayOpportunities opportunities_of(const CardOf& capture, std::size_t threads) {
  // Declared outside the release scope, and optional so that it can start without a value. The
  // result is thus unwrapped only after the scope has ended and the GIL is held.
  std::optional<tarn::Result<tarn_report::ReplayOpportunities>> made;
  {
    py::gil_scoped_release release;
    made = tarn_report::replay_opportunities(index_of(capture, threads), {.threads = threads});
  }
  return value_or_raise(std::move(*made));
}

py::dict opportunity_tables(const CardOf& capture, std::size_t threads) {
  const auto opportunities = opportunities_of(capture, threads);
  const auto rows = table::opportunity_rows(opportunities, capture.card->layout);
  py::dict result;
  result["steps"] = table_columns(table::kOpportunities, rows);
  result["tiles"] = table_columns(table::kOpportunityTiles, rows);
  // The cycle count comes from the opportunities themselves; the two tables and the top entry are
  // derived from rows.
  result["baseline_run_cycles"] = opportunities.baseline_run_cycles;
  result["top"] = table::top_opportunity(rows).what;
  return result;
}

// Builds the same rows as opportunity_tables but hands them to the CSV writers, so calling both
// functions runs the replay twice.
py::tuple opportunity_csvs(const CardOf& capture, std::size_t threads) {
  const auto opportunities = opportunities_of(capture, threads);
  const auto rows = table::opportunity_rows(opportunities, capture.card->layout);
  return py::make_tuple(tarn_report::opportunities_csv(rows), tarn_report::opportunity_tiles_csv(rows));
}

py::dict whatif_tables(const CardOf& capture, const std::vector<std::string>& texts, const std::optional<CardOf>& after,
                       std::size_t threads) {
  // The texts are parsed before any replay starts, so the first bad one raises without the cost of
  // indexing. The order of the texts is kept.
  std::vector<tarn_report::ReplayChange> changes;
  for (const auto& text : texts) changes.push_back(value_or_raise(tarn_report::parse_replay_change(text)));
  if (after) {
    const tarn_report::RunView first{capture.card->card, capture.card->layout, *capture.samples};
    const tarn_report::RunView second{after->card->card, after->card->layout, *after->samples};
    // Comparability is checked before either run is indexed, and while the GIL is still held. Both
    // paths are passed along so that a message can name the captures.
    if (auto comparable = tarn_report::check_comparable(first, second, capture.path, after->path); !comparable) {
      raise(std::move(comparable.error()));
    }
  }
  std::optional<tarn::Result<tarn_report::WhatIf>> made;
  {
    py::gil_scoped_release release;
    const auto index = index_of(capture, threads);
    // Stays empty when there is no second run, and what_if then receives a null pointer. It lives
    // in the same scope as the call, so the pointer is valid while what_if runs.
    std::optional<tarn_report::ReplayIndex> after_index;
    if (after) after_index = index_of(*after, threads);
    made = tarn_report::what_if(index, changes, after_index ? &*after_index : nullptr);
  }
  const tarn_report::WhatIf what_if = value_or_raise(std::move(*made));
  const tarn_report::CardReplay& replay = what_if.replay;
  py::dict result;
  result["tiles"] = table_columns(table::kWhatIfTiles, what_if);
  result["syncs"] = table_columns(table::kWhatIfSyncs, what_if);
  result["critical_path"] = table_columns(table::kWhatIfPath, what_if);
  result["changes"] = what_if.changes;
  result["clock_hz"] = replay.time_base.clock_hz;
  result["measured_run_cycles"] = replay.measured_run_cycles;
  // The replay's baseline goes out under the name "replayed": the figure beside the measured one
  // above and the predicted one below.
  result["replayed_run_cycles"] = replay.baseline_run_cycles;
  result["predicted_run_cycles"] = replay.predicted_run_cycles;
  result["saving_cycles"] = replay.saving_cycles();
  result["fits"] = what_if.fits();
  result["residual_run_cycles"] = replay.run_residual_cycles();
  result["largest_tile_residual_cycles"] = replay.largest_tile_residual_cycles();
  result["syncs_with_residual"] = what_if.syncs_with_residual();
  result["largest_sync_residual_cycles"] = what_if.largest_sync_residual_cycles();
  result["gating_changes"] = what_if.gating_changes();
  result["path_length_cycles"] = replay.critical_path.length_cycles;
  // These keys exist only when the result carries a comparison, so Python callers must test for
  // them before reading. Here new_run_cycles is the second run's measured length, and the error is
  // computed against the first run's replay.
  if (what_if.against) {
    result["against_tiles"] = table_columns(table::kWhatIfAgainstTiles, what_if);
    result["against_syncs"] = table_columns(table::kWhatIfAgainstSyncs, what_if);
    result["new_run_cycles"] = what_if.against->replay.measured_run_cycles;
    result["run_error_cycles"] = what_if.against->run_error_cycles(replay);
    result["unmatched_new_syncs"] = what_if.against->unmatched_syncs;
  }
  return result;
}

}  // namespace

// Each lambda captures its own copy of card_of, so the functions keep working after this call's
// argument is gone. They call it with the GIL held, before any release scope opens, so it may
// touch Python objects.
void register_whatif(py::module_& module, std::function<CardOf(py::handle)> card_of) {
  module.def(
      "opportunity_tables",
      [card_of](py::handle capture, std::size_t threads) { return opportunity_tables(card_of(capture), threads); },
      py::arg("capture"), py::arg("threads") = 0,
      "replay_opportunities' tables: what would help most, by steps and by tile.");
  module.def(
      "opportunity_csvs",
      [card_of](py::handle capture, std::size_t threads) { return opportunity_csvs(card_of(capture), threads); },
      py::arg("capture"), py::arg("threads") = 0,
      "opportunities.csv and opportunity-tiles.csv as tarn report writes them.");
  module.def(
      "whatif_tables",
      [card_of](py::handle capture, const std::vector<std::string>& changes, py::object against, std::size_t threads) {
        std::optional<CardOf> after;
        // The second capture is read before the first, so if both are unreadable, the error raised
        // is the one for against. The by-value against parameter holds a reference to that capture
        // until the call returns, which the pointers in CardOf rely on.
        if (!against.is_none()) after = card_of(against);
        return whatif_tables(card_of(capture), changes, after, threads);
      },
      py::arg("capture"), py::arg("changes"), py::arg("against") = py::none(), py::arg("threads") = 0,
      "what_if's tables and figures: the run replayed with the changes, and against a run measured after them.");
}

}  // namespace tarn_python
