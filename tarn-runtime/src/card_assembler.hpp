// The card's assembler: the card's tiles and columns, sized as the tiles
// are counted, and its tables, into which each chunk is renumbered in tile
// order. Private to the runtime's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "card_chunk.hpp"
#include "card_intern.hpp"
#include "tarn/runtime/card.hpp"
#include "tarn/runtime/profile_steps.hpp"

namespace tarn_runtime {

// Renumbers chunks into the card's tables, chunk after chunk in tile order.
// A key's prototype is the values of its first step on the card; a form is
// a key and the patch from its prototype to the values of the key's first
// step in a chunk; a step is its form and the patch from there.
class CardAssembler {
 public:
  explicit CardAssembler(CardProfile& card) : card_(card) { patches_.intern({}); }

  // The card's tiles in order, each with its number and boundary count;
  // then, with the boundaries sized, each one's step count. A layout's tiles
  // are numbered by position and hold no numbers.
  void reserve_tiles(std::size_t tiles, bool numbered) {
    if (numbered) card_.tile_numbers_.reserve(tiles);
    card_.step_begin_.reserve(tiles + 1);
    card_.boundary_begin_.reserve(tiles + 1);
  }
  void add_tile(std::uint16_t number, std::size_t boundaries) {
    card_.tile_numbers_.push_back(number);
    card_.boundary_begin_.push_back(card_.boundary_begin_.back() + boundaries);
  }
  // A layout's tile: numbered by its position, without boundaries.
  void add_layout_tile() { card_.boundary_begin_.push_back(card_.boundary_begin_.back()); }
  void size_boundaries() { card_.boundaries_.resize(card_.boundary_begin_.back()); }
  void add_steps(std::size_t steps) { card_.step_begin_.push_back(card_.step_begin_.back() + steps); }
  [[nodiscard]] std::size_t step_begin(std::size_t tile) const { return card_.step_begin_[tile]; }
  [[nodiscard]] std::span<ProfileBoundary> tile_boundaries(std::size_t tile) {
    const std::size_t begin = card_.boundary_begin_[tile];
    return std::span(card_.boundaries_).subspan(begin, card_.boundary_begin_[tile + 1] - begin);
  }

  // Sizes the step columns to every tile's steps added so far: once, when
  // all are known, or after each tile when they arrive one by one.
  [[nodiscard]] card_build::Columns size_columns() {
    const std::size_t steps = card_.step_begin_.back();
    card_.step_forms_.resize(steps);
    card_.step_patches_.resize(steps);
    return card_build::Columns{card_.step_forms_.data(), card_.step_patches_.data()};
  }

  void reserve_steps(std::size_t steps) {
    card_.step_forms_.reserve(steps);
    card_.step_patches_.reserve(steps);
  }

  // Sizes the step columns to at least `steps` steps, growing
  // geometrically: for steps that arrive in batches.
  [[nodiscard]] card_build::Columns size_columns_to(std::size_t steps) {
    if (card_.step_forms_.size() < steps) {
      card_.step_forms_.resize(steps);
      card_.step_patches_.resize(steps);
    }
    return card_build::Columns{card_.step_forms_.data(), card_.step_patches_.data()};
  }

  // Gives back what growing the columns tile by tile left over.
  void trim_columns() {
    card_.step_forms_.shrink_to_fit();
    card_.step_patches_.shrink_to_fit();
    card_.tile_numbers_.shrink_to_fit();
    card_.local_indices_.shrink_to_fit();
    card_.step_begin_.shrink_to_fit();
    card_.boundary_begin_.shrink_to_fit();
  }

  // Renumbers `chunk`, the next in tile order, into the card's tables and
  // its steps' entries of the columns.
  void merge(const card_build::Chunk& chunk);

  // Hands the tables to the card, once every chunk is merged.
  void finish();

 private:
  // Extends the column of local indices to card step `end` with the
  // positions of the steps in their tiles.
  void add_positions(std::size_t end);

  CardProfile& card_;
  card_build::TextTable texts_;
  card_build::ListTable shapes_;
  card_build::RecordTable<card_build::KeyRecord> keys_;
  card_build::WordStore prototype_words_;
  std::deque<const std::uint32_t*> prototypes_;
  card_build::ListTable patches_;
  card_build::RecordTable<card_detail::StepForm> forms_;
  std::vector<std::uint32_t> text_map_;
  std::vector<std::uint32_t> shape_map_;
  std::vector<std::uint32_t> patch_map_;
  std::vector<std::uint32_t> form_map_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint32_t> values_;
};

}  // namespace tarn_runtime
