#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "cases.hpp"
#include "tarn/runtime/blocked_data/f143.hpp"

namespace tarn_runtime::blocked_data::tests {

void f143_encoding_matches_documented_rounding_examples() {
  // Codes step by 0.5 between 4 and 8 and by 1 between 8 and 16; ties go to
  // the even mantissa.
  const struct {
    float value;
    std::uint8_t code;
  } examples[] = {
      {7.0f, 0x56}, {7.25f, 0x56}, {7.5f, 0x57}, {7.75f, 0x58}, {8.0f, 0x58}, {8.5f, 0x58}, {9.0f, 0x59}, {9.5f, 0x5A},
  };
  for (const auto& example : examples) {
    EXPECT_EQ(f143_from_f32(example.value, 0), example.code) << example.value;
  }
}

void finite_f143_values_round_trip_for_every_scale() {
  for (int scale = -32; scale <= 31; ++scale) {
    const auto k = static_cast<std::int8_t>(scale);
    for (int code = 0; code <= 0xFF; ++code) {
      if (code == 0x80) continue;
      const auto bits = static_cast<std::uint8_t>(code);
      ASSERT_EQ(f143_from_f32(f143_to_f32(bits, k), k), bits) << "code " << code << " scale " << scale;
    }
  }
}

void selected_scale_uses_the_available_normal_range() {
  const struct {
    float maximum;
    std::int8_t scale;
    float scaled;
  } blocks[] = {
      {0.001f, -17, 131.072f}, {0.1f, -11, 204.8f}, {1.0f, -7, 128.0f}, {100.0f, -1, 200.0f}, {10000.0f, 6, 156.25f},
  };
  for (const auto& block : blocks) {
    const float values[] = {block.maximum, -block.maximum};
    const std::int8_t scale = f143_scale(values);
    const float scaled = std::ldexp(block.maximum, -scale);
    EXPECT_LE(scaled, 240.0f) << block.maximum;
    EXPECT_TRUE(scale == -32 || scaled > 120.0f) << block.maximum;
    EXPECT_EQ(scale, block.scale) << block.maximum;
    EXPECT_EQ(scaled, block.scaled) << block.maximum;
  }
}

}  // namespace tarn_runtime::blocked_data::tests
