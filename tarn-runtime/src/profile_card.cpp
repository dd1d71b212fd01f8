// profile_card: every tile's lowered program profiled straight into the
// card's tables, chunk by chunk on the worker threads.
#include <algorithm>
#include <cstddef>

#include "card_assembler.hpp"
#include "card_chunk.hpp"
#include "card_run.hpp"
#include "profile_step_builder.hpp"
#include "schedule_lookup.hpp"
#include "tarn/base/error.hpp"
#include "tarn/runtime/card.hpp"

namespace tarn_runtime {

using namespace card_build;

CardProfile profile_card(const ScheduleIndex& index, std::span<const tarn_compiler::LoweredTileProgram> programs,
                         ProfileGranularity granularity, const CardProfileOptions& options) {
  CardProfile card;
  CardAssembler assembler(card);
  // Every tile's step count (one walk that makes no steps) sizes the
  // columns; the walk also sets the boundaries, as the real one will. A
  // program that stops is left to stop again when it is profiled.
  const detail::IndexLookup lookup(index);
  assembler.reserve_tiles(programs.size(), true);
  for (const auto& program : programs) assembler.add_tile(program.tile, program.steps.size());
  assembler.size_boundaries();
  for (std::size_t t = 0; t < programs.size(); ++t) {
    detail::CountOut counted;
    try {
      detail::walk_program(counted, lookup, programs[t], granularity, assembler.tile_boundaries(t));
    } catch (...) {
    }
    assembler.add_steps(counted.size());
  }
  const Columns columns = assembler.size_columns();

  run_card_chunks(assembler, chunk_count(programs.size()), options.threads, [&](std::size_t c, Chunk& chunk) {
    const std::size_t first = c * kTilesPerChunk;
    const std::size_t end = std::min(first + kTilesPerChunk, programs.size());
    chunk.first_step = assembler.step_begin(first);
    chunk.end_step = assembler.step_begin(end);
    for (std::size_t t = first; t < end; ++t) {
      CardOut out(chunk, columns, assembler.step_begin(t));
      detail::walk_program(out, lookup, programs[t], granularity, assembler.tile_boundaries(t));
      if (out.size() != assembler.step_begin(t + 1) - assembler.step_begin(t)) {
        tarn::internal_error("card steps differ from the steps counted for their tile");
      }
    }
  });
  return card;
}

CardProfile profile_card(const tarn_compiler::Schedule& schedule,
                         std::span<const tarn_compiler::LoweredTileProgram> programs, ProfileGranularity granularity,
                         const CardProfileOptions& options) {
  const ScheduleIndex index(schedule);
  return profile_card(index, programs, granularity, options);
}

}  // namespace tarn_runtime
