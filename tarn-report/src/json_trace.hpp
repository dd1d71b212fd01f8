// The JSON trace: the Chrome Trace Event Format's object form, written as
// raw text through tarn-io's JSON writer, which hands the stream large
// pieces (the event's shape is fixed; strings from the records are made
// valid UTF-8 and escaped).
#pragma once

#include <ostream>

#include "tarn/base/error.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/report/trace_source.hpp"

namespace tarn_report::detail {

[[nodiscard]] tarn::Result<TraceSummary> write_json_trace(TraceSource& source, std::ostream& out, const TimeBase& base);

}  // namespace tarn_report::detail
