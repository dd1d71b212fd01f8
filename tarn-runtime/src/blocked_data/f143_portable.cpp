// The portable kernel set: the loops of f143_portable.hpp over whole spans
// and over blocks, for processors without the vector kernels' instruction
// sets. They give the bits that the one-value functions give.
#include "f143_portable.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "f143_kernel_sets.hpp"
#include "f143_kernels.hpp"

namespace tarn_runtime::blocked_data::kernels::portable {

namespace {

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

}  // namespace

std::uint32_t max_finite_magnitude(std::span<const float> values, bool& finite) {
  return max_finite_inline(values, finite);
}

void encode(std::span<const float> values, std::int8_t scale, bool, std::span<std::uint8_t> codes) {
  encode_inline(values, scale, codes);
}

void decode(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) {
  // The products of f143_to_f32 (exact, and NaN stays the quiet NaN), once
  // per code point rather than once per value.
  std::array<float, 256> table = kCodeValues;
  const float factor = scale_factor(scale);
  for (float& value : table) value *= factor;
  const std::uint8_t* __restrict in = codes.data();
  float* __restrict out = values.data();
  for (std::size_t i = 0; i < codes.size(); ++i) out[i] = table[in[i]];
}

void encode_blocks(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                   std::span<std::int8_t> scales) {
  for_each_block(values.size(), block, [&](std::size_t b, std::size_t start, std::size_t length) {
    bool finite = true;
    const auto scale = scale_for_maximum(max_finite_inline(values.subspan(start, length), finite));
    scales[b] = scale;
    encode_inline(values.subspan(start, length), scale, codes.subspan(start, length));
  });
}

void decode_blocks(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                   std::span<float> values) {
  const std::uint8_t* __restrict in = codes.data();
  float* __restrict out = values.data();
  for_each_block(codes.size(), block, [&](std::size_t b, std::size_t start, std::size_t length) {
    const float factor = scale_factor(scales[b]);
    for (std::size_t i = start; i < start + length; ++i) out[i] = kCodeValues[in[i]] * factor;
  });
}

}  // namespace tarn_runtime::blocked_data::kernels::portable
