#include "tarn/runtime/blocked_data/f143.hpp"

#include <bit>
#include <limits>

#include "f143_kernels.hpp"

namespace tarn_runtime::blocked_data {

std::int8_t f143_scale(std::span<const float> values) noexcept {
  bool finite = true;
  return kernels::scale_for_maximum(kernels::max_finite_magnitude(kernels::active_isa(), values, finite));
}

std::uint8_t f143_from_f32(float value, std::int8_t scale) noexcept {
  const auto& params = kernels::params_for(scale);
  return kernels::encode_value(value * params.prescale, params);
}

float f143_to_f32(std::uint8_t bits, std::int8_t scale) noexcept {
  if (bits == 0x80) return std::numeric_limits<float>::quiet_NaN();
  // Exact: a code has at most four significant bits and its scaled value is
  // at least 2^-138, so the product only rounds when it overflows.
  return kernels::kCodeValues[bits] * std::bit_cast<float>(kernels::power_of_two_bits(scale));
}

}  // namespace tarn_runtime::blocked_data
