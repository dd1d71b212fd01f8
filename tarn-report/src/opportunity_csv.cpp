/*
 * Renders the replay's opportunities as two CSV tables, one for groups of steps and one for tiles.
 */
#include "tarn/report/opportunity_csv.hpp"

#include "table_csv.hpp"

namespace tarn_report {

std::string opportunities_csv(const table::OpportunityRows& rows) {
  return detail::table_csv(table::kOpportunities, rows);
}

std::string opportunity_tiles_csv(const table::OpportunityRows& rows) {
  return detail::table_csv(table::kOpportunityTiles, rows);
}

}  // namespace tarn_report
