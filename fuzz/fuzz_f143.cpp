// The 1-4-3 eight-bit float code under every scale.
//
// Encoding must give the code whose value is nearest to value × 2^-scale,
// with ties to the even mantissa and saturation to ±240 (found by a scan of
// all 128 magnitudes in exact double arithmetic), NaN only for NaN and no
// negative zero; decoding must give the code's value × 2^scale; encoding a
// decoded code must give the code back for every code but 0x80 whenever the
// decoded value is finite. f143_from_f32, f143_to_f32 and f143_scale must
// equal the step-by-step single-precision algorithms, and every block kernel
// the processor supports, and the block entry points, must equal the
// one-value functions value by value; a tensor in blocks, each under its own
// scale, must equal one block call per block. Mismatched or overlapping block
// spans must stop and write nothing.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "f143_kernels.hpp"
#include "fuzz_support.hpp"
#include "tarn/runtime/blocked_data/f143.hpp"
#include "tarn/runtime/blocked_data/f143_block.hpp"
#include "tarn/runtime/testing/f143_reference.hpp"

namespace {

using namespace tarn_runtime::blocked_data;

std::string hex(std::uint32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08x", value);
  return buffer;
}

std::string describe(float value, int scale) {
  return "value bits " + hex(std::bit_cast<std::uint32_t>(value)) + " (" + std::to_string(value) + ") scale " +
         std::to_string(scale);
}

// --- References ----------------------------------------------------------------

// The magnitude of a code at scale 0, exactly.
double code_magnitude(unsigned code) {
  const unsigned exponent = (code >> 3) & 0x0F;
  const unsigned mantissa = code & 0x07;
  return exponent == 0 ? std::ldexp(mantissa, -10) : std::ldexp(8.0 + mantissa, static_cast<int>(exponent) - 11);
}

// The nearest code by a scan of the magnitudes, ties to the even mantissa.
std::uint8_t nearest_code(float value, int scale) {
  if (std::isnan(value)) return 0x80;
  const double target = std::ldexp(std::fabs(static_cast<double>(value)), -scale);  // exact
  if (target >= 240.0) return std::signbit(value) ? 0xFF : 0x7F;                    // infinity included
  unsigned best = 0;
  for (unsigned code = 1; code <= 0x7F; ++code) {
    const double distance = std::fabs(code_magnitude(code) - target);
    const double best_distance = std::fabs(code_magnitude(best) - target);
    if (distance < best_distance || (distance == best_distance && (code & 1) == 0)) best = code;
  }
  return static_cast<std::uint8_t>(best == 0 ? 0 : best | (std::signbit(value) ? 0x80 : 0));
}

bool same_float(float left, float right) {
  return std::bit_cast<std::uint32_t>(left) == std::bit_cast<std::uint32_t>(right);
}

// --- Input ---------------------------------------------------------------------

std::int8_t scale(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int8_t>(-32, 31) : in.ConsumeIntegral<std::int8_t>();
}

// Values where encoding has something to decide: near code values and the
// midpoints between them, at the subnormal and saturation edges, and specials.
float value(FuzzedDataProvider& in, int around_scale) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      const unsigned code = in.ConsumeIntegralInRange<unsigned>(0, 0x7F);
      const double low = code_magnitude(code);
      const double high = code == 0x7F ? 256.0 : code_magnitude(code + 1);
      const double at = in.ConsumeBool() ? low : (low + high) / 2;
      float result = static_cast<float>(std::ldexp(at, around_scale));
      for (int ulps = in.ConsumeIntegralInRange<int>(-2, 2); ulps != 0; ulps += ulps > 0 ? -1 : 1) {
        result = std::nextafter(result, ulps > 0 ? std::numeric_limits<float>::infinity() : 0.0f);
      }
      return in.ConsumeBool() ? -result : result;
    }
    case 1: {
      static constexpr std::uint32_t kSpecials[] = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000,
                                                    0xFFC00000, 0x7F800001, 0x00000001, 0x007FFFFF, 0x00800000,
                                                    0x7F7FFFFF, 0x43700000, 0x43680000, 0x3A800000, 0x3AFC0000};
      return std::bit_cast<float>(tarn_fuzz::pick(in, kSpecials));
    }
    case 2:
      // Just above 240 × 2^k, where the scale's logarithm decides.
      return std::bit_cast<float>(0x43700000u +
                                  (static_cast<std::uint32_t>(in.ConsumeIntegralInRange<int>(-40, 40)) << 23) +
                                  in.ConsumeIntegralInRange<std::uint32_t>(0, 0x200));
    default:
      return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
  }
}

