// Block kernels of the 1-4-3 code. The portable loops are plain C++ written
// with mask selects. The AVX2 (with FMA) and AVX-512 (with VBMI byte
// permutes) kernels are written with intrinsics in one shape: clamp, one
// fused multiply-add that rounds to the code grid, one multiply-add of 16-bit
// halves that leaves each code in byte 1 of its lane, and byte shuffles that
// pack codes and signs. Decoding looks each code's value at scale 0 up (or
// builds it from the code's bits) and multiplies by 2^scale, as f143_to_f32
// does. All of them give the bits that the one-value functions give.
#include "f143_kernels.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../cpu_features.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#define TARN_F143_X86 1
// GCC 12's AVX-512 max/min intrinsics read a deliberately undefined vector
// (_mm512_undefined_epi32) and warn about it once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace tarn_runtime::blocked_data::kernels {

std::int8_t scale_by_logarithm(std::uint32_t bits) noexcept {
  const float scale = std::ceil(std::log2(std::bit_cast<float>(bits) / 240.0f));
  return static_cast<std::int8_t>(std::clamp(scale, -32.0f, 31.0f));
}

namespace {

// 2^scale for every scale, -128 first: the factor that decoding applies to a
// code's value at scale 0.
constexpr std::array<float, 256> kScaleFactors = [] {
  std::array<float, 256> factors{};
  for (int scale = -128; scale <= 127; ++scale)
    factors[static_cast<std::size_t>(scale + 128)] = std::bit_cast<float>(power_of_two_bits(scale));
  return factors;
}();

[[gnu::always_inline]] inline const float& scale_factor(std::int8_t scale) {
  return kScaleFactors[static_cast<std::size_t>(scale + 128)];
}

// Calls body(block index, first value, length) for every block of `count`
// values; only the last block may be shorter than `block`.
template <class Body>
[[gnu::always_inline]] inline void for_each_block(std::size_t count, std::size_t block, Body&& body) {
  const std::size_t blocks = block_count(count, block);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * block;
    body(b, start, std::min(block, count - start));
  }
}

// ---- Portable loops --------------------------------------------------------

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

