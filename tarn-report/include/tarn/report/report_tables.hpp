// Every report table that tarn-report declares (table.hpp), for whatever
// lists them all: the Python extension's schemas, a generated schema
// document, a database of a run's tables. `visit` is called once per
// table, with each table's declaration (a Table<Record> of its own record).
//
//   tarn_report::table::for_each_table([](const auto& table) {
//     std::cout << table.name << ": " << table.doc << '\n';
//   });
#pragma once

#include "tarn/report/attribution_tables.hpp"
#include "tarn/report/diff_tables.hpp"
#include "tarn/report/kernel_summary_tables.hpp"
#include "tarn/report/memory_regions_tables.hpp"
#include "tarn/report/memory_usage_tables.hpp"
#include "tarn/report/opportunity_tables.hpp"
#include "tarn/report/whatif_tables.hpp"

namespace tarn_report::table {

template <class Visit>
void for_each_table(Visit&& visit) {
  visit(kSummary);
  visit(kAttribution);
  visit(kSyncs);
  visit(kCriticalPath);
  visit(kGatingKernels);
  visit(kCardTiles);
  visit(kMemoryRegions);
  visit(kDiffKernels);
  visit(kDiffKernelTiles);
  visit(kDiffTiles);
  visit(kDiffSyncs);
  visit(kDiffPath);
  visit(kDiffUnmatched);
  visit(kOpportunities);
  visit(kOpportunityTiles);
  visit(kWhatIfTiles);
  visit(kWhatIfSyncs);
  visit(kWhatIfPath);
  visit(kWhatIfAgainstTiles);
  visit(kWhatIfAgainstSyncs);
}

}  // namespace tarn_report::table
