// The profile steps of a whole card in compact form, and their decoding.
//
// profile_card profiles every tile's lowered program through one
// ScheduleIndex, in parallel over tiles, and keeps the steps column by
// column: step names, kernels and metadata names and values are interned
// once per card in a string table, identical metadata lists are stored once,
// and a step refers to them by number. No step owns a heap object. Any
// tile's ProfileStep records can still be materialised, equal to what
// profile_steps returns for that tile.
//
//   const CardProfile card = profile_card(schedule, programs, ProfileGranularity::Step, {.threads = 0});
//   for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
//     const CardStepView step = card.step(t, k);  // string_views into the card
//     ...
//   }
//   auto samples = decode_card(card, layout, std::as_bytes(std::span(host_result)), clock_hz);
//   // samples->start_cycles()[card.first_step(t) + k] is when tile t's step k began.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/profile_layout.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/schedule_index.hpp"

namespace tarn_runtime {

struct CardProfileOptions {
  std::size_t threads{0};  // worker threads; 0 takes the hardware's count
};

// One metadata entry: numbers of texts in the card's string table.
struct CardMetadata {
  std::uint32_t name{};
  std::uint32_t value{};
  friend bool operator==(const CardMetadata&, const CardMetadata&) = default;
};

// A metadata list as the card holds it: the sequence of names is shared by
// every list of the same names (which most lists are: they differ in values
// alone), so a list stores just its values. Entries are given by value.
class CardMetadataList {
 public:
  class iterator {
   public:
    using value_type = CardMetadata;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const std::uint32_t* name, const std::uint32_t* value) : name_(name), value_(value) {}
    CardMetadata operator*() const { return {*name_, *value_}; }
    iterator& operator++() {
      ++name_;
      ++value_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.name_ == b.name_; }

   private:
    const std::uint32_t* name_{nullptr};
    const std::uint32_t* value_{nullptr};
  };

  CardMetadataList() = default;
  CardMetadataList(const std::uint32_t* names, const std::uint32_t* values, std::uint32_t size)
      : names_(names), values_(values), size_(size) {}

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] CardMetadata operator[](std::size_t i) const { return {names_[i], values_[i]}; }
  [[nodiscard]] iterator begin() const { return {names_, values_}; }
  [[nodiscard]] iterator end() const { return {names_ + size_, values_ + size_}; }
  [[nodiscard]] std::span<const std::uint32_t> names() const noexcept { return {names_, size_}; }
  [[nodiscard]] std::span<const std::uint32_t> values() const noexcept { return {values_, size_}; }

 private:
  const std::uint32_t* names_{nullptr};
  const std::uint32_t* values_{nullptr};
  std::uint32_t size_{0};
};

// One step of a tile as the card holds it; the views stay valid as long as
// the card.
struct CardStepView {
  std::uint32_t local_index{};
  std::uint32_t phase{};
  std::uint32_t epoch{};
  tarn_package::ProfileStepKind kind{};
  std::string_view operation;
  std::string_view kernel;
  std::uint32_t metadata_list{};  // number of the step's metadata list
  CardMetadataList metadata;      // resolve names and values with CardProfile::text
};

struct LayoutCard;

class CardProfile {
 public:
  CardProfile() = default;

  // Tiles are the positions of the programs profiled, in their order.
  [[nodiscard]] std::size_t tile_count() const noexcept { return tile_numbers_.size(); }
  // The logical tile of program `tile` (its LoweredTileProgram::tile).
  [[nodiscard]] std::uint16_t tile_number(std::size_t tile) const { return tile_numbers_.at(tile); }

  // Steps of all tiles, tile after tile; the columns below are indexed by
  // card step. Tile t's steps are first_step(t) .. first_step(t + 1) - 1.
  [[nodiscard]] std::size_t step_count() const noexcept { return phases_.size(); }
  [[nodiscard]] std::size_t first_step(std::size_t tile) const { return step_begin_.at(tile); }
  [[nodiscard]] std::size_t tile_step_count(std::size_t tile) const {
    return step_begin_.at(tile + 1) - step_begin_.at(tile);
  }

