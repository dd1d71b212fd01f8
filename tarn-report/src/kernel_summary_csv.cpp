/*
 * Renders a profile summary as CSV from the kSummary table that the text report also uses.
 */
#include "tarn/report/kernel_summary_csv.hpp"

#include "table_csv.hpp"
#include "tarn/report/kernel_summary_tables.hpp"

namespace tarn_report {

std::string summary_csv(const ProfileSummary& summary) { return detail::table_csv(table::kSummary, summary); }

}  // namespace tarn_report
