/*
 * Checks the path from a report through its card to the summary, and from there to the CSV text
 * and the table. One small fixture feeds the statistics and both outputs, so its cycle counts can
 * be followed by hand into each expected figure. The remaining cases are a report without tiles,
 * which is valid, and a clock of zero, which is refused.
 */
#include "tarn/report/kernel_summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "report_card.hpp"
#include "report_fixtures.hpp"
#include "tarn/report/kernel_summary_csv.hpp"
#include "tarn/report/kernel_summary_text.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

using tarn_package::ProfileReport;
using tarn_package::ProfileStepKind;
using tarn_report::testing::sample;
using tarn_report::testing::tile;

// The summary of a hand-made report, read from its card.
tarn::Result<tarn_report::ProfileSummary> summarize(const ProfileReport& report) {
  return tarn_report::testing::report_card(report).summary();
}

// At 1 MHz a cycle is a microsecond. Cycles per group:
//   Compute gemm/k:     tile 10: 10 + 30, tile 20: 20       -> 60
//   Synchronization:    tile 10: 5, tile 20: 32 (a wrap)    -> 37
//   Compute gemm/k2:    tile 30: 3                          -> 3
//   Idle:               tile 30: 3                          -> 3
ProfileReport fixture() {
  // The clock of 1 MHz makes the cycle and microsecond columns comparable at a glance.
  ProfileReport report{.clock_hz = 1'000'000};
  report.tiles = {
      tile(10, {sample("gemm", 0, 10, ProfileStepKind::Compute, "k"),
                sample("sync", 10, 15, ProfileStepKind::Synchronization, ""),
                sample("gemm", 15, 45, ProfileStepKind::Compute, "k")}),
      tile(20, {sample("sync", 0xFFFFFFF0u, 0x10u, ProfileStepKind::Synchronization, ""),
                sample("gemm", 0x10u, 0x24u, ProfileStepKind::Compute, "k")}),
      tile(30, {sample("idle", 0, 3, ProfileStepKind::Idle, ""), sample("gemm", 3, 6, ProfileStepKind::Compute, "k2")}),
  };
  return report;
}

