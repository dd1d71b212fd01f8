// Writing the binary trace's blocks on several threads: each thread encodes
// the blocks it takes, and they are written out in order.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <vector>

#include "block_planner.hpp"
#include "tarn/base/error.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/report/trace_source.hpp"

namespace tarn_report::detail {

// Every block of `planner` encoded on `views.size()` threads, the caller's
// among them (one view of the source each), and written to `out` in order; slices and unplaced
// samples counted into `summary`. A thread takes the next block only while
// fewer than two per thread wait to be written, so that memory stays at a
// few blocks whatever the trace. Stops at the first failed block or when
// `out` fails; an exception on a thread is rethrown here.
[[nodiscard]] tarn::Result<void> write_blocks_in_parallel(BlockPlanner& planner,
                                                          std::vector<std::unique_ptr<TraceSource>>& views,
                                                          const std::vector<std::size_t>& order, bool compress,
                                                          std::ostream& out, TraceSummary& summary);

}  // namespace tarn_report::detail
