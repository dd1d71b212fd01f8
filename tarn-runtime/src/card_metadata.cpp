// A step's metadata as the card holds it: values read through the step's
// patch, its form's and the key's prototype.
#include "tarn/base/error.hpp"
#include "tarn/runtime/card.hpp"

namespace tarn_runtime {

using card_detail::Patch;
using card_detail::ShapeEntry;

// Rebuilds an entry's words from three layers: the step's patch wins, then the form's, then the
// key's prototype. `step_at` and `form_at` only move forward, so neither may start beyond the
// first pair at or after `entry.word`.
CardValue card_detail::value_of(const card_detail::ListParts& parts, const ShapeEntry& entry, std::uint32_t step_at,
                                std::uint32_t form_at) {
  const Patch& step = parts.step;
  const Patch& form = parts.form;
  const std::uint32_t count = card_value_words(entry.form);
  std::array<std::uint32_t, 3> words{};
  for (std::uint32_t j = 0; j < count; ++j) {
    const std::uint32_t position = entry.word + j;
    while (step_at < step.size && step.position(step_at) < position) ++step_at;
    while (form_at < form.size && form.position(form_at) < position) ++form_at;
    // For a three-word value at word 4, with position 6 in the step's patch and 4 and 6 in the
    // form's, word 4 comes from the form, 5 from the prototype and 6 from the step.
    if (step_at < step.size && step.position(step_at) == position) {
      words[j] = step.word(step_at);
    } else if (form_at < form.size && form.position(form_at) == position) {
      words[j] = form.word(form_at);
    } else {
      words[j] = parts.prototype[position];
    }
  }
  if (entry.form == CardValueForm::Text) return CardValue(parts.texts[words[0]]);
  return CardValue(entry.form, words);
}

CardMetadata CardMetadataList::operator[](std::size_t i) const {
  if (i >= parts_.size) tarn::internal_error("card metadata entry outside the step's list");
  const ShapeEntry& entry = parts_.entries[i];
  // Binary search, which relies on each patch's positions ascending, as append_patch writes them.
  // An empty patch gives 0, and one wholly before the entry gives its size; value_of takes either
  // as no change.
  const auto first_at_or_after = [&](const Patch& patch) {
    std::uint32_t low = 0;
    std::uint32_t high = patch.size;
    while (low < high) {
      const std::uint32_t middle = low + (high - low) / 2;
      if (patch.position(middle) < entry.word) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  };
  return {entry.name,
          card_detail::value_of(parts_, entry, first_at_or_after(parts_.step), first_at_or_after(parts_.form))};
}

}  // namespace tarn_runtime
