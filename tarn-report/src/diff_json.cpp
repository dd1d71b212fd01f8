/*
 * Serialises a whole comparison as one JSON object followed by a newline. All output goes through
 * a single JsonWriter, which the small lambdas capture by reference; a call to one of them adds a
 * complete member, key and value together, to whichever object is open at that moment. Starts and
 * ends must therefore nest exactly as the document does, and the order of statements is the order
 * of members. The arrays are written in full, without the row limits that the page and the text
 * report apply.
 */
#include "tarn/report/diff_json.hpp"

#include <optional>
#include <string_view>

#include "json_number.hpp"
#include "tarn/io/json_writer.hpp"

namespace tarn_report {

std::string diff_json(const CardDiff& diff) {
  // Kernel and operation names may hold bytes that are not UTF-8; Replace asks the writer to
  // substitute them, so one odd name does not cost the whole document.
  tarn_io::JsonWriter json(tarn_io::JsonWriter::Sink{}, {.invalid_utf8 = tarn_io::InvalidUtf8::Replace});
  const auto field = [&](std::string_view name, std::uint64_t value) {
    json.literal_key(name);
    json.number(value);
  };
  // The digits are chosen by json_number and inserted as ready text. The text report formats its
  // threshold with the same helper, so the two outputs show that figure alike.
  const auto real = [&](std::string_view name, double value) {
    json.literal_key(name);
    json.value_text(detail::json_number(value));
  };
  const auto text = [&](std::string_view name, std::string_view value) {
    json.literal_key(name);
    static_cast<void>(json.string(value));
  };
  // A missing tile becomes null and not 0, because 0 is a valid tile number: the tiles array below
  // counts from it.
  const auto tile_or_null = [&](std::string_view name, const std::optional<std::size_t>& tile) {
    json.literal_key(name);
    if (tile) {
      json.number(*tile);
    } else {
      json.null();
    }
  };
  json.start_object();
  text("format", "tarn-diff");
  field("version", kDiffFormatVersion);
  field("clock_hz", diff.time_base.clock_hz);
  field("base_runs", diff.runs.base);
  field("new_runs", diff.runs.next);
  json.literal_key("options");
  json.start_object();
  real("threshold_percent", diff.options.threshold_percent);
  field("min_cycles", diff.options.min_cycles);
  json.end_object();
  json.literal_key("verdict");
  json.start_object();
  // Only regressions decide the status: 0 regressions with 3 improvements is still "ok", and 1
  // regression with 3 improvements is "regression".
  text("status", diff.regressions() > 0 ? "regression" : "ok");
  field("regressions", diff.regressions());
  field("improvements", diff.improvements());
  json.end_object();
  json.literal_key("steps");
  json.start_object();
  field("matched", diff.matched_steps);
  field("unmatched_base", diff.unmatched_steps.base);
  field("unmatched_new", diff.unmatched_steps.next);
  json.end_object();
  json.literal_key("unmatched");
  json.start_array();
  for (const auto& entry : diff.unmatched) {
    json.start_object();
    field("tile", entry.tile);
    text("kind", tarn_package::to_string(entry.kind));
    text("operation", entry.operation);
    text("kernel", entry.kernel);
    field("base_count", entry.count.base);
    field("new_count", entry.count.next);
    json.end_object();
  }
  json.end_array();
  // Both sides of a kernel go through this one lambda, so the "base" and "new" objects keep the
  // same shape when a figure is added.
  const auto figures = [&](std::string_view name, const KernelFigures& f) {
    json.literal_key(name);
    json.start_object();
    field("count", f.count);
    field("total_cycles", f.total_cycles);
    real("median_cycles", f.median_cycles);
    real("p90_cycles", f.p90_cycles);
    json.end_object();
  };
  json.literal_key("kernels");
  json.start_array();
  for (const KernelDiff& kernel : diff.kernels) {
    json.start_object();
    text("kind", tarn_package::to_string(kernel.kind));
    text("name", kernel.name);
    // Two booleans and not one state, because a kernel can regress and improve at once, for
    // instance on different tiles. The card_change member gives the card-wide result alone; the
    // per-tile results follow in the nested tiles array.
    json.literal_key("regressed");
    json.boolean(kernel.regressed());
    json.literal_key("improved");
    json.boolean(kernel.improved());
    text("card_change", to_string(kernel.change));
    figures("base", kernel.figures.base);
    figures("new", kernel.figures.next);
    real("base_spread_cycles", kernel.base_spread_cycles);
    real("delta_median_cycles", kernel.delta_cycles());
    real("ratio", kernel.ratio());
    json.literal_key("tiles");
    json.start_array();
    for (const auto& tile : kernel.tiles) {
      json.start_object();
      field("tile", tile.tile);
      field("physical_tile", tile.physical_tile);
      field("base_cycles", tile.cycles.base);
      field("new_cycles", tile.cycles.next);
      field("base_spread_cycles", tile.base_spread_cycles);
      text("change", to_string(tile.change));
      json.end_object();
    }
    json.end_array();
    json.end_object();
  }
  json.end_array();
  json.literal_key("tiles");
  json.start_array();
  // The tile number is the position in diff.tiles, not a stored field, hence the loop by index.
  // Reordering that vector would renumber the tiles in the output.
  for (std::size_t t = 0; t < diff.tiles.size(); ++t) {
    const TileDiff& tile = diff.tiles[t];
    json.start_object();
    field("tile", t);
    field("physical_tile", tile.physical_tile);
    for (const Side side : kSides) {
      // The key is picked from the side itself, so the order of kSides affects only which object
      // comes first, not which figures it holds.
      json.literal_key(side == Side::Base ? "base" : "new");
      json.start_object();
      field("busy_cycles", tile.busy_cycles[side]);
      field("wait_cycles", tile.wait_cycles[side]);
      field("span_cycles", tile.span_cycles[side]);
      json.end_object();
    }
    json.end_object();
  }
  json.end_array();
  json.literal_key("syncs");
  json.start_array();
  // Every synchronisation is written, including those whose wait did not change, which the page
  // and the text report leave out.
  for (const SyncDiff& sync : diff.syncs) {
    json.start_object();
    field("phase", sync.phase);
    field("epoch", sync.epoch);
    tile_or_null("base_gating_tile", sync.gating_tile.base);
    tile_or_null("new_gating_tile", sync.gating_tile.next);
    field("base_total_wait_cycles", sync.total_wait_cycles.base);
    field("new_total_wait_cycles", sync.total_wait_cycles.next);
    json.end_object();
  }
  json.end_array();
  const PathDiff& path = diff.critical_path;
  json.literal_key("critical_path");
  json.start_object();
  field("base_length_cycles", path.length_cycles.base);
  field("new_length_cycles", path.length_cycles.next);
  field("base_run_cycles", path.run_cycles.base);
  field("new_run_cycles", path.run_cycles.next);
  json.literal_key("kernels");
  json.start_array();
  for (const auto& kernel : path.kernels) {
    json.start_object();
    text("kind", tarn_package::to_string(kernel.kind));
    text("operation", kernel.operation);
    text("kernel", kernel.kernel);
    field("base_path_cycles", kernel.path_cycles.base);
    field("new_path_cycles", kernel.path_cycles.next);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  json.end_object();
  // The newline comes after the root object is closed, so it lies outside the JSON value. The
  // return then builds a string of its own from the writer's text, as the writer ends with this
  // function.
  json.append("\n");
  return std::string(json.whole());
}

}  // namespace tarn_report
