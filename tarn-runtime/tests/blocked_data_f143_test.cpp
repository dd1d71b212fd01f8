#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "f143_kernels.hpp"
#include "tarn/base/error.hpp"
#include "tarn/runtime/blocked_data/f143.hpp"
#include "tarn/runtime/blocked_data/f143_block.hpp"
#include "tarn/runtime/testing/f143_reference.hpp"

namespace {

namespace blocked_data = tarn_runtime::blocked_data;
namespace reference = tarn_runtime::blocked_data::reference;
namespace kernels = tarn_runtime::blocked_data::kernels;
using kernels::Isa;

std::vector<Isa> supported_isas() {
  std::vector<Isa> isas;
  for (const Isa isa : {Isa::Portable, Isa::Avx2, Isa::Avx512}) {
    if (kernels::isa_supported(isa)) isas.push_back(isa);
  }
  return isas;
}

std::string isa_name(Isa isa) {
  switch (isa) {
    case Isa::Portable:
      return "portable";
    case Isa::Avx2:
      return "avx2";
    case Isa::Avx512:
      return "avx512";
  }
  return "?";
}

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
std::uint32_t to_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The one-value function against the step-by-step algorithm on `values`;
// the first value that differs is enough.
void expect_one_value_encoder_matches_reference(const std::vector<float>& values, std::int8_t scale) {
  for (const float value : values) {
    ASSERT_EQ(blocked_data::f143_from_f32(value, scale), reference::f143_from_f32(value, scale))
        << "value bits 0x" << std::hex << to_bits(value) << std::dec << " scale " << int{scale};
  }
}

// One instruction set's block kernel against the step-by-step algorithm on
// `input`; the first value that differs is enough.
void expect_kernel_encoder_matches_reference(Isa isa, bool may_hold_nan, const std::vector<float>& input,
                                             std::int8_t scale) {
  std::vector<std::uint8_t> codes(input.size(), 0xAA);
  kernels::encode(isa, input, scale, may_hold_nan, codes);
  for (std::size_t i = 0; i < input.size(); ++i) {
    ASSERT_EQ(codes[i], reference::f143_from_f32(input[i], scale))
        << isa_name(isa) << " may_hold_nan " << may_hold_nan << " value bits 0x" << std::hex << to_bits(input[i])
        << std::dec << " scale " << int{scale};
  }
}

// Compares every encoder with the step-by-step algorithm on `values`: the
// one-value function, and each instruction set's block kernel, with NaN
// handling on all values and without it on the values that are not NaN.
// Each encoder reports on its own.
void expect_encoders_match_reference(const std::vector<float>& values, std::int8_t scale) {
  std::vector<float> numbers;
  for (const float value : values) {
    if (!std::isnan(value)) numbers.push_back(value);
  }
  expect_one_value_encoder_matches_reference(values, scale);
  for (const Isa isa : supported_isas()) {
    for (const bool may_hold_nan : {true, false}) {
      expect_kernel_encoder_matches_reference(isa, may_hold_nan, may_hold_nan ? values : numbers, scale);
    }
  }
}

// Zeros, saturation, infinities, NaN, the subnormal edges and ties, each
// with the code it must give at scale 0.
TEST(F143Encoding, SpecialAndEdgeValuesAtScaleZero) {
  const struct {
    float value;
    std::uint8_t code;
  } cases[] = {
      {0.0f, 0x00},        {-0.0f, 0x00},      {240.0f, 0x7F},     {236.0f, 0x7F},  {1e9f, 0x7F},
      {-1e9f, 0xFF},       {-kInfinity, 0xFF}, {kInfinity, 0x7F},  {kNan, 0x80},    {-kNan, 0x80},
      {232.0f, 0x7E},      {0x1p-11f, 0x00},   {0x1.8p-10f, 0x02}, {0.0077f, 0x08}, {-0.0001f, 0x00},
      {-0x1.8p-10f, 0x82}, {-240.0f, 0xFF},    {7.0f, 0x56},       {7.25f, 0x56},   {9.5f, 0x5A},
  };
  std::vector<float> values;
  for (const auto& c : cases) {
    EXPECT_EQ(blocked_data::f143_from_f32(c.value, 0), c.code) << c.value;
    values.push_back(c.value);
  }
  expect_encoders_match_reference(values, 0);
  EXPECT_EQ(blocked_data::f143_from_f32(16.0f, 3), 0x48);
  EXPECT_EQ(blocked_data::f143_to_f32(0x48, 3), 16.0f);
}

// The factor 2^128 does not exist in single precision; scaling the
// magnitude exactly keeps zero at 0x00 and tiny values tiny.
TEST(F143Encoding, ScaleMinus128ScalesTheMagnitudeExactly) {
  const struct {
    float value;
    std::uint8_t code;
  } cases[] = {
      {0.0f, 0x00},      {-0.0f, 0x00},      {1e-40f, 0x19},    {-1e-40f, 0x99},
      {0x1p-120f, 0x7F}, {-0x1p-120f, 0xFF}, {0x1p-149f, 0x00}, {-0x1p-149f, 0x00},
      {0x1p-138f, 0x01}, {0x1p-135f, 0x08},  {kInfinity, 0x7F}, {kNan, 0x80},
  };
  std::vector<float> values;
  for (const auto& c : cases) {
    EXPECT_EQ(blocked_data::f143_from_f32(c.value, -128), c.code) << c.value;
    EXPECT_EQ(reference::f143_from_f32(c.value, -128), c.code) << c.value;
    values.push_back(c.value);
  }
  expect_encoders_match_reference(values, -128);
}

TEST(F143Encoding, HeaderExampleHolds) {
  const float block[] = {100.0f, -3.5f};
  EXPECT_EQ(blocked_data::f143_scale(block), -1);
  EXPECT_EQ(blocked_data::f143_from_f32(100.0f, -1), 0x7C);
  EXPECT_EQ(blocked_data::f143_to_f32(0x7C, -1), 96.0f);
}

// For every scale: each code's value, the midpoints between neighbouring
// codes and one ulp either side (where ties and carries happen), both signs,
// the special values, and random bit patterns.
TEST(F143Encoding, EveryEncoderMatchesTheAlgorithmForEveryScale) {
  std::mt19937 random(143);
  for (int s = -128; s <= 127; ++s) {
    const auto scale = static_cast<std::int8_t>(s);
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 kInfinity,
                                 -kInfinity,
                                 kNan,
                                 -kNan,
                                 from_bits(0x7F800001),
                                 from_bits(0x00000001),
                                 from_bits(0x807FFFFF),
                                 std::numeric_limits<float>::max(),
                                 -std::numeric_limits<float>::max()};
    for (int code = 0; code < 0x7F; ++code) {
      const double low = std::ldexp(static_cast<double>(reference::f143_to_f32(static_cast<std::uint8_t>(code), 0)), s);
      const double high =
          std::ldexp(static_cast<double>(reference::f143_to_f32(static_cast<std::uint8_t>(code + 1), 0)), s);
      for (const double point : {low, (low + high) / 2, high * 1.0625}) {
        const auto value = static_cast<float>(point);
        for (const float near : {value, std::nextafter(value, 0.0f), std::nextafter(value, kInfinity)}) {
          values.push_back(near);
          values.push_back(-near);
        }
      }
    }
    for (int i = 0; i < 1024; ++i) values.push_back(from_bits(static_cast<std::uint32_t>(random())));
    // Magnitudes within a few binades of the code range, where the work is.
    std::uniform_int_distribution<int> exponent(std::max(1, 100 + s), std::min(254, 140 + s));
    for (int i = 0; i < 1024; ++i) {
      const auto bits =
          (static_cast<std::uint32_t>(exponent(random)) << 23) | (static_cast<std::uint32_t>(random()) & 0x807FFFFF);
      values.push_back(from_bits(bits));
    }
    expect_encoders_match_reference(values, scale);
    if (HasFatalFailure()) return;
  }
}

