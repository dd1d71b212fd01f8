// A layout's card built piece by piece: CardProfileBuilder, tile by tile or
// from CardStepBatch batches filled on other threads.
#include "tarn/runtime/card_builder.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "card_assembler.hpp"
#include "card_chunk.hpp"
#include "card_layout_steps.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"

namespace tarn_runtime {

using namespace card_build;

// A batch is a chunk of its own whose steps are numbered from 0: the sink
// writes into the batch's columns, and the builder copies them into the
// card's at the steps' card positions before merging the chunk. Its column
// of local indices holds every step's; the builder drops it where the steps
// are numbered by position.
struct CardStepBatch::State {
  Chunk chunk;
  std::vector<std::uint32_t> forms;
  std::vector<std::uint32_t> patches;
};

CardStepBatch::CardStepBatch() : state_(std::make_unique<State>()) {}
CardStepBatch::CardStepBatch(CardStepBatch&&) noexcept = default;
CardStepBatch& CardStepBatch::operator=(CardStepBatch&&) noexcept = default;
CardStepBatch::~CardStepBatch() = default;

void CardStepBatch::add_step(const tarn_package::ProfileStep& step) { add(*state_, step); }
void CardStepBatch::add_step(const ProfileStepView& step) { add(*state_, step); }

template <class Step>
void CardStepBatch::add(State& s, const Step& step) {
  const std::size_t n = s.forms.size();
  try {
    s.forms.push_back(0);
    s.patches.push_back(0);
    s.chunk.local_indices.push_back(step.local_index);
    s.chunk.end_step = n + 1;
    add_layout_step(s.chunk, Columns{s.forms.data(), s.patches.data()}, n, step);
  } catch (...) {
    // Entries the step interned before it stopped are never referred to.
    s.forms.resize(n);
    s.patches.resize(n);
    s.chunk.local_indices.resize(n);
    s.chunk.end_step = n;
    throw;
  }
}

std::size_t CardStepBatch::size() const noexcept { return state_->forms.size(); }

void CardStepBatch::clear() {
  State& s = *state_;
  s.chunk.clear();
  s.chunk.first_step = 0;
  s.chunk.end_step = 0;
  s.forms.clear();
  s.patches.clear();
}

// Whole tiles go into the same chunks of eight as card_profile_of's, each
// merged when full, so that a layout handed over tile by tile gives the
// same tables. A batch is merged as a chunk of its own, after the whole
// tiles before it.
struct CardProfileBuilder::State {
  LayoutCard out;
  CardAssembler assembler{out.card};
  Columns columns{nullptr, nullptr};
  Chunk chunk;  // whole tiles not merged yet
  std::size_t chunk_tiles{0};
  std::size_t tiles{0};
  std::size_t announced{0};    // steps of every tile so far
  std::size_t filled{0};       // steps made so far; those of announced tiles come in batches
  std::size_t batch_tile{0};   // the tile of card step `filled`, or one before it
  std::exception_ptr failure;  // the first stop, thrown by finish()

  void add(const ProfileTileLayout& tile) {
    if (filled != announced) tarn::internal_error("card tile added before the steps of the tiles announced");
    const std::size_t t = tiles++;
    out.layout.tiles.push_back(card_tile_of(tile));
    announced += tile.steps.size();
    filled = announced;
    if (failure) return;
    try {
      assembler.add_layout_tile();
      assembler.add_steps(tile.steps.size());
      columns = assembler.size_columns();
      const std::size_t first = assembler.step_begin(t);
      if (chunk_tiles == 0) chunk.first_step = first;
      chunk.end_step = first + tile.steps.size();
      add_layout_steps(chunk, columns, first, tile.steps);
      if (++chunk_tiles == kTilesPerChunk) merge_chunk();
    } catch (...) {
      failure = std::current_exception();
    }
  }

  void add_head(const CardTileLayout& tile, std::size_t steps) {
    const std::size_t end = tarn::value_or_internal(tarn::checked_add(announced, steps), "card step count overflow");
    out.layout.tiles.push_back(tile);
    ++tiles;
    announced = end;
    if (failure) return;
    try {
      if (chunk_tiles != 0) merge_chunk();
      assembler.add_layout_tile();
      assembler.add_steps(steps);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  void add_batch(CardStepBatch& batch) {
    CardStepBatch::State& steps = *batch.state_;
    const std::size_t n = steps.forms.size();
    if (n > announced - filled) tarn::internal_error("card step batch holds more steps than the tiles announced");
    const std::size_t first = filled;
    filled += n;
    if (!failure && n != 0) {
      try {
        merge_batch(steps, first);
      } catch (...) {
        failure = std::current_exception();
        throw;
      }
    }
    batch.clear();
  }

  void merge_batch(CardStepBatch::State& steps, std::size_t first) {
    Chunk& batch = steps.chunk;
    const std::size_t n = steps.forms.size();
    // Sized as the steps arrive, not as tiles are announced: a count read
    // from a file takes no memory before its steps are there.
    columns = assembler.size_columns_to(first + n);
    std::ranges::copy(steps.forms, columns.forms + first);
    std::ranges::copy(steps.patches, columns.patches + first);
    batch.first_step = first;
    batch.end_step = first + n;
    // The merge holds the batch's local indices from its first step on, or
    // none where each is its step's position in the tile.
    if (numbered_by_position(batch.local_indices, first)) {
      batch.local_indices.clear();
    } else {
      batch.local_from = first;
    }
    assembler.merge(batch);
  }

  // Whether card steps first.. have `local` as their positions in their
  // tiles. The tile of step `first` is found from the last batch's, so the
  // walk is linear in the card's tiles and steps overall.
  bool numbered_by_position(const std::vector<std::uint32_t>& local, std::size_t first) {
    for (std::size_t k = 0; k < local.size(); ++k) {
      const std::size_t n = first + k;
      while (assembler.step_begin(batch_tile + 1) <= n) ++batch_tile;
      if (local[k] != n - assembler.step_begin(batch_tile)) return false;
    }
    return true;
  }

  void merge_chunk() {
    assembler.merge(chunk);
    chunk.clear();
    chunk_tiles = 0;
  }

  LayoutCard finish() {
    if (!failure && chunk_tiles != 0) {
      try {
        merge_chunk();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    if (filled != announced) tarn::internal_error("card tile announced without all its steps");
    assembler.trim_columns();
    out.layout.tiles.shrink_to_fit();
    assembler.finish();
    return std::move(out);
  }
};

CardProfileBuilder::CardProfileBuilder() : state_(std::make_unique<State>()) {}
CardProfileBuilder::CardProfileBuilder(CardProfileBuilder&&) noexcept = default;
CardProfileBuilder& CardProfileBuilder::operator=(CardProfileBuilder&&) noexcept = default;
CardProfileBuilder::~CardProfileBuilder() = default;

void CardProfileBuilder::set_output_offset(std::size_t output_offset) noexcept {
  state_->out.layout.output_offset = output_offset;
}
void CardProfileBuilder::reserve_steps(std::size_t steps) { state_->assembler.reserve_steps(steps); }
void CardProfileBuilder::add_tile(const ProfileTileLayout& tile) { state_->add(tile); }
void CardProfileBuilder::add_tile_head(const CardTileLayout& tile, std::size_t steps) { state_->add_head(tile, steps); }
void CardProfileBuilder::add_steps(CardStepBatch& batch) { state_->add_batch(batch); }
LayoutCard CardProfileBuilder::finish() && { return state_->finish(); }

}  // namespace tarn_runtime
