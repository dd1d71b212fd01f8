// Timeline traces of a decoded profile (a TraceSource), in two formats that Perfetto opens:
//
//   Json    the Chrome Trace Event Format (JSON object form), which most
//           trace viewers read; right for small runs.
//   Binary  Perfetto's own protobuf trace format (TracePacket stream, with
//           interned names, times as steps on each tile's own clock and
//           integer values as numbers, packets deflated by default): about
//           a fourteenth of the JSON's size, written on every core; right
//           for a whole card.
//
//   auto file = tarn_report::OutputFile::open(path);            // "x.json", "x.pftrace", "x.json.gz"
//   tarn_report::CardTraceSource source(card.card, card.layout, samples);
//   auto written = tarn_report::write_trace(source, file->stream(), tarn_report::trace_format_for(path));
//   if (!written) std::cerr << written.error().message();
//   else if (written->unplaced_samples > 0) std::cerr << "some samples were left out\n";
//
// Both have one track per profiled tile, named "tile {physical}" and sorted
// by physical tile number, and one slice per placed sample, named after the
// step's operation, with the step kind as its category and the kernel, local
// index, phase, epoch, raw start and end cycles and the step's metadata (in
// order; names may repeat) as arguments. Times are on each tile's unwrapped
// timeline (TileTimeline): the JSON trace writes microseconds as exact
// binary fractions (TimeBase), the binary trace whole nanoseconds (as the
// steps from one to the next on each tile's clock); both
// round each cycle boundary down once, so touching slices share one value.
// Facts about the whole trace (clock, tracks, slices, unplaced samples) are
// the JSON trace's "otherData" and the arguments of the binary trace's
// "trace facts" event on its root track "tarn profile".
// The trace is written as it is produced: memory use does not grow with the
// size of the profile.
#pragma once

#include <cstddef>
#include <iosfwd>

#include "tarn/base/error.hpp"
#include "tarn/report/trace_format.hpp"
#include "tarn/report/trace_source.hpp"

namespace tarn_report {

struct TraceSummary {
  std::size_t tracks{};            // one per tile of the source
  std::size_t slices{};            // slices written
  std::size_t unplaced_samples{};  // samples TileTimeline could not place
  friend bool operator==(const TraceSummary&, const TraceSummary&) = default;
};

// How the binary trace is written; the JSON trace takes no options.
struct TraceOptions {
  // Packets gathered into pieces of at most kCompressedPacketInput bytes,
  // each deflated (a zlib stream) into one compressed_packets packet: about
  // a fifth of the size, and what viewers read. False writes every packet
  // as it stands, for tools that decode the file with a plain protobuf
  // decoder.
  bool compress = true;
  // Threads that encode it: 0 takes one per hardware thread. The bytes are
  // the same for any count.
  unsigned threads = 0;
};
// The most packet bytes that go into one compressed packet, so that each
// stays well under the 512 KB a packet may have (unless one packet alone is
// larger, which is then deflated on its own).
inline constexpr std::size_t kCompressedPacketInput = 256 * 1024;

// Writes the trace of `source` to `out`. Fails when the clock is 0 Hz
// (nothing is written then), when a binary trace's time passes 2^64 ns, or
// when the stream does not take the output; samples that cannot be placed
// are left out and counted.
[[nodiscard]] tarn::Result<TraceSummary> write_trace(TraceSource& source, std::ostream& out,
                                                     TraceFormat format = TraceFormat::Json);
[[nodiscard]] tarn::Result<TraceSummary> write_trace(TraceSource& source, std::ostream& out, TraceFormat format,
                                                     const TraceOptions& options);

}  // namespace tarn_report
