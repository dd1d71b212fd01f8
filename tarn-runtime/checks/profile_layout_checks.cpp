#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "cases.hpp"
#include "tarn/base/text.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace tarn_runtime::tests {

using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;

namespace {

ProfileStep numbered_step(std::uint32_t i) {
  return ProfileStep{.local_index = i,
                     .phase = i,
                     .epoch = 0,
                     .operation = "step-" + tarn::text::decimal(i),
                     .kind = ProfileStepKind::Compute,
                     .kernel = "test_kernel",
                     .metadata = {}};
}

}  // namespace

void boundary_profile_reuses_adjacent_timestamps() {
  const ProfileLayout layout{
      .output_offset = 0,
      .tiles = {ProfileTileLayout{.physical_tile = 7,
                                  .file_offset = 0,
                                  .steps = {numbered_step(0), numbered_step(1)},
                                  .boundary_samples = true}},
  };
  // 11, 23 and 47 as little-endian unsigned 32-bit values.
  constexpr std::array<std::uint8_t, 12> host_result{11, 0, 0, 0, 23, 0, 0, 0, 47, 0, 0, 0};

  const auto report = ProfileLayout::decode(layout, std::as_bytes(std::span(host_result)), 1'500'000'000);

  ASSERT_THAT(report, tarn_testing::Succeeded());
  ASSERT_EQ(report->tiles.size(), 1u);
  const auto& samples = report->tiles[0].samples;
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].start_cycle, 11u);
  EXPECT_EQ(samples[0].end_cycle, 23u);
  EXPECT_EQ(samples[1].start_cycle, 23u);
  EXPECT_EQ(samples[1].end_cycle, 47u);
}

}  // namespace tarn_runtime::tests
