// 1-4-3 block encoding and decoding against memcpy of the same buffer (the
// float side: input bytes for encoding, output bytes for decoding) and
// against the step-by-step algorithms, per instruction set. Compare the
// bytes_per_second of one run; every benchmark counts the float bytes.
//
// BM_*Blocks: a whole tensor in blocks of 32 (each block under its own
// scale) through the public calls, with the kernel set forced to each
// instruction set in turn; 64 MiB of floats is far beyond the caches, so
// memcpy there measures memory bandwidth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "f143_kernels.hpp"
#include "tarn/runtime/blocked_data/f143_block.hpp"
#include "tarn/runtime/testing/f143_reference.hpp"

namespace {

namespace blocked_data = tarn_runtime::blocked_data;
namespace kernels = tarn_runtime::blocked_data::kernels;
namespace reference = tarn_runtime::blocked_data::reference;
using kernels::Isa;

// Activations-like data: normal values with a few larger ones.
std::vector<float> sample_values(std::size_t count) {
  std::mt19937 random(143);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::vector<float> values(count);
  for (float& value : values) value = normal(random);
  for (std::size_t i = 0; i < count; i += 97) values[i] *= 40.0f;
  return values;
}

std::vector<std::uint8_t> sample_codes(std::size_t count) {
  const auto values = sample_values(count);
  std::vector<std::uint8_t> codes(count);
  static_cast<void>(blocked_data::f143_encode_block(values, codes));
  return codes;
}

void count_float_bytes(benchmark::State& state, std::size_t count) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(count * 4));
}