// Every code through the one-value function under `scale`; the first code
// that differs is enough.
void expect_one_value_decoder_matches_reference(std::int8_t scale) {
  for (int code = 0; code < 256; ++code) {
    const auto bits = static_cast<std::uint8_t>(code);
    ASSERT_EQ(to_bits(blocked_data::f143_to_f32(bits, scale)), to_bits(reference::f143_to_f32(bits, scale)))
        << "code " << code << " scale " << int{scale};
  }
}

// `codes` through one instruction set's block decoder under `scale`; the
// first code that differs is enough.
void expect_kernel_decoder_matches_reference(Isa isa, const std::vector<std::uint8_t>& codes, std::int8_t scale) {
  std::vector<float> values(codes.size(), -1.0f);
  kernels::decode(isa, codes, scale, values);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    ASSERT_EQ(to_bits(values[i]), to_bits(reference::f143_to_f32(codes[i], scale)))
        << isa_name(isa) << " code " << int{codes[i]} << " scale " << int{scale};
  }
}

// Each decoder reports on its own; the first scale where one differs ends
// the test.
TEST(F143Decoding, EveryDecoderMatchesTheAlgorithmForEveryCodeAndScale) {
  std::vector<std::uint8_t> codes(256 + 67);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (int s = -128; s <= 127; ++s) {
    const auto scale = static_cast<std::int8_t>(s);
    expect_one_value_decoder_matches_reference(scale);
    // Whole runs of 64, then a tail, from every offset of the table walk.
    for (const Isa isa : supported_isas()) expect_kernel_decoder_matches_reference(isa, codes, scale);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(std::isnan(blocked_data::f143_to_f32(0x80, -128)));
  EXPECT_EQ(to_bits(blocked_data::f143_to_f32(0x00, 127)), 0U);
}

// Blocks at the scale's edges: exactly 240 × 2^k, just above it, nothing
// finite, empty, and maxima beyond either end of the clamp.
TEST(F143Scale, ScalesOfEdgeBlocks) {
  const struct {
    std::vector<float> block;
    std::int8_t scale;
  } cases[] = {
      {{240.0f, -240.0f}, 0},
      {{241.0f, 0.0f}, 1},
      {{1.0f, kNan, kInfinity}, -7},
      {{0.0f, 0.0f}, 0},
      {{}, 0},
      {{kNan, -kInfinity}, 0},
      {{0x1p-30f, -0x1.cp-26f}, -32},  // below 240 × 2^-33 = 0x1.ep-26
      {{-0x1.fp-26f}, -32},            // just above it
      {{from_bits(0x00000001)}, -32},
      {{0x1p40f, 1.0f}, 31},
      {{std::numeric_limits<float>::max()}, 31},
      {{0.001f, -0.001f}, -17},
      {{10000.0f, -10000.0f}, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocked_data::f143_scale(c.block), c.scale) << c.block.size();
    EXPECT_EQ(reference::f143_scale(c.block), c.scale) << c.block.size();
  }
}

// The integer rule and the logarithm disagree only just above 240 × 2^k:
// walk every exponent there, at the window's edges and at random.
TEST(F143Scale, MatchesTheLogarithmAroundEveryBoundary) {
  std::mt19937 random(240);
  constexpr std::uint32_t kMantissaOf240 = 0x700000;
  const std::uint32_t window = kernels::kScaleLogarithmWindow;
  for (std::uint32_t exponent = 0; exponent < 255; ++exponent) {
    std::vector<std::uint32_t> mantissas;
    for (std::uint32_t offset = 0; offset <= 64; ++offset) {
      mantissas.push_back(kMantissaOf240 + offset);
      mantissas.push_back(kMantissaOf240 - offset);
    }
    for (const std::uint32_t edge : {kMantissaOf240 + window, 0U, 0x7FFFFFU}) {
      mantissas.push_back(edge);
      mantissas.push_back(edge + 1 > 0x7FFFFF ? edge : edge + 1);
      mantissas.push_back(edge == 0 ? 0 : edge - 1);
    }
    for (int i = 0; i < 64; ++i) mantissas.push_back(static_cast<std::uint32_t>(random()) & 0x7FFFFF);
    for (const std::uint32_t mantissa : mantissas) {
      const std::uint32_t bits = (exponent << 23) | mantissa;
      const float block[] = {from_bits(bits)};
      ASSERT_EQ(kernels::scale_for_maximum(bits), reference::f143_scale(block)) << std::hex << "0x" << bits;
    }
  }
}

// One kernel on blocks of every length up to 200, with the largest
// magnitude anywhere and infinity or NaN in some; the first block it gets
// wrong is enough.
void expect_kernel_finds_the_largest_finite_magnitude(Isa isa) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1000.0f, 1000.0f);
  for (std::size_t length = 0; length <= 200; ++length) {
    for (const int non_finite : {0, 1, 2}) {
      std::vector<float> values(length);
      for (float& value : values) value = uniform(random);
      if (length > 0) values[random() % length] = -5000.0f;
      if (length > 0 && non_finite == 1) values[random() % length] = -kInfinity;
      if (length > 0 && non_finite == 2) values[random() % length] = -kNan;
      std::uint32_t expected = 0;
      bool expected_finite = true;
      for (const float value : values) {
        if (std::isfinite(value)) expected = std::max(expected, to_bits(value) & 0x7FFFFFFF);
        expected_finite = expected_finite && std::isfinite(value);
      }
      bool finite = !expected_finite;
      ASSERT_EQ(kernels::max_finite_magnitude(isa, values, finite), expected) << isa_name(isa) << " " << length;
      ASSERT_EQ(finite, expected_finite) << isa_name(isa) << " " << length;
    }
  }
}

