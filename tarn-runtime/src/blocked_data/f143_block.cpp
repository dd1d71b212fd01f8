#include "tarn/runtime/blocked_data/f143_block.hpp"

#include <cstddef>
#include <cstdint>

#include "f143_kernels.hpp"
#include "tarn/base/error.hpp"

namespace tarn_runtime::blocked_data {
namespace {

// The kernels read and write through restrict pointers: the two spans must
// match in length and be apart.
template <class In, class Out>
void require_separate_spans(std::span<In> input, std::span<Out> output) {
  if (input.size() != output.size()) tarn::internal_error("f143 block input and output differ in length");
  const auto in_begin = reinterpret_cast<std::uintptr_t>(input.data());
  const auto out_begin = reinterpret_cast<std::uintptr_t>(output.data());
  const bool overlap =
      !input.empty() && in_begin < out_begin + output.size_bytes() && out_begin < in_begin + input.size_bytes();
  if (overlap) tarn::internal_error("f143 block input and output overlap");
}

}  // namespace

std::int8_t f143_encode_block(std::span<const float> values, std::span<std::uint8_t> codes) {
  require_separate_spans(values, codes);
  const auto isa = kernels::best_isa();
  bool finite = true;
  const std::int8_t scale = kernels::scale_for_maximum(kernels::max_finite_magnitude(isa, values, finite));
  kernels::encode(isa, values, scale, !finite, codes);
  return scale;
}

void f143_encode(std::span<const float> values, std::int8_t scale, std::span<std::uint8_t> codes) {
  require_separate_spans(values, codes);
  kernels::encode(kernels::best_isa(), values, scale, true, codes);
}

void f143_decode(std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) {
  require_separate_spans(codes, values);
  kernels::decode(kernels::best_isa(), codes, scale, values);
}

}  // namespace tarn_runtime::blocked_data
