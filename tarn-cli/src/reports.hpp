// The reports of a capture, as `tarn report` writes them. One function
// makes them all, so that the way a capture becomes reports is decided in
// one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "progress.hpp"
#include "tarn/base/error.hpp"
#include "tarn/capture/capture.hpp"
#include "tarn/report/trace_format.hpp"

namespace tarn_cli {

struct ReportOptions {
  std::filesystem::path out;
  std::optional<tarn_report::TraceFormatName> trace_format;  // none: "auto" (tarn_report::auto_trace_format)
  std::optional<std::uint16_t> tile;                         // the tile map to draw; the busiest tile when absent
  std::optional<std::uint32_t> runtime_end;                  // end of the runtime image, when known
  std::string title;                                         // the run's name on index.html
};

struct ReportResult {
  std::vector<std::filesystem::path> files;  // in the order written
  std::size_t tracks{};
  std::size_t slices{};
  std::size_t unplaced_samples{};
  std::string summary_table;
  std::string attribution_text;  // attribution.txt
  std::string top_opportunity;   // the headline's line of what would help most, naming its file
};

// Decodes the capture's counters and writes the trace, the kernel summary
// (text and CSV), the attribution of the card's time (attribution.csv,
// syncs.csv, critical-path.csv, attribution.txt and the wait map
// card-wait.svg), what would help most (opportunities.csv and
// opportunity-tiles.csv, opportunity_reports.hpp) and the memory profile (JSON, the card's tiles as CSV, the
// card SVG and one tile's SVG) into options.out, then index.html, the page
// that shows them together and links them; each under a temporary name
// renamed once complete. The profile and the memory reports are made side
// by side on two threads, the page once both are done. Errors of the
// library's operations keep their texts.
[[nodiscard]] tarn::Result<ReportResult> make_reports(const tarn_capture::Capture& capture,
                                                      const ReportOptions& options, Progress& progress);

// Writes `name` in `folder` through `write` under a temporary name and
// renames it into place once complete (tarn_report::OutputFile); ".gz" names
// are compressed.
[[nodiscard]] tarn::Result<std::filesystem::path> write_output(
    const std::filesystem::path& folder, std::string_view name,
    const std::function<tarn::Result<void>(std::ostream&)>& write);

}  // namespace tarn_cli
