// The decoded counter values of a card: a start and an end cycle for every
// card step, in the card's step order, as columns beside the card's own.
// decode_card and decode_card_into (card_decode.hpp) fill them.
//
//   auto samples = decode_card(card, layout, std::as_bytes(std::span(host_result)), clock_hz);
//   if (!samples) return std::unexpected(samples.error());
//   const std::uint32_t began = samples->start_cycles()[card.first_step(t) + k];  // tile t's step k
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tarn/base/error.hpp"

namespace tarn_runtime {

class CardProfile;
struct CardProfileLayout;

// Filled only by decoding; indexed by card step.
class CardSamples {
 public:
  [[nodiscard]] std::uint64_t clock_hz() const noexcept { return clock_hz_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::span<const std::uint32_t> start_cycles() const noexcept { return {start_.get(), size_}; }
  [[nodiscard]] std::span<const std::uint32_t> end_cycles() const noexcept { return {end_.get(), size_}; }

 private:
  friend tarn::Result<void> decode_card_into(const CardProfile&, const CardProfileLayout&, std::span<const std::byte>,
                                             std::uint64_t, CardSamples&);
  std::uint64_t clock_hz_{};
  std::size_t size_{};
  std::unique_ptr<std::uint32_t[]> start_;
  std::unique_ptr<std::uint32_t[]> end_;
};

}  // namespace tarn_runtime
