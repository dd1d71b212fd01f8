// The ordered run of a card's chunks: chunks profiled on any thread in any
// order, merged into the card strictly in tile order, on tarn-base's
// ordered runner. Private to the runtime's sources.
#pragma once

#include <cstddef>

#include "card_assembler.hpp"
#include "card_chunk.hpp"
#include "tarn/base/error.hpp"
#include "tarn/base/ordered_run.hpp"

namespace tarn_runtime::card_build {

// Fills chunks 0 .. chunks - 1 with `profile(c, chunk)` on `threads`
// threads (0: every core) and merges them into the assembler's card in
// tile order, so the card is the same for any number of threads; merged
// chunks are reused, their tables keeping their memory. The first stop in
// tile order is rethrown, and the card is then left unfinished.
template <class Profile>
void run_card_chunks(CardAssembler& assembler, std::size_t chunks, std::size_t threads, Profile&& profile) {
  const auto done = tarn::run_ordered<Chunk>(
      {.threads = tarn::worker_count(threads, chunks)}, [&](std::size_t c, Chunk&) { return c < chunks; },
      [&](std::size_t c, Chunk& chunk, tarn::NoWorkerState&) -> tarn::Result<void> {
        profile(c, chunk);
        return {};
      },
      [&](std::size_t, Chunk& chunk) -> tarn::Result<void> {
        assembler.merge(chunk);
        chunk.clear();
        return {};
      });
  if (!done) tarn::internal_error("card chunk failed without stopping");
  assembler.finish();
}

}  // namespace tarn_runtime::card_build
