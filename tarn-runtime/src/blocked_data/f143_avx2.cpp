// The AVX2 (with FMA) kernel set: this instruction set's primitives, over
// which f143_vector_kernels.inc writes the kernels. Eight values to a
// register: clamp, one fused multiply-add that rounds to the code grid, one
// multiply-add of 16-bit halves that leaves each code in byte 1 of its
// lane, and byte shuffles that pack codes and signs. Decoding builds each
// code's value at scale 0 from the code's bits and multiplies by 2^scale,
// as f143_to_f32 does. Every function carries the target attribute, so the
// rest of the program stays portable.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

#include "f143_kernel_sets.hpp"
#include "f143_kernels.hpp"
#include "f143_portable.hpp"

#if TARN_F143_X86
#include <immintrin.h>

namespace tarn_runtime::blocked_data::kernels::avx2 {

#define TARN_F143_TARGET __attribute__((target("avx2,fma")))

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
using Registers = Four<__m256>;
#pragma GCC diagnostic pop
using Codes = __m256i;

// Values to a register.
constexpr std::size_t kLanes = 8;

TARN_F143_TARGET inline __m256i splat8(std::uint32_t bits) { return _mm256_set1_epi32(static_cast<int>(bits)); }

TARN_F143_TARGET inline std::uint32_t reduce_max8(__m256i v) {
  __m128i m = _mm_max_epu32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epu32(m, _mm_shuffle_epi32(m, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
}

// ---- Encoding registers ------------------------------------------------------

// pshufb masks that move byte `offset` of each lane of register r (of four)
// to bytes 4r … 4r + 3 of its 128-bit half, zeroing the rest.
template <unsigned Offset>
constexpr std::array<std::array<std::uint8_t, 32>, 4> kByteMasks = [] {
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

struct Encode {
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

TARN_F143_TARGET inline __m256i load32(const std::uint8_t* bytes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

TARN_F143_TARGET Encode encode_constants() {
  Encode c{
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
    c.code_bytes[r] = load32(kByteMasks<1>[r].data());
    c.top_bytes[r] = load32(kByteMasks<3>[r].data());
  }
  return c;
}

TARN_F143_TARGET inline void set_scale(Encode& c, const EncodeParams& params) {
  c.prescale = _mm256_set1_ps(params.prescale);
  c.cap = splat8(params.cap);
  c.normal_floor = splat8(params.normal_floor);
  // 2^20 with the offset's bits as its mantissa.
  c.y_factor = _mm256_castsi256_ps(splat8((std::uint32_t{127} << 23) + params.y_offset));
}

// 8 values to 8 lanes whose byte 1 is the magnitude code (0x80 for NaN), as
// magnitude_codes16 of the AVX-512 set.
template <bool MayHoldNan>
[[gnu::always_inline]] TARN_F143_TARGET inline __m256i magnitude_codes8(__m256 value, const Encode& c) {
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
[[gnu::always_inline]] TARN_F143_TARGET inline Codes encode_registers(Registers x, const Encode& c) {
  __m256i magnitudes = _mm256_setzero_si256();
  __m256i signs = _mm256_setzero_si256();
  for (std::size_t k = 0; k < R; ++k) {
    if constexpr (Prescale) x[k] = _mm256_mul_ps(x[k], c.prescale);
    magnitudes =
        _mm256_or_si256(magnitudes, _mm256_shuffle_epi8(magnitude_codes8<MayHoldNan>(x[k], c), c.code_bytes[k]));
    signs = _mm256_or_si256(signs, _mm256_shuffle_epi8(_mm256_castps_si256(x[k]), c.top_bytes[k]));
  }
  // Bit 7 where the value is negative and its magnitude code is not 0, as
  // in the AVX-512 set.
  const __m256i negative_nonzero = _mm256_and_si256(_mm256_add_epi8(magnitudes, c.byte_7f), signs);
  const __m256i codes = _mm256_or_si256(magnitudes, _mm256_and_si256(negative_nonzero, c.byte_80));
  return _mm256_permutevar8x32_epi32(codes, c.pack_order);
}

// The largest magnitude among the first R registers, NaN and infinity
// included.
template <std::size_t R>
[[gnu::always_inline]] TARN_F143_TARGET inline std::uint32_t max_magnitude(const Registers& x, const Encode& c) {
  __m256i maximum = _mm256_setzero_si256();
  for (std::size_t k = 0; k < R; ++k) {
    maximum = _mm256_max_epu32(maximum, _mm256_and_si256(_mm256_castps_si256(x[k]), c.magnitude_mask));
  }
  return reduce_max8(maximum);
}

// The largest finite magnitude among the first R registers. Magnitudes stay
// below 2^31, so the signed compare orders them.
template <std::size_t R>
[[gnu::always_inline]] TARN_F143_TARGET inline std::uint32_t max_finite(const Registers& x, const Encode& c) {
  const __m256i infinity = splat8(kInfinityBits);
  __m256i maximum = _mm256_setzero_si256();
  for (std::size_t k = 0; k < R; ++k) {
    const __m256i bits = _mm256_and_si256(_mm256_castps_si256(x[k]), c.magnitude_mask);
    maximum = _mm256_max_epu32(maximum, _mm256_and_si256(bits, _mm256_cmpgt_epi32(infinity, bits)));
  }
  return reduce_max8(maximum);
}

// ---- Loads and stores --------------------------------------------------------

[[gnu::always_inline]] TARN_F143_TARGET inline Registers load_registers(const float* in) {
  return {_mm256_loadu_ps(in), _mm256_loadu_ps(in + 8), _mm256_loadu_ps(in + 16), _mm256_loadu_ps(in + 24)};
}

// The `left` (under 32) values at `in`, zero past them, through a
// zero-padded copy.
[[gnu::always_inline]] TARN_F143_TARGET inline Registers load_registers_tail(const float* in, std::size_t left) {
  alignas(32) float padded[32] = {};
  std::memcpy(padded, in, left * sizeof(float));
  return {_mm256_load_ps(padded), _mm256_load_ps(padded + 8), _mm256_load_ps(padded + 16), _mm256_load_ps(padded + 24)};
}

[[gnu::always_inline]] TARN_F143_TARGET inline void store_codes(std::uint8_t* out, Codes codes) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), codes);
}

// AVX2 has no byte-masked store: the tail goes through a copy.
[[gnu::always_inline]] TARN_F143_TARGET inline void store_codes_tail(std::uint8_t* out, Codes codes, std::size_t left) {
  alignas(32) std::uint8_t bytes[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), codes);
  std::memcpy(out, bytes, left);
}

// A block of up to 8 R values, zero past its end; a short block through a
// zero-padded copy.
template <std::size_t R>
class BlockLoader {
 public:
  explicit BlockLoader(std::size_t) {}

  [[gnu::always_inline]] TARN_F143_TARGET Registers load(const float* in, std::size_t length) {
    if (length != 8 * R) {
      std::fill(std::begin(padded_), std::end(padded_), 0.0f);
      std::memcpy(padded_, in, length * sizeof(float));
      in = padded_;
    }
    Registers x{};
    for (std::size_t k = 0; k < R; ++k) x[k] = _mm256_loadu_ps(in + 8 * k);
    return x;
  }

 private:
  alignas(32) float padded_[32];
};

// The codes of a block of `length` values, from the low bytes of `packed`.
[[gnu::always_inline]] TARN_F143_TARGET inline void store_block(std::uint8_t* out, Codes packed, std::size_t length) {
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

// ---- Passes over a span ------------------------------------------------------

TARN_F143_TARGET inline __m256i magnitude8(const float* in, __m256i magnitude_mask) {
  return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), magnitude_mask);
}

// Bits of the largest finite magnitude among `values`; the values past the
// last whole register through the portable loops.
TARN_F143_TARGET std::uint32_t max_finite_span(std::span<const float> values, bool& finite) {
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
  maximum = std::max(maximum, portable::max_magnitude_loop(in + tail, count - tail));
  finite = maximum < kInfinityBits;
  if (finite) return maximum;

  // Magnitudes stay below 2^31, so the signed compare orders them.
  const __m256i infinity = splat8(kInfinityBits);
  __m256i m = _mm256_setzero_si256();
  for (i = 0; i + 8 <= count; i += 8) {
    const __m256i bits = magnitude8(in + i, magnitude_mask);
    m = _mm256_max_epu32(m, _mm256_and_si256(bits, _mm256_cmpgt_epi32(infinity, bits)));
  }
  return std::max(reduce_max8(m), portable::max_finite_loop(in + i, count - i));
}

// Values of the 8 codes at `in` under the scale whose 2^scale is `factor`.
// A normal code's bits shifted into place plus 119 (the change of exponent
// bias) in the exponent field are its value; a subnormal code (exponent 0)
// then reads 2^-8 + M × 2^-11, and 2 × that - 2^-7 = M × 2^-10 is exact.
TARN_F143_TARGET inline __m256 decode8(const std::uint8_t* in, __m256 factor) {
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

// Decoding needs no constants beyond decode8's.
struct Decode {};

TARN_F143_TARGET inline Decode decode_constants() { return {}; }

// `count` codes at `in` decoded under `scale`.
TARN_F143_TARGET inline void decode_span(const std::uint8_t* in, std::size_t count, std::int8_t scale, const Decode&,
                                         float* out) {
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

// No pass over many blocks at once: every block is decoded on its own.
TARN_F143_TARGET inline bool decode_runs(std::span<const std::uint8_t>, std::span<const std::int8_t>, std::size_t,
                                         const Decode&, std::span<float>) {
  return false;
}

}  // namespace

#include "f143_vector_kernels.inc"

#undef TARN_F143_TARGET

}  // namespace tarn_runtime::blocked_data::kernels::avx2

#endif  // TARN_F143_X86
