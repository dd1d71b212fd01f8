// Block kernels of the 1-4-3 code. The portable loops are plain C++ written
// with mask selects; the same loops are compiled a second time for AVX2. The
// AVX-512 kernels (with VBMI byte permutes) are written with intrinsics. All
// of them give the bits that the one-value functions give.
#include "f143_kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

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
namespace {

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
  const EncodeParams params = encode_params(scale);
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

void encode_portable(std::span<const float> values, std::int8_t scale, std::span<std::uint8_t> codes) {
  encode_portable_inline(values, scale, codes);
}

std::uint32_t max_finite_portable(std::span<const float> values, bool& finite) {
  return max_finite_portable_inline(values, finite);
}

void decode_portable(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) {
  // Exact products (see f143_to_f32); the NaN entry stays the quiet NaN.
  std::array<float, 256> table = kCodeValues;
  const float factor = std::bit_cast<float>(power_of_two_bits(scale));
  for (float& value : table) value *= factor;
  table[0x80] = kCodeValues[0x80];
  const std::uint8_t* __restrict in = codes.data();
  float* __restrict out = values.data();
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = table[in[i]];
}

#if TARN_F143_X86

// ---- AVX2: the portable loops, vectorised 8 wide ---------------------------

__attribute__((target("avx2"))) void encode_avx2(std::span<const float> values, std::int8_t scale,
                                                 std::span<std::uint8_t> codes) {
  encode_portable_inline(values, scale, codes);
}

__attribute__((target("avx2"))) std::uint32_t max_finite_avx2(std::span<const float> values, bool& finite) {
  return max_finite_portable_inline(values, finite);
}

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

// Byte `offset` of every lane of a and b, in order, then that of c and d.
[[gnu::always_inline]] TARN_AVX512 inline __m512i gather_bytes(__m512i a, __m512i b, __m512i c, __m512i d,
                                                               __m512i index) {
  const __m512i low = _mm512_permutex2var_epi8(a, index, b);
  const __m512i high = _mm512_permutex2var_epi8(c, index, d);
  return _mm512_inserti64x4(low, _mm512_castsi512_si256(high), 1);
}

// The codes of 64 values. Bit 7 is set where the value is negative and its
// magnitude code is not 0 (code + 0x7F carries into bit 7 exactly then), and
// for NaN, whose magnitude code is 0x80 already. No mask registers: their
// compares and unpacks cost more here than byte arithmetic.
template <bool Prescale, bool MayHoldNan>
[[gnu::always_inline]] TARN_AVX512 inline __m512i encode64(__m512 x0, __m512 x1, __m512 x2, __m512 x3,
                                                           const Avx512Encode& c) {
  if constexpr (Prescale) {
    x0 = _mm512_mul_ps(x0, c.prescale);
    x1 = _mm512_mul_ps(x1, c.prescale);
    x2 = _mm512_mul_ps(x2, c.prescale);
    x3 = _mm512_mul_ps(x3, c.prescale);
  }
  const __m512i magnitudes =
      gather_bytes(magnitude_codes16<MayHoldNan>(x0, c), magnitude_codes16<MayHoldNan>(x1, c),
                   magnitude_codes16<MayHoldNan>(x2, c), magnitude_codes16<MayHoldNan>(x3, c), c.code_bytes);
  const __m512i signs = gather_bytes(_mm512_castps_si512(x0), _mm512_castps_si512(x1), _mm512_castps_si512(x2),
                                     _mm512_castps_si512(x3), c.top_bytes);
  const __m512i negative_nonzero = _mm512_and_si512(_mm512_add_epi8(magnitudes, c.byte_7f), signs);
  return _mm512_ternarylogic_epi32(magnitudes, negative_nonzero, c.byte_80, 0xF8);  // a | (b & c)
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

template <bool Prescale, bool MayHoldNan>
TARN_AVX512 void encode_avx512_loop(const float* in, std::size_t count, const EncodeParams& params, std::uint8_t* out) {
  const Avx512Encode c{
      .prescale = _mm512_set1_ps(params.prescale),
      .cap = _mm512_castsi512_ps(splat(params.cap)),
      .exponent_mask = splat(kExponentMask),
      .normal_floor = splat(params.normal_floor),
      // 2^20 with the offset's bits as its mantissa.
      .y_factor = _mm512_castsi512_ps(splat((std::uint32_t{127} << 23) + params.y_offset)),
      .code_weights = splat(256 | (16 << 16)),
      .nan_code = splat(0x8000),
      .code_bytes = _mm512_load_si512(kCodeBytes.data()),
      .top_bytes = _mm512_load_si512(kTopBytes.data()),
      .byte_7f = _mm512_set1_epi8(0x7F),
      .byte_80 = _mm512_set1_epi8(static_cast<char>(0x80)),
  };
  std::size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    _mm512_storeu_si512(out + i,
                        encode64<Prescale, MayHoldNan>(_mm512_loadu_ps(in + i), _mm512_loadu_ps(in + i + 16),
                                                       _mm512_loadu_ps(in + i + 32), _mm512_loadu_ps(in + i + 48), c));
  }
  if (i < count) {
    const std::size_t left = count - i;
    in += i;
    _mm512_mask_storeu_epi8(out + i, first_lanes64(left),
                            encode64<Prescale, MayHoldNan>(load_lanes(in, left, 0), load_lanes(in, left, 16),
                                                           load_lanes(in, left, 32), load_lanes(in, left, 48), c));
  }
}

TARN_AVX512 void encode_avx512(std::span<const float> values, std::int8_t scale, bool may_hold_nan,
                               std::span<std::uint8_t> codes) {
  const EncodeParams params = encode_params(scale);
  const bool prescale = params.prescale != 1.0f;
  const float* in = values.data();
  std::uint8_t* out = codes.data();
  if (prescale) {
    encode_avx512_loop<true, true>(in, values.size(), params, out);
  } else if (may_hold_nan) {
    encode_avx512_loop<false, true>(in, values.size(), params, out);
  } else {
    encode_avx512_loop<false, false>(in, values.size(), params, out);
  }
}

// High 16 bits of every positive code's value at scale 0 (the low 16 are 0).
constexpr std::array<std::uint16_t, 128> kHighHalves = [] {
  std::array<std::uint16_t, 128> halves{};
  for (unsigned code = 0; code < 128; ++code) {
    const unsigned exponent = code >> 3;
    const unsigned mantissa = code & 0x07;
    std::uint32_t bits = ((exponent + 119) << 23) | (mantissa << 20);
    if (exponent == 0) bits = std::bit_cast<std::uint32_t>(static_cast<float>(mantissa) * 0x1p-10f);
    halves[code] = static_cast<std::uint16_t>(bits >> 16);
  }
  return halves;
}();

// Where byte 2 and byte 3 of output lane l of register j come from: the low
// and high byte planes at 16 j + l.
constexpr std::array<std::array<std::uint8_t, 64>, 4> kSpread = [] {
  std::array<std::array<std::uint8_t, 64>, 4> spread{};
  for (unsigned j = 0; j < 4; ++j) {
    for (unsigned lane = 0; lane < 16; ++lane) {
      spread[j][4 * lane + 2] = static_cast<std::uint8_t>(16 * j + lane);
      spread[j][4 * lane + 3] = static_cast<std::uint8_t>(64 + 16 * j + lane);
    }
  }
  return spread;
}();

// Decodes through two 128-entry byte tables (bytes 2 and 3 of each positive
// code's scaled value) looked up 64 codes at a time. Scaled values are then
// normal floats, zero or infinity, whose low 16 bits are 0: true for scales
// from -116 up; below, the smallest codes become float subnormals.
TARN_AVX512 void decode_avx512(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) {
  if (scale < -116) {
    decode_portable(codes, scale, values);
    return;
  }
  // Scaling by 2^scale adds scale to each nonzero entry's exponent field;
  // fields from 255 up become infinity.
  alignas(64) std::array<std::uint16_t, 128> halves = kHighHalves;
  const __m512i exponent_step = _mm512_set1_epi16(static_cast<short>(scale * 128));
  const __m512i infinity_half = _mm512_set1_epi16(static_cast<short>(0x7F80));
  alignas(64) std::array<std::uint8_t, 128> low_plane{};
  alignas(64) std::array<std::uint8_t, 128> high_plane{};
  for (std::size_t k = 0; k < 4; ++k) {
    __m512i half = _mm512_load_si512(halves.data() + 32 * k);
    // Entry 0 is code 0x00 (zero): it keeps its bits.
    const __mmask32 nonzero = k == 0 ? static_cast<__mmask32>(0xFFFFFFFEU) : static_cast<__mmask32>(0xFFFFFFFFU);
    half = _mm512_mask_add_epi16(half, nonzero, half, exponent_step);
    half = _mm512_min_epu16(half, infinity_half);
    _mm256_store_si256(reinterpret_cast<__m256i*>(low_plane.data() + 32 * k), _mm512_cvtepi16_epi8(half));
    _mm256_store_si256(reinterpret_cast<__m256i*>(high_plane.data() + 32 * k),
                       _mm512_cvtepi16_epi8(_mm512_srli_epi16(half, 8)));
  }
  const __m512i low0 = _mm512_load_si512(low_plane.data());
  const __m512i low1 = _mm512_load_si512(low_plane.data() + 64);
  const __m512i high0 = _mm512_load_si512(high_plane.data());
  const __m512i high1 = _mm512_load_si512(high_plane.data() + 64);
  const __m512i bit7 = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i nan_low = _mm512_set1_epi8(static_cast<char>(0xC0));
  const __m512i nan_high = _mm512_set1_epi8(0x7F);
  const __mmask64 upper_bytes = 0xCCCCCCCCCCCCCCCCULL;
  const __m512i spread[4] = {_mm512_loadu_si512(kSpread[0].data()), _mm512_loadu_si512(kSpread[1].data()),
                             _mm512_loadu_si512(kSpread[2].data()), _mm512_loadu_si512(kSpread[3].data())};

  const std::uint8_t* in = codes.data();
  float* out = values.data();
  const std::size_t count = codes.size();
  for (std::size_t i = 0; i < count; i += 64) {
    const std::size_t left = count - i;
    const __m512i code = _mm512_maskz_loadu_epi8(first_lanes64(left), in + i);
    // The tables take the low 7 bits; bit 7 is the sign, and 0x80 is NaN.
    __m512i low = _mm512_permutex2var_epi8(low0, code, low1);
    __m512i high = _mm512_permutex2var_epi8(high0, code, high1);
    high = _mm512_ternarylogic_epi32(high, code, bit7, 0xF8);  // high | (code & 0x80)
    const __mmask64 nan = _mm512_cmpeq_epi8_mask(code, bit7);
    low = _mm512_mask_mov_epi8(low, nan, nan_low);
    high = _mm512_mask_mov_epi8(high, nan, nan_high);
    if (left >= 64) {
      for (std::size_t j = 0; j < 4; ++j) {
        _mm512_storeu_ps(out + i + 16 * j,
                         _mm512_castsi512_ps(_mm512_maskz_permutex2var_epi8(upper_bytes, low, spread[j], high)));
      }
    } else {
      for (std::size_t j = 0; 16 * j < left; ++j) {
        _mm512_mask_storeu_ps(out + i + 16 * j, first_lanes16(left - 16 * j),
                              _mm512_castsi512_ps(_mm512_maskz_permutex2var_epi8(upper_bytes, low, spread[j], high)));
      }
    }
  }
}

#undef TARN_AVX512

#endif  // TARN_F143_X86

}  // namespace

