// Internal to blocked_data: the bit-level 1-4-3 arithmetic shared by the
// one-value functions and the block kernels, and the block kernels for each
// instruction set, so that tests and benchmarks can hold every one of them
// against the step-by-step algorithms.
//
//   const auto isa = kernels::active_isa();
//   bool finite = true;
//   const auto scale = kernels::scale_for_maximum(kernels::max_finite_magnitude(isa, values, finite));
//   kernels::encode(isa, values, scale, !finite, codes);
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn_runtime::blocked_data::kernels {

inline constexpr std::uint32_t kMagnitudeMask = 0x7FFFFFFF;
inline constexpr std::uint32_t kExponentMask = 0x7F800000;
inline constexpr std::uint32_t kInfinityBits = 0x7F800000;

// The value of every code at scale 0; 0x80 holds the quiet NaN.
inline constexpr std::array<float, 256> kCodeValues = [] {
  std::array<float, 256> values{};
  for (unsigned code = 0; code < 256; ++code) {
    const unsigned exponent = (code >> 3) & 0x0F;
    const unsigned mantissa = code & 0x07;
    // Normal codes are floats with the exponent rebiased from 8 to 127.
    const float magnitude = exponent == 0 ? static_cast<float>(mantissa) * 0x1p-10f
                                          : std::bit_cast<float>(((exponent + 119) << 23) | (mantissa << 20));
    values[code] = (code & 0x80) != 0 ? -magnitude : magnitude;
  }
  values[0x80] = std::bit_cast<float>(std::uint32_t{0x7FC00000});
  return values;
}();

// The bits of the single-precision 2^e, for e from -149 (the smallest
// subnormal) to 127.
[[nodiscard]] constexpr std::uint32_t power_of_two_bits(int e) noexcept {
  if (e >= -126) return static_cast<std::uint32_t>(e + 127) << 23;
  return std::uint32_t{1} << (e + 149);
}

// Encoding works on the bits of |x|. Magnitudes are clamped to 240 × 2^scale
// (saturation). Then one float addition rounds the magnitude to the code grid
// with ties to even: with b the power of two at or below the magnitude (but
// at least 2^(scale-7), the smallest normal code), y = 2^20 × b has b/8, one
// grid step, as its last place, so the sum y + magnitude counts grid steps q
// in its low bits. q plus 8 × the sum's exponent field is the code plus a
// constant, modulo 256; y carries that constant (a multiple of 8, so the
// parity of ties stays that of q) in its low byte to cancel it.
//
// This holds for scales from -119 to 100, where y, the clamp and every
// threshold are normal floats. Values under other scales are first
// multiplied by 2^64 or 2^-64 (exact where it matters: a product that rounds
// lies far below the smallest code) and encoded under scale ∓ 64.
struct EncodeParams {
  float prescale = 1.0f;
  std::uint32_t cap = 0;               // bits of 240 × 2^scale
  std::uint32_t normal_floor = 0;      // bits of 2^(scale - 7): smallest normal code
  std::uint32_t y_offset = 0;          // 20 exponent steps, plus the folded code offset
  std::uint32_t negative_nonzero = 0;  // bits above which a value is negative and not rounded to zero
};

[[nodiscard]] constexpr EncodeParams encode_params(std::int8_t scale) noexcept {
  EncodeParams params;
  int s = scale;
  if (s < -119) {
    params.prescale = 0x1p64f;
    s += 64;
  } else if (s > 100) {
    params.prescale = 0x1p-64f;
    s -= 64;
  }
  params.cap = power_of_two_bits(s + 7) | 0x700000;
  params.normal_floor = power_of_two_bits(s - 7);
  // With e the biased exponent of b, the code is q + 8 × (e - s - 120) while
  // the sum and y >> 20 give q + 8 × (e + 20).
  const auto code_offset = static_cast<std::uint32_t>(-8 * (s + 140)) & 0xFF;
  params.y_offset = (std::uint32_t{20} << 23) + code_offset;
  // Magnitudes up to 2^(s-11), half the smallest subnormal code, round to 0x00.
  params.negative_nonzero = 0x80000000 | power_of_two_bits(s - 11);
  return params;
}

// The code of `value` (already multiplied by params.prescale). Selects are
// masks so that loops over this vectorise.
[[nodiscard, gnu::always_inline]] inline std::uint8_t encode_value(float value, const EncodeParams& params) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t magnitude = bits & kMagnitudeMask;
  const std::uint32_t nan = 0U - static_cast<std::uint32_t>(magnitude > kInfinityBits);
  const std::uint32_t clamped = std::min(magnitude, params.cap) & ~nan;
  const std::uint32_t y = std::max(clamped & kExponentMask, params.normal_floor) + params.y_offset;
  const auto sum = std::bit_cast<std::uint32_t>(std::bit_cast<float>(clamped) + std::bit_cast<float>(y));
  const std::uint32_t code = sum + (y >> 20);
  const std::uint32_t high_bit = (0U - static_cast<std::uint32_t>(bits > params.negative_nonzero)) | nan;
  return static_cast<std::uint8_t>(code | (high_bit & 0x80));
}

