#include "tarn/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Text, NumbersAndAddresses) {
  EXPECT_EQ(tarn::text::decimal(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(tarn::text::decimal(std::uint8_t{6}), "6");
  EXPECT_EQ(tarn::text::hex_address(0xABC), "0xabc");
  EXPECT_EQ(tarn::text::hex_address(0), "0x0");
  EXPECT_EQ(tarn::text::hex_address(0x80000), "0x80000");
}

TEST(Text, ShapesJoinWithX) {
  const std::vector<std::size_t> cube{64, 64, 64};
  EXPECT_EQ(tarn::text::join_dimensions(cube), "64x64x64");
  EXPECT_EQ(tarn::text::join_dimensions(std::vector<std::size_t>{16}), "16");
  EXPECT_EQ(tarn::text::join_dimensions(std::vector<std::size_t>{}), "");
}

}  // namespace
