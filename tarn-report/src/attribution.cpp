#include "tarn/report/attribution.hpp"

#include "tarn/base/checked.hpp"

namespace tarn_report {

using tarn_package::ProfileStepKind;

std::uint64_t TileAttribution::busy_cycles() const noexcept {
  return tarn::saturating_add(cycles(ProfileStepKind::Compute), cycles(ProfileStepKind::Exchange));
}

double TileAttribution::share(std::uint64_t part) const noexcept {
  return span_cycles == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(span_cycles);
}

std::uint64_t CardAttribution::wait_cycles() const noexcept {
  std::uint64_t total = 0;
  for (const TileAttribution& tile : tiles) total = tarn::saturating_add(total, tile.cycles(ProfileStepKind::Synchronization));
  return total;
}

std::uint64_t CardAttribution::span_cycles() const noexcept {
  std::uint64_t total = 0;
  for (const TileAttribution& tile : tiles) total = tarn::saturating_add(total, tile.span_cycles);
  return total;
}

double CardAttribution::wait_share() const noexcept {
  const std::uint64_t span = span_cycles();
  return span == 0 ? 0.0 : static_cast<double>(wait_cycles()) / static_cast<double>(span);
}

}  // namespace tarn_report
