// Every float bit pattern through every 1-4-3 encoder, held against the
// step-by-step algorithm, for scale 0 and the ends of the range (where the
// magnitude is prescaled by 2^±64 first); and through the many-block
// kernels for scale 0 and the ends of the block scales' clamp. Slow (a few
// minutes), so it carries the "exhaustive" label; the unit tests sample
// every scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "f143_kernels.hpp"
#include "tarn/runtime/blocked_data/f143.hpp"
#include "tarn/runtime/testing/f143_reference.hpp"

namespace {

namespace blocked_data = tarn_runtime::blocked_data;
namespace reference = tarn_runtime::blocked_data::reference;
namespace kernels = tarn_runtime::blocked_data::kernels;
using kernels::Isa;

constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr int kReportedMismatches = 5;

std::vector<Isa> supported_isas() {
  std::vector<Isa> isas;
  for (const Isa isa : {Isa::portable, Isa::avx2, Isa::avx512}) {
    if (kernels::isa_supported(isa)) isas.push_back(isa);
  }
  return isas;
}

class F143EveryBitPattern : public testing::TestWithParam<int> {};

TEST_P(F143EveryBitPattern, EncodesLikeTheAlgorithm) {
  const auto scale = static_cast<std::int8_t>(GetParam());
  const std::vector<Isa> isas = supported_isas();
  std::vector<float> values(kChunk);
  std::vector<std::uint8_t> expected(kChunk);
  std::vector<std::uint8_t> negative_expected(kChunk);
  std::vector<std::uint8_t> codes(kChunk);
  int mismatches = 0;
  const auto check_chunk = [&](const std::vector<std::uint8_t>& wanted) {
    // Compared whole first; only a chunk that differs is walked value by value.
    const auto check = [&](const std::string& encoder, const std::vector<std::uint8_t>& got) {
      if (got == wanted) return;
      for (std::size_t i = 0; i < kChunk; ++i) {
        if (got[i] != wanted[i] && ++mismatches <= kReportedMismatches) {
          ADD_FAILURE() << encoder << ": bits 0x" << std::hex << std::bit_cast<std::uint32_t>(values[i]) << " scale "
                        << std::dec << GetParam() << " gave 0x" << std::hex << int{got[i]} << ", expected 0x"
                        << int{wanted[i]};
        }
      }
    };
    for (std::size_t i = 0; i < kChunk; ++i) codes[i] = blocked_data::f143_from_f32(values[i], scale);
    check("f143_from_f32", codes);
    // A chunk shares its exponent field: either all NaN/infinity or none.
    const bool may_hold_nan = ((std::bit_cast<std::uint32_t>(values[0]) >> 23) & 0xFF) == 0xFF;
    for (const Isa isa : isas) {
      kernels::encode(isa, values, scale, true, codes);
      check("kernel " + std::to_string(static_cast<int>(isa)), codes);
      // The vector kernels have a variant for NaN-free blocks.
      if (isa != Isa::portable && !may_hold_nan) {
        kernels::encode(isa, values, scale, false, codes);
        check("kernel " + std::to_string(static_cast<int>(isa)) + " finite", codes);
      }
    }
  };
  for (std::uint32_t first = 0; first < 0x80000000; first += kChunk) {
    for (std::size_t i = 0; i < kChunk; ++i) {
      values[i] = std::bit_cast<float>(first + static_cast<std::uint32_t>(i));
      expected[i] = reference::f143_from_f32(values[i], scale);
      // The algorithm encodes -x as x with the sign bit added, except for
      // the two codes that carry no sign (zero, NaN). Deriving the negative
      // half this way halves the run; the unit tests run it on negatives.
      const std::uint8_t code = expected[i];
      negative_expected[i] = code == 0x00 || code == 0x80 ? code : static_cast<std::uint8_t>(code | 0x80);
    }
    check_chunk(expected);
    for (float& value : values) value = -value;
    check_chunk(negative_expected);
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, F143EveryBitPattern, testing::Values(0, -128, 127),
                         [](const testing::TestParamInfo<int>& scale) {
                           return (scale.param < 0 ? "minus_" : "") + std::to_string(std::abs(scale.param));
                         });

// The many-block kernels on every float bit pattern that a block of scale k
// can hold (magnitudes up to 240 × 2^k, infinities and NaN), both signs, in
// blocks of 32 whose last value pins the scale at k, against the one-value
// function.
class F143BlocksEveryBitPattern : public testing::TestWithParam<int> {};

TEST_P(F143BlocksEveryBitPattern, EncodeLikeTheOneValueFunction) {
  const auto scale = static_cast<std::int8_t>(GetParam());
  constexpr std::size_t kBlock = 32;
  constexpr std::size_t kBlocks = 4096;
  const std::uint32_t pin = std::bit_cast<std::uint32_t>(std::ldexp(240.0f, GetParam()));
  const std::vector<Isa> isas = supported_isas();
  std::vector<float> values(kBlock * kBlocks);
  std::vector<std::uint8_t> expected(values.size());
  std::vector<std::uint8_t> codes(values.size());
  const std::vector<std::int8_t> expected_scales(kBlocks, scale);
  std::vector<std::int8_t> scales(kBlocks);
  int mismatches = 0;
  const auto check_chunk = [&] {
    for (std::size_t i = 0; i < values.size(); ++i) expected[i] = blocked_data::f143_from_f32(values[i], scale);
    for (const Isa isa : isas) {
      kernels::encode_blocks(isa, values, kBlock, codes, scales);
      if (codes == expected && scales == expected_scales) continue;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const bool wrong = codes[i] != expected[i] || scales[i / kBlock] != scale;
        if (wrong && ++mismatches <= kReportedMismatches) {
          ADD_FAILURE() << "kernel " << static_cast<int>(isa) << ": bits 0x" << std::hex
                        << std::bit_cast<std::uint32_t>(values[i]) << " gave 0x" << int{codes[i]} << " at scale "
                        << std::dec << int{scales[i / kBlock]} << ", expected 0x" << std::hex << int{expected[i]}
                        << std::dec << " at scale " << GetParam();
        }
      }
    }
  };
  // Magnitudes 0 … pin, then infinity and every NaN.
  const auto next = [&](std::uint32_t current) { return current == pin ? kernels::kInfinityBits : current + 1; };
  std::uint32_t bits = 0;
  bool done = false;
  while (!done) {
    for (std::size_t b = 0; b < kBlocks; ++b) {
      for (std::size_t j = 0; j + 1 < kBlock; ++j) {
        values[b * kBlock + j] = std::bit_cast<float>(bits);
        if (!done) {
          done = bits == 0x7FFFFFFF;
          bits = done ? bits : next(bits);
        }
      }
      values[b * kBlock + kBlock - 1] = std::bit_cast<float>(pin);
    }
    check_chunk();
    for (float& value : values) value = -value;
    check_chunk();
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(Scales, F143BlocksEveryBitPattern, testing::Values(0, -32, 31),
                         [](const testing::TestParamInfo<int>& scale) {
                           return (scale.param < 0 ? "minus_" : "") + std::to_string(std::abs(scale.param));
                         });

// Every finite magnitude as a block's maximum: the integer rule with its
// logarithm window gives the logarithm's scale. Also records how far above
// 240 × 2^k the integer rule alone would have been wrong, against the window.
TEST(F143ScaleEveryMaximum, GivesTheLogarithmsScale) {
  int mismatches = 0;
  std::uint32_t widest_disagreement = 0;
  for (std::uint32_t bits = 0; bits < 0x7F800000; ++bits) {
    const float block[] = {std::bit_cast<float>(bits)};
    const std::int8_t expected = reference::f143_scale(block);
    const std::int8_t scale = kernels::scale_for_maximum(bits);
    if (scale != expected && ++mismatches <= kReportedMismatches) {
      ADD_FAILURE() << "maximum bits 0x" << std::hex << bits << std::dec << " gave " << int{scale} << ", expected "
                    << int{expected};
    }
    const std::uint32_t mantissa = bits & 0x7FFFFF;
    if (mantissa > 0x700000 && mantissa <= 0x700000 + kernels::kScaleLogarithmWindow && (bits >> 23) != 0) {
      const int integer_rule = std::clamp(static_cast<int>(bits >> 23) - 133, -32, 31);
      if (integer_rule != expected) widest_disagreement = std::max(widest_disagreement, mantissa - 0x700000);
    }
  }
  EXPECT_EQ(mismatches, 0);
  RecordProperty("widest_disagreement_ulps", static_cast<int>(widest_disagreement));
  EXPECT_LT(widest_disagreement * 16, kernels::kScaleLogarithmWindow) << "the window has little margin";
}

}  // namespace
