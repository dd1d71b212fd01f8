// What a change would do, put together: the documented example of
// whatif.json, the residual said plainly where the model does not fit, the
// new run's synchronisations matched by (phase, epoch), and runs that
// cannot be compared.
#include "tarn/report/whatif.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "hand_card.hpp"
#include "tarn/report/whatif_json.hpp"
#include "tarn/report/whatif_text.hpp"

namespace {

using tarn_report::ReplayChange;
using tarn_report::ReplayIndex;
using tarn_report::WhatIf;
using tarn_report::testing::Card;
using tarn_report::testing::kCompute;
using tarn_report::testing::kSync;
using tarn_report::testing::make_card;
using tarn_report::testing::Tile;

// Throws instead of using an EXPECT, since there is no index to return after a failure; the
// exception fails the test with the library's message.
ReplayIndex index_of(const Card& card) {
  auto index = tarn_report::index_replay(card.card.card, card.card.layout, card.samples, {.threads = 1});
  if (!index) throw std::logic_error(index.error().message());
  return *index;
}

// Runs the whole path from change texts to result. Without `against` nothing is compared and the
// result holds just the prediction.
WhatIf what_if(const Card& run, const std::vector<std::string>& texts, const Card* against = nullptr) {
  std::vector<ReplayChange> changes;
  // Dereferenced without a check, so `texts` must hold changes that parse.
  for (const auto& text : texts) changes.push_back(*tarn_report::parse_replay_change(text));
  const ReplayIndex index = index_of(run);
  std::optional<ReplayIndex> after;
  // The index lives in an optional outside the condition because what_if takes a pointer to it,
  // which must stay valid during the call.
  if (against != nullptr) after = index_of(*against);
  auto result = tarn_report::what_if(index, changes, after ? &*after : nullptr);
  if (!result) throw std::logic_error(result.error().message());
  return *result;
}

// Tile 1 arrives last (at 120, its wait 10 the latency); with its GeLU
// halved, tile 0 does (at 100), and both leave at 110. The new run is that
// run as measured.
Card measured() {
  return make_card({
      {.steps = {{kCompute, 0, 0, "gemm", 0, 100},
                 {kSync, 1, 0, "sync", 100, 130},
                 {kCompute, 2, 0, "tail", 130, 150}}},
      {.steps = {{kCompute, 0, 0, "gemm", 0, 60},
                 {kCompute, 0, 0, "gelu", 60, 120},
                 {kSync, 1, 0, "sync", 120, 130},
                 {kCompute, 2, 0, "tail", 130, 160}}},
  });
}

// GeLU takes 30 cycles instead of 60, so tile 1 reaches the synchronisation at 90 and tile 0, at
// 100, is last. With the latency of 10 both leave at 110, and the tails of 20 and 30 cycles end at
// 130 and 140.
Card after_the_change() {
  return make_card({
      {.steps = {{kCompute, 0, 0, "gemm", 0, 100},
                 {kSync, 1, 0, "sync", 100, 110},
                 {kCompute, 2, 0, "tail", 110, 130}}},
      {.steps = {{kCompute, 0, 0, "gemm", 0, 60},
                 {kCompute, 0, 0, "gelu", 60, 90},
                 {kSync, 1, 0, "sync", 90, 110},
                 {kCompute, 2, 0, "tail", 110, 140}}},
  });
}

TEST(WhatIf, TheDocumentedExampleIsWhatIsWritten) {
  const Card run = measured();
  const Card after = after_the_change();
  const WhatIf result = what_if(run, {"k_gelu:1/2"}, &after);
  // The measured run ends at 160. The replay must find 140 from `run` alone; `after` serves for
  // the comparison.
  EXPECT_EQ(result.replay.predicted_run_cycles, 140u);
  EXPECT_EQ(result.against->run_error_cycles(result.replay), 0);
  // The one synchronisation changes its last arrival from tile 1 to tile 0.
  EXPECT_EQ(result.gating_changes(), 1u);

  const auto written = nlohmann::json::parse(tarn_report::whatif_json(result));
  std::ostringstream doc;
  // If the document cannot be opened, the text stays empty and the search for the heading stops
  // the test.
  doc << std::ifstream(TARN_WHATIF_FORMAT_DOC, std::ios::binary).rdbuf();
  const std::string text = doc.str();
  const std::size_t section = text.find("## Example");
  ASSERT_NE(section, std::string::npos);
  const std::size_t open = text.find("```json\n", section);
  // The search starts 8 characters on, past the opening fence and its newline; otherwise it would
  // find the opening fence again.
  const std::size_t close = text.find("```", open + 8);
  ASSERT_NE(close, std::string::npos);
  const auto documented = nlohmann::json::parse(text.substr(open + 8, close - open - 8));
  // Both sides are parsed, so spacing and key order in the document are free, but a missing or
  // extra field fails.
  EXPECT_EQ(documented, written) << written.dump(2);
  EXPECT_NE(text.find("version " + std::to_string(tarn_report::kWhatIfFormatVersion)), std::string::npos);
  const std::string plain = tarn_report::whatif_text(result);
  EXPECT_NE(plain.find("\nThe model fits: "), std::string::npos) << plain;
  // The default clock is 1 GHz, so 140 cycles read as 140.0 ns.
  EXPECT_NE(plain.find("\nMeasured after the change: 140.0 ns; the prediction is exact.\n"), std::string::npos)
      << plain;
}

// Counters that do not fit the model (replay_test.cpp has the arithmetic):
// both tiles leave A together, but tile 0 says B ended 120 later and tile
// 1 says 140. Said plainly, and kept in the document.
TEST(WhatIf, TheResidualIsSaidPlainly) {
  // Tile 0 reaches B last, at 110, and waits 20, which is taken as the latency. The replay
  // therefore ends B at 130 on both tiles, while tile 1 measured 150: a residual of 20 cycles.
  const Card run = make_card({
      {.steps = {{kSync, 1, 0, "a", 0, 10}, {kCompute, 2, 0, "gemm", 10, 110}, {kSync, 3, 0, "b", 110, 130}}},
      {.steps = {{kSync, 1, 0, "a", 0, 10}, {kCompute, 2, 0, "gemm", 10, 100}, {kSync, 3, 0, "b", 100, 150}}},
  });
  // The residual compares the unchanged replay with the measured run, so halving the kernel does
  // not alter the numbers below.
  const WhatIf result = what_if(run, {"k_gemm:0.5"});
  EXPECT_FALSE(result.fits());
  EXPECT_EQ(result.syncs_with_residual(), 1u);
  EXPECT_EQ(result.largest_sync_residual_cycles(), 20u);
  const std::string text = tarn_report::whatif_text(result);
  EXPECT_NE(text.find("\nRESIDUAL: replayed without a change, the run does not give back the measured run. The "
                      "replay is 20.00 ns shorter than measured; a tile's span differs by up to 20.00 ns, and 1 of 2 "
                      "synchronisations' departures by up to 20.00 ns."),
            std::string::npos)
      << text;
  const auto json = nlohmann::json::parse(tarn_report::whatif_json(result));
  EXPECT_EQ(json.at("residual"), (nlohmann::json{{"fits", false},
                                                 {"run_cycles", 20},
                                                 {"largest_tile_cycles", 20},
                                                 {"syncs", 1},
                                                 {"largest_sync_cycles", 20}}));
  EXPECT_EQ(json.at("syncs").at(1).at("residual_cycles"), 20);
  // No second run was given; the key is still written, as null.
  EXPECT_TRUE(json.at("against").is_null());
}

// The new run's synchronisations by (phase, epoch): one the run does not
// have, and one of the run's that it lacks.
TEST(WhatIf, SynchronisationsAreMatchedByPhaseAndEpoch) {
  // The cards differ in nothing but the phase of their second synchronisation, so a match by
  // position or by name would wrongly pair the two.
  const auto card = [](std::uint32_t phase) {
    return make_card({
        {.steps = {{kSync, 1, 0, "a", 0, 10}, {kCompute, 2, 0, "x", 10, 50}, {kSync, phase, 0, "b", 50, 60}}},
        {.steps = {{kSync, 1, 0, "a", 0, 10}, {kCompute, 2, 0, "x", 10, 40}, {kSync, phase, 0, "b", 40, 60}}},
    });
  };
  const Card run = card(3);
  const Card other = card(5);
  const WhatIf result = what_if(run, {}, &other);
  ASSERT_TRUE(result.against.has_value());
  // Each entry belongs to one synchronisation of the run and holds its index in the new run: the
  // first maps to 0, the one in phase 3 to none. The new run's own extra one, in phase 5, is
  // counted separately.
  EXPECT_EQ(result.against->syncs, (std::vector<std::optional<std::size_t>>{0u, std::nullopt}));
  EXPECT_EQ(result.against->unmatched_syncs, 1u);
  const auto json = nlohmann::json::parse(tarn_report::whatif_json(result));
  EXPECT_TRUE(json.at("against").at("syncs").at(1).at("new_gating_tile").is_null());
  EXPECT_NE(tarn_report::whatif_text(result).find("; 1 not in the new run; 1 of the new run's not in the run."),
            std::string::npos);
}

TEST(WhatIf, RunsThatCannotBeComparedAreNamed) {
  const Card run = measured();
  // Two tiles, as in `run`, so that the clock is what differs. The next card keeps the default
  // clock and has one tile, and the last keeps both and moves tile 1 to physical tile 7.
  const Card slower_clock = make_card({{.steps = {{kCompute, 0, 0, "gemm", 0, 10}}}, {.steps = {}}}, 500'000'000);
  const Card one_tile = make_card({{.steps = {{kCompute, 0, 0, "gemm", 0, 10}}}});
  const Card moved = make_card(
      {{.steps = {{kCompute, 0, 0, "gemm", 0, 10}}}, {.steps = {{kCompute, 0, 0, "gemm", 0, 10}}, .physical_tile = 7}});
  const std::vector<std::pair<const Card*, std::string>> cases{
      {&slower_clock, "captures differ in clock: a at 1000000000 Hz, b at 500000000 Hz"},
      {&one_tile, "captures differ in tile count: a has 2 tiles, b has 1"},
      {&moved, "captures differ in card layout: tile 1 is physical tile 101 in a and 7 in b"},
  };
  for (const auto& [other, message] : cases) {
    SCOPED_TRACE(message);
    const auto checked = tarn_report::check_comparable(run.view(), other->view(), "a", "b");
    EXPECT_FALSE(checked.has_value());
    // EXPECT_FALSE does not stop the test, and a result that succeeded has no error to read.
    if (checked) continue;
    EXPECT_EQ(checked.error().message(), message);
  }
  // Different timings alone do not prevent a comparison: these runs last 160 and 140 cycles.
  EXPECT_TRUE(tarn_report::check_comparable(run.view(), after_the_change().view(), "a", "b").has_value());
}

}  // namespace
