#include "tarn/runtime/profile_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/runtime/testing/printers.hpp"
#include "tarn/runtime/testing/result_matchers.hpp"

namespace {

using tarn_package::CycleSample;
using tarn_package::ProfileReport;
using tarn_package::ProfileStep;
using tarn_package::ProfileStepKind;
using tarn_runtime::ProfileLayout;
using tarn_runtime::ProfileTileLayout;

constexpr const char* kOffsetError = "profile output offset exceeds host result";
constexpr const char* kRangeError = "profile tile range exceeds host result";

ProfileStep step(std::uint32_t i) {
  return {.local_index = i,
          .phase = i,
          .operation = "step-" + std::to_string(i),
          .kind = ProfileStepKind::Compute,
          .kernel = "test_kernel",
          .metadata = {{"layer", "3"}}};
}

std::vector<ProfileStep> steps(std::uint32_t n) {
  std::vector<ProfileStep> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(step(i));
  return out;
}

// `prefix` bytes of 0xEE, then each value little-endian.
std::vector<std::byte> host_result(std::initializer_list<std::uint32_t> values, std::size_t prefix = 0) {
  std::vector<std::byte> out(prefix, std::byte{0xEE});
  for (const std::uint32_t value : values) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>(value >> shift));
  }
  return out;
}

ProfileTileLayout tile(std::size_t file_offset, std::uint32_t n, bool boundary_samples,
                       std::uint32_t physical_tile = 7) {
  return {.physical_tile = physical_tile,
          .file_offset = file_offset,
          .steps = steps(n),
          .boundary_samples = boundary_samples};
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> cycles(const tarn_package::TileProfile& profile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const CycleSample& sample : profile.samples) out.emplace_back(sample.start_cycle, sample.end_cycle);
  return out;
}

std::string error_of(const tarn::Result<ProfileReport>& result) {
  return result ? std::string("success") : result.error().message();
}

TEST(ProfileLayoutDecode, WithoutTilesOnlyTheOutputOffsetIsChecked) {
  const auto output = host_result({1});
  const auto at_end = ProfileLayout::decode(ProfileLayout{.output_offset = 4, .tiles = {}}, output, 1'500'000'000);
  ASSERT_THAT(at_end, tarn_testing::Succeeded());
  EXPECT_EQ(*at_end, (ProfileReport{.clock_hz = 1'500'000'000, .tiles = {}}));
  EXPECT_EQ(error_of(ProfileLayout::decode(ProfileLayout{.output_offset = 5, .tiles = {}}, output, 1)), kOffsetError);
  EXPECT_EQ(error_of(ProfileLayout::decode(ProfileLayout{.output_offset = 1, .tiles = {}}, {}, 1)), kOffsetError);
}

TEST(ProfileLayoutDecode, TilesWithoutSteps) {
  const auto output = host_result({5, 6});
  // Separate values need no bytes, even at the very end of the region.
  const auto separate =
      ProfileLayout::decode(ProfileLayout{.output_offset = 2, .tiles = {tile(6, 0, false)}}, output, 1);
  ASSERT_THAT(separate, tarn_testing::Succeeded());
  ASSERT_EQ(separate->tiles.size(), 1u);
  EXPECT_EQ(separate->tiles[0].physical_tile, 7u);
  EXPECT_THAT(separate->tiles[0].samples, ::testing::IsEmpty());
  // Boundary values still need the one value before the (absent) first step.
  EXPECT_EQ(error_of(ProfileLayout::decode(ProfileLayout{.output_offset = 2, .tiles = {tile(6, 0, true)}}, output, 1)),
            kRangeError);
  const auto boundary =
      ProfileLayout::decode(ProfileLayout{.output_offset = 2, .tiles = {tile(2, 0, true)}}, output, 1);
  ASSERT_THAT(boundary, tarn_testing::Succeeded());
  EXPECT_THAT(boundary->tiles.at(0).samples, ::testing::IsEmpty());
}

TEST(ProfileLayoutDecode, SeparateValuesNeedEightBytesPerStep) {
  EXPECT_EQ(error_of(ProfileLayout::decode(ProfileLayout{.tiles = {tile(0, 2, false)}}, host_result({11, 23, 47}), 1)),
            kRangeError);
  const auto report =
      ProfileLayout::decode(ProfileLayout{.tiles = {tile(0, 2, false)}}, host_result({11, 23, 23, 47}), 1);
  ASSERT_THAT(report, tarn_testing::Succeeded());
  EXPECT_EQ(cycles(report->tiles.at(0)), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{11, 23}, {23, 47}}));
  EXPECT_EQ(report->tiles[0].samples[1].step, step(1));
}

TEST(ProfileLayoutDecode, OffsetsShiftTilesThatMayOverlapAndValuesAreKeptRaw) {
  // Three junk bytes before the region; the tiles overlap, and the bytes
  // after the last range are never read.
  const auto output = host_result({0xFFFFFFF0, 0x10, 0x89ABCDEF, 0xDEADBEEF}, 3);
  const ProfileLayout layout{.output_offset = 3,
                             .tiles = {tile(4, 1, true, 40), tile(0, 1, false, 41), tile(0, 2, true, 42)}};
  const auto report = ProfileLayout::decode(layout, output, 625'000'000);
  ASSERT_THAT(report, tarn_testing::Succeeded());
  EXPECT_EQ(report->clock_hz, 625'000'000u);
  ASSERT_EQ(report->tiles.size(), 3u);
  EXPECT_EQ(report->tiles[0].physical_tile, 40u);
  EXPECT_EQ(cycles(report->tiles[0]), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x10, 0x89ABCDEF}}));
  // A wrapped counter (end below start) is reported as stored.
  EXPECT_EQ(cycles(report->tiles[1]), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0xFFFFFFF0, 0x10}}));
  EXPECT_EQ(cycles(report->tiles[2]),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0xFFFFFFF0, 0x10}, {0x10, 0x89ABCDEF}}));
  EXPECT_EQ(report->tiles[2].samples[0].step, layout.tiles[2].steps[0]);
}

