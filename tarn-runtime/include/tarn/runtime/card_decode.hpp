// Decoding a card's counter values from the host result: the checks and
// messages of ProfileLayout::decode, with the values written into the
// columns of CardSamples (card_samples.hpp) rather than into records.
//
//   CardSamples samples;  // reused run after run: allocated once
//   for (const auto& host_result : runs) {
//     auto decoded = decode_card_into(card, layout, std::as_bytes(std::span(host_result)), clock_hz, samples);
//     if (!decoded) return std::unexpected(decoded.error());
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tarn/base/error.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"

namespace tarn_runtime {

// ProfileLayout::decode for a card: the same checks, in the same order,
// with the same messages, as decoding a ProfileLayout whose tile t carries
// tile t's steps. Stops with an internal error when the layout does not
// have one entry per card tile.
[[nodiscard]] tarn::Result<CardSamples> decode_card(const CardProfile& card, const CardProfileLayout& layout,
                                                    std::span<const std::byte> output, std::uint64_t clock_hz);
// The same into `samples`, whose arrays are reused when they already have
// one entry per card step (a profile decoded run after run allocates once).
// On failure `samples` is left as it was.
[[nodiscard]] tarn::Result<void> decode_card_into(const CardProfile& card, const CardProfileLayout& layout,
                                                  std::span<const std::byte> output, std::uint64_t clock_hz,
                                                  CardSamples& samples);

}  // namespace tarn_runtime
