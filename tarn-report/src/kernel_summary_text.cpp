/*
 * Renders a profile summary as plain text: one line of card-wide totals, a blank line, then the
 * kSummary table.
 */
#include "tarn/report/kernel_summary_text.hpp"

#include <cstdint>

#include "table_text.hpp"
#include "tarn/report/kernel_summary_tables.hpp"
#include "tarn/report/readable.hpp"

namespace tarn_report {

std::string summary_table(const ProfileSummary& summary) {
  const std::uint64_t hz = summary.time_base.clock_hz;
  const auto count = [](std::uint64_t value) { return readable_count(static_cast<double>(value)); };
  // The cycles are added up over all tiles, so the time shown can far exceed the run's elapsed
  // time; hence the wording "summed over tiles".
  std::string out = count(summary.samples);
  out.append(" samples on ")
      .append(count(summary.tiles))
      .append(" tiles, ")
      .append(readable_time(static_cast<double>(summary.total_cycles), hz))
      .append(" summed over tiles (")
      .append(count(summary.total_cycles))
      .append(" cycles) at ")
      .append(count(hz))
      .append("Hz\n\n");
  out.append(detail::table_text(table::kSummary, summary));
  return out;
}

}  // namespace tarn_report
