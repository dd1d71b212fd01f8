#include "tarn/runtime/blocked_data/f143.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

#include "f143_kernels.hpp"

namespace tarn_runtime::blocked_data {
namespace {

// Encoding parameters of every scale, -128 first.
constexpr std::array<kernels::EncodeParams, 256> kEncodeParams = [] {
  std::array<kernels::EncodeParams, 256> params{};
  for (int scale = -128; scale <= 127; ++scale)
    params[static_cast<std::size_t>(scale + 128)] = kernels::encode_params(static_cast<std::int8_t>(scale));
  return params;
}();

}  // namespace

namespace kernels {

std::int8_t scale_for_maximum(std::uint32_t bits) noexcept {
  if (bits == 0) return 0;
  const auto biased_exponent = static_cast<int>(bits >> 23);
  // A subnormal maximum lies far below 240 × 2^-32.
  if (biased_exponent == 0) return -32;
  const std::uint32_t mantissa = bits & 0x7FFFFF;
  constexpr std::uint32_t kMantissaOf240 = 0x700000;
  if (mantissa > kMantissaOf240 && mantissa <= kMantissaOf240 + kScaleLogarithmWindow) {
    const float scale = std::ceil(std::log2(std::bit_cast<float>(bits) / 240.0f));
    return static_cast<std::int8_t>(std::clamp(scale, -32.0f, 31.0f));
  }
  // maximum = 1.m × 2^(biased - 127) and 240 = 1.875 × 2^7.
  const int scale = biased_exponent - 134 + (mantissa > kMantissaOf240 ? 1 : 0);
  return static_cast<std::int8_t>(std::clamp(scale, -32, 31));
}

}  // namespace kernels

std::int8_t f143_scale(std::span<const float> values) noexcept {
  const auto isa = kernels::best_isa();
  bool finite = true;
  return kernels::scale_for_maximum(kernels::max_finite_magnitude(isa, values, finite));
}

std::uint8_t f143_from_f32(float value, std::int8_t scale) noexcept {
  const auto& params = kEncodeParams[static_cast<std::size_t>(scale + 128)];
  return kernels::encode_value(value * params.prescale, params);
}

float f143_to_f32(std::uint8_t bits, std::int8_t scale) noexcept {
  if (bits == 0x80) return std::numeric_limits<float>::quiet_NaN();
  // Exact: a code has at most four significant bits and its scaled value is
  // at least 2^-138, so the product only rounds when it overflows.
  return kernels::kCodeValues[bits] * std::bit_cast<float>(kernels::power_of_two_bits(scale));
}

}  // namespace tarn_runtime::blocked_data
