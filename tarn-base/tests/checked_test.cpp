#include "tarn/base/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tarn/base/error.hpp"

namespace {

constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();

TEST(Checked, AddSubMulReportOverflowInsteadOfWrapping) {
  EXPECT_EQ(tarn::checked_add<std::uint32_t>(kMax32 - 1, 1), kMax32);
  EXPECT_EQ(tarn::checked_add<std::uint32_t>(kMax32, 1), std::nullopt);
  EXPECT_EQ(tarn::checked_sub<std::uint32_t>(0, 1), std::nullopt);
  EXPECT_EQ(tarn::checked_sub<std::uint32_t>(5, 5), 0u);
  EXPECT_EQ(tarn::checked_mul<std::uint32_t>(0x80000000u, 2), std::nullopt);
  EXPECT_EQ(tarn::checked_mul<std::uint32_t>(0x7FFFFFFFu, 2), 0xFFFFFFFEu);
  EXPECT_EQ(tarn::saturating_add<std::uint32_t>(kMax32, 7), kMax32);
}

TEST(Checked, NarrowingRejectsOrClampsOrKeepsLowBits) {
  EXPECT_EQ(tarn::checked_narrow<std::uint32_t>(std::uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(tarn::checked_narrow<std::uint32_t>(std::uint64_t{kMax32}), kMax32);
  EXPECT_EQ(tarn::saturating_narrow<std::uint32_t>(std::uint64_t{1} << 40), kMax32);
  EXPECT_EQ(tarn::low_bits<std::uint32_t>((std::uint64_t{1} << 32) + 5), 5u);
}

TEST(Checked, ValueOrInternalNamesTheFault) {
  EXPECT_EQ(tarn::value_or_internal(std::optional<int>(3), "unused"), 3);
  try {
    (void)tarn::value_or_internal(std::optional<int>(), "cursor overflow");
    FAIL() << "expected an internal stop";
  } catch (const tarn::InternalError& error) {
    EXPECT_NE(std::string(error.what()).find("cursor overflow"), std::string::npos);
  }
}

}  // namespace
