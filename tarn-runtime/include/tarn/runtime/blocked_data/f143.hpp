// Eight-bit floats in the 1-4-3 layout (1 sign, 4 exponent, 3 mantissa bits:
// exponent bias 8, subnormals, largest finite value 240, one NaN code 0x80,
// no infinities, no negative zero), where a block of values shares one
// power-of-two scale k and a code stands for its value × 2^k.
//
// f143_scale picks the block's scale so that its largest finite magnitude
// fits under 240; f143_from_f32 rounds to the nearest code (ties to the even
// mantissa) and saturates to ±240, never producing NaN from a number;
// f143_to_f32 is exact. Every input has a result. For whole blocks see
// f143_block.hpp.
//
//   const float block[] = {100.0f, -3.5f};
//   const std::int8_t scale = f143_scale(block);            // -1: 100 × 2 = 200 <= 240
//   const std::uint8_t code = f143_from_f32(100.0f, scale);  // 0x7C: 200 ties between 192 and 208
//   f143_to_f32(code, scale);                                // 96.0f
#pragma once

#include <cstdint>
#include <span>

namespace tarn_runtime::blocked_data {

// The scale of a block: ceil(log2(maximum / 240)) in single precision for the
// largest finite magnitude, clamped to -32 … 31; 0 when there is no finite
// nonzero value. NaN and infinite values are skipped.
[[nodiscard]] std::int8_t f143_scale(std::span<const float> values) noexcept;

// The code of value × 2^-scale. NaN gives 0x80; a value that rounds to zero
// gives 0x00 whatever its sign; magnitudes from 240 up (infinity included)
// give ±240 (0x7F, 0xFF).
[[nodiscard]] std::uint8_t f143_from_f32(float value, std::int8_t scale) noexcept;

// The value of a code times 2^scale; 0x80 gives the positive quiet NaN.
[[nodiscard]] float f143_to_f32(std::uint8_t bits, std::int8_t scale) noexcept;

}  // namespace tarn_runtime::blocked_data
