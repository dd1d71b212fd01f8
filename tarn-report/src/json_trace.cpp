#include "json_trace.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "physical_order.hpp"
#include "tarn/io/json_writer.hpp"

namespace tarn_report::detail {
namespace {

// Track identifiers are 1, 2, ... in physical tile order (thread 0 names the
// process), so that two tile profiles of the same physical tile still get
// tracks of their own.
constexpr std::string_view kProcessId = "1";

// The trace's options: every control character as \u00xx, and records'
// texts made valid UTF-8 rather than refused.
constexpr tarn_io::JsonWriterOptions kTraceJson{
    .escapes = tarn_io::JsonEscapes::Hex, .invalid_utf8 = tarn_io::InvalidUtf8::Replace, .piece_bytes = 256 * 1024};

// A quoted string; it cannot fail, since invalid UTF-8 is replaced.
void string(tarn_io::JsonWriter& json, std::string_view text) { static_cast<void>(json.append_string(text)); }

// A metadata value, quoted: a text as string() writes it; the numbers of any
// other form written out straight into the buffer, since their texts are
// plain ASCII with nothing to escape.
void metadata_value(tarn_io::JsonWriter& json, const tarn_runtime::CardValue& value) {
  if (value.form() == tarn_runtime::CardValueForm::Text) {
    string(json, value.text());
    return;
  }
  std::string& text = json.text();
  text.push_back('"');
  value.append_to(text);
  text.push_back('"');
}

void track_metadata(tarn_io::JsonWriter& json, std::uint32_t physical_tile, std::uint64_t thread) {
  json.append(",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":");
  json.append_number(thread);
  json.append(",\"args\":{\"name\":\"tile ");
  json.append_number(physical_tile);
  json.append("\"}},\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":");
  json.append_number(thread);
  json.append(",\"args\":{\"sort_index\":");
  json.append_number(physical_tile);
  json.append("}}");
}

void trace_facts(tarn_io::JsonWriter& json, const TimeBase& base, const TraceSummary& summary) {
  json.append("{\"clock_hz\":");
  json.append_number(base.clock_hz);
  json.append(",\"time_unit\":\"us\",\"tracks\":");
  json.append_number(summary.tracks);
  json.append(",\"slices\":");
  json.append_number(summary.slices);
  json.append(",\"unplaced_samples\":");
  json.append_number(summary.unplaced_samples);
  json.append("}");
}

}  // namespace

tarn::Result<TraceSummary> write_json_trace(TraceSource& source, std::ostream& out, const TimeBase& base) {
  const auto order = physical_order(source);
  TraceSummary summary{.tracks = order.size()};
  tarn_io::JsonWriter json(out, kTraceJson);

  json.append("{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":");
  json.append(kProcessId);
  json.append(",\"tid\":0,\"args\":{\"name\":\"tarn profile\"}}");
  for (std::size_t track = 0; track < order.size(); ++track) {
    track_metadata(json, source.physical_tile(order[track]), track + 1);
  }
  for (std::size_t track = 0; track < order.size(); ++track) {
    const std::size_t samples = source.sample_count(order[track]);
    TileTimeline timeline;
    // The end of one slice is usually the start of the next: its time is
    // worked out once.
    std::uint64_t last_cycle = 0;
    TimeTicks last_ticks = time_ticks(0, base);
    const auto ticks_at = [&](std::uint64_t cycle) {
      if (cycle != last_cycle) {
        last_cycle = cycle;
        last_ticks = time_ticks(cycle, base);
      }
      return last_ticks;
    };
    for (std::size_t index = 0; index < samples; ++index) {
      const TraceSample sample = source.sample(order[track], index);
      const auto placed = timeline.place(sample.start_cycle, sample.end_cycle);
      if (!placed) {
        ++summary.unplaced_samples;
        continue;
      }
      const TimeTicks start = ticks_at(placed->start);
      const TimeTicks end = ticks_at(placed->end);
      json.append(",\n{\"name\":");
      string(json, sample.name);
      json.append(",\"cat\":\"");
      json.append(tarn_package::to_string(sample.kind));
      json.append("\",\"ph\":\"X\",\"pid\":1,\"tid\":");
      json.append_number(track + 1);
      json.append(",\"ts\":");
      append_tick_microseconds(json.text(), start, base);
      json.append(",\"dur\":");
      append_tick_microseconds(json.text(), end - start, base);
      json.append(",\"args\":{\"kernel\":");
      string(json, sample.kernel);
      json.append(",\"local_index\":");
      json.append_number(sample.local_index);
      json.append(",\"phase\":");
      json.append_number(sample.phase);
      json.append(",\"epoch\":");
      json.append_number(sample.epoch);
      json.append(",\"start_cycle\":");
      json.append_number(sample.start_cycle);
      json.append(",\"end_cycle\":");
      json.append_number(sample.end_cycle);
      // Names repeat within a step, so the metadata stays a list of
      // [name, value] pairs rather than an object.
      json.append(",\"metadata\":[");
      for (std::size_t n = 0; n < sample.metadata.size(); ++n) {
        json.append(n == 0 ? "[" : ",[");
        string(json, sample.metadata[n].name);
        json.append(",");
        metadata_value(json, sample.metadata[n].value);
        json.append("]");
      }
      json.append("]}}");
      ++summary.slices;
      static_cast<void>(json.maybe_flush());  // a failed stream shows at finish()
    }
  }
  json.append("\n],\"displayTimeUnit\":\"ns\",\"otherData\":");
  // The Trace Event Format keeps facts about the trace in "otherData";
  // Perfetto reads the same facts from "metadata".
  trace_facts(json, base, summary);
  json.append(",\"metadata\":");
  trace_facts(json, base, summary);
  json.append("}\n");
  if (!json.finish()) return tarn::fail(tarn::ErrorKind::Io, "could not write the trace: the output stream failed");
  return summary;
}

}  // namespace tarn_report::detail