bool isa_supported(Isa isa) noexcept {
  switch (isa) {
    case Isa::portable:
      return true;
#if TARN_F143_X86
    case Isa::avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
             __builtin_cpu_supports("avx512dq") != 0 && __builtin_cpu_supports("avx512vbmi") != 0;
#else
    case Isa::avx2:
    case Isa::avx512:
      return false;
#endif
  }
  return false;
}

Isa best_isa() noexcept {
  if (isa_supported(Isa::avx512)) return Isa::avx512;
  if (isa_supported(Isa::avx2)) return Isa::avx2;
  return Isa::portable;
}

std::uint32_t max_finite_magnitude(Isa isa, std::span<const float> values, bool& finite) noexcept {
#if TARN_F143_X86
  if (isa == Isa::avx512) return max_finite_avx512(values, finite);
  if (isa == Isa::avx2) return max_finite_avx2(values, finite);
#endif
  static_cast<void>(isa);
  return max_finite_portable(values, finite);
}

void encode(Isa isa, std::span<const float> values, std::int8_t scale, bool may_hold_nan,
            std::span<std::uint8_t> codes) noexcept {
#if TARN_F143_X86
  if (isa == Isa::avx512) return encode_avx512(values, scale, may_hold_nan, codes);
  if (isa == Isa::avx2) return encode_avx2(values, scale, codes);
#endif
  static_cast<void>(isa);
  static_cast<void>(may_hold_nan);
  encode_portable(values, scale, codes);
}

void decode(Isa isa, std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) noexcept {
#if TARN_F143_X86
  if (isa == Isa::avx512) return decode_avx512(codes, scale, values);
#endif
  static_cast<void>(isa);
  decode_portable(codes, scale, values);
}

}  // namespace tarn_runtime::blocked_data::kernels