// --- Checks ----------------------------------------------------------------------

void check_value(float v, std::int8_t s) {
  const std::uint8_t code = f143_from_f32(v, s);
  FUZZ_REQUIRE(code == nearest_code(v, s), "encoding is not the nearest code: " + describe(v, s) + " gives " +
                                               hex(code) + ", nearest " + hex(nearest_code(v, s)));
  FUZZ_REQUIRE(code == reference::f143_from_f32(v, s),
               "encoding differs from the step-by-step algorithm: " + describe(v, s));
}

void check_code(std::uint8_t code, std::int8_t s) {
  const float decoded = f143_to_f32(code, s);
  const float expected = reference::f143_to_f32(code, s);
  FUZZ_REQUIRE(same_float(decoded, expected), "decoding " + hex(code) + " at scale " + std::to_string(s) + " gives " +
                                                  hex(std::bit_cast<std::uint32_t>(decoded)));
  if (code != 0x80 && (std::isfinite(decoded) || (code & 0x7F) == 0x7F)) {
    FUZZ_REQUIRE(f143_from_f32(decoded, s) == code,
                 "code " + hex(code) + " does not round-trip at scale " + std::to_string(s));
  }
}

template <class T>
void fill(std::vector<T>& out, T sentinel) {
  std::ranges::fill(out, sentinel);
}

