#include <gtest/gtest.h>

#include <cstdint>

#include "cases.hpp"
#include "tarn/runtime/host_transfer.hpp"

namespace tarn_runtime::tests {

void host_phase_count_defers_the_last_rendezvous() {
  const auto none = host_transfer_phase_count(0);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(*none, 0u);
  for (std::uint32_t transfers = 1; transfers <= 1023; ++transfers) {
    const auto phases = host_transfer_phase_count(transfers);
    ASSERT_TRUE(phases.has_value()) << transfers << ": " << phases.error().message();
    EXPECT_EQ((*phases + 1) / 2, transfers);
    EXPECT_EQ(*phases % 2, 1u) << transfers;
  }
}

}  // namespace tarn_runtime::tests
