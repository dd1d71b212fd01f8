/*
 * Checks that n host transfers take 2n - 1 phases, with 0 for no transfers, and that a count too
 * large for 32 bits comes back as an error.
 */
#include "tarn/runtime/host_transfer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

TEST(HostTransferPhaseCount, EveryTransferButTheLastAddsARendezvous) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases{
      {0, 0}, {1, 1}, {2, 3}, {1023, 2045}, {0x7FFFFFFF, 0xFFFFFFFD}};
  for (const auto& [transfers, phases] : cases) {
    const auto result = tarn_runtime::host_transfer_phase_count(transfers);
    EXPECT_THAT(result, tarn_testing::Succeeded()) << transfers;
    if (!result) continue;
    EXPECT_EQ(*result, phases) << transfers;
  }
}

TEST(HostTransferPhaseCount, DoublingBeyond32BitsFails) {
  // For 0x80000000 the result 2n - 1 would be 0xFFFFFFFF and still fit, but doubling alone already
  // gives 2^32, so this is the smallest count that fails.
  for (const std::uint32_t transfers : {0x80000000u, 0xFFFFFFFFu}) {
    const auto result = tarn_runtime::host_transfer_phase_count(transfers);
    EXPECT_FALSE(result.has_value()) << transfers;
    if (result) continue;
    EXPECT_EQ(result.error().message(), "host phase count overflow") << transfers;
  }
}

}  // namespace
