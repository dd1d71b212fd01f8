// The profile steps of a whole card in compact form, and their decoding.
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
//   const CardProfile card = profile_card(schedule, programs, ProfileGranularity::Step, {.threads = 0});
//   for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
//     const CardStepView step = card.step(t, k);  // views into the card
//     for (const CardMetadata entry : step.metadata) use(card.text(entry.name), entry.value.str());
//   }
//   auto samples = decode_card(card, layout, std::as_bytes(std::span(host_result)), clock_hz);
//   // samples->start_cycles()[card.first_step(t) + k] is when tile t's step k began.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/base/error.hpp"
#include "tarn/compiler/lowered.hpp"
#include "tarn/compiler/schedule.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card_value.hpp"
#include "tarn/runtime/profile_layout.hpp"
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

// The card's tables, as the views below read them.
namespace card_detail {

// A name in a form's metadata, the form of its value and where the value's
// numbers begin among the form's.
struct ShapeEntry {
  std::uint32_t name{};
  CardValueForm form{};
  std::uint32_t word{};
};

// Values that differ from a fuller set: (position, number) pairs in
// position order; the top bit of a position marks a text number.
struct Patch {
  const std::uint32_t* pairs{nullptr};
  std::uint32_t size{0};

  static constexpr std::uint32_t kTextBit = 0x80000000u;
  [[nodiscard]] std::uint32_t position(std::uint32_t i) const { return pairs[2 * i] & ~kTextBit; }
  [[nodiscard]] std::uint32_t word(std::uint32_t i) const { return pairs[2 * i + 1]; }
};

// What every step of a form shares.
struct StepKey {
  tarn_package::ProfileStepKind kind{};
  std::uint32_t phase{};
  std::uint32_t epoch{};
  std::uint32_t operation{};  // text numbers
  std::uint32_t kernel{};
  std::uint32_t shape{};
  const std::uint32_t* prototype{nullptr};  // a full set of values
};

struct StepForm {
  std::uint32_t key{};
  std::uint32_t patch{};  // from the key's prototype to the form's values
};

struct Shape {
  std::vector<ShapeEntry> entries;
  std::uint32_t words{0};
};

}  // namespace card_detail

namespace card_detail {

// What a step's metadata is read from.
struct ListParts {
  const ShapeEntry* entries{nullptr};
  std::uint32_t size{0};
  const std::uint32_t* prototype{nullptr};
  Patch form;
  Patch step;
  const std::string_view* texts{nullptr};
};

// The value of `entry`, with patch cursors at or before its first number.
[[nodiscard]] CardValue value_of(const ListParts& parts, const ShapeEntry& entry, std::uint32_t step_at,
                                 std::uint32_t form_at);

}  // namespace card_detail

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

struct LayoutCard;
class CardProfile;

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
  [[nodiscard]] PhaseColumn phases() const noexcept { return PhaseColumn(*this); }
  [[nodiscard]] EpochColumn epochs() const noexcept { return EpochColumn(*this); }
  [[nodiscard]] KindColumn kinds() const noexcept { return KindColumn(*this); }
  [[nodiscard]] TextColumn operations() const noexcept { return TextColumn(*this); }   // text numbers
  [[nodiscard]] KernelColumn kernels() const noexcept { return KernelColumn(*this); }  // text numbers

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

template <class T, T card_detail::StepKey::*Field>
std::size_t CardColumn<T, Field>::size() const noexcept {
  return card_->step_count();
}

template <class T, T card_detail::StepKey::*Field>
T CardColumn<T, Field>::operator[](std::size_t n) const {
  return card_->key_of(n).*Field;
}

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

// A step whose texts lie in the caller's memory (a reader's buffer, say):
// CardStepBatch::add_step interns it exactly as it would the ProfileStep of
// the same texts, without the record's own copies of them.
struct ProfileMetadataView {
  std::string_view name;
  std::string_view value;
};
struct ProfileStepView {
  std::uint32_t local_index{};
  std::uint32_t phase{};
  std::uint32_t epoch{};
  std::string_view operation;
  tarn_package::ProfileStepKind kind{};
  std::string_view kernel;
  std::span<const ProfileMetadataView> metadata;
};