// Each kernel finds the largest finite magnitude wherever it sits (main
// loop or tail) and skips NaN and infinity.
TEST(F143Scale, EveryKernelFindsTheLargestFiniteMagnitude) {
  for (const Isa isa : supported_isas()) expect_kernel_finds_the_largest_finite_magnitude(isa);
}

TEST(F143Block, EncodesAndDecodesBlocksOfEveryLengthLikeTheOneValueFunctions) {
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (std::size_t length = 0; length <= 200; ++length) {
    std::vector<float> values(length);
    for (float& value : values) value = normal(random);
    if (length % 3 == 1) values[length / 2] = kNan;
    std::vector<std::uint8_t> codes(length, 0xAA);
    const std::int8_t scale = blocked_data::f143_encode_block(values, codes);
    ASSERT_EQ(scale, reference::f143_scale(values)) << length;
    std::vector<float> decoded(length, -1.0f);
    blocked_data::f143_decode(codes, scale, decoded);
    for (std::size_t i = 0; i < length; ++i) {
      ASSERT_EQ(codes[i], reference::f143_from_f32(values[i], scale)) << length << " " << i;
      ASSERT_EQ(to_bits(decoded[i]), to_bits(reference::f143_to_f32(codes[i], scale))) << length << " " << i;
    }
    std::vector<std::uint8_t> rescaled(length, 0xAA);
    blocked_data::f143_encode(values, 3, rescaled);
    for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(rescaled[i], reference::f143_from_f32(values[i], 3));
  }
}

