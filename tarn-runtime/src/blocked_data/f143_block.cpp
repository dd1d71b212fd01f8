/*
 * Public entry points that convert between floats and one-byte 1-4-3 codes, either under one scale
 * or with a scale per block. Each conversion checks its spans first, then reads the active
 * instruction set once and hands the whole job to the kernels, which check nothing themselves.
 * Decoding needs the same scales, and for blocks the same block length, that encoding used.
 */
#include "tarn/runtime/blocked_data/f143_block.hpp"

#include <cstddef>
#include <cstdint>

#include "f143_kernels.hpp"
#include "tarn/base/error.hpp"

namespace tarn_runtime::blocked_data {
namespace {

// Addresses are compared as integers because ordering pointers into unrelated arrays is
// unspecified in C++. The ranges are half-open, so spans that merely touch are apart, and an empty
// span overlaps nothing.
template <class A, class B>
bool overlap(std::span<A> a, std::span<B> b) {
  const auto a_begin = reinterpret_cast<std::uintptr_t>(a.data());
  const auto b_begin = reinterpret_cast<std::uintptr_t>(b.data());
  return !a.empty() && !b.empty() && a_begin < b_begin + b.size_bytes() && b_begin < a_begin + a.size_bytes();
}

// The kernels read and write through restrict pointers: the two spans must
// match in length and be apart.
template <class In, class Out>
void require_separate_spans(std::span<In> input, std::span<Out> output) {
  // Counts elements, not bytes: 32 floats (128 bytes) pair with 32 codes (32 bytes).
  if (input.size() != output.size()) tarn::internal_error("f143 block input and output differ in length");
  if (overlap(input, output)) tarn::internal_error("f143 block input and output overlap");
}

// Scales of blocks beside the codes and values: one per block, apart from both.
template <class Scale, class Values, class Codes>
void require_block_scales(std::size_t block, std::span<Scale> scales, std::span<Values> values,
                          std::span<Codes> codes) {
  // 70 values in blocks of 32 need 3 scales, the last for 6 values. A block length of 0 is caught
  // inside f143_block_count, before it divides.
  if (scales.size() != f143_block_count(values.size(), block))
    tarn::internal_error("f143 block scales differ in number from the blocks");
  if (overlap(scales, values) || overlap(scales, codes))
    tarn::internal_error("f143 block scales overlap the block data");
}

}  // namespace

std::int8_t f143_encode_block(std::span<const float> values, std::span<std::uint8_t> codes) {
  require_separate_spans(values, codes);
  const auto isa = kernels::active_isa();
  bool finite = true;
  // Infinities and NaNs do not raise the scale; a block that is empty, all zero or without finite
  // values gets scale 0.
  const std::int8_t scale = kernels::scale_for_maximum(kernels::max_finite_magnitude(isa, values, finite));
  // `!finite` is a cautious hint: an infinity sets it too, though only NaN matters to the encoder.
  kernels::encode(isa, values, scale, !finite, codes);
  return scale;
}

void f143_encode(std::span<const float> values, std::int8_t scale, std::span<std::uint8_t> codes) {
  require_separate_spans(values, codes);
  // Nothing has scanned these values, so NaN must be assumed possible.
  kernels::encode(kernels::active_isa(), values, scale, true, codes);
}

void f143_decode(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) {
  require_separate_spans(codes, values);
  kernels::decode(kernels::active_isa(), codes, scale, values);
}

std::size_t f143_block_count(std::size_t count, std::size_t block) {
  if (block == 0) tarn::internal_error("f143 block length is 0");
  return kernels::block_count(count, block);
}

void f143_encode_blocks(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                        std::span<std::int8_t> scales) {
  require_separate_spans(values, codes);
  require_block_scales(block, scales, values, codes);
  kernels::encode_blocks(kernels::active_isa(), values, block, codes, scales);
}

void f143_decode_blocks(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                        std::span<float> values) {
  require_separate_spans(codes, values);
  require_block_scales(block, scales, values, codes);
  kernels::decode_blocks(kernels::active_isa(), codes, scales, block, values);
}

}  // namespace tarn_runtime::blocked_data