TEST(KernelSummary, GroupsByKindOperationAndKernelWithTheirStatistics) {
  const auto summary = summarize(fixture());
  ASSERT_THAT(summary, tarn_testing::Succeeded());
  // The total is 60 + 37 + 3 + 3 = 103 cycles, the denominator of every share.
  EXPECT_EQ(summary->total_cycles, 103u);
  EXPECT_EQ(summary->samples, 7u);
  EXPECT_EQ(summary->tiles, 3u);
  ASSERT_EQ(summary->kernels.size(), 4u);

  // The groups come by falling total, so gemm/k with 60 cycles is first. Its samples of 10, 30 and
  // 20 cycles give the mean and median of 20.
  const auto& gemm = summary->kernels[0];
  EXPECT_EQ(gemm.operation, "gemm");
  EXPECT_EQ(gemm.kernel, "k");
  EXPECT_EQ(gemm.count, 3u);
  EXPECT_EQ(gemm.total_cycles, 60u);
  EXPECT_EQ(gemm.min_cycles, 10u);
  EXPECT_EQ(gemm.max_cycles, 30u);
  EXPECT_DOUBLE_EQ(gemm.mean_cycles, 20.0);
  EXPECT_DOUBLE_EQ(gemm.median_cycles, 20.0);
  EXPECT_DOUBLE_EQ(gemm.share, 60.0 / 103.0);
  EXPECT_EQ(gemm.tiles, 2u);
  // These figures are taken over the sums per tile, not over samples: tile 10 has 10 + 30 = 40
  // cycles and tile 20 has 20, so the mean is 30.
  EXPECT_EQ(gemm.tile_min_cycles, 20u);
  EXPECT_EQ(gemm.tile_max_cycles, 40u);
  EXPECT_DOUBLE_EQ(gemm.tile_mean_cycles, 30.0);

  const auto& sync = summary->kernels[1];
  EXPECT_EQ(sync.kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(sync.total_cycles, 37u);
  // The counter has 32 bits, and the difference is taken modulo 2^32: 0x10 - 0xFFFFFFF0 = 0x20 =
  // 32.
  EXPECT_EQ(sync.max_cycles, 32u);             // the wrapped sample
  EXPECT_DOUBLE_EQ(sync.median_cycles, 18.5);  // an even count: the mean of the middle two
  EXPECT_EQ(sync.tile_min_cycles, 5u);

  // Equal totals: Compute comes before Idle.
  EXPECT_EQ(summary->kernels[2].kernel, "k2");
  EXPECT_EQ(summary->kernels[3].kind, ProfileStepKind::Idle);
}

TEST(KernelSummary, CsvAndTableCarryEveryRow) {
  auto report = fixture();
  // The name holds a comma, quotes and an escape byte, which the two outputs treat differently.
  report.tiles[2].samples[0].step.operation = "idle, \"quoted\"\x1B[31m";
  const auto summary = summarize(report);
  ASSERT_THAT(summary, tarn_testing::Succeeded());

  const std::string csv = tarn_report::summary_csv(*summary);
  // The CSV keeps the data as it is: the field is quoted, its quotes are doubled and the escape
  // byte stays. Means in cycles have one decimal, while 18.5 cycles show as 18 in the microsecond
  // columns.
  EXPECT_EQ(csv,
            "kind,operation,kernel,count,total_cycles,total_us,share,mean_cycles,mean_us,median_cycles,median_us,"
            "min_cycles,min_us,max_cycles,max_us,tiles,tile_min_cycles,tile_mean_cycles,tile_max_cycles\n"
            "Compute,gemm,k,3,60,60,0.582524,20.0,20,20.0,20,10,10,30,30,2,20,30.0,40\n"
            "Synchronization,sync,,2,37,37,0.359223,18.5,18,18.5,18,5,5,32,32,2,5,18.5,32\n"
            "Compute,gemm,k2,1,3,3,0.029126,3.0,3,3.0,3,3,3,3,3,1,3,3.0,3\n"
            "Idle,\"idle, \"\"quoted\"\"\x1B[31m\",,1,3,3,0.029126,3.0,3,3.0,3,3,3,3,3,1,3,3.0,3\n");

  const std::string table = tarn_report::summary_table(*summary);
  EXPECT_NE(table.find("7 samples on 3 tiles, 103.0 us summed over tiles (103 cycles) at 1.000 MHz"),
            std::string::npos);
  EXPECT_NE(table.find("58.25 %"), std::string::npos);  // gemm's share
  // The table is meant for a terminal, where a raw escape byte would change the colours, so the
  // byte is written out as text.
  EXPECT_NE(table.find("idle, \"quoted\"\\x1b[31m"), std::string::npos);
  EXPECT_EQ(table.find('\x1B'), std::string::npos);
  EXPECT_LT(table.find("gemm  "), table.find("sync"));
}

TEST(KernelSummary, EmptyReportsAndZeroHertz) {
  // A report without tiles still needs a clock, but any value other than zero will do.
  const auto empty = summarize(ProfileReport{.clock_hz = 5});
  ASSERT_THAT(empty, tarn_testing::Succeeded());
  EXPECT_THAT(empty->kernels, ::testing::IsEmpty());
  EXPECT_EQ(empty->total_cycles, 0u);
  EXPECT_NE(tarn_report::summary_table(*empty).find("0 samples on 0 tiles"), std::string::npos);

  // The clock is checked even when there are no samples to convert, so the error does not depend
  // on the contents of the report.
  const auto refused = summarize(ProfileReport{.clock_hz = 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "profile clock_hz is 0: cycles cannot be turned into time");
}

}  // namespace
