// Whole blocks of 1-4-3 floats (see f143.hpp): encoding a tensor block under
// its own scale or a given one, and decoding it; and a tensor cut into many
// blocks, each under its own scale, in one call. The results equal
// f143_scale, f143_from_f32 and f143_to_f32 value by value; the work is
// vectorised, with the widest instruction set that the processor offers
// chosen once per process.
//
//   std::vector<std::uint8_t> codes(values.size());
//   const std::int8_t scale = f143_encode_block(values, codes);
//   std::vector<float> restored(codes.size());
//   f143_decode(codes, scale, restored);
//
//   // A tensor in blocks of 32: the last block may be shorter.
//   std::vector<std::int8_t> scales(f143_block_count(values.size(), 32));
//   f143_encode_blocks(values, 32, codes, scales);
//   f143_decode_blocks(codes, scales, 32, restored);
//
// Output spans must have the lengths given below and must not overlap any
// other span of the call; otherwise the call stops with an internal error and
// writes nothing. So does a block length of 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn_runtime::blocked_data {

// Encodes `values` under f143_scale(values) into `codes` and returns that scale.
[[nodiscard]] std::int8_t f143_encode_block(std::span<const float> values, std::span<std::uint8_t> codes);

// Encodes `values` under `scale` into `codes`.
void f143_encode(std::span<const float> values, std::int8_t scale, std::span<std::uint8_t> codes);

// Decodes `codes` under `scale` into `values`.
void f143_decode(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values);

// The number of blocks of `block` values in `count` values, the last one
// shorter where `block` does not divide `count`: ceil(count / block). Stops
// with an internal error when `block` is 0.
[[nodiscard]] std::size_t f143_block_count(std::size_t count, std::size_t block);

// Cuts `values` into blocks of `block` values (the last one may be shorter)
// and encodes each as f143_encode_block does: block b's codes go to the same
// positions of `codes` (the values' length) and its scale to scales[b]
// (f143_block_count entries).
void f143_encode_blocks(std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                        std::span<std::int8_t> scales);

// Decodes block b of `codes` under scales[b] into the same positions of
// `values`, as f143_decode does; the spans' lengths are as for
// f143_encode_blocks.
void f143_decode_blocks(std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                        std::span<float> values);

}  // namespace tarn_runtime::blocked_data