// Consecutive steps of a layout card, made on any thread from records and
// handed to CardProfileBuilder::add_steps in card order. A batch may begin
// and end inside a tile: it numbers its steps from its first and
// keeps every step's own local index, which the builder, knowing where the
// tiles begin, holds only where it is not the step's position. Reusable: a
// batch keeps its columns and hash slots after it is merged, as a card's
// chunks keep theirs, so that refilling it allocates little and no step
// allocates on its own. A moved-from batch may only be assigned to or
// destroyed.
//
//   CardStepBatch batch;                       // on a reading thread
//   for (...) { read_step(record); batch.add_step(record); }
//   builder.add_steps(batch);                  // on the builder's thread, in card order
class CardStepBatch {
 public:
  CardStepBatch();
  CardStepBatch(CardStepBatch&&) noexcept;
  CardStepBatch& operator=(CardStepBatch&&) noexcept;
  ~CardStepBatch();

  // Interns the step (kind, phase, epoch, operation, kernel, metadata as
  // the record holds them, and its local index) into the batch's own tables
  // and columns; keeps nothing of the record. Stops with an internal error
  // of the card's construction, leaving the steps added before.
  void add_step(const tarn_package::ProfileStep& step);
  void add_step(const ProfileStepView& step);
  // Steps added since the last clear.
  [[nodiscard]] std::size_t size() const noexcept;
  // Empties the batch, keeping its memory.
  void clear();

 private:
  friend class CardProfileBuilder;
  struct State;
  template <class Step>
  static void add(State& s, const Step& step);
  std::unique_ptr<State> state_;
};

// card_profile_of for a layout that arrives tile by tile (read from a file,
// say), without the whole layout held at once: add_tile takes each tile in
// order and keeps nothing of it, so the caller may reuse one tile's records
// for the next. finish() gives what card_profile_of gives for the same
// layout (the very same tables where every tile comes whole; a card equal
// by operator== where steps come in batches), and throws an internal error
// of the card's construction. Builds on the calling thread.
//
// Steps may instead be made on other threads: add_tile_head announces a
// tile and how many steps it has, and add_steps takes the next batch of
// steps in card order, filling the announced tiles one after the other; a
// batch may end inside a tile and the next one go on from there.
// Whole tiles and announced ones mix, as long as every announced tile has
// its steps before the next whole tile comes.
//
//   CardProfileBuilder builder;
//   builder.set_output_offset(layout.output_offset);
//   for (const ProfileTileLayout& tile : tiles) builder.add_tile(tile);
//   LayoutCard card = std::move(builder).finish();
//
//   for (const CardTileLayout& tile : heads) builder.add_tile_head(tile, steps_of(tile));
//   for (CardStepBatch& batch : batches_in_card_order) builder.add_steps(batch);
class CardProfileBuilder {
 public:
  CardProfileBuilder();
  CardProfileBuilder(CardProfileBuilder&&) noexcept;
  CardProfileBuilder& operator=(CardProfileBuilder&&) noexcept;
  ~CardProfileBuilder();

  void set_output_offset(std::size_t output_offset) noexcept;
  // Room for `steps` steps in all, where the caller knows how many will
  // come: the card's columns then never move as they grow.
  void reserve_steps(std::size_t steps);
  // Throws an internal error, taking nothing, while an announced tile is
  // still missing steps.
  void add_tile(const ProfileTileLayout& tile);
  // A tile whose `steps` steps arrive later, through add_steps. Throws an
  // internal error, taking nothing, when the card's step count would
  // overflow.
  void add_tile_head(const CardTileLayout& tile, std::size_t steps);
  // The next steps of the card in order: they fill the tiles announced by
  // add_tile_head, in order, and may end inside a tile. Clears
  // `batch`, which keeps its memory. Throws an internal error, leaving the
  // builder and the batch as they were, when the batch holds more steps
  // than the tiles announced so far still expect.
  void add_steps(CardStepBatch& batch);
  // Throws an internal error too when an announced tile is still missing
  // steps.
  [[nodiscard]] LayoutCard finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
