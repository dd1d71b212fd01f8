// What would help most and what a change would do, for the Python layer
// (Capture.opportunities(), Capture.opportunity_tiles(), Capture.whatif()):
// the replay of tarn-report (replay.hpp, whatif.hpp) on a loaded capture,
// its tables handed out as report_tables.hpp hands out any declared table.
//
// The module's file registers them with one call, saying how a capture
// object reads as a card:
//
//   tarn_python::register_whatif(module, [](pybind11::handle capture) { ... return CardOf{...}; });
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string_view>

#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_python {

// What the replay reads of a loaded capture, which must outlive the call.
struct CardOf {
  const tarn_runtime::LayoutCard* card{};
  const tarn_runtime::CardSamples* samples{};
  std::string_view path;  // names the capture in messages
};

// Adds to `module`, each taking a loaded capture that `card_of` reads:
//   opportunity_tables(capture, threads=0)      -> {"steps": table, "tiles": table, "baseline_run_cycles": int}
//   opportunity_csvs(capture, threads=0)        -> (opportunities.csv, opportunity-tiles.csv) as tarn report writes
//   them whatif_tables(capture, changes, against=None, threads=0) -> the what-if's tables and figures
// Bad changes and runs that cannot be compared raise ValueError with the
// library's message.
void register_whatif(pybind11::module_& module, std::function<CardOf(pybind11::handle)> card_of);

}  // namespace tarn_python
