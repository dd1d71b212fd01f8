// Which of tarn-report's declared tables a capture's schema holds, under
// which SQL name, and the record each reads from the run. Every table of
// report_tables.hpp whose record one capture makes is served; the
// comparison's tables (records of two sides) and what a change would do
// (a change given, and a run to check it against) are not. A table's SQL name
// is its declared name, but for the attribution's per-tile table, which
// SQL calls "tiles" (as Python's Attribution.tiles).
#pragma once

#include <string_view>
#include <type_traits>

#include "tarn/report/report_tables.hpp"
#include "tarn/sql/capture_run.hpp"

namespace tarn_sql::detail {

template <class Record>
inline constexpr bool kServed =
    std::is_same_v<Record, tarn_report::ProfileSummary> || std::is_same_v<Record, tarn_report::CardAttribution> ||
    std::is_same_v<Record, tarn_report::table::CardTiles> ||
    std::is_same_v<Record, tarn_report::table::MemoryRegions> ||
    std::is_same_v<Record, tarn_report::table::OpportunityRows>;

// The record a served table reads, made by the run when first asked.
template <class Record>
[[nodiscard]] tarn::Result<const Record*> record_of(CaptureRun& run) {
  if constexpr (std::is_same_v<Record, tarn_report::ProfileSummary>) {
    return run.summary();
  } else if constexpr (std::is_same_v<Record, tarn_report::CardAttribution>) {
    return run.attribution();
  } else if constexpr (std::is_same_v<Record, tarn_report::table::CardTiles>) {
    return run.card_tiles();
  } else if constexpr (std::is_same_v<Record, tarn_report::table::MemoryRegions>) {
    return run.memory_regions();
  } else {
    static_assert(std::is_same_v<Record, tarn_report::table::OpportunityRows>);
    return run.opportunities();
  }
}

template <class Record>
[[nodiscard]] constexpr std::string_view sql_name(const tarn_report::table::Table<Record>& table) noexcept {
  if constexpr (std::is_same_v<Record, tarn_report::CardAttribution>) {
    if (&table == &tarn_report::table::kAttribution) return "tiles";
  }
  return table.name;
}

// visit(table, sql name) for each served table, in report_tables.hpp's order.
template <class Visit>
void for_each_served_table(Visit&& visit) {
  tarn_report::table::for_each_table([&]<class Record>(const tarn_report::table::Table<Record>& table) {
    if constexpr (kServed<Record>) visit(table, sql_name(table));
  });
}

}  // namespace tarn_sql::detail
