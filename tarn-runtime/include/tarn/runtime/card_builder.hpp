// Building a layout's card piece by piece: CardProfileBuilder takes a
// layout tile by tile (read from a file, say) and gives what card_profile_of
// (card_layout.hpp) gives for the whole layout; CardStepBatch lets other
// threads make the steps, from records or from views of texts in the
// caller's memory.
//
//   CardProfileBuilder builder;
//   builder.set_output_offset(output_offset);
//   for (const ProfileTileLayout& tile : tiles_as_read) builder.add_tile(tile);
//   LayoutCard card = std::move(builder).finish();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_runtime {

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

}  // namespace tarn_runtime
