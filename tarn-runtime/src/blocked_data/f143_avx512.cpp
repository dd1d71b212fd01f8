// The AVX-512 kernel set (F, BW, DQ and VBMI byte permutes): this
// instruction set's primitives, over which f143_vector_kernels.inc writes
// the kernels. Sixteen values to a register, in the shape of the AVX2 set:
// clamp, one fused multiply-add that rounds to the code grid, one
// multiply-add of 16-bit halves that leaves each code in byte 1 of its
// lane, and byte permutes that pack codes and signs; masked loads and
// stores take the tails. Decoding looks each code's value at scale 0 up in
// byte tables and multiplies by 2^scale, as f143_to_f32 does. Every
// function carries the target attribute, so the rest of the program stays
// portable.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "f143_kernel_sets.hpp"
#include "f143_kernels.hpp"

#if TARN_F143_X86
// GCC 12's AVX-512 max/min intrinsics read a deliberately undefined vector
// (_mm512_undefined_epi32) and warn about it once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace tarn_runtime::blocked_data::kernels::avx512 {

#define TARN_F143_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi")))

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using Registers = Four<__m512>;
using I16x4 = Four<__m512i>;
#pragma GCC diagnostic pop
using Codes = __m512i;

// Values to a register.
constexpr std::size_t kLanes = 16;

TARN_F143_TARGET inline __mmask16 first_lanes16(std::size_t count) {
  return static_cast<__mmask16>(count >= 16 ? 0xFFFFU : (1U << count) - 1U);
}

TARN_F143_TARGET inline __mmask64 first_lanes64(std::size_t count) {
  return static_cast<__mmask64>(count >= 64 ? ~0ULL : (1ULL << count) - 1ULL);
}

// Values first … first + 15 of the `count` at `in`, zero past the end.
TARN_F143_TARGET inline __m512 load_lanes(const float* in, std::size_t count, std::size_t first) {
  return first < count ? _mm512_maskz_loadu_ps(first_lanes16(count - first), in + first) : _mm512_setzero_ps();
}

TARN_F143_TARGET inline __m512i splat(std::uint32_t bits) { return _mm512_set1_epi32(static_cast<int>(bits)); }

// ---- Encoding registers ------------------------------------------------------

