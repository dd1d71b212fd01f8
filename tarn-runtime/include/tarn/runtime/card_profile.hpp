// The compact card whole, for code that uses most of it; code that needs
// one part includes that part's header:
//
//   card.hpp          CardProfile and its views (steps, metadata, columns), profile_card
//   card_layout.hpp   CardProfileLayout, LayoutCard: a layout's steps as a card and back
//   card_builder.hpp  CardProfileBuilder, CardStepBatch: a layout's card built piece by piece
//   card_samples.hpp  CardSamples: the decoded start and end cycles of every card step
//   card_decode.hpp   decode_card, decode_card_into
//
//   const CardProfile card = profile_card(schedule, programs, ProfileGranularity::Step);
//   auto samples = decode_card(card, layout, std::as_bytes(std::span(host_result)), clock_hz);
#pragma once

#include "tarn/runtime/card.hpp"
#include "tarn/runtime/card_builder.hpp"
#include "tarn/runtime/card_decode.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/card_samples.hpp"
