// Timeline traces of a decoded profile in the Chrome Trace Event Format
// (JSON object form), which Perfetto and chrome://tracing open.
//
//   std::ofstream file("trace.json", std::ios::binary);
//   auto written = tarn_report::write_trace(report, file);
//   if (!written) std::cerr << written.error().message();
//   else if (written->unplaced_samples > 0) std::cerr << "some samples were left out\n";
//
// The trace has one process and one track (thread) per profiled tile, named
// "tile {physical}" and sorted by physical tile number. Every sample becomes
// a complete event ("ph":"X") named after the step's operation, with the
// step kind as its category and the kernel, local index, phase, epoch, raw
// start and end cycles and the step's metadata (in order, as a list of
// name/value pairs, since names repeat) as arguments. Times are microseconds
// of the report's clock (TimeBase), on each tile's unwrapped timeline
// (TileTimeline); the clock and the number of unplaced samples are stated in
// "otherData". The document is written as it is produced: memory use does
// not grow with the size of the report.
#pragma once

#include <cstddef>
#include <iosfwd>

#include "tarn/base/error.hpp"
#include "tarn/package/profile_report.hpp"

namespace tarn_report {

struct TraceSummary {
  std::size_t tracks{};            // one per tile profile of the report
  std::size_t slices{};            // complete events written
  std::size_t unplaced_samples{};  // samples TileTimeline could not place
  friend bool operator==(const TraceSummary&, const TraceSummary&) = default;
};

// Writes the trace of `report` to `out`. Fails when the report's clock is
// 0 Hz (nothing is written then) or when the stream does not take the
// output; samples that cannot be placed are left out and counted.
[[nodiscard]] tarn::Result<TraceSummary> write_trace(const tarn_package::ProfileReport& report, std::ostream& out);

}  // namespace tarn_report
