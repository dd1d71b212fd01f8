// The 1-4-3 block kernels' dispatch: which instruction set's kernel set
// (f143_kernel_sets.hpp) a call runs, found once per process and forced by
// tests and benchmarks; and the block's own scale rule, out of line.
#include "f143_kernels.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "../cpu_features.hpp"
#include "f143_kernel_sets.hpp"

namespace tarn_runtime::blocked_data::kernels {

// Follows the rounding of single-precision log2, which can differ from the exact ceiling. One ulp
// above 3840 (240 × 2^4), the logarithm is about 4.00000017, which rounds to 4, so the scale is 4
// and not 5.
std::int8_t scale_by_logarithm(std::uint32_t bits) noexcept {
  const float scale = std::ceil(std::log2(std::bit_cast<float>(bits) / 240.0f));
  // Clamped while still a float, because converting an out-of-range float to an integer is
  // undefined. Zero bits would give minus infinity and so -32; scale_for_maximum returns 0 for
  // them before getting here.
  return static_cast<std::int8_t>(std::clamp(scale, -32.0f, 31.0f));
}

namespace {

// One instruction set's kernels as function pointers, so a call picks its set once and not per
// block.
struct KernelSet {
  std::uint32_t (*max_finite)(std::span<const float>, bool&);
  void (*encode)(std::span<const float>, std::int8_t, bool, std::span<std::uint8_t>);
  void (*decode)(std::span<const std::uint8_t>, std::int8_t, std::span<float>);
  void (*encode_blocks)(std::span<const float>, std::size_t, std::span<std::uint8_t>, std::span<std::int8_t>);
  void (*decode_blocks)(std::span<const std::uint8_t>, std::span<const std::int8_t>, std::size_t, std::span<float>);
};

constexpr KernelSet kPortable{portable::max_finite_magnitude, portable::encode, portable::decode,
                              portable::encode_blocks, portable::decode_blocks};
#if TARN_F143_X86
constexpr KernelSet kAvx2{avx2::max_finite_magnitude, avx2::encode, avx2::decode, avx2::encode_blocks,
                          avx2::decode_blocks};
constexpr KernelSet kAvx512{avx512::max_finite_magnitude, avx512::encode, avx512::decode, avx512::encode_blocks,
                            avx512::decode_blocks};
#endif

// An instruction set the processor lacks runs the portable kernels.
const KernelSet& kernel_set(Isa isa) noexcept {
#if TARN_F143_X86
  // Support is checked again here because callers may name any set directly. There is no step
  // down: asking for AVX-512 on an AVX2-only processor gives the portable set.
  if (isa == Isa::Avx512 && isa_supported(Isa::Avx512)) return kAvx512;
  if (isa == Isa::Avx2 && isa_supported(Isa::Avx2)) return kAvx2;
#endif
  static_cast<void>(isa);
  return kPortable;
}

bool detect_isa(Isa isa) noexcept {
  switch (isa) {
    case Isa::Portable:
      return true;
#if TARN_F143_X86
    case Isa::Avx2:
      return tarn_runtime::detail::cpu_features().avx2 && tarn_runtime::detail::cpu_features().fma;
    case Isa::Avx512: {
      const auto& cpu = tarn_runtime::detail::cpu_features();
      // All four are required together: a processor with F but without VBMI does not qualify.
      return cpu.avx512f && cpu.avx512bw && cpu.avx512dq && cpu.avx512vbmi;
    }
#else
    case Isa::Avx2:
    case Isa::Avx512:
      return false;
#endif
  }
  // Reached only by a value that is no enumerator.
  return false;
}

Isa find_best_isa() noexcept {
  // Widest first; the first supported set wins.
  if (isa_supported(Isa::Avx512)) return Isa::Avx512;
  if (isa_supported(Isa::Avx2)) return Isa::Avx2;
  return Isa::Portable;
}

std::atomic<Isa>& active_isa_slot() noexcept {
  // Being local to the function, the slot is initialised on first use, even from another file's
  // static initialiser, and that initialisation is thread-safe.
  static std::atomic<Isa> slot{best_isa()};
  return slot;
}

}  // namespace

bool isa_supported(Isa isa) noexcept {
  // Asked once per process; the calls only read the answer.
  static const std::array<bool, 3> supported = {true, detect_isa(Isa::Avx2), detect_isa(Isa::Avx512)};
  // The enumerator's value is the index, so the array above must keep the order of Isa. Values
  // past its end count as unsupported.
  const auto index = static_cast<std::size_t>(isa);
  return index < supported.size() && supported[index];
}

Isa best_isa() noexcept {
  static const Isa best = find_best_isa();
  return best;
}

// Relaxed order is enough: the slot publishes no other data, and a thread that still sees the
// earlier choice gets the same bits.
Isa active_isa() noexcept { return active_isa_slot().load(std::memory_order_relaxed); }

bool force_isa(Isa isa) noexcept {
  // Checked before the store, so the slot only ever holds a supported set.
  if (!isa_supported(isa)) return false;
  active_isa_slot().store(isa, std::memory_order_relaxed);
  return true;
}

std::uint32_t max_finite_magnitude(Isa isa, std::span<const float> values, bool& finite) noexcept {
  return kernel_set(isa).max_finite(values, finite);
}

void encode(Isa isa, std::span<const float> values, std::int8_t scale, bool may_hold_nan,
            std::span<std::uint8_t> codes) noexcept {
  kernel_set(isa).encode(values, scale, may_hold_nan, codes);
}

void decode(Isa isa, std::span<const std::uint8_t> codes, std::int8_t scale, std::span<float> values) noexcept {
  kernel_set(isa).decode(codes, scale, values);
}

void encode_blocks(Isa isa, std::span<const float> values, std::size_t block, std::span<std::uint8_t> codes,
                   std::span<std::int8_t> scales) noexcept {
  // One dispatch covers all blocks; the scan, scale and encoding of each block happen inside the
  // kernel.
  kernel_set(isa).encode_blocks(values, block, codes, scales);
}

void decode_blocks(Isa isa, std::span<const std::uint8_t> codes, std::span<const std::int8_t> scales, std::size_t block,
                   std::span<float> values) noexcept {
  kernel_set(isa).decode_blocks(codes, scales, block, values);
}

}  // namespace tarn_runtime::blocked_data::kernels