  [[nodiscard]] std::span<const std::uint32_t> phases() const noexcept { return phases_; }
  [[nodiscard]] std::span<const std::uint32_t> epochs() const noexcept { return epochs_; }
  [[nodiscard]] std::span<const tarn_package::ProfileStepKind> kinds() const noexcept { return kinds_; }
  [[nodiscard]] std::span<const std::uint32_t> operations() const noexcept { return operations_; }  // text numbers
  [[nodiscard]] std::span<const std::uint32_t> kernels() const noexcept { return kernels_; }        // text numbers
  [[nodiscard]] std::span<const std::uint32_t> metadata_lists() const noexcept { return lists_; }

  // The boundaries of tile `tile`: one per lowered step, as profile_steps
  // gives them.
  [[nodiscard]] std::span<const ProfileBoundary> boundaries(std::size_t tile) const;

  // The string table: every distinct text once, numbered in order of first
  // use on the card.
  [[nodiscard]] std::size_t text_count() const noexcept { return texts_.size(); }
  [[nodiscard]] std::string_view text(std::uint32_t id) const { return texts_.at(id); }

  // The distinct metadata lists.
  [[nodiscard]] std::size_t metadata_list_count() const noexcept { return list_shapes_.size(); }
  [[nodiscard]] CardMetadataList metadata(std::uint32_t list) const;

  // Step k of tile `tile`.
  [[nodiscard]] CardStepView step(std::size_t tile, std::size_t k) const;

  // Tile `tile`'s records, equal to profile_steps(schedule, program, granularity)
  // for the program and granularity profiled.
  [[nodiscard]] tarn_package::ProfileStep materialise_step(std::size_t tile, std::size_t k) const;
  [[nodiscard]] ProfileSteps materialise(std::size_t tile) const;

  // Bytes the card holds (columns, string table, lists, boundaries).
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  friend class CardProfileBuilder;
  friend tarn::Result<LayoutCard> card_profile_of(const ProfileLayout&);

  std::vector<std::uint16_t> tile_numbers_;
  std::vector<std::size_t> step_begin_{0};      // tiles + 1
  std::vector<std::size_t> boundary_begin_{0};  // tiles + 1
  std::vector<std::uint32_t> phases_;
  std::vector<std::uint32_t> epochs_;
  std::vector<tarn_package::ProfileStepKind> kinds_;
  std::vector<std::uint32_t> operations_;
  std::vector<std::uint32_t> kernels_;
  std::vector<std::uint32_t> lists_;
  std::vector<ProfileBoundary> boundaries_;
  std::vector<std::unique_ptr<char[]>> text_blocks_;  // storage of texts_
  std::vector<std::string_view> texts_;
  // A list is a shape (its names) and its values; both live in word_blocks_.
  std::vector<std::unique_ptr<std::uint32_t[]>> word_blocks_;
  std::deque<std::span<const std::uint32_t>> shapes_;
  std::deque<std::uint32_t> list_shapes_;
  std::deque<const std::uint32_t*> list_values_;
};

// The profile steps of every program, as profile_steps would give them one
// by one, in the programs' order and identical for any number of threads.
// Programs are profiled in parallel on options.threads threads. Where
// profiling some programs stops with an internal error, the error of the
// first such program in order is thrown, as profile_steps would throw it.
[[nodiscard]] CardProfile profile_card(const tarn_compiler::Schedule& schedule,
                                       std::span<const tarn_compiler::LoweredTileProgram> programs,
                                       ProfileGranularity granularity, const CardProfileOptions& options = {});
[[nodiscard]] CardProfile profile_card(const ScheduleIndex& index,
                                       std::span<const tarn_compiler::LoweredTileProgram> programs,
                                       ProfileGranularity granularity, const CardProfileOptions& options = {});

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

// The decoded counter values of a card: start and end cycle of every card
// step, in the card's step order, beside the card's own columns.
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

// A layout's steps as a card, with the card's layout: what a capture
// carries (steps made already, no lowered programs) in the compact form,
// for decode_card, summaries and traces. Tile t is the layout's tile t;
// as the layout names no logical tiles, tile_number(t) is t, and as its
// steps carry no boundaries, boundaries(t) is empty. Fails with
//   "profile layout has more tiles than a card profile holds" beyond 65536 tiles,
//   "profile step local index is not its position" where one differs,
// as the card numbers steps by position; ProfileLayout::decode takes such
// layouts.
struct LayoutCard {
  CardProfile card;
  CardProfileLayout layout;
};
[[nodiscard]] tarn::Result<LayoutCard> card_profile_of(const ProfileLayout& layout);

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
