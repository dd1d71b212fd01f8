/*
 * Times compute_profile_step on one GEMM command built before the loop; the index rises by one per
 * call, so items per second means calls per second.
 */
#include <benchmark/benchmark.h>

#include "tarn/runtime/compute_profile.hpp"
#include "tarn/runtime/testing/compute_commands.hpp"

namespace {

void BM_ComputeProfileStep(benchmark::State& state) {
  const auto command = tarn_runtime::tests::gemm_command();
  std::size_t index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tarn_runtime::compute_profile_step(index++, command));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComputeProfileStep);

}  // namespace