TEST(F143Block, MismatchedOrOverlappingSpansStopWithoutWriting) {
  std::vector<float> values = {1.0f, 2.0f, 3.0f, 4.0f};
  std::vector<std::uint8_t> short_codes(3, 0xAA);
  EXPECT_THROW(static_cast<void>(blocked_data::f143_encode_block(values, short_codes)), tarn::InternalError);
  EXPECT_THROW(blocked_data::f143_encode(values, 0, short_codes), tarn::InternalError);
  EXPECT_EQ(short_codes, std::vector<std::uint8_t>(3, 0xAA));

  std::vector<float> decoded(5, -1.0f);
  const std::vector<std::uint8_t> codes = {0x38, 0x40, 0x44, 0x48};
  EXPECT_THROW(blocked_data::f143_decode(codes, 0, decoded), tarn::InternalError);
  EXPECT_EQ(decoded, std::vector<float>(5, -1.0f));

  // Codes written over the first bytes of their own values.
  const std::span<std::uint8_t> aliased(reinterpret_cast<std::uint8_t*>(values.data()), values.size());
  try {
    blocked_data::f143_encode(values, 0, aliased);
    ADD_FAILURE() << "overlapping spans were accepted";
  } catch (const tarn::InternalError& error) {
    EXPECT_STREQ(error.what(), "internal error: f143 block input and output overlap");
  }
  EXPECT_EQ(values, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));

  // Empty spans are fine anywhere.
  EXPECT_EQ(blocked_data::f143_encode_block({}, {}), 0);
}

// ---- Many blocks in one call -------------------------------------------------

// Values whose blocks have scales all over the clamp range, with NaN and
// infinities in some blocks, zero blocks, and ties.
std::vector<float> varied_values(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> exponent(-45, 45);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(count);
  float magnitude = 1.0f;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 13 == 0) magnitude = std::ldexp(1.0f, exponent(random));
    values[i] = normal(random) * magnitude;
    switch (random() % 64) {
      case 0:
        values[i] = kNan;
        break;
      case 1:
        values[i] = -kInfinity;
        break;
      case 2:
        values[i] = 0.0f;
        break;
      case 3:
        values[i] = std::ldexp(7.25f, exponent(random));  // a tie when its block's scale fits
        break;
      default:
        break;
    }
  }
  return values;
}

