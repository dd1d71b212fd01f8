#include "json_trace.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "out_buffer.hpp"
#include "physical_order.hpp"
#include "text_safety.hpp"

namespace tarn_report::detail {
namespace {

// Track identifiers are 1, 2, ... in physical tile order (thread 0 names the
// process), so that two tile profiles of the same physical tile still get
// tracks of their own.
constexpr std::string_view kProcessId = "1";

// JSON text written straight into the buffer: the document's shape is
// fixed, so only strings from the records need care.
class JsonText {
 public:
  explicit JsonText(std::string& text) : text_(text) {}

  void raw(std::string_view literal) { text_.append(literal); }
  void number(std::uint64_t value) {
    std::array<char, 20> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    text_.append(digits.data(), end.ptr);
  }
  // A quoted string: made valid UTF-8, with quotes, backslashes and control
  // characters escaped.
  void string(std::string_view value) {
    text_.push_back('"');
    if (plain(value)) {
      text_.append(value);
    } else {
      escaped(valid_utf8(value, scratch_));
    }
    text_.push_back('"');
  }
  // A metadata value, quoted: a text as string() writes it; the numbers of
  // any other form written out straight into the buffer, since their texts
  // are plain ASCII with nothing to escape.
  void value(const tarn_runtime::CardValue& value) {
    if (value.form() == tarn_runtime::CardValueForm::Text) {
      string(value.text());
      return;
    }
    text_.push_back('"');
    value.append_to(text_);
    text_.push_back('"');
  }

 private:
  // Printable ASCII with nothing to escape: the common case, copied as is.
  static bool plain(std::string_view value) noexcept {
    unsigned char special = 0;
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      special |= static_cast<unsigned char>((byte < 0x20) | (byte >= 0x80) | (c == '"') | (c == '\\'));
    }
    return special == 0;
  }
  void escaped(std::string_view value) {
    constexpr std::string_view kHex = "0123456789abcdef";
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        text_.push_back('\\');
        text_.push_back(c);
      } else if (byte < 0x20) {
        text_.append("\\u00");
        text_.push_back(kHex[byte >> 4]);
        text_.push_back(kHex[byte & 0xF]);
      } else {
        text_.push_back(c);
      }
    }
  }

  std::string& text_;
  std::string scratch_;
};

void track_metadata(JsonText& json, std::uint32_t physical_tile, std::uint64_t thread) {
  json.raw(",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":");
  json.number(thread);
  json.raw(",\"args\":{\"name\":\"tile ");
  json.number(physical_tile);
  json.raw("\"}},\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":");
  json.number(thread);
  json.raw(",\"args\":{\"sort_index\":");
  json.number(physical_tile);
  json.raw("}}");
}

void trace_facts(JsonText& json, const TimeBase& base, const TraceSummary& summary) {
  json.raw("{\"clock_hz\":");
  json.number(base.clock_hz);
  json.raw(",\"time_unit\":\"us\",\"tracks\":");
  json.number(summary.tracks);
  json.raw(",\"slices\":");
  json.number(summary.slices);
  json.raw(",\"unplaced_samples\":");
  json.number(summary.unplaced_samples);
  json.raw("}");
}

}  // namespace

tarn::Result<TraceSummary> write_json_trace(TraceSource& source, std::ostream& out, const TimeBase& base) {
  const auto order = physical_order(source);
  TraceSummary summary{.tracks = order.size()};
  OutBuffer buffer(out);
  JsonText json(buffer.text);

  json.raw("{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":");
  json.raw(kProcessId);
  json.raw(",\"tid\":0,\"args\":{\"name\":\"tarn profile\"}}");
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
      json.raw(",\n{\"name\":");
      json.string(sample.name);
      json.raw(",\"cat\":\"");
      json.raw(tarn_package::to_string(sample.kind));
      json.raw("\",\"ph\":\"X\",\"pid\":1,\"tid\":");
      json.number(track + 1);
      json.raw(",\"ts\":");
      append_tick_microseconds(buffer.text, start, base);
      json.raw(",\"dur\":");
      append_tick_microseconds(buffer.text, end - start, base);
      json.raw(",\"args\":{\"kernel\":");
      json.string(sample.kernel);
      json.raw(",\"local_index\":");
      json.number(sample.local_index);
      json.raw(",\"phase\":");
      json.number(sample.phase);
      json.raw(",\"epoch\":");
      json.number(sample.epoch);
      json.raw(",\"start_cycle\":");
      json.number(sample.start_cycle);
      json.raw(",\"end_cycle\":");
      json.number(sample.end_cycle);
      // Names repeat within a step, so the metadata stays a list of
      // [name, value] pairs rather than an object.
      json.raw(",\"metadata\":[");
      for (std::size_t n = 0; n < sample.metadata.size(); ++n) {
        json.raw(n == 0 ? "[" : ",[");
        json.string(sample.metadata[n].name);
        json.raw(",");
        json.value(sample.metadata[n].value);
        json.raw("]");
      }
      json.raw("]}}");
      ++summary.slices;
      buffer.maybe_flush();
    }
  }
  json.raw("\n],\"displayTimeUnit\":\"ns\",\"otherData\":");
  // The Trace Event Format keeps facts about the trace in "otherData";
  // Perfetto reads the same facts from "metadata".
  trace_facts(json, base, summary);
  json.raw(",\"metadata\":");
  trace_facts(json, base, summary);
  json.raw("}\n");
  if (!buffer.finish()) return tarn::fail("could not write the trace: the output stream failed");
  return summary;
}

}  // namespace tarn_report::detail
