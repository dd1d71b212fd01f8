// Placement among 10^4 reservations given in shuffled order, packed so that
// no gap fits and the search runs to the end of the window.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tarn/runtime/region_placement.hpp"

namespace {

constexpr std::size_t kReservations = 10'000;

// 48-byte ranges with 8-byte gaps above the runtime image.
std::vector<tarn::AddressRange> packed_reservations() {
  std::vector<tarn::AddressRange> ranges;
  ranges.reserve(kReservations);
  for (std::uint32_t n = 0; n < kReservations; ++n) {
    const std::uint32_t start = 0x58000 + n * 56;
    ranges.push_back({start, start + 48});
  }
  std::shuffle(ranges.begin(), ranges.end(), std::mt19937{42});
  return ranges;
}

void BM_DataRegionPlacement(benchmark::State& state) {
  const auto reservations = packed_reservations();
  for (auto _ : state) {
    auto base = tarn_runtime::data_region_base_for_tile(reservations, 0, 0x58000, 16, 8, {});
    if (!base) state.SkipWithError(base.error().message().c_str());
    benchmark::DoNotOptimize(base);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReservations));
}
BENCHMARK(BM_DataRegionPlacement)->Unit(benchmark::kMicrosecond);

void BM_ExecutableRegionPlacement(benchmark::State& state) {
  const auto reservations = packed_reservations();
  for (auto _ : state) {
    auto base = tarn_runtime::executable_region_base_for_tile(reservations, std::nullopt, 0x58000, 0x4000, {});
    if (!base) state.SkipWithError(base.error().message().c_str());
    benchmark::DoNotOptimize(base);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kReservations));
}
BENCHMARK(BM_ExecutableRegionPlacement)->Unit(benchmark::kMicrosecond);

}  // namespace
