// Hand-made cards for the attribution and diff tests: tiles of named steps
// with their raw start and end counter values, made into the card that
// card_profile_of makes of them and the samples that decode_card reads.
//
//   const Card card = make_card({{.steps = {{kCompute, 0, 0, "gemm", 0, 100, "layer 0"},
//                                           {kSync, 1, 0, "sync", 100, 130}}}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/package/profile_step.hpp"
#include "tarn/report/card_diff.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_report::testing {

inline constexpr auto kCompute = tarn_package::ProfileStepKind::Compute;
inline constexpr auto kExchange = tarn_package::ProfileStepKind::Exchange;
inline constexpr auto kSync = tarn_package::ProfileStepKind::Synchronization;
inline constexpr auto kIdle = tarn_package::ProfileStepKind::Idle;

// A compute step's kernel is its operation with "k_" before it; a step with
// a label carries it as "label" metadata.
struct Step {
  tarn_package::ProfileStepKind kind;
  std::uint32_t phase;
  std::uint32_t epoch;
  std::string operation;
  std::uint32_t start;
  std::uint32_t end;
  std::string label = {};
};

struct Tile {
  std::vector<Step> steps;
  bool boundary_samples = false;                    // then each start must be the end before it
  std::uint32_t offset = 0;                         // added to every counter value: the tile's own clock
  std::optional<std::uint32_t> physical_tile = {};  // 100 + its position when absent
};

struct Card {
  tarn_runtime::LayoutCard card;
  tarn_runtime::CardSamples samples;

  [[nodiscard]] RunView view() const { return {card.card, card.layout, samples}; }
};

[[nodiscard]] Card make_card(const std::vector<Tile>& tiles, std::uint64_t clock_hz = 1'000'000'000);

}  // namespace tarn_report::testing
