// What would help most, as `tarn report` writes it: the card's run replayed
// from its own counters (tarn_report::index_replay), every opportunity
// worked out (tarn_report::replay_opportunities), and the two tables
// written beside the other reports.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/report/opportunity_tables.hpp"
#include "tarn/report/replay_opportunities.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_cli {

struct OpportunityOutputs {
  std::unique_ptr<tarn_report::ReplayOpportunities> opportunities;  // where `rows` points
  tarn_report::table::OpportunityRows rows;
};

// Writes opportunities.csv and opportunity-tiles.csv of the card and its
// samples into `out`, each under a temporary name renamed once complete,
// and adds their paths to `files`. The replay's errors keep their texts.
[[nodiscard]] tarn::Result<OpportunityOutputs> opportunity_reports(const tarn_runtime::LayoutCard& card,
                                                                   const tarn_runtime::CardSamples& samples,
                                                                   const std::filesystem::path& out,
                                                                   std::vector<std::filesystem::path>& files);

}  // namespace tarn_cli
