#include "opportunity_reports.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "reports.hpp"
#include "tarn/report/opportunity_csv.hpp"
#include "tarn/report/replay.hpp"

namespace tarn_cli {

tarn::Result<OpportunityOutputs> opportunity_reports(const tarn_runtime::LayoutCard& card,
                                                     const tarn_runtime::CardSamples& samples,
                                                     const std::filesystem::path& out,
                                                     std::vector<std::filesystem::path>& files) {
  const auto index = tarn_report::index_replay(card.card, card.layout, samples, {.threads = 0});
  if (!index) return std::unexpected(index.error());
  auto opportunities = tarn_report::replay_opportunities(*index, {.threads = 0});
  if (!opportunities) return std::unexpected(opportunities.error());
  OpportunityOutputs outputs{
      .opportunities = std::make_unique<tarn_report::ReplayOpportunities>(std::move(*opportunities)), .rows = {}};
  outputs.rows = tarn_report::table::opportunity_rows(*outputs.opportunities, card.layout);
  const std::pair<std::string_view, std::string> texts[] = {
      {"opportunities.csv", tarn_report::opportunities_csv(outputs.rows)},
      {"opportunity-tiles.csv", tarn_report::opportunity_tiles_csv(outputs.rows)},
  };
  for (const auto& [name, text] : texts) {
    auto written = write_output(out, name, [&](std::ostream& stream) -> tarn::Result<void> {
      stream.write(text.data(), static_cast<std::streamsize>(text.size()));
      return {};
    });
    if (!written) return std::unexpected(written.error());
    files.push_back(*written);
  }
  return outputs;
}

}  // namespace tarn_cli