// Encoding parameters of every scale, -128 first.
inline constexpr std::array<EncodeParams, 256> kEncodeParams = [] {
  std::array<EncodeParams, 256> params{};
  for (int scale = -128; scale <= 127; ++scale)
    params[static_cast<std::size_t>(scale + 128)] = encode_params(static_cast<std::int8_t>(scale));
  return params;
}();

[[nodiscard]] inline const EncodeParams& params_for(std::int8_t scale) noexcept {
  return kEncodeParams[static_cast<std::size_t>(scale + 128)];
}

// The scale for a block whose largest finite magnitude has `bits`: the
// smallest k with maximum <= 240 × 2^k, clamped to -32 … 31. The block's own
// rule takes the ceiling of a single-precision logarithm of maximum / 240;
// it agrees with k except for maxima a few ulps above 240 × 2^(k-1), where
// the quotient or its logarithm may round onto the integer below. Those
// maxima take the logarithm itself.
[[nodiscard]] inline std::int8_t scale_for_maximum(std::uint32_t bits) noexcept;

// Mantissas just above 1.875 (the mantissa of 240) that take the logarithm:
// 256 ulps, against the 10 where glibc's log2f disagrees (any faithfully
// rounded logarithm stays within some 40).
inline constexpr std::uint32_t kScaleLogarithmWindow = 0x100;

// The block's own rule: ceil(log2(maximum / 240)) in single precision,
// clamped to -32 … 31.
[[nodiscard]] std::int8_t scale_by_logarithm(std::uint32_t bits) noexcept;

// Inline: the many-block kernels call it once per block.
inline std::int8_t scale_for_maximum(std::uint32_t bits) noexcept {
  if (bits == 0) return 0;
  const auto biased_exponent = static_cast<int>(bits >> 23);
  // A subnormal maximum lies far below 240 × 2^-32.
  if (biased_exponent == 0) return -32;
  const std::uint32_t mantissa = bits & 0x7FFFFF;
  constexpr std::uint32_t kMantissaOf240 = 0x700000;
  if (mantissa > kMantissaOf240 && mantissa <= kMantissaOf240 + kScaleLogarithmWindow) [[unlikely]] {
    return scale_by_logarithm(bits);
  }
  // maximum = 1.m × 2^(biased - 127) and 240 = 1.875 × 2^7.
  const int scale = biased_exponent - 134 + (mantissa > kMantissaOf240 ? 1 : 0);
  return static_cast<std::int8_t>(std::clamp(scale, -32, 31));
}

// The number of blocks of `block` values (the last one may be shorter) in
// `count` values; `block` is not 0.
[[nodiscard]] constexpr std::size_t block_count(std::size_t count, std::size_t block) noexcept {
  return count / block + (count % block != 0 ? 1 : 0);
}

enum class Isa : std::uint8_t { portable, avx2, avx512 };

// AVX2 kernels also need FMA; AVX-512 ones need F, BW, DQ and VBMI.
[[nodiscard]] bool isa_supported(Isa isa) noexcept;
// The widest instruction set the processor supports, found once per process.
[[nodiscard]] Isa best_isa() noexcept;

// The instruction set of the public entry points: best_isa() unless a test or
// benchmark forced another. Read once per call, so a change takes effect from
// the next call on.
[[nodiscard]] Isa active_isa() noexcept;
// Makes the public entry points use `isa`. Returns false and changes nothing
// when the processor lacks it. Every instruction set gives the same bits, so
// this changes speed only.
bool force_isa(Isa isa) noexcept;

// Bits of the largest finite magnitude among `values` (0 when there is none).
// `finite` is set to whether every value was finite.
[[nodiscard]] std::uint32_t max_finite_magnitude(Isa isa, std::span<const float> values, bool& finite) noexcept;

// codes[i] = the code of values[i] under `scale`; `may_hold_nan` false
// promises that no value is NaN. The spans have one length and do not
// overlap.
void encode(Isa isa, std::span<const float> values, std::int8_t scale, bool may_hold_nan,
            std::span<std::uint8_t> codes) noexcept;

// values[i] = the value of codes[i] under `scale`. The spans have one length
// and do not overlap.
void decode(Isa isa, std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) noexcept;

// Blocks of `block` values (the last one may be shorter), each encoded under
// its own scale as by max_finite_magnitude, scale_for_maximum and encode:
// scales[b] is block b's scale. `block` is not 0, codes has the values'
// length, scales has block_count(values.size(), block) entries, and no two
// spans overlap.
void encode_blocks(Isa isa, std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                   std::span<std::int8_t> scales) noexcept;

// Block b of `codes` decoded under scales[b], with the spans as for
// encode_blocks.
void decode_blocks(Isa isa, std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                   std::span<float> values) noexcept;

}  // namespace tarn_runtime::blocked_data::kernels
