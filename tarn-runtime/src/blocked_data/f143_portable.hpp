// Internal to blocked_data: the portable loops of the 1-4-3 code, plain C++
// written with mask selects so that GCC vectorises them. The portable
// kernels (f143_portable.cpp) are made of them, and the AVX2 kernels run
// them on the values past their last whole register.
//
//   bool finite = true;
//   const auto scale = scale_for_maximum(portable::max_finite_inline(values, finite));
//   portable::encode_inline(values, scale, codes);
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "f143_kernels.hpp"

namespace tarn_runtime::blocked_data::kernels::portable {

template <bool Prescale>
[[gnu::always_inline]] inline void encode_loop(const float* __restrict values, std::size_t count,
                                               const EncodeParams& shared, std::uint8_t* __restrict codes) {
  // A local copy: stores through codes (bytes) could otherwise alias it.
  const EncodeParams params = shared;
  for (std::size_t i = 0; i < count; ++i) {
    float value = values[i];
    if constexpr (Prescale) value *= params.prescale;
    codes[i] = encode_value(value, params);
  }
}

[[gnu::always_inline]] inline void encode_inline(std::span<const float> values, std::int8_t scale,
                                                 std::span<std::uint8_t> codes) {
  const EncodeParams& params = params_for(scale);
  if (params.prescale == 1.0f) {
    encode_loop<false>(values.data(), values.size(), params, codes.data());
  } else {
    encode_loop<true>(values.data(), values.size(), params, codes.data());
  }
}

// The largest magnitude bits, NaN and infinity included.
[[gnu::always_inline]] inline std::uint32_t max_magnitude_loop(const float* __restrict values, std::size_t count) {
  std::uint32_t maximum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    maximum = std::max(maximum, std::bit_cast<std::uint32_t>(values[i]) & kMagnitudeMask);
  }
  return maximum;
}

[[gnu::always_inline]] inline std::uint32_t max_finite_loop(const float* __restrict values, std::size_t count) {
  std::uint32_t maximum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t magnitude = std::bit_cast<std::uint32_t>(values[i]) & kMagnitudeMask;
    maximum = std::max(maximum, magnitude & (0U - static_cast<std::uint32_t>(magnitude < kInfinityBits)));
  }
  return maximum;
}

// One pass for the common all-finite block, a second only when it is not.
[[gnu::always_inline]] inline std::uint32_t max_finite_inline(std::span<const float> values, bool& finite) {
  const std::uint32_t maximum = max_magnitude_loop(values.data(), values.size());
  finite = maximum < kInfinityBits;
  return finite ? maximum : max_finite_loop(values.data(), values.size());
}

}  // namespace tarn_runtime::blocked_data::kernels::portable