// One kernel's many-block calls on `values` against the blocks of one call
// each; the first difference is enough.
void expect_kernel_equals_one_call_per_block(Isa isa, const std::vector<float>& values, std::size_t block,
                                             const std::vector<std::uint8_t>& expected_codes,
                                             const std::vector<std::int8_t>& expected_scales,
                                             const std::vector<float>& expected_values) {
  const std::size_t count = values.size();
  std::vector<std::uint8_t> codes(count, 0xAA);
  std::vector<std::int8_t> scales(expected_scales.size(), 99);
  kernels::encode_blocks(isa, values, block, codes, scales);
  ASSERT_EQ(scales, expected_scales) << isa_name(isa) << " block " << block << " count " << count;
  ASSERT_EQ(codes, expected_codes) << isa_name(isa) << " block " << block << " count " << count;
  std::vector<float> decoded(count, -1.0f);
  kernels::decode_blocks(isa, codes, scales, block, decoded);
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(to_bits(decoded[i]), to_bits(expected_values[i]))
        << isa_name(isa) << " block " << block << " count " << count << " at " << i;
  }
}

// Every kernel against `count` values in blocks of `block`, encoded and
// decoded one block per call.
void expect_kernels_equal_one_call_per_block(std::size_t block, std::size_t count) {
  const std::vector<float> values = varied_values(count, static_cast<std::uint32_t>(block * 1000 + count));
  const std::size_t blocks = blocked_data::f143_block_count(count, block);
  std::vector<std::uint8_t> expected_codes(count);
  std::vector<std::int8_t> expected_scales(blocks);
  std::vector<float> expected_values(count);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t start = b * block;
    const std::size_t length = std::min(block, count - start);
    const auto in = std::span(values).subspan(start, length);
    expected_scales[b] = blocked_data::f143_encode_block(in, std::span(expected_codes).subspan(start, length));
    ASSERT_EQ(expected_scales[b], reference::f143_scale(in));
    blocked_data::f143_decode(std::span<const std::uint8_t>(expected_codes).subspan(start, length), expected_scales[b],
                              std::span(expected_values).subspan(start, length));
  }
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(expected_codes[i], blocked_data::f143_from_f32(values[i], expected_scales[i / block]));
  }
  for (const Isa isa : supported_isas()) {
    expect_kernel_equals_one_call_per_block(isa, values, block, expected_codes, expected_scales, expected_values);
  }
}

// Every kernel's many-block calls against one f143_encode_block /
// f143_decode call per block, for block lengths around each register width
// and tensors that end in a full or a short block. Each block length and
// count reports on its own.
TEST(F143Blocks, EveryKernelEqualsOneCallPerBlock) {
  for (const std::size_t block :
       {1U, 2U, 7U, 8U, 9U, 15U, 16U, 17U, 24U, 31U, 32U, 33U, 48U, 63U, 64U, 65U, 96U, 100U, 256U}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, block - 1, block, 3 * block, 5 * block + 3}) {
      SCOPED_TRACE(testing::Message() << "block " << block << ", count " << count);
      expect_kernels_equal_one_call_per_block(block, count);
    }
  }
}

// Every code under every scale, one scale per block, through each kernel's
// many-block decoder: blocks of 16 take the 64-at-a-time path, blocks of 24
// the per-block one.
TEST(F143Blocks, EveryDecoderGivesEveryCodeUnderEveryBlockScale) {
  for (const std::size_t block : {16U, 24U, 256U}) {
    std::vector<std::uint8_t> codes(256 * block);
    std::vector<std::int8_t> scales(256);
    for (std::size_t b = 0; b < 256; ++b) {
      scales[b] = static_cast<std::int8_t>(static_cast<int>(b) - 128);
      for (std::size_t i = 0; i < block; ++i) codes[b * block + i] = static_cast<std::uint8_t>(i * 37 + b);
    }
    // Each kernel and block length on its own; its first difference is enough.
    const auto check = [&](Isa isa) {
      std::vector<float> values(codes.size(), -1.0f);
      kernels::decode_blocks(isa, codes, scales, block, values);
      for (std::size_t i = 0; i < codes.size(); ++i) {
        ASSERT_EQ(to_bits(values[i]), to_bits(reference::f143_to_f32(codes[i], scales[i / block])))
            << isa_name(isa) << " block " << block << " code " << int{codes[i]} << " scale " << int{scales[i / block]};
      }
    };
    for (const Isa isa : supported_isas()) check(isa);
  }
}