TEST(ProfileLayoutDecode, ChecksRunTileByTile) {
  const auto output = host_result({1, 2});
  const auto beyond = std::numeric_limits<std::size_t>::max();
  // The first tile's range error comes before the second tile's overflow.
  EXPECT_EQ(
      error_of(ProfileLayout::decode(ProfileLayout{.tiles = {tile(8, 1, true), tile(beyond, 1, false)}}, output, 1)),
      kRangeError);
  // file_offset + size overflowing a size is the one internal stop.
  EXPECT_THROW(
      (void)ProfileLayout::decode(ProfileLayout{.tiles = {tile(0, 1, true), tile(beyond, 1, false)}}, output, 1),
      tarn::InternalError);
  // A huge offset with no bytes to read is a plain range error.
  EXPECT_EQ(error_of(ProfileLayout::decode(ProfileLayout{.tiles = {tile(beyond, 0, false)}}, output, 1)), kRangeError);
}

// Every small layout over every short buffer either decodes the values at
// exactly its offsets or fails with one of the messages that ProfileLayout::decode lists; under the
// sanitizers this also shows that nothing outside the buffer is read.
TEST(ProfileLayoutDecode, EverySmallLayoutDecodesOrFailsWithinTheBuffer) {
  // Byte i holds i, so the value at offset o is o | o+1 << 8 | o+2 << 16 | o+3 << 24.
  const auto value_at = [](std::size_t o) {
    return static_cast<std::uint32_t>(o | (o + 1) << 8 | (o + 2) << 16 | (o + 3) << 24);
  };
  // One layout over one buffer; a case stops at its own first failure.
  const auto check = [&](const std::vector<std::byte>& output, std::size_t output_offset, std::size_t file_offset,
                         std::uint32_t n, bool boundary) {
    const std::size_t length = output.size();
    const ProfileLayout layout{.output_offset = output_offset, .tiles = {tile(file_offset, n, boundary)}};
    const auto report = ProfileLayout::decode(layout, output, 1);
    const std::size_t size = boundary ? 4 * (n + 1) : 8 * n;
    if (output_offset > length) {
      ASSERT_EQ(error_of(report), kOffsetError);
    } else if (file_offset + size > length - output_offset) {
      ASSERT_EQ(error_of(report), kRangeError);
    } else {
      ASSERT_THAT(report, tarn_testing::Succeeded());
      const auto& samples = report->tiles.at(0).samples;
      ASSERT_EQ(samples.size(), n);
      const std::size_t base = output_offset + file_offset;
      const std::size_t stride = boundary ? 4 : 8;
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(samples[k].start_cycle, value_at(base + stride * k));
        ASSERT_EQ(samples[k].end_cycle, value_at(base + stride * k + 4));
      }
    }
  };
  for (std::size_t length = 0; length <= 20; ++length) {
    std::vector<std::byte> output(length);
    for (std::size_t i = 0; i < length; ++i) output[i] = static_cast<std::byte>(i);
    for (std::size_t output_offset = 0; output_offset <= length + 1; ++output_offset) {
      for (std::size_t file_offset = 0; file_offset <= length + 1; ++file_offset) {
        for (std::uint32_t n = 0; n <= 3; ++n) {
          for (const bool boundary : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "length " << length << ", output_offset " << output_offset << ", file_offset "
                         << file_offset << ", steps " << n << ", boundary " << boundary);
            check(output, output_offset, file_offset, n, boundary);
          }
        }
      }
    }
  }
}

}  // namespace
