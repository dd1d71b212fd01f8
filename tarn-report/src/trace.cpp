#include "tarn/report/trace.hpp"

#include "binary_trace.hpp"
#include "json_trace.hpp"

namespace tarn_report {

tarn::Result<TraceSummary> write_trace(TraceSource& source, std::ostream& out, TraceFormat format,
                                       const TraceOptions& options) {
  const auto base = time_base(source.clock_hz());
  if (!base) return std::unexpected(base.error());
  return format == TraceFormat::Binary ? detail::write_binary_trace(source, out, options)
                                       : detail::write_json_trace(source, out, *base);
}

tarn::Result<TraceSummary> write_trace(TraceSource& source, std::ostream& out, TraceFormat format) {
  return write_trace(source, out, format, TraceOptions{});
}

}  // namespace tarn_report
