// The profile steps of a whole card in compact form, and their views.
//
// profile_card profiles every tile's lowered program through one
// ScheduleIndex, in parallel over tiles, and keeps the steps compactly:
// texts (step names, kernels, metadata names and values that are not
// numbers) are interned once per card in a string table, and numbers in
// metadata values (counts, addresses, tensors, the figures of a transfer)
// are held as numbers and written out on demand, exactly as the step's text.
// A step is two numbers: its form (kind, phase, epoch, operation, kernel,
// metadata names and a full set of values shared by the tiles that run that
// step) and its patch (the values in which this tile's step differs from
// the form). No step owns a heap object. Any tile's ProfileStep records can
// still be materialised, equal to what profile_steps returns for that tile.
//
// A capture's steps make a card too (card_layout.hpp, card_builder.hpp);
// its counter values are decoded beside the card (card_decode.hpp).
//
//   const CardProfile card = profile_card(schedule, programs, ProfileGranularity::Step, {.threads = 0});
//   for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
//     const CardStepView step = card.step(t, k);  // views into the card
//     for (const CardMetadata entry : step.metadata) use(card.text(entry.name), entry.value.str());
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card_value.hpp"
#include "tarn/runtime/internal/card_storage.hpp"
#include "tarn/runtime/profile_steps.hpp"
#include "tarn/runtime/schedule_index.hpp"

namespace tarn_runtime {

struct CardProfileOptions {
  std::size_t threads{0};  // worker threads; 0 takes the hardware's count
};

// One metadata entry: its name's number in the card's string table, and its
// value.
struct CardMetadata {
  std::uint32_t name{};
  CardValue value;
  friend bool operator==(const CardMetadata&, const CardMetadata&) = default;
};

class CardMetadataList;
struct CardStepView;
template <class T, T card_detail::StepKey::*Field>
class CardColumn;

// The card: every tile's steps, their tables and boundaries. Its views
// (CardStepView, CardMetadataList, CardColumn) follow it below.
class CardProfile {
 public:
  CardProfile() = default;

  // Tiles are the positions of the programs profiled, in their order.
  [[nodiscard]] std::size_t tile_count() const noexcept { return step_begin_.size() - 1; }
  // The logical tile of program `tile` (its LoweredTileProgram::tile); of a
  // layout's card, the tile's position.
  [[nodiscard]] std::size_t tile_number(std::size_t tile) const;

  // Steps of all tiles, tile after tile; the columns below are indexed by
  // card step. Tile t's steps are first_step(t) .. first_step(t + 1) - 1.
  [[nodiscard]] std::size_t step_count() const noexcept { return step_forms_.size(); }
  [[nodiscard]] std::size_t first_step(std::size_t tile) const { return step_begin_.at(tile); }
  [[nodiscard]] std::size_t tile_step_count(std::size_t tile) const {
    return step_begin_.at(tile + 1) - step_begin_.at(tile);
  }

  using PhaseColumn = CardColumn<std::uint32_t, &card_detail::StepKey::phase>;
  using EpochColumn = CardColumn<std::uint32_t, &card_detail::StepKey::epoch>;
  using KindColumn = CardColumn<tarn_package::ProfileStepKind, &card_detail::StepKey::kind>;
  using TextColumn = CardColumn<std::uint32_t, &card_detail::StepKey::operation>;
  using KernelColumn = CardColumn<std::uint32_t, &card_detail::StepKey::kernel>;
  [[nodiscard]] PhaseColumn phases() const noexcept;
  [[nodiscard]] EpochColumn epochs() const noexcept;
  [[nodiscard]] KindColumn kinds() const noexcept;
  [[nodiscard]] TextColumn operations() const noexcept;  // text numbers
  [[nodiscard]] KernelColumn kernels() const noexcept;   // text numbers

  // Each step's form and patch, by card step.
  [[nodiscard]] std::span<const std::uint32_t> step_forms() const noexcept { return step_forms_; }
  [[nodiscard]] std::span<const std::uint32_t> step_patches() const noexcept { return step_patches_; }
  [[nodiscard]] std::size_t form_count() const noexcept { return forms_.size(); }
  // What every step of form `form` shares: kind, phase, epoch, operation
  // and kernel. A pass over the card looks these up once per form, not
  // once per step.
  [[nodiscard]] const card_detail::StepKey& form_key(std::size_t form) const { return keys_[forms_.at(form).key]; }
  [[nodiscard]] std::size_t patch_count() const noexcept { return patches_.size(); }

  // The boundaries of tile `tile`: one per lowered step, as profile_steps
  // gives them.
  [[nodiscard]] std::span<const ProfileBoundary> boundaries(std::size_t tile) const;

  // The string table: every distinct text once.
  [[nodiscard]] std::size_t text_count() const noexcept { return texts_.size(); }
  [[nodiscard]] std::string_view text(std::uint32_t id) const { return texts_.at(id); }

  // Step k of tile `tile`.
  [[nodiscard]] CardStepView step(std::size_t tile, std::size_t k) const;

  // Tile `tile`'s records, equal to profile_steps(schedule, program, granularity)
  // for the program and granularity profiled.
  [[nodiscard]] tarn_package::ProfileStep materialise_step(std::size_t tile, std::size_t k) const;
  [[nodiscard]] ProfileSteps materialise(std::size_t tile) const;

