// The card's tiles by memory as CSV (card-tiles.csv, RFC 4180) with a header
// line: the columns of kCardTiles (memory_usage_tables.hpp), one of bytes
// per category met in any tile, the largest free block's address in
// hexadecimal.
//
//   files.write("card-tiles.csv", tarn_report::memory_usage_csv(tarn_report::memory_usage(profile, options)));
#pragma once

#include <string>
#include <vector>

#include "tarn/report/memory_usage.hpp"

namespace tarn_report {

[[nodiscard]] std::string memory_usage_csv(const std::vector<TileUsage>& usage);

}  // namespace tarn_report