[[gnu::always_inline]] inline void encode_portable_inline(std::span<const float> values, std::int8_t scale,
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
[[gnu::always_inline]] inline std::uint32_t max_finite_portable_inline(std::span<const float> values, bool& finite) {
  const std::uint32_t maximum = max_magnitude_loop(values.data(), values.size());
  finite = maximum < kInfinityBits;
  return finite ? maximum : max_finite_loop(values.data(), values.size());
}

void encode_portable(std::span<const float> values, std::int8_t scale, bool, std::span<std::uint8_t> codes) {
  encode_portable_inline(values, scale, codes);
}

std::uint32_t max_finite_portable(std::span<const float> values, bool& finite) {
  return max_finite_portable_inline(values, finite);
}

void decode_portable(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) {
  // The products of f143_to_f32 (exact, and NaN stays the quiet NaN), once
  // per code point rather than once per value.
  std::array<float, 256> table = kCodeValues;
  const float factor = scale_factor(scale);
  for (float& value : table) value *= factor;
  const std::uint8_t* __restrict in = codes.data();
  float* __restrict out = values.data();
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = table[in[i]];
}

void encode_blocks_portable(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                            std::span<std::int8_t> scales) {
  for_each_block(values.size(), block, [&](std::size_t b, std::size_t start, std::size_t length) {
    bool finite = true;
    const auto scale = scale_for_maximum(max_finite_portable_inline(values.subspan(start, length), finite));
    scales[b] = scale;
    encode_portable_inline(values.subspan(start, length), scale, codes.subspan(start, length));
  });
}

void decode_blocks_portable(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                            std::span<float> values) {
  const std::uint8_t* __restrict in = codes.data();
  float* __restrict out = values.data();
  for_each_block(codes.size(), block, [&](std::size_t b, std::size_t start, std::size_t length) {
    const float factor = scale_factor(scales[b]);
    for (std::size_t i = start; i < start + length; ++i) out[i] = kCodeValues[in[i]] * factor;
  });
}

#if TARN_F143_X86

// Four vector registers. (std::array of vector types drops their alignment
// attributes.)
template <class Vector>
struct Four {
  Vector r[4];
  [[gnu::always_inline]] Vector& operator[](std::size_t i) { return r[i]; }
  [[gnu::always_inline]] const Vector& operator[](std::size_t i) const { return r[i]; }
};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using F8x4 = Four<__m256>;
using F16x4 = Four<__m512>;
using I16x4 = Four<__m512i>;
#pragma GCC diagnostic pop

// ---- AVX2 (with FMA) ----------------------------------------------------------

#define TARN_AVX2 __attribute__((target("avx2,fma")))

TARN_AVX2 inline __m256i splat8(std::uint32_t bits) { return _mm256_set1_epi32(static_cast<int>(bits)); }

TARN_AVX2 inline std::uint32_t reduce_max8(__m256i v) {
  __m128i m = _mm_max_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
}

// pshufb masks that move byte `offset` of each lane of register r (of four)
// to bytes 4r … 4r + 3 of its 128-bit half, zeroing the rest.
template <unsigned Offset>
constexpr std::array<std::array<std::uint8_t, 32>, 4> kAvx2ByteMasks = [] {
  std::array<std::array<std::uint8_t, 32>, 4> masks{};
  for (unsigned r = 0; r < 4; ++r) {
    masks[r].fill(0x80);
    for (unsigned half = 0; half < 2; ++half) {
      for (unsigned lane = 0; lane < 4; ++lane)
        masks[r][16 * half + 4 * r + lane] = static_cast<std::uint8_t>(4 * lane + Offset);
    }
  }
  return masks;
}();

struct Avx2Encode {
  __m256 prescale;
  __m256i magnitude_mask;
  __m256i cap;
  __m256i exponent_mask;
  __m256i normal_floor;
  __m256 y_factor;
  __m256i code_weights;
  __m256i nan_code;
  __m256i code_bytes[4];
  __m256i top_bytes[4];
  __m256i pack_order;
  __m256i byte_7f;
  __m256i byte_80;
};

TARN_AVX2 inline __m256i load32(const std::uint8_t* bytes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

TARN_AVX2 Avx2Encode avx2_encode_constants() {
  Avx2Encode c{
      .prescale = _mm256_set1_ps(1.0f),
      .magnitude_mask = splat8(kMagnitudeMask),
      .cap = _mm256_setzero_si256(),
      .exponent_mask = splat8(kExponentMask),
      .normal_floor = _mm256_setzero_si256(),
      .y_factor = _mm256_setzero_ps(),
      .code_weights = splat8(256 | (16 << 16)),
      .nan_code = splat8(0x8000),
      .pack_order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7),
      .byte_7f = _mm256_set1_epi8(0x7F),
      .byte_80 = _mm256_set1_epi8(static_cast<char>(0x80)),
  };
  for (std::size_t r = 0; r < 4; ++r) {
    c.code_bytes[r] = load32(kAvx2ByteMasks<1>[r].data());
    c.top_bytes[r] = load32(kAvx2ByteMasks<3>[r].data());
  }
  return c;
}

TARN_AVX2 inline void set_scale(Avx2Encode& c, const EncodeParams& params) {
  c.prescale = _mm256_set1_ps(params.prescale);
  c.cap = splat8(params.cap);
  c.normal_floor = splat8(params.normal_floor);
  // 2^20 with the offset's bits as its mantissa.
  c.y_factor = _mm256_castsi256_ps(splat8((std::uint32_t{127} << 23) + params.y_offset));
}

// 8 values to 8 lanes whose byte 1 is the magnitude code (0x80 for NaN), as
// magnitude_codes16 below.
template <bool MayHoldNan>
[[gnu::always_inline]] TARN_AVX2 inline __m256i magnitude_codes8(__m256 value, const Avx2Encode& c) {
  __m256i clamped = _mm256_min_epu32(_mm256_and_si256(_mm256_castps_si256(value), c.magnitude_mask), c.cap);
  __m256i nan = _mm256_setzero_si256();
  if constexpr (MayHoldNan) {
    nan = _mm256_castps_si256(_mm256_cmp_ps(value, value, _CMP_UNORD_Q));
    clamped = _mm256_andnot_si256(nan, clamped);
  }
  const __m256i floor_power = _mm256_max_epu32(_mm256_and_si256(clamped, c.exponent_mask), c.normal_floor);
  const __m256 sum = _mm256_fmadd_ps(_mm256_castsi256_ps(floor_power), c.y_factor, _mm256_castsi256_ps(clamped));
  const __m256i codes = _mm256_madd_epi16(_mm256_castps_si256(sum), c.code_weights);
  // A NaN lane was clamped to zero, whose code is 0.
  if constexpr (MayHoldNan) return _mm256_or_si256(codes, _mm256_and_si256(nan, c.nan_code));
  return codes;
}

// The codes of the first 8 R values of x, in order, in the low 8 R bytes.
template <std::size_t R, bool Prescale, bool MayHoldNan>
[[gnu::always_inline]] TARN_AVX2 inline __m256i encode_registers8(F8x4 x, const Avx2Encode& c) {
  __m256i magnitudes = _mm256_setzero_si256();
  __m256i signs = _mm256_setzero_si256();
  for (std::size_t k = 0; k < R; ++k) {
    if constexpr (Prescale) x[k] = _mm256_mul_ps(x[k], c.prescale);
    magnitudes =
        _mm256_or_si256(magnitudes, _mm256_shuffle_epi8(magnitude_codes8<MayHoldNan>(x[k], c), c.code_bytes[k]));
    signs = _mm256_or_si256(signs, _mm256_shuffle_epi8(_mm256_castps_si256(x[k]), c.top_bytes[k]));
  }
  // Bit 7 where the value is negative and its magnitude code is not 0, as
  // for AVX-512 below.
  const __m256i negative_nonzero = _mm256_and_si256(_mm256_add_epi8(magnitudes, c.byte_7f), signs);
  const __m256i codes = _mm256_or_si256(magnitudes, _mm256_and_si256(negative_nonzero, c.byte_80));
  return _mm256_permutevar8x32_epi32(codes, c.pack_order);
}

template <bool Prescale, bool MayHoldNan>
TARN_AVX2 void encode_avx2_loop(const float* in, std::size_t count, const Avx2Encode& c, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const F8x4 x = {_mm256_loadu_ps(in + i), _mm256_loadu_ps(in + i + 8), _mm256_loadu_ps(in + i + 16),
                    _mm256_loadu_ps(in + i + 24)};
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), encode_registers8<4, Prescale, MayHoldNan>(x, c));
  }
  if (i < count) {
    // The tail through a zero-padded copy: AVX2 has no byte-masked store.
    const std::size_t left = count - i;
    alignas(32) float padded[32] = {};
    std::memcpy(padded, in + i, left * sizeof(float));
    const F8x4 x = {_mm256_load_ps(padded), _mm256_load_ps(padded + 8), _mm256_load_ps(padded + 16),
                    _mm256_load_ps(padded + 24)};
    alignas(32) std::uint8_t codes[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(codes), encode_registers8<4, Prescale, MayHoldNan>(x, c));
    std::memcpy(out + i, codes, left);
  }
}

