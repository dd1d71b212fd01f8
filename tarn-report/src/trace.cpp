#include "tarn/report/trace.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "json_out.hpp"
#include "tarn/base/text.hpp"
#include "tarn/report/timeline.hpp"

namespace tarn_report {
namespace {

using tarn_package::ProfileReport;
using tarn_package::TileProfile;

// Track identifiers are 1, 2, ... in physical tile order (thread 0 names the
// process), so that two tile profiles of the same physical tile still get
// tracks of their own.
constexpr std::uint64_t PROCESS_ID = 1;

std::vector<std::size_t> physical_order(const ProfileReport& report) {
  std::vector<std::size_t> order(report.tiles.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    const auto left_tile = report.tiles[left].physical_tile;
    const auto right_tile = report.tiles[right].physical_tile;
    return left_tile != right_tile ? left_tile < right_tile : left < right;  // report order among equals
  });
  return order;
}

void metadata_event(detail::JsonOut& json, std::string_view name, std::uint64_t thread) {
  json.start_object();
  json.key("name");
  json.literal(name);
  json.key("ph");
  json.literal("M");
  json.member("pid", PROCESS_ID);
  json.member("tid", thread);
  json.key("args");
  json.start_object();
}

void track_metadata(detail::JsonOut& json, const TileProfile& tile, std::uint64_t thread, std::string& text) {
  text = "tile ";
  tarn::text::append_decimal(text, tile.physical_tile);
  metadata_event(json, "thread_name", thread);
  json.member("name", text);
  json.end_object();
  json.end_object();
  metadata_event(json, "thread_sort_index", thread);
  json.member("sort_index", tile.physical_tile);
  json.end_object();
  json.end_object();
}

void slice_event(detail::JsonOut& json, const tarn_package::CycleSample& sample, const PlacedSample& placed,
                 std::uint64_t thread, const TimeBase& base, std::string& text) {
  const auto& step = sample.step;
  json.start_object();
  json.member("name", step.operation);
  json.key("cat");
  json.literal(tarn_package::to_string(step.kind));
  json.key("ph");
  json.literal("X");
  json.member("pid", PROCESS_ID);
  json.member("tid", thread);
  text.clear();
  append_microseconds(text, placed.start, base);
  json.key("ts");
  json.raw_number(text);
  text.clear();
  append_microseconds_between(text, placed.start, placed.end, base);
  json.key("dur");
  json.raw_number(text);
  json.key("args");
  json.start_object();
  json.member("kernel", step.kernel);
  json.member("local_index", step.local_index);
  json.member("phase", step.phase);
  json.member("epoch", step.epoch);
  json.member("start_cycle", sample.start_cycle);
  json.member("end_cycle", sample.end_cycle);
  json.key("metadata");
  json.start_array();
  for (const auto& entry : step.metadata) {
    json.start_object();
    json.member("name", entry.name);
    json.member("value", entry.value);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  json.end_object();
}

void trace_facts(detail::JsonOut& json, const TimeBase& base, const TraceSummary& summary) {
  json.start_object();
  json.member("clock_hz", base.clock_hz);
  json.member("time_unit", "us");
  json.member("tracks", summary.tracks);
  json.member("slices", summary.slices);
  json.member("unplaced_samples", summary.unplaced_samples);
  json.end_object();
}

}  // namespace

tarn::Result<TraceSummary> write_trace(const ProfileReport& report, std::ostream& out) {
  const auto base = time_base(report.clock_hz);
  if (!base) return std::unexpected(base.error());

  const auto order = physical_order(report);
  TraceSummary summary{.tracks = order.size()};
  detail::JsonOut json(out);
  std::string text;

  json.start_object();
  json.key("traceEvents");
  json.start_array();
  metadata_event(json, "process_name", 0);
  json.member("name", "tarn profile");
  json.end_object();
  json.end_object();
  for (std::size_t track = 0; track < order.size(); ++track) {
    track_metadata(json, report.tiles[order[track]], track + 1, text);
  }
  for (std::size_t track = 0; track < order.size(); ++track) {
    TileTimeline timeline;
    for (const auto& sample : report.tiles[order[track]].samples) {
      const auto placed = timeline.place(sample.start_cycle, sample.end_cycle);
      if (!placed) {
        ++summary.unplaced_samples;
        continue;
      }
      slice_event(json, sample, *placed, track + 1, *base, text);
      ++summary.slices;
      json.maybe_flush();
    }
  }
  json.end_array();
  json.member("displayTimeUnit", "ns");
  // The Trace Event Format keeps facts about the trace in "otherData";
  // Perfetto reads the same facts from "metadata".
  json.key("otherData");
  trace_facts(json, *base, summary);
  json.key("metadata");
  trace_facts(json, *base, summary);
  json.end_object();
  if (!json.finish()) return tarn::fail("could not write the trace: the output stream failed");
  return summary;
}

}  // namespace tarn_report