struct Encode {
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
[[gnu::always_inline]] TARN_F143_TARGET inline __m512i magnitude_codes16(__m512 value, const Encode& c) {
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
[[gnu::always_inline]] TARN_F143_TARGET inline __m512i gather_bytes(const I16x4& v, __m512i index) {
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
[[gnu::always_inline]] TARN_F143_TARGET inline Codes encode_registers(Registers x, const Encode& c) {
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

TARN_F143_TARGET inline Encode encode_constants() {
  return Encode{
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

TARN_F143_TARGET inline void set_scale(Encode& c, const EncodeParams& params) {
  c.prescale = _mm512_set1_ps(params.prescale);
  c.cap = _mm512_castsi512_ps(splat(params.cap));
  c.normal_floor = splat(params.normal_floor);
  // 2^20 with the offset's bits as its mantissa.
  c.y_factor = _mm512_castsi512_ps(splat((std::uint32_t{127} << 23) + params.y_offset));
}

// The largest magnitude among the first R registers, NaN and infinity
// included.
template <std::size_t R>
[[gnu::always_inline]] TARN_F143_TARGET inline std::uint32_t max_magnitude(const Registers& x, const Encode& c) {
  __m512i maximum = _mm512_setzero_si512();
  for (std::size_t r = 0; r < R; ++r) {
    maximum = _mm512_max_epu32(maximum, _mm512_and_si512(_mm512_castps_si512(x[r]), c.magnitude_mask));
  }
  return _mm512_reduce_max_epu32(maximum);
}

// The largest finite magnitude among the first R registers.
template <std::size_t R>
[[gnu::always_inline]] TARN_F143_TARGET inline std::uint32_t max_finite(const Registers& x, const Encode& c) {
  const __m512i infinity = splat(kInfinityBits);
  __m512i maximum = _mm512_setzero_si512();
  for (std::size_t r = 0; r < R; ++r) {
    const __m512i magnitude = _mm512_and_si512(_mm512_castps_si512(x[r]), c.magnitude_mask);
    maximum = _mm512_mask_max_epu32(maximum, _mm512_cmplt_epu32_mask(magnitude, infinity), maximum, magnitude);
  }
  return _mm512_reduce_max_epu32(maximum);
}

// ---- Loads and stores --------------------------------------------------------

[[gnu::always_inline]] TARN_F143_TARGET inline Registers load_registers(const float* in) {
  return {_mm512_loadu_ps(in), _mm512_loadu_ps(in + 16), _mm512_loadu_ps(in + 32), _mm512_loadu_ps(in + 48)};
}

// The `left` (under 64) values at `in`, zero past them.
[[gnu::always_inline]] TARN_F143_TARGET inline Registers load_registers_tail(const float* in, std::size_t left) {
  return {load_lanes(in, left, 0), load_lanes(in, left, 16), load_lanes(in, left, 32), load_lanes(in, left, 48)};
}

[[gnu::always_inline]] TARN_F143_TARGET inline void store_codes(std::uint8_t* out, Codes codes) {
  _mm512_storeu_si512(out, codes);
}

[[gnu::always_inline]] TARN_F143_TARGET inline void store_codes_tail(std::uint8_t* out, Codes codes, std::size_t left) {
  _mm512_mask_storeu_epi8(out, first_lanes64(left), codes);
}

// A block of up to 16 R values, zero past its end, through masked loads;
// the masks of a whole block are made once.
template <std::size_t R>
class BlockLoader {
 public:
  [[gnu::always_inline]] TARN_F143_TARGET explicit BlockLoader(std::size_t block) : block_(block) {
    for (std::size_t r = 0; r < R; ++r) full_[r] = first_lanes16(block - 16 * r);
  }

  [[gnu::always_inline]] TARN_F143_TARGET Registers load(const float* in, std::size_t length) const {
    Registers x{};
    const bool whole = length == 16 * R;
    for (std::size_t r = 0; r < R; ++r) {
      if (whole) {
        x[r] = _mm512_loadu_ps(in + 16 * r);
      } else {
        const __mmask16 lanes = length == block_ ? full_[r] : first_lanes16(length > 16 * r ? length - 16 * r : 0);
        x[r] = _mm512_maskz_loadu_ps(lanes, in + 16 * r);
      }
    }
    return x;
  }

 private:
  std::size_t block_;
  std::array<__mmask16, 4> full_{};
};

// The codes of a block of `length` values, from the low bytes of `packed`.
// Whole stores where the block allows: masked byte stores cost more.
[[gnu::always_inline]] TARN_F143_TARGET inline void store_block(std::uint8_t* out, Codes packed, std::size_t length) {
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

// ---- Passes over a span ------------------------------------------------------

// Bits of the largest finite magnitude among `values`.
TARN_F143_TARGET std::uint32_t max_finite_span(std::span<const float> values, bool& finite) {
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

struct Decode {
  __m512i low0, low1, high0, high1;
  __m512i bit7, nan_low, nan_high;
  I16x4 spread;
};

TARN_F143_TARGET inline Decode decode_constants() {
  return Decode{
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
TARN_F143_TARGET inline void decode64(const std::uint8_t* in, std::size_t left, const Registers& factors,
                                      const Decode& c, float* out) {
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

// `count` codes at `in` decoded under `scale`.
TARN_F143_TARGET inline void decode_span(const std::uint8_t* in, std::size_t count, std::int8_t scale, const Decode& c,
                                         float* out) {
  const __m512 factor = _mm512_set1_ps(scale_factor(scale));
  const Registers factors = {factor, factor, factor, factor};
  for (std::size_t i = 0; i < count; i += 64) decode64(in + i, count - i, factors, c, out + i);
}

// Blocks of a multiple of 16 codes: each run of 16 codes lies in one block,
// so 64 codes are decoded at a time with a factor per run. Other blocks are
// left to the caller (false).
TARN_F143_TARGET inline bool decode_runs(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales,
                                         std::size_t block, const Decode& c, std::span<float> values) {
  if (block % 16 != 0) return false;
  const std::size_t count = codes.size();
  const std::size_t last_block = block_count(count, block) - (count == 0 ? 0 : 1);
  std::size_t b = 0;
  std::size_t used = 0;  // codes of block b before the next run
  for (std::size_t i = 0; i < count; i += 64) {
    Registers factors;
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
  return true;
}

}  // namespace

#include "f143_vector_kernels.inc"

#undef TARN_F143_TARGET

}  // namespace tarn_runtime::blocked_data::kernels::avx512

#endif  // TARN_F143_X86
