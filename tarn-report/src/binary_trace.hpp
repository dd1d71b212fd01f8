// The binary trace: Perfetto's protobuf trace format, a stream of
// TracePacket messages, each one field 1 of the top-level Trace message.
//
// Layout, all as that format defines it:
//   - a root track "tarn profile" (uuid 1) whose children are ordered
//     explicitly;
//   - per tile track, in physical order, one or more segments of its
//     samples, each a packet sequence of its own (trusted_packet_sequence_id
//     2, 3, ... in segment order; the segments of neighbouring tracks
//     interleaved slice by slice, see BlockPlanner): opened by a packet that clears the
//     sequence's incremental state and sets its defaults (the track, and the
//     sequence's own clock for timestamps), and in a track's first segment
//     carries its TrackDescriptor (uuid = track + 2, rank = track, never
//     merged with a namesake); then a ClockSnapshot that starts that clock
//     at 0 ns of the trace clock; then one TYPE_SLICE_BEGIN and one
//     TYPE_SLICE_END TrackEvent per placed sample, which need that state;
//   - the sequence's clock is incremental: each packet's timestamp is the
//     nanoseconds since the sequence's previous timestamp (0 between slices
//     that touch), which keeps a time to a byte or three;
//   - event names, categories and argument names interned per sequence, so
//     that memory stays bounded by one segment's names;
//   - argument values: a text that is a canonical decimal integer as an
//     int or uint value (a viewer shows the same text); any other text in
//     place;
//   - by default, the packets of each block of segments gathered into
//     pieces of at most kCompressedPacketInput bytes, each deflated into
//     the compressed_packets of one packet;
//   - last, on a sequence of its own, an instant event "trace facts" on the
//     root track at 0 ns with what the JSON trace keeps in "otherData".
// The tracks are cut into blocks (block_planner.hpp), encoded into packets
// (block_encoder.hpp) on one thread or several (parallel_block_writer.hpp).
#pragma once

#include <ostream>

#include "tarn/base/error.hpp"
#include "tarn/report/trace.hpp"
#include "tarn/report/trace_source.hpp"

namespace tarn_report::detail {

[[nodiscard]] tarn::Result<TraceSummary> write_binary_trace(TraceSource& source, std::ostream& out,
                                                            const TraceOptions& options);

}  // namespace tarn_report::detail