TARN_AVX2 void encode_avx2(std::span<const float> values, std::int8_t scale, bool may_hold_nan,
                           std::span<std::uint8_t> codes) {
  const EncodeParams& params = params_for(scale);
  Avx2Encode c = avx2_encode_constants();
  set_scale(c, params);
  if (params.prescale != 1.0f) {
    encode_avx2_loop<true, true>(values.data(), values.size(), c, codes.data());
  } else if (may_hold_nan) {
    encode_avx2_loop<false, true>(values.data(), values.size(), c, codes.data());
  } else {
    encode_avx2_loop<false, false>(values.data(), values.size(), c, codes.data());
  }
}

TARN_AVX2 inline __m256i magnitude8(const float* in, __m256i magnitude_mask) {
  return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), magnitude_mask);
}

TARN_AVX2 std::uint32_t max_finite_avx2(std::span<const float> values, bool& finite) {
  const float* in = values.data();
  const std::size_t count = values.size();
  const __m256i magnitude_mask = splat8(kMagnitudeMask);
  __m256i m0 = _mm256_setzero_si256();
  __m256i m1 = m0;
  __m256i m2 = m0;
  __m256i m3 = m0;
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    m0 = _mm256_max_epu32(m0, magnitude8(in + i, magnitude_mask));
    m1 = _mm256_max_epu32(m1, magnitude8(in + i + 8, magnitude_mask));
    m2 = _mm256_max_epu32(m2, magnitude8(in + i + 16, magnitude_mask));
    m3 = _mm256_max_epu32(m3, magnitude8(in + i + 24, magnitude_mask));
  }
  for (; i + 8 <= count; i += 8) m0 = _mm256_max_epu32(m0, magnitude8(in + i, magnitude_mask));
  const std::size_t tail = i;
  std::uint32_t maximum = reduce_max8(_mm256_max_epu32(_mm256_max_epu32(m0, m1), _mm256_max_epu32(m2, m3)));
  maximum = std::max(maximum, max_magnitude_loop(in + tail, count - tail));
  finite = maximum < kInfinityBits;
  if (finite) return maximum;

  // Magnitudes stay below 2^31, so the signed compare orders them.
  const __m256i infinity = splat8(kInfinityBits);
  __m256i m = _mm256_setzero_si256();
  for (i = 0; i + 8 <= count; i += 8) {
    const __m256i bits = magnitude8(in + i, magnitude_mask);
    m = _mm256_max_epu32(m, _mm256_and_si256(bits, _mm256_cmpgt_epi32(infinity, bits)));
  }
  return std::max(reduce_max8(m), max_finite_loop(in + i, count - i));
}

// Values of the 8 codes at `in` under the scale whose 2^scale is `factor`.
// A normal code's bits shifted into place plus 119 (the change of exponent
// bias) in the exponent field are its value; a subnormal code (exponent 0)
// then reads 2^-8 + M × 2^-11, and 2 × that - 2^-7 = M × 2^-10 is exact.
TARN_AVX2 inline __m256 decode8(const std::uint8_t* in, __m256 factor) {
  const __m256i code = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)));
  const __m256i magnitude_code = _mm256_and_si256(code, _mm256_set1_epi32(0x7F));
  const __m256 normal =
      _mm256_castsi256_ps(_mm256_add_epi32(_mm256_slli_epi32(magnitude_code, 20), _mm256_set1_epi32(119 << 23)));
  const __m256 subnormal = _mm256_fmsub_ps(normal, _mm256_set1_ps(2.0f), _mm256_set1_ps(0x1p-7f));
  const __m256i is_subnormal = _mm256_cmpgt_epi32(_mm256_set1_epi32(8), magnitude_code);
  __m256 value = _mm256_blendv_ps(normal, subnormal, _mm256_castsi256_ps(is_subnormal));
  const __m256i sign = _mm256_and_si256(_mm256_slli_epi32(code, 24), _mm256_set1_epi32(static_cast<int>(0x80000000U)));
  value = _mm256_mul_ps(_mm256_or_ps(value, _mm256_castsi256_ps(sign)), factor);
  const __m256i nan = _mm256_cmpeq_epi32(code, _mm256_set1_epi32(0x80));
  return _mm256_blendv_ps(value, _mm256_castsi256_ps(splat8(0x7FC00000)), _mm256_castsi256_ps(nan));
}

TARN_AVX2 inline void decode_span_avx2(const std::uint8_t* in, std::size_t count, std::int8_t scale, float* out) {
  const __m256 factor = _mm256_set1_ps(scale_factor(scale));
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    _mm256_storeu_ps(out + i, decode8(in + i, factor));
    _mm256_storeu_ps(out + i + 8, decode8(in + i + 8, factor));
    _mm256_storeu_ps(out + i + 16, decode8(in + i + 16, factor));
    _mm256_storeu_ps(out + i + 24, decode8(in + i + 24, factor));
  }
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, decode8(in + i, factor));
  for (; i < count; ++i) out[i] = kCodeValues[in[i]] * scale_factor(scale);
}

TARN_AVX2 void decode_avx2(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) {
  decode_span_avx2(codes.data(), codes.size(), scale, values.data());
}

TARN_AVX2 void decode_blocks_avx2(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales,
                                  std::size_t block, std::span<float> values) {
  const std::size_t blocks = block_count(codes.size(), block);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * block;
    decode_span_avx2(codes.data() + start, std::min(block, codes.size() - start), scales[b], values.data() + start);
  }
}

