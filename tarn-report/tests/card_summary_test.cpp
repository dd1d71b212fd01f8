// A card's kernel summary read from the compact profile equals the one of
// its decoded records, on the demo's synthetic card (with wrapping
// counters, both encodings, idle tiles).
#include <gtest/gtest.h>

#include <span>

#include "report_card.hpp"
#include "tarn/report/kernel_summary.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/synthetic/synthetic_card.hpp"

namespace {

// The records that ProfileLayout::decode gives, made into a card of their
// own steps and counters (each start and end side by side), are what the
// profiled card's summary must equal.
TEST(CardSummary, EqualsTheSummaryOfTheDecodedRecords) {
  const auto program = tarn_synthetic_card::synthetic_program(70, 3);
  const auto records = tarn_synthetic_card::simulate_profiled_run(program);
  const auto report =
      tarn_runtime::ProfileLayout::decode(records.layout, std::as_bytes(std::span(records.host_result)), 1'330'000'000);
  ASSERT_TRUE(report.has_value());
  const auto expected = tarn_report::testing::report_card(*report).summary();
  ASSERT_TRUE(expected.has_value());

  for (const std::size_t threads : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const auto run = tarn_synthetic_card::simulate_card_run(program, threads);
    EXPECT_EQ(run.host_result, records.host_result);
    const auto samples =
        tarn_runtime::decode_card(run.card, run.layout, std::as_bytes(std::span(run.host_result)), 1'330'000'000);
    EXPECT_TRUE(samples.has_value());
    if (!samples) continue;
    const auto summary = tarn_report::summarize_profile(run.card, *samples);
    EXPECT_TRUE(summary.has_value());
    if (!summary) continue;
    EXPECT_EQ(*summary, *expected);
  }
}

TEST(CardSummary, AZeroClockFailsAsForAnEmptyCard) {
  const auto run = tarn_synthetic_card::simulate_card_run(tarn_synthetic_card::synthetic_program(3, 1), 1);
  const auto samples = tarn_runtime::decode_card(run.card, run.layout, std::as_bytes(std::span(run.host_result)), 0);
  ASSERT_TRUE(samples.has_value());
  const auto summary = tarn_report::summarize_profile(run.card, *samples);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error(), tarn_report::testing::report_card(tarn_package::ProfileReport{}).summary().error());
}

}  // namespace
