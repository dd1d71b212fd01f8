#include "tarn/report/whatif_json.hpp"

#include <cstdint>
#include <string_view>

#include "json_number.hpp"
#include "table_json.hpp"
#include "tarn/io/json_writer.hpp"
#include "tarn/report/whatif_tables.hpp"

namespace tarn_report {

std::string whatif_json(const WhatIf& what_if) {
  tarn_io::JsonWriter json(tarn_io::JsonWriter::Sink{}, {.invalid_utf8 = tarn_io::InvalidUtf8::Replace});
  const auto field = [&](std::string_view name, std::uint64_t value) {
    json.literal_key(name);
    json.number(value);
  };
  const auto signed_field = [&](std::string_view name, std::int64_t value) {
    json.literal_key(name);
    json.value_text(std::to_string(value));
  };
  const auto real = [&](std::string_view name, double value) {
    json.literal_key(name);
    json.value_text(detail::json_number(value));
  };
  const CardReplay& replay = what_if.replay;
  json.start_object();
  json.literal_key("format");
  static_cast<void>(json.string("tarn-whatif"));
  field("version", kWhatIfFormatVersion);
  field("clock_hz", replay.time_base.clock_hz);
  json.literal_key("changes");
  json.start_array();
  for (const auto& change : what_if.changes) static_cast<void>(json.string(change));
  json.end_array();
  field("measured_run_cycles", replay.measured_run_cycles);
  field("replayed_run_cycles", replay.baseline_run_cycles);
  field("predicted_run_cycles", replay.predicted_run_cycles);
  signed_field("saving_cycles", replay.saving_cycles());

  json.literal_key("residual");
  json.start_object();
  json.literal_key("fits");
  json.boolean(what_if.fits());
  signed_field("run_cycles", replay.run_residual_cycles());
  field("largest_tile_cycles", replay.largest_tile_residual_cycles());
  field("syncs", what_if.syncs_with_residual());
  field("largest_sync_cycles", what_if.largest_sync_residual_cycles());
  json.end_object();

  field("gating_changes", what_if.gating_changes());
  json.literal_key("tiles");
  detail::append_table_json(json, table::kWhatIfTiles, what_if);
  json.literal_key("syncs");
  detail::append_table_json(json, table::kWhatIfSyncs, what_if);
  const CriticalPath& path = replay.critical_path;
  json.literal_key("critical_path");
  json.start_object();
  field("length_cycles", path.length_cycles);
  field("run_cycles", path.run_cycles);
  field("gap_cycles", path.gap_cycles);
  field("card_cycles", path.card_cycles);
  json.literal_key("groups");
  detail::append_table_json(json, table::kWhatIfPath, what_if);
  json.end_object();

  json.literal_key("against");
  if (!what_if.against) {
    json.null();
  } else {
    const WhatIfAgainst& after = *what_if.against;
    json.start_object();
    field("new_run_cycles", after.replay.measured_run_cycles);
    signed_field("run_error_cycles", after.run_error_cycles(replay));
    real("run_error_share", after.replay.measured_run_cycles == 0
                                ? 0.0
                                : static_cast<double>(after.run_error_cycles(replay)) /
                                      static_cast<double>(after.replay.measured_run_cycles));
    signed_field("new_residual_run_cycles", after.replay.run_residual_cycles());
    field("unmatched_new_syncs", after.unmatched_syncs);
    json.literal_key("tiles");
    detail::append_table_json(json, table::kWhatIfAgainstTiles, what_if);
    json.literal_key("syncs");
    detail::append_table_json(json, table::kWhatIfAgainstSyncs, what_if);
    json.end_object();
  }
  json.end_object();
  json.append("\n");
  return std::string(json.whole());
}

}  // namespace tarn_report