// Blocks of up to 8 R values, each loaded once: the maximum and the codes
// come from the same registers.
template <std::size_t R>
TARN_AVX2 void encode_small_blocks_avx2(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                                        std::span<std::int8_t> scales) {
  Avx2Encode c = avx2_encode_constants();
  const __m256i infinity = splat8(kInfinityBits);
  alignas(32) float padded[32];  // a short block, zero past its end
  const std::size_t blocks = block_count(values.size(), block);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * block;
    const std::size_t length = std::min(block, values.size() - start);
    const float* in = values.data() + start;
    if (length != 8 * R) {
      std::fill(std::begin(padded), std::end(padded), 0.0f);
      std::memcpy(padded, in, length * sizeof(float));
      in = padded;
    }
    F8x4 x;
    __m256i maximum = _mm256_setzero_si256();
    for (std::size_t k = 0; k < R; ++k) {
      x[k] = _mm256_loadu_ps(in + 8 * k);
      maximum = _mm256_max_epu32(maximum, _mm256_and_si256(_mm256_castps_si256(x[k]), c.magnitude_mask));
    }
    std::uint32_t largest = reduce_max8(maximum);
    const bool finite = largest < kInfinityBits;
    if (!finite) {
      maximum = _mm256_setzero_si256();
      for (std::size_t k = 0; k < R; ++k) {
        const __m256i bits = _mm256_and_si256(_mm256_castps_si256(x[k]), c.magnitude_mask);
        maximum = _mm256_max_epu32(maximum, _mm256_and_si256(bits, _mm256_cmpgt_epi32(infinity, bits)));
      }
      largest = reduce_max8(maximum);
    }
    const std::int8_t scale = scale_for_maximum(largest);
    scales[b] = scale;
    // Block scales lie in -32 … 31: no prescaling.
    set_scale(c, params_for(scale));
    const __m256i packed = finite ? encode_registers8<R, false, false>(x, c) : encode_registers8<R, false, true>(x, c);
    std::uint8_t* out = codes.data() + start;
    if (length == 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    } else if (length == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    } else {
      alignas(32) std::uint8_t bytes[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), packed);
      std::memcpy(out, bytes, length);
    }
  }
}

TARN_AVX2 void encode_blocks_avx2(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                                  std::span<std::int8_t> scales) {
  switch (block_count(block, 8)) {
    case 1:
      return encode_small_blocks_avx2<1>(values, block, codes, scales);
    case 2:
      return encode_small_blocks_avx2<2>(values, block, codes, scales);
    case 3:
      return encode_small_blocks_avx2<3>(values, block, codes, scales);
    case 4:
      return encode_small_blocks_avx2<4>(values, block, codes, scales);
    default:
      break;
  }
  // Longer blocks: one pass for the maximum, a second (from cache) for codes.
  const std::size_t blocks = block_count(values.size(), block);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * block;
    const std::size_t length = std::min(block, values.size() - start);
    bool finite = true;
    const auto scale = scale_for_maximum(max_finite_avx2(values.subspan(start, length), finite));
    scales[b] = scale;
    encode_avx2(values.subspan(start, length), scale, !finite, codes.subspan(start, length));
  }
}

#undef TARN_AVX2

// ---- AVX-512 ----------------------------------------------------------------

#define TARN_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi")))

TARN_AVX512 inline __mmask16 first_lanes16(std::size_t count) {
  return static_cast<__mmask16>(count >= 16 ? 0xFFFFU : (1U << count) - 1U);
}

TARN_AVX512 inline __mmask64 first_lanes64(std::size_t count) {
  return static_cast<__mmask64>(count >= 64 ? ~0ULL : (1ULL << count) - 1ULL);
}

// Values first … first + 15 of the `count` at `in`, zero past the end.
TARN_AVX512 inline __m512 load_lanes(const float* in, std::size_t count, std::size_t first) {
  return first < count ? _mm512_maskz_loadu_ps(first_lanes16(count - first), in + first) : _mm512_setzero_ps();
}

TARN_AVX512 inline __m512i splat(std::uint32_t bits) { return _mm512_set1_epi32(static_cast<int>(bits)); }

TARN_AVX512 std::uint32_t max_finite_avx512(std::span<const float> values, bool& finite) {
  const float* in = values.data();
  const std::size_t count = values.size();
  const __m512i magnitude_mask = splat(kMagnitudeMask);
  __m512i m0 = _mm512_setzero_si512();
  __m512i m1 = m0;
  __m512i m2 = m0;
  __m512i m3 = m0;
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    m0 = _mm512_max_epu32(m0, _mm512_and_si512(_mm512_loadu_si512(in + i), magnitude_mask));
    m1 = _mm512_max_epu32(m1, _mm512_and_si512(_mm512_loadu_si512(in + i + 16), magnitude_mask));
    m2 = _mm512_max_epu32(m2, _mm512_and_si512(_mm512_loadu_si512(in + i + 32), magnitude_mask));
    m3 = _mm512_max_epu32(m3, _mm512_and_si512(_mm512_loadu_si512(in + i + 48), magnitude_mask));
  }
  for (; i < count; i += 16) {
    const __m512i bits = _mm512_maskz_loadu_epi32(first_lanes16(count - i), in + i);
    m0 = _mm512_max_epu32(m0, _mm512_and_si512(bits, magnitude_mask));
  }
  const std::uint32_t maximum =
      _mm512_reduce_max_epu32(_mm512_max_epu32(_mm512_max_epu32(m0, m1), _mm512_max_epu32(m2, m3)));
  finite = maximum < kInfinityBits;
  if (finite) return maximum;

  const __m512i infinity = splat(kInfinityBits);
  __m512i m = _mm512_setzero_si512();
  for (i = 0; i < count; i += 16) {
    const __m512i magnitude =
        _mm512_and_si512(_mm512_maskz_loadu_epi32(first_lanes16(count - i), in + i), magnitude_mask);
    m = _mm512_mask_max_epu32(m, _mm512_cmplt_epu32_mask(magnitude, infinity), m, magnitude);
  }
  return _mm512_reduce_max_epu32(m);
}

