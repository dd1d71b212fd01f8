// Reading the card: a tile's steps as views and as records, and the bytes
// the card holds.
#include "tarn/runtime/card.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"

namespace tarn_runtime {

using card_detail::Patch;
using card_detail::Shape;
using card_detail::StepForm;
using card_detail::StepKey;

// The check guards the empty column too: there the position itself is the number, and without it
// any argument would come back as if it were a tile.
std::size_t CardProfile::tile_number(std::size_t tile) const {
  if (tile >= tile_count()) throw std::out_of_range("card tile outside the card");
  return tile_numbers_.empty() ? tile : tile_numbers_[tile];
}

std::span<const ProfileBoundary> CardProfile::boundaries(std::size_t tile) const {
  // The offsets hold one entry more than there are tiles, so a range ends where the next one
  // begins: offsets 0, 2, 2, 5 give tile 1 no boundaries and tile 2 those from 2 to 4. A tile
  // equal to the tile count passes the first at() and is stopped by the one on tile + 1.
  const std::size_t begin = boundary_begin_.at(tile);
  return std::span(boundaries_).subspan(begin, boundary_begin_.at(tile + 1) - begin);
}

// Follows the step's form to its key, and the key to the shape and prototype shared with other
// steps. A metadata word is the step patch's if that names its position, else the form patch's,
// else the prototype's. The metadata list points into the card's tables, so the view must not
// outlive them.
CardStepView CardProfile::step(std::size_t tile, std::size_t k) const {
  // The tiles' steps lie end to end in the columns, so a larger k would reach into the next tile's
  // steps.
  if (k >= tile_step_count(tile)) tarn::internal_error("card step outside the tile's steps");
  const std::size_t n = step_begin_[tile] + k;
  const StepForm& form = forms_[step_forms_[n]];
  const StepKey& key = keys_[form.key];
  const Shape& shape = shapes_[key.shape];
  return CardStepView{
      .local_index = local_indices_.empty() ? tarn::low_bits<std::uint32_t>(k) : local_indices_[n],
      .phase = key.phase,
      .epoch = key.epoch,
      .kind = key.kind,
      .operation = texts_[key.operation],
      .kernel = texts_[key.kernel],
      .metadata = CardMetadataList(card_detail::ListParts{.entries = shape.entries.data(),
                                                          .size = static_cast<std::uint32_t>(shape.entries.size()),
                                                          .prototype = key.prototype,
                                                          .form = patches_[form.patch],
                                                          .step = patches_[step_patches_[n]],
                                                          .texts = texts_.data()})};
}

tarn_package::ProfileStep CardProfile::materialise_step(std::size_t tile, std::size_t k) const {
  const CardStepView view = step(tile, k);
  tarn_package::ProfileStep out{.local_index = view.local_index,
                                .phase = view.phase,
                                .epoch = view.epoch,
                                .operation = std::string(view.operation),
                                .kind = view.kind,
                                .kernel = std::string(view.kernel),
                                .metadata = {}};
  out.metadata.reserve(view.metadata.size());
  // An entry's name is a number in texts_, while its value writes itself out as text.
  for (const CardMetadata& entry : view.metadata)
    out.metadata.push_back({std::string(texts_[entry.name]), entry.value.str()});
  return out;
}

ProfileSteps CardProfile::materialise(std::size_t tile) const {
  ProfileSteps out;
  const std::size_t count = tile_step_count(tile);
  out.steps.reserve(count);
  for (std::size_t k = 0; k < count; ++k) out.steps.push_back(materialise_step(tile, k));
  const auto tile_boundaries = boundaries(tile);
  out.boundaries.assign(tile_boundaries.begin(), tile_boundaries.end());
  return out;
}

// Adds up what the vectors have reserved, but counts keys, forms, patches and the words behind
// them by use, so room left over in those is not in the sum.
std::size_t CardProfile::memory_bytes() const noexcept {
  const auto bytes = [](const auto& vector) { return vector.capacity() * sizeof(vector[0]); };
  std::size_t text_bytes = 0;
  for (const auto text : texts_) text_bytes += text.size();
  std::size_t table_bytes =
      keys_.size() * sizeof(StepKey) + forms_.size() * sizeof(StepForm) + patches_.size() * sizeof(Patch);
  for (const Shape& shape : shapes_) table_bytes += sizeof shape + bytes(shape.entries);
  // Each key has a prototype of its own, four bytes a word, as long as its shape's words: a shape
  // of 3 words adds 12 bytes for every key that has it.
  for (const StepKey& key : keys_) table_bytes += 4 * std::size_t{shapes_[key.shape].words};
  // A patch's size counts pairs, and a pair is two 32-bit words.
  for (const Patch& patch : patches_) table_bytes += 8 * std::size_t{patch.size};
  return bytes(tile_numbers_) + bytes(local_indices_) + bytes(step_begin_) + bytes(boundary_begin_) +
         bytes(boundaries_) + bytes(step_forms_) + bytes(step_patches_) + bytes(texts_) + text_bytes + table_bytes;
}

}  // namespace tarn_runtime
