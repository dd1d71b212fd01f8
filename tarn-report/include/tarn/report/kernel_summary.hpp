// Per-kernel summary of a decoded profile: where the cycles went, grouped by
// step kind, operation and kernel, with the spread over tiles.
//
//   auto samples = tarn_runtime::decode_card(card.card, card.layout, host_result, clock_hz);
//   auto summary = tarn_report::summarize_profile(card.card, *samples);
//   if (summary) std::cout << tarn_report::summary_table(*summary);  // kernel_summary_text.hpp
//   csv_file << tarn_report::summary_csv(*summary);                   // kernel_summary_csv.hpp
//
// A sample's cycles are its end minus its start on the 32-bit counter (an
// end below the start is one wrap), so every sample counts, including those
// that a trace could not place on its tile's timeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/report/timeline.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_report {

struct KernelSummary {
  tarn_package::ProfileStepKind kind{};
  std::string operation;
  std::string kernel;
  std::uint64_t count{};         // samples
  std::uint64_t total_cycles{};  // saturates at 2^64 - 1
  std::uint32_t min_cycles{};
  std::uint32_t max_cycles{};
  double mean_cycles{};
  double median_cycles{};  // the mean of the two middle samples for an even count
  double share{};          // of all cycles of the profile, 0 to 1
  // Spread over the tiles that ran the group: cycles per tile.
  std::size_t tiles{};
  std::uint64_t tile_min_cycles{};
  double tile_mean_cycles{};
  std::uint64_t tile_max_cycles{};
  friend bool operator==(const KernelSummary&, const KernelSummary&) = default;
};

struct ProfileSummary {
  TimeBase time_base;
  std::uint64_t total_cycles{};  // of every sample of the profile
  std::uint64_t samples{};
  std::size_t tiles{};
  // Sorted by total cycles, largest first; ties by kind, operation, kernel.
  std::vector<KernelSummary> kernels;
  friend bool operator==(const ProfileSummary&, const ProfileSummary&) = default;
};

// The summary of a card's compact profile and its decoded samples, read
// straight from the card without materialising records: the card's tiles
// and their steps in order, each with its decoded start and end, as the
// report ProfileLayout::decode gives for them would hold. Fails only when
// the samples' clock is 0 Hz.
[[nodiscard]] tarn::Result<ProfileSummary> summarize_profile(const tarn_runtime::CardProfile& card,
                                                             const tarn_runtime::CardSamples& samples);

}  // namespace tarn_report
