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
#include <initializer_list>
#include <random>
#include <span>
#include <string>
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

void encode_block_kernel(benchmark::State& state, Isa isa) {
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

void decode_kernel(benchmark::State& state, Isa isa) {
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

void encode_blocks(benchmark::State& state, Isa) {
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

void decode_blocks(benchmark::State& state, Isa) {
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
}

// A 64 KiB tensor (in the caches) and a 64 MiB one (in memory).
void tensor_lengths(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t length : {1 << 14, 1 << 24}) benchmark->Arg(length);
}

void block_lengths(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t length : {32, 4096, 65536, 1 << 20}) benchmark->Arg(length);
}

// How a benchmark reaches a kernel set: forced under the public calls, or
// called directly.
enum class Reach { Forced, Direct };

// Registers `body(state, isa)` as `name`<Isa::...> once per kernel set, in
// `order`; where the machine lacks the set it is skipped, and a forced set
// is given back to the best one after.
void register_per_kernel_set(const char* name, Reach reach, std::initializer_list<Isa> order,
                             void (*body)(benchmark::State&, Isa), void (*lengths)(benchmark::internal::Benchmark*)) {
  for (const Isa isa : order) {
    const char* set = isa == Isa::Avx512 ? "Isa::Avx512" : isa == Isa::Avx2 ? "Isa::Avx2" : "Isa::Portable";
    const auto run = [reach, isa, body](benchmark::State& state) {
      if (!(reach == Reach::Forced ? kernels::force_isa(isa) : kernels::isa_supported(isa))) {
        state.SkipWithError("instruction set not available");
        return;
      }
      body(state, isa);
      if (reach == Reach::Forced) static_cast<void>(kernels::force_isa(kernels::best_isa()));
    };
    benchmark::RegisterBenchmark((std::string(name) + "<" + set + ">").c_str(), run)->Apply(lengths);
  }
}

constexpr std::initializer_list<Isa> kWidestFirst = {Isa::Avx512, Isa::Avx2, Isa::Portable};
constexpr std::initializer_list<Isa> kPortableFirst = {Isa::Portable, Isa::Avx2, Isa::Avx512};

// All in one place, so that the listing keeps one order: whole tensors,
// then single blocks.
[[maybe_unused]] const bool kRegistered = [] {
  benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Apply(block_lengths)->Apply(tensor_lengths);
  register_per_kernel_set("BM_EncodeBlocks", Reach::Forced, kWidestFirst, encode_blocks, tensor_lengths);
  benchmark::RegisterBenchmark("BM_EncodeBlockPerBlock", BM_EncodeBlockPerBlock)->Apply(tensor_lengths);
  register_per_kernel_set("BM_DecodeBlocks", Reach::Forced, kWidestFirst, decode_blocks, tensor_lengths);
  benchmark::RegisterBenchmark("BM_EncodeBlock", BM_EncodeBlock)->Apply(block_lengths);
  register_per_kernel_set("BM_EncodeBlockKernel", Reach::Direct, kPortableFirst, encode_block_kernel, block_lengths);
  benchmark::RegisterBenchmark("BM_EncodeBlockReference", BM_EncodeBlockReference)->Apply(block_lengths);
  benchmark::RegisterBenchmark("BM_Decode", BM_Decode)->Apply(block_lengths);
  register_per_kernel_set("BM_DecodeKernel", Reach::Direct, kPortableFirst, decode_kernel, block_lengths);
  benchmark::RegisterBenchmark("BM_DecodeReference", BM_DecodeReference)->Apply(block_lengths);
  return true;
}();

}  // namespace