struct Avx512Encode {
  __m512 prescale;
  __m512i magnitude_mask;
  __m512 cap;
  __m512i exponent_mask;
  __m512i normal_floor;
  __m512 y_factor;
  __m512i code_weights;
  __m512i nan_code;
  __m512i code_bytes;
  __m512i top_bytes;
  __m512i byte_7f;
  __m512i byte_80;
};

// 16 values to 16 lanes whose byte 1 is the magnitude code (0x80 for NaN).
template <bool MayHoldNan>
[[gnu::always_inline]] TARN_AVX512 inline __m512i magnitude_codes16(__m512 value, const Avx512Encode& c) {
  // min(|value|, 240 × 2^scale) with the sign cleared (range op 0xA: smaller
  // magnitude, sign bit 0); NaN lanes become 0.
  __m512 clamped;
  __mmask16 nan = 0;
  if constexpr (MayHoldNan) {
    nan = _mm512_cmp_ps_mask(value, value, _CMP_UNORD_Q);
    clamped = _mm512_maskz_range_ps(static_cast<__mmask16>(~nan), value, c.cap, 0x0A);
  } else {
    clamped = _mm512_range_ps(value, c.cap, 0x0A);
  }
  // 2^ebb, then y + clamped in one rounding: y = 2^ebb × y_factor is exactly
  // the y of encode_value (2^(ebb + 20) with the code offset in its low bits).
  const __m512i floor_power =
      _mm512_max_epu32(_mm512_and_si512(_mm512_castps_si512(clamped), c.exponent_mask), c.normal_floor);
  const __m512 sum = _mm512_fmadd_ps(_mm512_castsi512_ps(floor_power), c.y_factor, clamped);
  // low half × 256 + high half × 16 puts (q + 8 × exponent field) in byte 1:
  // the code, as in encode_value, without a shift and an add.
  const __m512i codes = _mm512_madd_epi16(_mm512_castps_si512(sum), c.code_weights);
  if constexpr (MayHoldNan) return _mm512_mask_mov_epi32(codes, nan, c.nan_code);
  return codes;
}

// Byte `index` of each lane of the first R registers, in order.
template <std::size_t R>
[[gnu::always_inline]] TARN_AVX512 inline __m512i gather_bytes(const I16x4& v, __m512i index) {
  if constexpr (R == 1) return _mm512_permutexvar_epi8(index, v[0]);
  const __m512i low = _mm512_permutex2var_epi8(v[0], index, v[1]);
  if constexpr (R == 2) return low;
  const __m512i high = R == 3 ? _mm512_permutexvar_epi8(index, v[2]) : _mm512_permutex2var_epi8(v[2], index, v[3]);
  return _mm512_inserti64x4(low, _mm512_castsi512_si256(high), 1);
}

// The codes of the first 16 R values of x, in order. Bit 7 is set where the
// value is negative and its magnitude code is not 0 (code + 0x7F carries into
// bit 7 exactly then), and for NaN, whose magnitude code is 0x80 already. No
// mask registers: their compares and unpacks cost more here than byte
// arithmetic.
template <std::size_t R, bool Prescale, bool MayHoldNan>
[[gnu::always_inline]] TARN_AVX512 inline __m512i encode_registers16(F16x4 x, const Avx512Encode& c) {
  I16x4 magnitudes{};
  I16x4 bits{};
  for (std::size_t r = 0; r < R; ++r) {
    if constexpr (Prescale) x[r] = _mm512_mul_ps(x[r], c.prescale);
    magnitudes[r] = magnitude_codes16<MayHoldNan>(x[r], c);
    bits[r] = _mm512_castps_si512(x[r]);
  }
  const __m512i codes = gather_bytes<R>(magnitudes, c.code_bytes);
  const __m512i signs = gather_bytes<R>(bits, c.top_bytes);
  const __m512i negative_nonzero = _mm512_and_si512(_mm512_add_epi8(codes, c.byte_7f), signs);
  return _mm512_ternarylogic_epi32(codes, negative_nonzero, c.byte_80, 0xF8);  // a | (b & c)
}

// Byte 1 (codes) and byte 3 (sign and exponent) of every lane of two registers.
alignas(64) constexpr std::array<std::uint8_t, 64> kCodeBytes = [] {
  std::array<std::uint8_t, 64> index{};
  for (unsigned i = 0; i < 32; ++i) index[i] = static_cast<std::uint8_t>(4 * i + 1);
  return index;
}();
alignas(64) constexpr std::array<std::uint8_t, 64> kTopBytes = [] {
  std::array<std::uint8_t, 64> index{};
  for (unsigned i = 0; i < 32; ++i) index[i] = static_cast<std::uint8_t>(4 * i + 3);
  return index;
}();