void check_block(FuzzedDataProvider& in) {
  const int around = in.ConsumeIntegralInRange<int>(-40, 40);
  std::vector<float> values(in.ConsumeIntegralInRange<std::size_t>(0, 160));  // past two 64-wide chunks
  for (auto& v : values) v = value(in, around);
  const std::int8_t given = scale(in);

  const std::int8_t expected_scale = reference::f143_scale(values);
  FUZZ_REQUIRE(f143_scale(values) == expected_scale,
               "f143_scale differs from the step-by-step algorithm: " + std::to_string(f143_scale(values)) +
                   " against " + std::to_string(expected_scale));
  for (const float v : values) {
    check_value(v, expected_scale);
    check_value(v, given);
  }

  std::vector<std::uint8_t> codes(values.size(), 0xAA);
  FUZZ_REQUIRE(f143_encode_block(values, codes) == expected_scale, "f143_encode_block returns another scale");
  for (std::size_t i = 0; i < values.size(); ++i) {
    FUZZ_REQUIRE(codes[i] == f143_from_f32(values[i], expected_scale),
                 "f143_encode_block differs at " + std::to_string(i));
  }
  f143_encode(values, given, codes);
  for (std::size_t i = 0; i < values.size(); ++i) {
    FUZZ_REQUIRE(codes[i] == f143_from_f32(values[i], given), "f143_encode differs at " + std::to_string(i));
  }
  std::vector<float> decoded(codes.size());
  f143_decode(codes, given, decoded);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    FUZZ_REQUIRE(same_float(decoded[i], f143_to_f32(codes[i], given)), "f143_decode differs at " + std::to_string(i));
  }

  // Every kernel the processor runs, against the one-value functions.
  bool all_finite = true;
  std::uint32_t maximum = 0;
  for (const float v : values) {
    all_finite = all_finite && std::isfinite(v);
    if (std::isfinite(v)) maximum = std::max(maximum, std::bit_cast<std::uint32_t>(v) & 0x7FFFFFFFu);
  }
  for (const auto isa : {kernels::Isa::portable, kernels::Isa::avx2, kernels::Isa::avx512}) {
    if (!kernels::isa_supported(isa)) continue;
    const std::string name = "kernel " + std::to_string(static_cast<int>(isa));
    bool finite = !all_finite;
    FUZZ_REQUIRE(kernels::max_finite_magnitude(isa, values, finite) == maximum && finite == all_finite,
                 name + ": largest finite magnitude");
    for (const bool may_hold_nan : {true, !all_finite}) {
      fill(codes, std::uint8_t{0xAA});
      kernels::encode(isa, values, given, may_hold_nan, codes);
      for (std::size_t i = 0; i < values.size(); ++i) {
        FUZZ_REQUIRE(codes[i] == f143_from_f32(values[i], given),
                     name + ": encode differs at " + std::to_string(i) + ": " + describe(values[i], given));
      }
    }
    fill(decoded, 1.0f);
    kernels::decode(isa, codes, given, decoded);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      FUZZ_REQUIRE(same_float(decoded[i], f143_to_f32(codes[i], given)),
                   name + ": decode differs at " + std::to_string(i));
    }
  }

  // The tensor in blocks, each under its own scale, through every kernel and
  // the public calls: equal to one f143_encode_block / f143_decode per block.
  const std::size_t block = in.ConsumeIntegralInRange<std::size_t>(1, 80);
  const std::size_t blocks = f143_block_count(values.size(), block);
  std::vector<std::uint8_t> expected_codes(values.size());
  std::vector<std::int8_t> expected_scales(blocks);
  std::vector<float> expected_values(values.size());
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * block;
    const std::size_t length = std::min(block, values.size() - start);
    expected_scales[b] =
        f143_encode_block(std::span(values).subspan(start, length), std::span(expected_codes).subspan(start, length));
    f143_decode(std::span<const std::uint8_t>(expected_codes).subspan(start, length), expected_scales[b],
                std::span(expected_values).subspan(start, length));
  }
  std::vector<std::int8_t> block_scales(blocks);
  f143_encode_blocks(values, block, codes, block_scales);
  FUZZ_REQUIRE(codes == expected_codes && block_scales == expected_scales,
               "f143_encode_blocks differs from one call per block of " + std::to_string(block));
  f143_decode_blocks(codes, block_scales, block, decoded);
  FUZZ_REQUIRE(std::ranges::equal(decoded, expected_values, same_float),
               "f143_decode_blocks differs from one call per block of " + std::to_string(block));
  for (const auto isa : {kernels::Isa::portable, kernels::Isa::avx2, kernels::Isa::avx512}) {
    if (!kernels::isa_supported(isa)) continue;
    const std::string name = "kernel " + std::to_string(static_cast<int>(isa));
    fill(codes, std::uint8_t{0xAA});
    fill(block_scales, std::int8_t{99});
    kernels::encode_blocks(isa, values, block, codes, block_scales);
    FUZZ_REQUIRE(codes == expected_codes && block_scales == expected_scales,
                 name + ": encode_blocks differs in blocks of " + std::to_string(block));
    fill(decoded, 1.0f);
    kernels::decode_blocks(isa, codes, block_scales, block, decoded);
    FUZZ_REQUIRE(std::ranges::equal(decoded, expected_values, same_float),
                 name + ": decode_blocks differs in blocks of " + std::to_string(block));
  }

  // Spans of another length, or over the same bytes, stop and write nothing.
  if (values.empty()) return;
  std::vector<std::uint8_t> short_codes(values.size() - 1, 0xAA);
  FUZZ_REQUIRE(tarn_fuzz::call([&] { return f143_encode_block(values, short_codes); }).stopped() &&
                   std::ranges::all_of(short_codes, [](std::uint8_t c) { return c == 0xAA; }),
               "f143_encode_block on a shorter output must stop and write nothing");
  std::vector<float> shared = values;
  const auto before = shared;
  const std::span<std::uint8_t> aliased(
      reinterpret_cast<std::uint8_t*>(shared.data()) + in.ConsumeIntegralInRange<std::size_t>(0, 3), shared.size());
  FUZZ_REQUIRE(tarn_fuzz::call([&] {
                 f143_encode(shared, given, aliased);
                 return true;
               }).stopped(),
               "f143_encode into its own input must stop");
  FUZZ_REQUIRE(std::ranges::equal(shared, before, same_float), "a stopped f143_encode wrote into its input");
  std::vector<float> too_long(codes.size() + 1, 1.0f);
  FUZZ_REQUIRE(tarn_fuzz::call([&] {
                 f143_decode(codes, given, too_long);
                 return true;
               }).stopped() &&
                   std::ranges::all_of(too_long, [](float v) { return v == 1.0f; }),
               "f143_decode into a longer output must stop and write nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  FuzzedDataProvider in(data, length);
  const std::int8_t s = scale(in);
  check_value(value(in, s), s);
  check_code(in.ConsumeIntegral<std::uint8_t>(), s);
  check_block(in);
  return 0;
}
