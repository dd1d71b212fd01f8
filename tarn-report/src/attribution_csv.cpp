/*
 * Turns an attribution into CSV text, one function per table: each passes its own table definition
 * and the attribution to detail::table_csv, which returns the finished string.
 */
#include "tarn/report/attribution_csv.hpp"

#include "table_csv.hpp"
#include "tarn/report/attribution_tables.hpp"

namespace tarn_report {

std::string attribution_csv(const CardAttribution& attribution) {
  return detail::table_csv(table::kAttribution, attribution);
}

std::string syncs_csv(const CardAttribution& attribution) { return detail::table_csv(table::kSyncs, attribution); }

std::string critical_path_csv(const CardAttribution& attribution) {
  return detail::table_csv(table::kCriticalPath, attribution);
}

}  // namespace tarn_report