  // Bytes the card holds (steps, tables, boundaries).
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

  // Whether two cards hold the same steps: the same tiles (count and
  // numbers), boundaries, and every step with the same fields and metadata
  // (names and values as texts). How texts, forms and patches were interned
  // is not compared, so a card read back from a capture equals the card
  // written.
  friend bool operator==(const CardProfile& a, const CardProfile& b);

 private:
  friend class CardAssembler;
  template <class T, T card_detail::StepKey::*Field>
  friend class CardColumn;

  [[nodiscard]] const card_detail::StepKey& key_of(std::size_t n) const { return keys_[forms_[step_forms_[n]].key]; }

  std::vector<std::uint16_t> tile_numbers_;  // empty where tiles are numbered by position
  // By card step; empty where every step's local index is its position.
  std::vector<std::uint32_t> local_indices_;
  std::vector<std::size_t> step_begin_{0};      // tiles + 1
  std::vector<std::size_t> boundary_begin_{0};  // tiles + 1
  std::vector<ProfileBoundary> boundaries_;
  std::vector<std::uint32_t> step_forms_;
  std::vector<std::uint32_t> step_patches_;
  std::vector<std::unique_ptr<char[]>> text_blocks_;  // storage of texts_
  std::vector<std::string_view> texts_;
  std::vector<std::unique_ptr<std::uint32_t[]>> word_blocks_;  // prototypes and patches
  std::vector<card_detail::Shape> shapes_;
  std::vector<card_detail::StepKey> keys_;
  std::vector<card_detail::StepForm> forms_;
  std::vector<card_detail::Patch> patches_;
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

// --- Views into the card ---------------------------------------------------------

// A step's metadata: its form's values, patched by the step's. Entries are
// made on reading.
class CardMetadataList {
 public:
  class iterator {
   public:
    using value_type = CardMetadata;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const card_detail::ListParts& parts, const card_detail::ShapeEntry* entry)
        : parts_(parts), entry_(entry) {}
    CardMetadata operator*() const {
      return {entry_->name, card_detail::value_of(parts_, *entry_, step_at_, form_at_)};
    }
    iterator& operator++() {
      ++entry_;
      // Patches are in position order, so each is passed once.
      if (entry_ != parts_.entries + parts_.size) {
        while (step_at_ < parts_.step.size && parts_.step.position(step_at_) < entry_->word) ++step_at_;
        while (form_at_ < parts_.form.size && parts_.form.position(form_at_) < entry_->word) ++form_at_;
      }
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.entry_ == b.entry_; }

   private:
    card_detail::ListParts parts_;
    const card_detail::ShapeEntry* entry_{nullptr};
    std::uint32_t step_at_{0};
    std::uint32_t form_at_{0};
  };

  CardMetadataList() = default;
  explicit CardMetadataList(const card_detail::ListParts& parts) : parts_(parts) {}

  [[nodiscard]] std::size_t size() const noexcept { return parts_.size; }
  [[nodiscard]] bool empty() const noexcept { return parts_.size == 0; }
  [[nodiscard]] CardMetadata operator[](std::size_t i) const;
  [[nodiscard]] iterator begin() const { return {parts_, parts_.entries}; }
  [[nodiscard]] iterator end() const { return {parts_, parts_.entries + parts_.size}; }
  // What the list is read from: a writer that knows a form's values finds
  // the few a step changes from its patch, not by reading every entry.
  [[nodiscard]] const card_detail::ListParts& parts() const noexcept { return parts_; }

 private:
  card_detail::ListParts parts_;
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
  CardMetadataList metadata;  // resolve names with CardProfile::text
};

// A per-step field of the card's steps, read through each step's form: what
// a column would give, without holding one.
template <class T, T card_detail::StepKey::*Field>
class CardColumn {
 public:
  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const CardProfile* card, std::size_t n) : card_(card), n_(n) {}
    T operator*() const { return CardColumn(*card_)[n_]; }
    iterator& operator++() {
      ++n_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++n_;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.n_ == b.n_; }

   private:
    const CardProfile* card_{nullptr};
    std::size_t n_{0};
  };

  explicit CardColumn(const CardProfile& card) : card_(&card) {}
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] T operator[](std::size_t n) const;
  [[nodiscard]] iterator begin() const { return {card_, 0}; }
  [[nodiscard]] iterator end() const { return {card_, size()}; }

 private:
  const CardProfile* card_;
};

template <class T, T card_detail::StepKey::*Field>
std::size_t CardColumn<T, Field>::size() const noexcept {
  return card_->step_count();
}

template <class T, T card_detail::StepKey::*Field>
T CardColumn<T, Field>::operator[](std::size_t n) const {
  return card_->key_of(n).*Field;
}

inline CardProfile::PhaseColumn CardProfile::phases() const noexcept { return PhaseColumn(*this); }
inline CardProfile::EpochColumn CardProfile::epochs() const noexcept { return EpochColumn(*this); }
inline CardProfile::KindColumn CardProfile::kinds() const noexcept { return KindColumn(*this); }
inline CardProfile::TextColumn CardProfile::operations() const noexcept { return TextColumn(*this); }
inline CardProfile::KernelColumn CardProfile::kernels() const noexcept { return KernelColumn(*this); }

}  // namespace tarn_runtime