TARN_AVX512 inline Avx512Encode avx512_encode_constants() {
  return Avx512Encode{
      .prescale = _mm512_set1_ps(1.0f),
      .magnitude_mask = splat(kMagnitudeMask),
      .cap = _mm512_setzero_ps(),
      .exponent_mask = splat(kExponentMask),
      .normal_floor = _mm512_setzero_si512(),
      .y_factor = _mm512_setzero_ps(),
      .code_weights = splat(256 | (16 << 16)),
      .nan_code = splat(0x8000),
      .code_bytes = _mm512_load_si512(kCodeBytes.data()),
      .top_bytes = _mm512_load_si512(kTopBytes.data()),
      .byte_7f = _mm512_set1_epi8(0x7F),
      .byte_80 = _mm512_set1_epi8(static_cast<char>(0x80)),
  };
}

TARN_AVX512 inline void set_scale(Avx512Encode& c, const EncodeParams& params) {
  c.prescale = _mm512_set1_ps(params.prescale);
  c.cap = _mm512_castsi512_ps(splat(params.cap));
  c.normal_floor = splat(params.normal_floor);
  // 2^20 with the offset's bits as its mantissa.
  c.y_factor = _mm512_castsi512_ps(splat((std::uint32_t{127} << 23) + params.y_offset));
}

template <bool Prescale, bool MayHoldNan>
TARN_AVX512 void encode_avx512_loop(const float* in, std::size_t count, const Avx512Encode& c, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const F16x4 x = {_mm512_loadu_ps(in + i), _mm512_loadu_ps(in + i + 16), _mm512_loadu_ps(in + i + 32),
                     _mm512_loadu_ps(in + i + 48)};
    _mm512_storeu_si512(out + i, encode_registers16<4, Prescale, MayHoldNan>(x, c));
  }
  if (i < count) {
    const std::size_t left = count - i;
    in += i;
    const F16x4 x = {load_lanes(in, left, 0), load_lanes(in, left, 16), load_lanes(in, left, 32),
                     load_lanes(in, left, 48)};
    _mm512_mask_storeu_epi8(out + i, first_lanes64(left), encode_registers16<4, Prescale, MayHoldNan>(x, c));
  }
}

TARN_AVX512 void encode_avx512(std::span<const float> values, std::int8_t scale, bool may_hold_nan,
                               std::span<std::uint8_t> codes) {
  const EncodeParams& params = params_for(scale);
  Avx512Encode c = avx512_encode_constants();
  set_scale(c, params);
  const float* in = values.data();
  std::uint8_t* out = codes.data();
  if (params.prescale != 1.0f) {
    encode_avx512_loop<true, true>(in, values.size(), c, out);
  } else if (may_hold_nan) {
    encode_avx512_loop<false, true>(in, values.size(), c, out);
  } else {
    encode_avx512_loop<false, false>(in, values.size(), c, out);
  }
}

// Blocks of up to 16 R values, each loaded once: the maximum and the codes
// come from the same registers.
template <std::size_t R>
TARN_AVX512 void encode_small_blocks_avx512(std::span<const float> values, std::size_t block,
                                            std::span<std::uint8_t> codes, std::span<std::int8_t> scales) {
  Avx512Encode c = avx512_encode_constants();
  const __m512i infinity = splat(kInfinityBits);
  std::array<__mmask16, 4> full{};
  for (std::size_t r = 0; r < R; ++r) full[r] = first_lanes16(block - 16 * r);
  const std::size_t blocks = block_count(values.size(), block);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * block;
    const std::size_t length = std::min(block, values.size() - start);
    const float* in = values.data() + start;
    F16x4 x{};
    __m512i maximum = _mm512_setzero_si512();
    const bool whole = length == 16 * R;
    for (std::size_t r = 0; r < R; ++r) {
      if (whole) {
        x[r] = _mm512_loadu_ps(in + 16 * r);
      } else {
        const __mmask16 lanes = length == block ? full[r] : first_lanes16(length > 16 * r ? length - 16 * r : 0);
        x[r] = _mm512_maskz_loadu_ps(lanes, in + 16 * r);
      }
      maximum = _mm512_max_epu32(maximum, _mm512_and_si512(_mm512_castps_si512(x[r]), c.magnitude_mask));
    }
    std::uint32_t largest = _mm512_reduce_max_epu32(maximum);
    const bool finite = largest < kInfinityBits;
    if (!finite) {
      maximum = _mm512_setzero_si512();
      for (std::size_t r = 0; r < R; ++r) {
        const __m512i magnitude = _mm512_and_si512(_mm512_castps_si512(x[r]), c.magnitude_mask);
        maximum = _mm512_mask_max_epu32(maximum, _mm512_cmplt_epu32_mask(magnitude, infinity), maximum, magnitude);
      }
      largest = _mm512_reduce_max_epu32(maximum);
    }
    const std::int8_t scale = scale_for_maximum(largest);
    scales[b] = scale;
    // Block scales lie in -32 … 31: no prescaling.
    set_scale(c, params_for(scale));
    const __m512i packed =
        finite ? encode_registers16<R, false, false>(x, c) : encode_registers16<R, false, true>(x, c);
    // Whole stores where the block allows: masked byte stores cost more.
    std::uint8_t* out = codes.data() + start;
    if (length == 64) {
      _mm512_storeu_si512(out, packed);
    } else if (length == 32) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_castsi512_si256(packed));
    } else if (length == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm512_castsi512_si128(packed));
    } else {
      _mm512_mask_storeu_epi8(out, first_lanes64(length), packed);
    }
  }
}

