// The order of the tracks in every trace: by physical tile number.
#pragma once

#include <cstddef>
#include <vector>

#include "tarn/report/trace_source.hpp"

namespace tarn_report::detail {

// Track numbers of `source` sorted by physical tile, source order among
// equals: the order of the tracks in both traces.
[[nodiscard]] std::vector<std::size_t> physical_order(const TraceSource& source);

}  // namespace tarn_report::detail
