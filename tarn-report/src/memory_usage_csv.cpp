/*
 * Renders the usage of a card's tiles as CSV, one table for the whole card.
 */
#include "tarn/report/memory_usage_csv.hpp"

#include "table_csv.hpp"
#include "tarn/report/memory_usage_tables.hpp"

namespace tarn_report {

std::string memory_usage_csv(const std::vector<TileUsage>& usage) {
  return detail::table_csv(table::kCardTiles, table::card_tiles(usage));
}

}  // namespace tarn_report
