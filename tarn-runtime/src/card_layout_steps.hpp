// A layout's steps into a chunk of the card: shared by card_profile_of,
// which fills chunks of whole tiles on worker threads, and by
// CardProfileBuilder and CardStepBatch, which fill them piece by piece, so
// that the same steps intern the same either way.
// Private to the runtime's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "card_chunk.hpp"
#include "profile_values.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card_layout.hpp"
#include "tarn/runtime/profile_layout.hpp"

namespace tarn_runtime::card_build {

inline CardTileLayout card_tile_of(const ProfileTileLayout& tile) {
  return CardTileLayout{
      .physical_tile = tile.physical_tile, .file_offset = tile.file_offset, .boundary_samples = tile.boundary_samples};
}

// One record's step into `chunk` at column position `position`. Texts are
// interned in the order the step builders name them (kernel, operation,
// then the metadata), so that they are numbered as on a profiled card.
// `Step` is a ProfileStep or a ProfileStepView: the same texts intern the
// same.
template <class Step>
void add_layout_step(Chunk& chunk, const Columns& columns, std::size_t position, const Step& step) {
  CardSink sink(chunk, columns, position);
  sink.begin(step.local_index, step.phase, step.epoch, step.kind);
  sink.kernel(step.kernel);
  sink.operation({std::string_view(step.operation)});
  // Texts are numbered in the same order either way: a text found in the
  // last step of the sort was numbered before, and looking it up again
  // would change nothing.
  auto& last =
      chunk.remembered_step(static_cast<std::uint32_t>(step.kind), sink.kernel_number(), step.metadata.size()).metadata;
  std::size_t i = 0;
  for (const auto& entry : step.metadata) {
    const std::string_view name = entry.name;
    const std::string_view value = entry.value;
    if (i == last.size()) {
      const std::uint32_t number = sink.name_number(name);
      last.push_back({number, std::string(value), sink.text_numbers(value)});
    } else {
      Chunk::Remembered& remembered = last[i];
      if (chunk.texts.text(remembered.name) != name) remembered.name = sink.name_number(name);
      if (remembered.value != value) {
        // Text and numbers change together, or not at all.
        const CardNumbers numbers = sink.text_numbers(value);
        remembered.value.assign(value);
        remembered.numbers = numbers;
      }
    }
    sink.entry(last[i].name, last[i].numbers);
    ++i;
  }
  sink.finish();
}

// A layout tile's steps into `chunk` from card step `first`. Local indices
// are kept from the chunk's first tile whose steps are not numbered by
// position.
inline void add_layout_steps(Chunk& chunk, const Columns& columns, std::size_t first,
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
  for (std::size_t k = 0; k < steps.size(); ++k) add_layout_step(chunk, columns, first + k, steps[k]);
}

}  // namespace tarn_runtime::card_build
