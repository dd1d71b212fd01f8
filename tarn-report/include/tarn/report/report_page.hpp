// The page a person opens first, index.html: the run at a glance, with
// links to the reports written beside it.
//
//   tarn_report::ReportPage page{.title = "run/capture.jsonl", .summary = &*summary,
//                                .attribution = &*attribution, .memory = &usage,
//                                .memory_window_bytes = window.end - window.start,
//                                .files = {"trace.json", "summary.csv"}};
//   std::string html = tarn_report::report_page(page);
//
// One self-contained HTML file that makes no request at all: its styles,
// its pictures (inline SVG) and its one small script (sorting the tables
// by a click on a column's heading) are in it, its links are relative
// names of the files beside it, and a content security policy forbids
// anything else. It shows the run's facts; the card maps of busy and wait
// share (card_share_svg); the top kernels; the kernels and tiles that
// gate synchronisations and the costliest synchronisations; the critical
// path's composition as a stacked bar against the run's length; what would
// help most (opportunity_tables.hpp); and each tile's memory headroom (its
// largest free block) as a histogram. Figures
// are rounded for reading (readable.hpp); table cells of numbers keep the
// exact value in a `data-v` attribute, by which they sort. Long tables are
// cut at `max_rows` with a note of how many rows are left out. Text from
// the records is escaped. A section whose data is not given is left out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn/report/attribution.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/report/memory_usage.hpp"
#include "tarn/report/opportunity_tables.hpp"

namespace tarn_report {

struct ReportPage {
  std::string title;  // what the run is, the capture's name say
  const ProfileSummary* summary = nullptr;
  const CardAttribution* attribution = nullptr;
  const std::vector<TileUsage>* memory = nullptr;
  const table::OpportunityRows* opportunities = nullptr;
  std::uint64_t memory_window_bytes = 0;  // a tile's memory window: the histogram's range
  std::vector<std::string> files;         // names of the files written beside the page, linked in this order
  std::size_t max_rows = 50;              // of each table
};

[[nodiscard]] std::string report_page(const ReportPage& page);

}  // namespace tarn_report
