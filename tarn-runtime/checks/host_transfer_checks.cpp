#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "cases.hpp"
#include "tarn/runtime/host_transfer.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace tarn_runtime::tests {

void host_phase_count_defers_the_last_rendezvous() {
  const auto none = host_transfer_phase_count(0);
  ASSERT_THAT(none, tarn_testing::Succeeded());
  EXPECT_EQ(*none, 0u);
  for (std::uint32_t transfers = 1; transfers <= 1023; ++transfers) {
    const auto phases = host_transfer_phase_count(transfers);
    ASSERT_THAT(phases, tarn_testing::Succeeded()) << transfers;
    EXPECT_EQ((*phases + 1) / 2, transfers);
    EXPECT_EQ(*phases % 2, 1u) << transfers;
  }
}

}  // namespace tarn_runtime::tests