TEST(F143Blocks, BadLengthsAndOverlapsStopWithoutWriting) {
  const std::vector<float> values(10, 1.0f);
  std::vector<std::uint8_t> codes(10, 0xAA);
  std::vector<std::int8_t> scales(4, 99);  // blocks of 3: four
  std::vector<float> decoded(10, -1.0f);
  const auto expect_stop = [](const auto& call, const char* message) {
    try {
      call();
      ADD_FAILURE() << "accepted: " << message;
    } catch (const tarn::InternalError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("internal error: ") + message);
    }
  };
  expect_stop([&] { blocked_data::f143_encode_blocks(values, 0, codes, scales); }, "f143 block length is 0");
  expect_stop([&] { blocked_data::f143_decode_blocks(codes, scales, 0, decoded); }, "f143 block length is 0");
  expect_stop([&] { static_cast<void>(blocked_data::f143_block_count(5, 0)); }, "f143 block length is 0");
  expect_stop([&] { blocked_data::f143_encode_blocks(values, 4, codes, scales); },
              "f143 block scales differ in number from the blocks");
  expect_stop([&] { blocked_data::f143_decode_blocks(codes, std::span(scales).first(3), 3, decoded); },
              "f143 block scales differ in number from the blocks");
  expect_stop([&] { blocked_data::f143_encode_blocks(values, 3, std::span(codes).first(9), scales); },
              "f143 block input and output differ in length");
  // Scales written over the codes.
  const std::span<std::int8_t> scales_in_codes(reinterpret_cast<std::int8_t*>(codes.data()) + 6, 4);
  expect_stop([&] { blocked_data::f143_encode_blocks(values, 3, codes, scales_in_codes); },
              "f143 block scales overlap the block data");
  EXPECT_EQ(codes, std::vector<std::uint8_t>(10, 0xAA));
  EXPECT_EQ(scales, std::vector<std::int8_t>(4, 99));
  EXPECT_EQ(decoded, std::vector<float>(10, -1.0f));

  // An empty tensor has no blocks, whatever the block length.
  EXPECT_EQ(blocked_data::f143_block_count(0, 32), 0U);
  blocked_data::f143_encode_blocks({}, 32, {}, {});
  EXPECT_EQ(blocked_data::f143_block_count(33, 32), 2U);
  EXPECT_EQ(blocked_data::f143_block_count(std::numeric_limits<std::size_t>::max(), 2),
            std::numeric_limits<std::size_t>::max() / 2 + 1);
}

// The public calls run whichever kernel is forced, with the same bits.
TEST(F143Blocks, ForcedKernelsServeThePublicCalls) {
  const Isa best = kernels::best_isa();
  EXPECT_EQ(kernels::active_isa(), best);
  const std::vector<float> values = varied_values(1000, 5);
  std::vector<std::uint8_t> expected(values.size());
  std::vector<std::int8_t> expected_scales(blocked_data::f143_block_count(values.size(), 32));
  blocked_data::f143_encode_blocks(values, 32, expected, expected_scales);
  for (const Isa isa : supported_isas()) {
    SCOPED_TRACE(isa_name(isa));
    const bool forced = kernels::force_isa(isa);
    EXPECT_TRUE(forced);
    if (!forced) continue;
    EXPECT_EQ(kernels::active_isa(), isa);
    std::vector<std::uint8_t> codes(values.size());
    std::vector<std::int8_t> scales(expected_scales.size());
    blocked_data::f143_encode_blocks(values, 32, codes, scales);
    EXPECT_EQ(codes, expected) << isa_name(isa);
    EXPECT_EQ(scales, expected_scales) << isa_name(isa);
    EXPECT_EQ(blocked_data::f143_scale(values), reference::f143_scale(values)) << isa_name(isa);
  }
  ASSERT_TRUE(kernels::force_isa(best));
}

}  // namespace
