/*
 * Writes a whole binary trace to a stream in a fixed order: the root track, the blocks of tile
 * samples, then the trace facts. A planner cuts the tracks into blocks, which are encoded by
 * several threads when the source can give each a view, or else one after another here. Both ways
 * add to the same summary, so the facts come last, when its counts are final.
 */
#include "binary_trace.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "block_encoder.hpp"
#include "block_planner.hpp"
#include "parallel_block_writer.hpp"
#include "perfetto_fields.hpp"
#include "physical_order.hpp"
#include "protobuf_writer.hpp"

namespace tarn_report::detail {
namespace {

using namespace perfetto;

constexpr std::string_view kFactsEvent = "trace facts";

// The root track, parent of every tile's track.
std::string root_descriptor() {
  // Built from the inside out: a protobuf submessage is preceded by its length, so each body must
  // be complete before the message around it takes it in.
  std::string body;
  Encoder track(body);
  track.field(descriptor::kUuid, kRootTrack);
  track.field(descriptor::kName, "tarn profile");
  track.field(descriptor::kChildOrdering, descriptor::kOrderingExplicit);
  std::string packet_body;
  Encoder(packet_body).field(packet::kTrackDescriptor, body);
  std::string packet;
  Encoder(packet).field(trace::kPacket, packet_body);
  return packet;
}

// What the JSON trace keeps in "otherData", as the arguments of an instant
// event on the root track, on a sequence of its own.
std::string trace_facts(std::uint64_t sequence_id, std::uint64_t clock_hz, const TraceSummary& summary) {
  std::string interned_data;
  const auto entry = [&](std::uint32_t list, std::uint64_t iid, std::string_view text) {
    std::string body;
    Encoder fields(body);
    fields.field(interned::kIid, iid);
    fields.field(interned::kName, text);
    Encoder(interned_data).field(list, body);
  };
  entry(interned::kEventNames, 1, kFactsEvent);
  constexpr std::array<std::string_view, 5> kFacts = {"clock_hz", "time_unit", "tracks", "slices", "unplaced_samples"};
  // Name ids start at 1, so kFacts[0] gets 1 and kFacts[4] gets 5; the annotations below refer to
  // them by the same n + 1.
  for (std::size_t n = 0; n < kFacts.size(); ++n) entry(interned::kAnnotationNames, n + 1, kFacts[n]);
  std::string event;
  Encoder body(event);
  body.field(event::kTrackUuid, kRootTrack);
  body.field(event::kNameIid, 1);
  body.field(event::kType, event::kInstant);
  // In step with kFacts by index. The 0 only holds the place of "time_unit", which is written as a
  // string instead.
  const std::array<std::uint64_t, 5> values = {clock_hz, 0, summary.tracks, summary.slices, summary.unplaced_samples};
  for (std::size_t n = 0; n < kFacts.size(); ++n) {
    std::string fact_body;
    Encoder fact(fact_body);
    fact.field(annotation::kNameIid, n + 1);
    if (kFacts[n] == "time_unit") {
      fact.field(annotation::kStringValue, "ns");
    } else {
      fact.field(annotation::kUintValue, values[n]);
    }
    body.field(event::kDebugAnnotations, fact_body);
  }
  std::string packet_body;
  Encoder packet(packet_body);
  packet.field(packet::kSequenceId, sequence_id);
  // One packet both starts the sequence's state and uses it, since the names its event refers to
  // travel in the same packet.
  packet.field(packet::kSequenceFlags, packet::kIncrementalStateCleared | packet::kNeedsIncrementalState);
  packet.field(packet::kTimestamp, 0);
  packet.field(packet::kInternedData, interned_data);
  packet.field(packet::kTrackEvent, event);
  std::string out;
  Encoder(out).field(trace::kPacket, packet_body);
  return out;
}

}  // namespace

tarn::Result<TraceSummary> write_binary_trace(TraceSource& source, std::ostream& out, const TraceOptions& options) {
  const auto order = physical_order(source);
  TraceSummary summary{.tracks = order.size()};
  const std::string head = root_descriptor();
  out.write(head.data(), static_cast<std::streamsize>(head.size()));

  BlockPlanner planner(source, order);
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
  const std::size_t threads =
      options.threads != 0 ? options.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<TraceSource>> views;
  // One thread needs no views. If any view is refused, those already made are dropped too, and the
  // serial branch below reads the source itself.
  for (std::size_t n = 0; n < threads && threads > 1; ++n) {
    auto view = source.view();
    if (!view) {
      views.clear();
      break;
    }
    views.push_back(std::move(view));
  }
  if (!views.empty()) {
    const auto written = write_blocks_in_parallel(planner, views, order, options.compress, out, summary);
    if (!written) return std::unexpected(written.error());
  } else {
    BlockEncoder encoder(source, order, options.compress);
    Block block;
    std::string bytes;
    // A failed stream ends the loop early; the check after the flush reports it.
    while (out && planner.next(block)) {
      bytes.clear();
      const auto encoded = encoder.encode(block, bytes, summary);
      if (!encoded) return std::unexpected(encoded.error());
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  // Takes its sequence id from the planner once the blocks are done, so that the facts follow the
  // tile segments' ids.
  const std::string facts = trace_facts(planner.next_sequence(), source.clock_hz(), summary);
  out.write(facts.data(), static_cast<std::streamsize>(facts.size()));
  out.flush();
  // A stream's failure state persists, so this one check, made after the flush, also covers the
  // earlier writes.
  if (!out) return tarn::fail(tarn::ErrorKind::Io, "could not write the trace: the output stream failed");
  return summary;
}

}  // namespace tarn_report::detail