std::size_t block_length(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void BM_Memcpy(benchmark::State& state) {
  const auto count = block_length(state);
  const auto values = sample_values(count);
  std::vector<float> copy(count);
  for (auto _ : state) {
    std::memcpy(copy.data(), values.data(), count * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
}

void BM_EncodeBlock(benchmark::State& state) {
  const auto count = block_length(state);
  const auto values = sample_values(count);
  std::vector<std::uint8_t> codes(count);
  for (auto _ : state) {
    benchmark::DoNotOptimize(blocked_data::f143_encode_block(values, codes));
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
}

template <Isa isa>
void BM_EncodeBlockKernel(benchmark::State& state) {
  if (!kernels::isa_supported(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const auto count = block_length(state);
  const auto values = sample_values(count);
  std::vector<std::uint8_t> codes(count);
  for (auto _ : state) {
    bool finite = true;
    const auto scale = kernels::scale_for_maximum(kernels::max_finite_magnitude(isa, values, finite));
    kernels::encode(isa, values, scale, !finite, codes);
    benchmark::DoNotOptimize(codes.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
}

void BM_EncodeBlockReference(benchmark::State& state) {
  const auto count = block_length(state);
  const auto values = sample_values(count);
  std::vector<std::uint8_t> codes(count);
  for (auto _ : state) {
    const auto scale = reference::f143_scale(values);
    for (std::size_t i = 0; i < count; ++i) codes[i] = reference::f143_from_f32(values[i], scale);
    benchmark::DoNotOptimize(codes.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
}

void BM_Decode(benchmark::State& state) {
  const auto count = block_length(state);
  const auto codes = sample_codes(count);
  std::vector<float> values(count);
  for (auto _ : state) {
    blocked_data::f143_decode(codes, -3, values);
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
}

template <Isa isa>
void BM_DecodeKernel(benchmark::State& state) {
  if (!kernels::isa_supported(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const auto count = block_length(state);
  const auto codes = sample_codes(count);
  std::vector<float> values(count);
  for (auto _ : state) {
    kernels::decode(isa, codes, -3, values);
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
}

void BM_DecodeReference(benchmark::State& state) {
  const auto count = block_length(state);
  const auto codes = sample_codes(count);
  std::vector<float> values(count);
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) values[i] = reference::f143_to_f32(codes[i], -3);
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
}

template <Isa isa>
void BM_EncodeBlocks(benchmark::State& state) {
  if (!kernels::force_isa(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const auto count = block_length(state);
  const auto values = sample_values(count);
  std::vector<std::uint8_t> codes(count);
  std::vector<std::int8_t> scales(blocked_data::f143_block_count(count, 32));
  for (auto _ : state) {
    blocked_data::f143_encode_blocks(values, 32, codes, scales);
    benchmark::DoNotOptimize(codes.data());
    benchmark::DoNotOptimize(scales.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
  static_cast<void>(kernels::force_isa(kernels::best_isa()));
}

// One f143_encode_block call per block of 32: what the many-block call saves.
void BM_EncodeBlockPerBlock(benchmark::State& state) {
  const auto count = block_length(state);
  const auto values = sample_values(count);
  std::vector<std::uint8_t> codes(count);
  std::vector<std::int8_t> scales(blocked_data::f143_block_count(count, 32));
  const std::span<const float> in(values);
  const std::span<std::uint8_t> out(codes);
  for (auto _ : state) {
    for (std::size_t start = 0, b = 0; start < count; start += 32, ++b) {
      const std::size_t length = std::min<std::size_t>(32, count - start);
      scales[b] = blocked_data::f143_encode_block(in.subspan(start, length), out.subspan(start, length));
    }
    benchmark::DoNotOptimize(codes.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
}

template <Isa isa>
void BM_DecodeBlocks(benchmark::State& state) {
  if (!kernels::force_isa(isa)) {
    state.SkipWithError("instruction set not available");
    return;
  }
  const auto count = block_length(state);
  const auto values = sample_values(count);
  std::vector<std::uint8_t> codes(count);
  std::vector<std::int8_t> scales(blocked_data::f143_block_count(count, 32));
  blocked_data::f143_encode_blocks(values, 32, codes, scales);
  std::vector<float> decoded(count);
  for (auto _ : state) {
    blocked_data::f143_decode_blocks(codes, scales, 32, decoded);
    benchmark::DoNotOptimize(decoded.data());
    benchmark::ClobberMemory();
  }
  count_float_bytes(state, count);
  static_cast<void>(kernels::force_isa(kernels::best_isa()));
}

// A 64 KiB tensor (in the caches) and a 64 MiB one (in memory).
void tensor_lengths(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t length : {1 << 14, 1 << 24}) benchmark->Arg(length);
}

void block_lengths(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t length : {32, 4096, 65536, 1 << 20}) benchmark->Arg(length);
}

BENCHMARK(BM_Memcpy)->Apply(block_lengths)->Apply(tensor_lengths);
BENCHMARK(BM_EncodeBlocks<Isa::avx512>)->Apply(tensor_lengths);
BENCHMARK(BM_EncodeBlocks<Isa::avx2>)->Apply(tensor_lengths);
BENCHMARK(BM_EncodeBlocks<Isa::portable>)->Apply(tensor_lengths);
BENCHMARK(BM_EncodeBlockPerBlock)->Apply(tensor_lengths);
BENCHMARK(BM_DecodeBlocks<Isa::avx512>)->Apply(tensor_lengths);
BENCHMARK(BM_DecodeBlocks<Isa::avx2>)->Apply(tensor_lengths);
BENCHMARK(BM_DecodeBlocks<Isa::portable>)->Apply(tensor_lengths);
BENCHMARK(BM_EncodeBlock)->Apply(block_lengths);
BENCHMARK(BM_EncodeBlockKernel<Isa::portable>)->Apply(block_lengths);
BENCHMARK(BM_EncodeBlockKernel<Isa::avx2>)->Apply(block_lengths);
BENCHMARK(BM_EncodeBlockKernel<Isa::avx512>)->Apply(block_lengths);
BENCHMARK(BM_EncodeBlockReference)->Apply(block_lengths);
BENCHMARK(BM_Decode)->Apply(block_lengths);
BENCHMARK(BM_DecodeKernel<Isa::portable>)->Apply(block_lengths);
BENCHMARK(BM_DecodeKernel<Isa::avx2>)->Apply(block_lengths);
BENCHMARK(BM_DecodeKernel<Isa::avx512>)->Apply(block_lengths);
BENCHMARK(BM_DecodeReference)->Apply(block_lengths);

}  // namespace
