// Internal to blocked_data: the kernel sets behind the dispatch of
// f143_kernels.cpp. Each instruction set's file defines the five kernels
// of f143_kernels.hpp, without the instruction set argument, in a
// namespace of its own:
//
//   f143_portable.cpp   plain C++ loops, for every processor
//   f143_avx2.cpp       AVX2 (with FMA) primitives, and f143_vector_kernels.inc over them
//   f143_avx512.cpp     AVX-512 primitives, and f143_vector_kernels.inc over them
//
// A set may only be called where isa_supported says the processor has it:
//
//   if (kernels::isa_supported(Isa::Avx2)) kernels::avx2::encode_blocks(values, 32, codes, scales);
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "f143_kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TARN_F143_X86 1
#endif

namespace tarn_runtime::blocked_data::kernels {

// 2^scale for every scale, -128 first: the factor that decoding applies to a
// code's value at scale 0.
inline constexpr std::array<float, 256> kScaleFactors = [] {
  std::array<float, 256> factors{};
  for (int scale = -128; scale <= 127; ++scale)
    factors[static_cast<std::size_t>(scale + 128)] = std::bit_cast<float>(power_of_two_bits(scale));
  return factors;
}();

[[gnu::always_inline]] inline const float& scale_factor(std::int8_t scale) {
  return kScaleFactors[static_cast<std::size_t>(scale + 128)];
}

// Four vector registers. (std::array of vector types drops their alignment
// attributes.)
template <class Vector>
struct Four {
  Vector r[4];
  [[gnu::always_inline]] Vector& operator[](std::size_t i) { return r[i]; }
  [[gnu::always_inline]] const Vector& operator[](std::size_t i) const { return r[i]; }
};

namespace portable {
[[nodiscard]] std::uint32_t max_finite_magnitude(std::span<const float> values, bool& finite);
void encode(std::span<const float> values, std::int8_t scale, bool may_hold_nan, std::span<std::uint8_t> codes);
void decode(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values);
void encode_blocks(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                   std::span<std::int8_t> scales);
void decode_blocks(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                   std::span<float> values);
}  // namespace portable

#if TARN_F143_X86
namespace avx2 {
[[nodiscard]] std::uint32_t max_finite_magnitude(std::span<const float> values, bool& finite);
void encode(std::span<const float> values, std::int8_t scale, bool may_hold_nan, std::span<std::uint8_t> codes);
void decode(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values);
void encode_blocks(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                   std::span<std::int8_t> scales);
void decode_blocks(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                   std::span<float> values);
}  // namespace avx2

namespace avx512 {
[[nodiscard]] std::uint32_t max_finite_magnitude(std::span<const float> values, bool& finite);
void encode(std::span<const float> values, std::int8_t scale, bool may_hold_nan, std::span<std::uint8_t> codes);
void decode(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values);
void encode_blocks(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                   std::span<std::int8_t> scales);
void decode_blocks(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                   std::span<float> values);
}  // namespace avx512
#endif

}  // namespace tarn_runtime::blocked_data::kernels
