// The two trace writers behind write_trace, and what they share: the
// physical order of the tracks and a buffer that hands the stream large
// pieces.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/report/trace_source.hpp"

namespace tarn_report::detail {

// Track numbers of `source` sorted by physical tile, source order among
// equals: the order of the tracks in both traces.
[[nodiscard]] std::vector<std::size_t> physical_order(const TraceSource& source);

// Bytes gathered in memory and handed to the stream in pieces of about
// kFlushBytes, so that a trace of any size needs only that much.
class OutBuffer {
 public:
  static constexpr std::size_t kFlushBytes = 256 * 1024;

  explicit OutBuffer(std::ostream& out) : out_(out) { text.reserve(kFlushBytes + kFlushBytes / 4); }

  void maybe_flush() {
    if (text.size() >= kFlushBytes) flush();
  }
  // Writes out the rest; true when the stream took every byte.
  [[nodiscard]] bool finish() {
    flush();
    out_.flush();
    return static_cast<bool>(out_);
  }

  std::string text;

 private:
  void flush() {
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
    text.clear();
  }

  std::ostream& out_;
};

[[nodiscard]] tarn::Result<TraceSummary> write_json_trace(TraceSource& source, std::ostream& out, const TimeBase& base);
[[nodiscard]] tarn::Result<TraceSummary> write_binary_trace(TraceSource& source, std::ostream& out,
                                                            const TraceOptions& options);

}  // namespace tarn_report::detail
