#include <benchmark/benchmark.h>

#include "tarn/runtime/compute_profile.hpp"

namespace {

void BM_ComputeProfileStep(benchmark::State& state) {
  tarn_compiler::LoweredComputeCommand command{
      .phase = 7,
      .inputs = {tarn_compiler::TensorId{9}, tarn_compiler::TensorId{10}},
      .output_address = 0x80000,
      .input_addresses = {0x50000, 0x54000},
      .arguments = {64},
      .specialization = {.operation = "gemm_f32_accumulate",
                         .shape = {64, 64, 64},
                         .worker_count = 6,
                         .role = "inner-block-3",
                         .alignment = 32},
      .metadata = {{"label", "GEMM block"}, {"layer", "3"}},
  };
  std::size_t index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tarn_runtime::compute_profile_step(index++, command));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeProfileStep);

}  // namespace
