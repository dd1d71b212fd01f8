#include "tarn/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

TEST(Text, NumbersAndAddresses) {
  EXPECT_EQ(tarn::text::decimal(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(tarn::text::decimal(std::uint8_t{6}), "6");
  EXPECT_EQ(tarn::text::hex_address(0xABC), "0xabc");
  EXPECT_EQ(tarn::text::hex_address(0), "0x0");
  EXPECT_EQ(tarn::text::hex_address(0x80000), "0x80000");
}

TEST(Text, OnlyTheDecimalsItWritesAreReadBack) {
  using tarn::text::parse_decimal;
  EXPECT_EQ(parse_decimal("0"), 0u);
  EXPECT_EQ(parse_decimal("4096"), 4096u);
  EXPECT_EQ(parse_decimal("18446744073709551615"), UINT64_MAX);
  for (const char* other : {"", "007", "00", "-1", "+5", " 5", "5 ", "1e3", "0x10", "18446744073709551616",
                            "99999999999999999999", "123456789012345678901"}) {
    EXPECT_EQ(parse_decimal(other), std::nullopt) << other;
  }
}

TEST(Text, ShapesJoinWithX) {
  const std::vector<std::size_t> cube{64, 64, 64};
  EXPECT_EQ(tarn::text::join_dimensions(cube), "64x64x64");
  EXPECT_EQ(tarn::text::join_dimensions(std::vector<std::size_t>{16}), "16");
  EXPECT_EQ(tarn::text::join_dimensions(std::vector<std::size_t>{}), "");
}

}  // namespace
