// A card's layout (where each card tile's counter values lie in the host
// result) and the card of a ProfileLayout: what a capture carries (steps
// made already, no lowered programs) in the compact form of card.hpp, and
// that card back as a layout's records. A layout that arrives tile by tile
// is built with CardProfileBuilder (card_builder.hpp).
//
//   const LayoutCard card = card_profile_of(layout, {.threads = 0});
//   // card.card.step(t, k) is the layout's tiles[t].steps[k];
//   // card.layout.tiles[t] says where tile t's counter values lie.
//   ProfileLayout again = materialise_layout(card);  // equal to `layout`
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn/runtime/card.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_runtime {

// Where each card tile's counter values lie: tiles[t] is the card's tile t,
// with the meaning of ProfileTileLayout's fields.
struct CardTileLayout {
  std::uint32_t physical_tile{};
  std::size_t file_offset{};  // from the start of the profile region
  bool boundary_samples{false};
  friend bool operator==(const CardTileLayout&, const CardTileLayout&) = default;
};

struct CardProfileLayout {
  std::size_t output_offset{};
  std::vector<CardTileLayout> tiles;
  friend bool operator==(const CardProfileLayout&, const CardProfileLayout&) = default;
};

// A layout's steps as a card, with the card's layout: what a capture
// carries (steps made already, no lowered programs) in the compact form,
// for decode_card, summaries and traces. Tile t is the layout's tile t;
// as the layout names no logical tiles, tile_number(t) is t, and as its
// steps carry no boundaries, boundaries(t) is empty. Every layout makes a
// card: steps keep their own local indices (held apart only where one is
// not its position). Tiles are read in parallel as profile_card profiles
// them, and the card is the one profile_card makes of the same steps, for
// any number of threads.
struct LayoutCard {
  CardProfile card;
  CardProfileLayout layout;
  friend bool operator==(const LayoutCard&, const LayoutCard&) = default;
};
[[nodiscard]] LayoutCard card_profile_of(const ProfileLayout& layout, const CardProfileOptions& options = {});

// The other way: the layout whose tile t has the card layout's tile t and
// the card's tile t's steps as records (card_profile_of's input, for a card
// that card_profile_of made). Stops with an internal error when the layout
// does not have one entry per card tile.
[[nodiscard]] ProfileLayout materialise_layout(const LayoutCard& card);

}  // namespace tarn_runtime
