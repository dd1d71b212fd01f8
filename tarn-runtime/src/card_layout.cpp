// A layout's steps as a card (card_profile_of, CardProfileBuilder) and a
// card as a layout's records (materialise_layout).
#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

#include "card_assembler.hpp"
#include "card_chunk.hpp"
#include "card_run.hpp"
#include "profile_values.hpp"
#include "tarn/runtime/card_profile.hpp"

namespace tarn_runtime {

using namespace card_build;

namespace {

CardTileLayout card_tile_of(const ProfileTileLayout& tile) {
  return CardTileLayout{
      .physical_tile = tile.physical_tile, .file_offset = tile.file_offset, .boundary_samples = tile.boundary_samples};
}

// A layout tile's steps into `chunk` from card step `first`. Local indices
// are kept from the chunk's first tile whose steps are not numbered by
// position.
void add_layout_steps(Chunk& chunk, const Columns& columns, std::size_t first,
                      const std::vector<tarn_package::ProfileStep>& steps) {
  bool keep = !chunk.local_indices.empty();
  if (!keep) {
    std::size_t k = 0;
    while (k < steps.size() && steps[k].local_index == k) ++k;
    keep = k != steps.size();
    chunk.local_from = first;
  }
  if (keep) {
    for (const tarn_package::ProfileStep& step : steps) chunk.local_indices.push_back(step.local_index);
  }
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const tarn_package::ProfileStep& step = steps[k];
    CardSink sink(chunk, columns, first + k);
    sink.begin(k, step.phase, step.epoch, step.kind);
    // In the order the step builders name them, so that texts are
    // numbered as on a profiled card.
    sink.kernel(step.kernel);
    sink.operation({step.operation});
    for (const tarn_package::ProfileMetadata& entry : step.metadata) {
      sink.entry(detail::Name{.head = entry.name, .number = detail::kNoNumber, .tail = {}, .known = detail::kNotKnown},
                 detail::Value{std::string_view(entry.value)});
    }
    sink.finish();
  }
}

}  // namespace

LayoutCard card_profile_of(const ProfileLayout& layout, const CardProfileOptions& options) {
  LayoutCard out;
  out.layout.output_offset = layout.output_offset;
  out.layout.tiles.reserve(layout.tiles.size());
  CardAssembler assembler(out.card);
  assembler.reserve_tiles(layout.tiles.size(), false);
  for (const ProfileTileLayout& tile : layout.tiles) {
    assembler.add_layout_tile();
    assembler.add_steps(tile.steps.size());
    out.layout.tiles.push_back(card_tile_of(tile));
  }
  const Columns columns = assembler.size_columns();

  run_card_chunks(assembler, chunk_count(layout.tiles.size()), options.threads, [&](std::size_t c, Chunk& chunk) {
    const std::size_t first = c * kTilesPerChunk;
    const std::size_t end = std::min(first + kTilesPerChunk, layout.tiles.size());
    chunk.first_step = assembler.step_begin(first);
    chunk.end_step = assembler.step_begin(end);
    for (std::size_t t = first; t < end; ++t) {
      add_layout_steps(chunk, columns, assembler.step_begin(t), layout.tiles[t].steps);
    }
  });
  return out;
}

ProfileLayout materialise_layout(const LayoutCard& card) {
  if (card.layout.tiles.size() != card.card.tile_count()) {
    tarn::internal_error("card layout does not have one entry per card tile");
  }
  ProfileLayout out{.output_offset = card.layout.output_offset, .tiles = {}};
  out.tiles.reserve(card.layout.tiles.size());
  for (std::size_t t = 0; t < card.layout.tiles.size(); ++t) {
    const CardTileLayout& tile = card.layout.tiles[t];
    out.tiles.push_back({.physical_tile = tile.physical_tile,
                         .file_offset = tile.file_offset,
                         .steps = card.card.materialise(t).steps,
                         .boundary_samples = tile.boundary_samples});
  }
  return out;
}

// The same chunks as card_profile_of, made and merged one after the other
// as the tiles arrive, so that the card is the same.
struct CardProfileBuilder::State {
  LayoutCard out;
  CardAssembler assembler{out.card};
  Chunk chunk;
  std::size_t tiles{0};
  std::exception_ptr failure;  // the first stop, thrown by finish()

  void add(const ProfileTileLayout& tile) {
    const std::size_t t = tiles++;
    out.layout.tiles.push_back(card_tile_of(tile));
    if (failure) return;
    try {
      assembler.add_layout_tile();
      assembler.add_steps(tile.steps.size());
      const Columns columns = assembler.size_columns();
      if (t % kTilesPerChunk == 0) chunk.first_step = assembler.step_begin(t);
      chunk.end_step = assembler.step_begin(t + 1);
      add_layout_steps(chunk, columns, assembler.step_begin(t), tile.steps);
      if ((t + 1) % kTilesPerChunk == 0) merge();
    } catch (...) {
      failure = std::current_exception();
    }
  }

  void merge() {
    assembler.merge(chunk);
    chunk.clear();
  }

  LayoutCard finish() {
    if (!failure && tiles % kTilesPerChunk != 0) {
      try {
        merge();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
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
void CardProfileBuilder::add_tile(const ProfileTileLayout& tile) { state_->add(tile); }
LayoutCard CardProfileBuilder::finish() && { return state_->finish(); }

}  // namespace tarn_runtime
