// Whole blocks of 1-4-3 floats (see f143.hpp): encoding a tensor block under
// its own scale or a given one, and decoding it. The results equal
// f143_scale, f143_from_f32 and f143_to_f32 value by value; the work is
// vectorised, with the widest instruction set that the processor offers
// chosen at run time.
//
//   std::vector<std::uint8_t> codes(values.size());
//   const std::int8_t scale = f143_encode_block(values, codes);
//   std::vector<float> restored(codes.size());
//   f143_decode(codes, scale, restored);
//
// The output span must have the input's length and must not overlap it;
// otherwise the call stops with an internal error and writes nothing.
#pragma once

#include <cstdint>
#include <span>

namespace tarn_runtime::blocked_data {

// Encodes `values` under f143_scale(values) into `codes` and returns that scale.
[[nodiscard]] std::int8_t f143_encode_block(std::span<const float> values, std::span<std::uint8_t> codes);

// Encodes `values` under `scale` into `codes`.
void f143_encode(std::span<const float> values, std::int8_t scale, std::span<std::uint8_t> codes);

// Decodes `codes` under `scale` into `values`.
void f143_decode(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values);

}  // namespace tarn_runtime::blocked_data