TARN_AVX512 void encode_blocks_avx512(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                                      std::span<std::int8_t> scales) {
  switch (block_count(block, 16)) {
    case 1:
      return encode_small_blocks_avx512<1>(values, block, codes, scales);
    case 2:
      return encode_small_blocks_avx512<2>(values, block, codes, scales);
    case 3:
      return encode_small_blocks_avx512<3>(values, block, codes, scales);
    case 4:
      return encode_small_blocks_avx512<4>(values, block, codes, scales);
    default:
      break;
  }
  // Longer blocks: one pass for the maximum, a second (from cache) for codes.
  const std::size_t blocks = block_count(values.size(), block);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * block;
    const std::size_t length = std::min(block, values.size() - start);
    bool finite = true;
    const auto scale = scale_for_maximum(max_finite_avx512(values.subspan(start, length), finite));
    scales[b] = scale;
    encode_avx512(values.subspan(start, length), scale, !finite, codes.subspan(start, length));
  }
}

// Byte 2 and byte 3 of every positive code's value at scale 0 (its low 16
// bits are 0: a code has at most four significant bits).
struct BytePlanes {
  alignas(64) std::array<std::uint8_t, 128> low;
  alignas(64) std::array<std::uint8_t, 128> high;
};
constexpr BytePlanes kValuePlanes = [] {
  BytePlanes planes{};
  for (std::size_t code = 0; code < 128; ++code) {
    const auto bits = std::bit_cast<std::uint32_t>(kCodeValues[code]);
    planes.low[code] = static_cast<std::uint8_t>(bits >> 16);
    planes.high[code] = static_cast<std::uint8_t>(bits >> 24);
  }
  return planes;
}();

// Where byte 2 and byte 3 of output lane l of register j come from: the low
// and high byte planes at 16 j + l.
alignas(64) constexpr std::array<std::array<std::uint8_t, 64>, 4> kSpread = [] {
  std::array<std::array<std::uint8_t, 64>, 4> spread{};
  for (unsigned j = 0; j < 4; ++j) {
    for (unsigned lane = 0; lane < 16; ++lane) {
      spread[j][4 * lane + 2] = static_cast<std::uint8_t>(16 * j + lane);
      spread[j][4 * lane + 3] = static_cast<std::uint8_t>(64 + 16 * j + lane);
    }
  }
  return spread;
}();

struct Avx512Decode {
  __m512i low0, low1, high0, high1;
  __m512i bit7, nan_low, nan_high;
  I16x4 spread;
};

TARN_AVX512 inline Avx512Decode avx512_decode_constants() {
  return Avx512Decode{
      .low0 = _mm512_load_si512(kValuePlanes.low.data()),
      .low1 = _mm512_load_si512(kValuePlanes.low.data() + 64),
      .high0 = _mm512_load_si512(kValuePlanes.high.data()),
      .high1 = _mm512_load_si512(kValuePlanes.high.data() + 64),
      .bit7 = _mm512_set1_epi8(static_cast<char>(0x80)),
      .nan_low = _mm512_set1_epi8(static_cast<char>(0xC0)),
      .nan_high = _mm512_set1_epi8(0x7F),
      .spread = {_mm512_load_si512(kSpread[0].data()), _mm512_load_si512(kSpread[1].data()),
                 _mm512_load_si512(kSpread[2].data()), _mm512_load_si512(kSpread[3].data())},
  };
}

// Decodes the first `left` (up to 64) codes at `in`; the values of codes
// 16 j … 16 j + 15 are multiplied by factors[j]. Two 128-entry byte tables
// (bytes 2 and 3 of each positive code's value at scale 0) are looked up 64
// codes at a time; bit 7 adds the sign, 0x80 becomes the quiet NaN, and the
// multiplication by 2^scale is that of f143_to_f32.
TARN_AVX512 inline void decode64(const std::uint8_t* in, std::size_t left, const F16x4& factors, const Avx512Decode& c,
                                 float* out) {
  const __m512i code = _mm512_maskz_loadu_epi8(first_lanes64(left), in);
  __m512i low = _mm512_permutex2var_epi8(c.low0, code, c.low1);
  __m512i high = _mm512_permutex2var_epi8(c.high0, code, c.high1);
  high = _mm512_ternarylogic_epi32(high, code, c.bit7, 0xF8);  // high | (code & 0x80)
  const __mmask64 nan = _mm512_cmpeq_epi8_mask(code, c.bit7);
  low = _mm512_mask_mov_epi8(low, nan, c.nan_low);
  high = _mm512_mask_mov_epi8(high, nan, c.nan_high);
  constexpr __mmask64 kUpperBytes = 0xCCCCCCCCCCCCCCCCULL;
  if (left >= 64) {
    for (std::size_t j = 0; j < 4; ++j) {
      const __m512i bits = _mm512_maskz_permutex2var_epi8(kUpperBytes, low, c.spread[j], high);
      _mm512_storeu_ps(out + 16 * j, _mm512_mul_ps(_mm512_castsi512_ps(bits), factors[j]));
    }
  } else {
    for (std::size_t j = 0; 16 * j < left; ++j) {
      const __m512i bits = _mm512_maskz_permutex2var_epi8(kUpperBytes, low, c.spread[j], high);
      _mm512_mask_storeu_ps(out + 16 * j, first_lanes16(left - 16 * j),
                            _mm512_mul_ps(_mm512_castsi512_ps(bits), factors[j]));
    }
  }
}

TARN_AVX512 inline void decode_span_avx512(const std::uint8_t* in, std::size_t count, std::int8_t scale,
                                           const Avx512Decode& c, float* out) {
  const __m512 factor = _mm512_set1_ps(scale_factor(scale));
  const F16x4 factors = {factor, factor, factor, factor};
  for (std::size_t i = 0; i < count; i += 64) decode64(in + i, count - i, factors, c, out + i);
}

