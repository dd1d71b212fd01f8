// A layout's steps as a card (card_profile_of) and a card as a layout's
// records (materialise_layout).
#include "tarn/runtime/card_layout.hpp"

#include <algorithm>
#include <cstddef>

#include "card_assembler.hpp"
#include "card_chunk.hpp"
#include "card_layout_steps.hpp"
#include "card_run.hpp"
#include "tarn/base/error.hpp"

namespace tarn_runtime {

using namespace card_build;

// Works in two passes: the first, on the calling thread, counts every tile's steps so that the
// columns can be sized; the second lets worker threads fill them chunk by chunk, each chunk
// writing only its own range of steps.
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
  // Taken only after the last add_steps, because Columns holds raw pointers into the card's
  // vectors and a later resize could move them.
  const Columns columns = assembler.size_columns();

  run_card_chunks(assembler, chunk_count(layout.tiles.size()), options.threads, [&](std::size_t c, Chunk& chunk) {
    const std::size_t first = c * kTilesPerChunk;
    // The last chunk may be short: at 8 tiles a chunk, 20 tiles give 0 to 7, 8 to 15 and 16 to 19.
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
  // Tiles and steps are paired by index alone, so the counts must agree before the loop reads
  // both.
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

}  // namespace tarn_runtime
