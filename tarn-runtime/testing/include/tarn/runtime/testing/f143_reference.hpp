// The 1-4-3 float algorithms written out step by step in single precision,
// with the per-value logarithm, floor and rounding: the definition that the
// library's bit-level and vectorised paths must reproduce exactly. Used by the
// equality tests and as the baseline of the benchmarks; never by the library.
//
//   reference::f143_from_f32(7.25f, 0);  // 0x56: the tie goes to the even mantissa
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

namespace tarn_runtime::blocked_data::reference {

inline std::int8_t f143_scale(std::span<const float> values) {
  float maximum = 0.0f;
  for (const float value : values) {
    if (std::isfinite(value)) maximum = std::max(maximum, std::fabs(value));
  }
  if (maximum == 0.0f) return 0;
  const float scale = std::ceil(std::log2(maximum / 240.0f));
  // Clamped as a float: a subnormal maximum makes the logarithm -infinity.
  return static_cast<std::int8_t>(std::clamp(scale, -32.0f, 31.0f));
}

inline std::uint8_t f143_from_f32(float value, std::int8_t scale) {
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  // |value| × 2^-scale, scaled exactly: the factor 2^-scale itself does not
  // exist in single precision at scale -128 (it would be infinity, turning
  // 0 into NaN and every tiny value into ±240).
  const float magnitude = std::ldexp(std::fabs(value), -scale);
  if (std::isnan(magnitude)) return 0x80;
  if (magnitude == 0.0f) return 0x00;
  if (std::isinf(magnitude) || magnitude >= 240.0f) return sign | 0x7F;
  if (magnitude < 0x1p-7f) {
    const float m = std::nearbyint(magnitude * 1024.0f);
    if (m == 0.0f) return 0x00;
    return static_cast<std::uint8_t>(sign | static_cast<std::uint8_t>(m));
  }
  const float e = std::floor(std::log2(magnitude));
  int exponent = static_cast<int>(e) + 8;
  float mantissa = std::nearbyint((magnitude / std::ldexp(1.0f, static_cast<int>(e)) - 1.0f) * 8.0f);
  if (mantissa == 8.0f) {
    mantissa = 0.0f;
    exponent += 1;
  }
  if (exponent > 15) return sign | 0x7F;
  return static_cast<std::uint8_t>(sign | (exponent << 3) | static_cast<int>(mantissa));
}

inline float f143_to_f32(std::uint8_t bits, std::int8_t scale) {
  if (bits == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const float sign = (bits & 0x80) != 0 ? -1.0f : 1.0f;
  const int exponent = (bits >> 3) & 0x0F;
  const int mantissa = bits & 0x07;
  const float value = exponent == 0 ? static_cast<float>(mantissa) * std::ldexp(1.0f, -10)
                                    : (1.0f + static_cast<float>(mantissa) / 8.0f) * std::ldexp(1.0f, exponent - 8);
  return sign * value * std::ldexp(1.0f, scale);
}

}  // namespace tarn_runtime::blocked_data::reference