TARN_AVX512 void decode_avx512(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) {
  decode_span_avx512(codes.data(), codes.size(), scale, avx512_decode_constants(), values.data());
}

TARN_AVX512 void decode_blocks_avx512(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales,
                                      std::size_t block, std::span<float> values) {
  const Avx512Decode c = avx512_decode_constants();
  const std::size_t count = codes.size();
  if (block % 16 != 0) {
    const std::size_t blocks = block_count(count, block);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t start = b * block;
      decode_span_avx512(codes.data() + start, std::min(block, count - start), scales[b], c, values.data() + start);
    }
    return;
  }
  // Each run of 16 codes lies in one block: 64 codes at a time, with a
  // factor per run.
  const std::size_t last_block = block_count(count, block) - (count == 0 ? 0 : 1);
  std::size_t b = 0;
  std::size_t used = 0;  // codes of block b before the next run
  for (std::size_t i = 0; i < count; i += 64) {
    F16x4 factors;
    for (std::size_t j = 0; j < 4; ++j) {
      factors[j] = _mm512_set1_ps(scale_factor(scales[std::min(b, last_block)]));
      used += 16;
      if (used == block) {
        used = 0;
        ++b;
      }
    }
    decode64(codes.data() + i, count - i, factors, c, values.data() + i);
  }
}

#undef TARN_AVX512

#endif  // TARN_F143_X86

// ---- Dispatch ------------------------------------------------------------------

struct KernelSet {
  std::uint32_t (*max_finite)(std::span<const float>, bool&);
  void (*encode)(std::span<const float>, std::int8_t, bool, std::span<std::uint8_t>);
  void (*decode)(std::span<const std::uint8_t>, std::int8_t, std::span<float>);
  void (*encode_blocks)(std::span<const float>, std::size_t, std::span<std::uint8_t>, std::span<std::int8_t>);
  void (*decode_blocks)(std::span<const std::uint8_t>, std::span<const std::int8_t>, std::size_t, std::span<float>);
};

constexpr KernelSet kPortable{max_finite_portable, encode_portable, decode_portable, encode_blocks_portable,
                              decode_blocks_portable};
#if TARN_F143_X86
constexpr KernelSet kAvx2{max_finite_avx2, encode_avx2, decode_avx2, encode_blocks_avx2, decode_blocks_avx2};
constexpr KernelSet kAvx512{max_finite_avx512, encode_avx512, decode_avx512, encode_blocks_avx512,
                            decode_blocks_avx512};
#endif

// An instruction set the processor lacks runs the portable kernels.
const KernelSet& kernel_set(Isa isa) noexcept {
#if TARN_F143_X86
  if (isa == Isa::Avx512 && isa_supported(Isa::Avx512)) return kAvx512;
  if (isa == Isa::Avx2 && isa_supported(Isa::Avx2)) return kAvx2;
#endif
  static_cast<void>(isa);
  return kPortable;
}

bool detect_isa(Isa isa) noexcept {
  switch (isa) {
    case Isa::Portable:
      return true;
#if TARN_F143_X86
    case Isa::Avx2:
      return tarn_runtime::detail::cpu_features().avx2 && tarn_runtime::detail::cpu_features().fma;
    case Isa::Avx512: {
      const auto& cpu = tarn_runtime::detail::cpu_features();
      return cpu.avx512f && cpu.avx512bw && cpu.avx512dq && cpu.avx512vbmi;
    }
#else
    case Isa::Avx2:
    case Isa::Avx512:
      return false;
#endif
  }
  return false;
}

Isa find_best_isa() noexcept {
  if (isa_supported(Isa::Avx512)) return Isa::Avx512;
  if (isa_supported(Isa::Avx2)) return Isa::Avx2;
  return Isa::Portable;
}

std::atomic<Isa>& active_isa_slot() noexcept {
  static std::atomic<Isa> slot{best_isa()};
  return slot;
}

}  // namespace

bool isa_supported(Isa isa) noexcept {
  // Asked once per process; the calls only read the answer.
  static const std::array<bool, 3> supported = {true, detect_isa(Isa::Avx2), detect_isa(Isa::Avx512)};
  const auto index = static_cast<std::size_t>(isa);
  return index < supported.size() && supported[index];
}

Isa best_isa() noexcept {
  static const Isa best = find_best_isa();
  return best;
}

Isa active_isa() noexcept { return active_isa_slot().load(std::memory_order_relaxed); }

bool force_isa(Isa isa) noexcept {
  if (!isa_supported(isa)) return false;
  active_isa_slot().store(isa, std::memory_order_relaxed);
  return true;
}

std::uint32_t max_finite_magnitude(Isa isa, std::span<const float> values, bool& finite) noexcept {
  return kernel_set(isa).max_finite(values, finite);
}

void encode(Isa isa, std::span<const float> values, std::int8_t scale, bool may_hold_nan,
            std::span<std::uint8_t> codes) noexcept {
  kernel_set(isa).encode(values, scale, may_hold_nan, codes);
}

void decode(Isa isa, std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) noexcept {
  kernel_set(isa).decode(codes, scale, values);
}

void encode_blocks(Isa isa, std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                   std::span<std::int8_t> scales) noexcept {
  kernel_set(isa).encode_blocks(values, block, codes, scales);
}

void decode_blocks(Isa isa, std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                   std::span<float> values) noexcept {
  kernel_set(isa).decode_blocks(codes, scales, block, values);
}

}  // namespace tarn_runtime::blocked_data::kernels
