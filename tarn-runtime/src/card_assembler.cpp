/*
 * Joins the tables that chunks numbered on their own into one set, and rewrites the step columns
 * in place to match. merge() builds a map from chunk numbers to card numbers for each table, texts
 * first, because shapes, patches and keys refer to texts, and shapes before keys. The maps and
 * scratch lists are members used again by each merge, so merges must run one at a time. finish()
 * runs once after the last merge, as it moves the tables out of the assembler.
 */
#include "card_assembler.hpp"

#include <algorithm>

#include "tarn/base/checked.hpp"

namespace tarn_runtime {

using card_build::Chunk;
using card_build::KeyRecord;
using card_build::append_patch;
using card_detail::Patch;
using card_detail::Shape;
using card_detail::ShapeEntry;
using card_detail::StepForm;
using card_detail::StepKey;
using tarn_package::ProfileStepKind;

void CardAssembler::merge(const Chunk& chunk) {
  text_map_.resize(chunk.texts.size());
  for (std::uint32_t id = 0; id < chunk.texts.size(); ++id) text_map_[id] = texts_.intern(chunk.texts.text(id));

  shape_map_.resize(chunk.shapes.size());
  for (std::uint32_t id = 0; id < chunk.shapes.size(); ++id) {
    const auto shape = chunk.shapes.list(id);
    scratch_.assign(shape.begin(), shape.end());
    for (std::size_t e = 0; e < scratch_.size(); e += 2) scratch_[e] = text_map_[scratch_[e]];
    shape_map_[id] = shapes_.intern(scratch_);
  }

  // Patch 0 is the empty patch in the chunk and on the card, since both intern it first, so it
  // maps to itself.
  patch_map_.resize(chunk.patches.size());
  for (std::uint32_t id = 0; id < chunk.patches.size(); ++id) {
    const auto patch = chunk.patches.list(id);
    scratch_.assign(patch.begin(), patch.end());
    for (std::size_t e = 0; e < scratch_.size(); e += 2) {
      // Only marked pairs hold a text number: a marked 7 becomes text_map_[7], while an unmarked 7
      // is a plain value and must stay 7.
      if ((scratch_[e] & Patch::kTextBit) != 0) scratch_[e + 1] = text_map_[scratch_[e + 1]];
    }
    patch_map_[id] = patches_.intern(scratch_);
  }

  form_map_.resize(chunk.keys.size());
  for (std::uint32_t id = 0; id < chunk.keys.size(); ++id) {
    KeyRecord key = chunk.keys[id];
    // Looked up before key.shape is overwritten, since the list belongs to the chunk's numbering.
    const auto shape = chunk.shapes.list(key.shape);
    key.operation = text_map_[key.operation];
    key.kernel = text_map_[key.kernel];
    key.shape = shape_map_[key.shape];
    // The chunk's first values of the key, in card numbers.
    values_.clear();
    const std::uint32_t* base = chunk.bases[id];
    // Forms sit at the odd places of the (name, form) pairs, and each says how many words of the
    // base belong to its entry.
    for (std::size_t e = 1; e < shape.size(); e += 2) {
      const auto form = static_cast<CardValueForm>(shape[e]);
      for (std::uint32_t j = 0; j < card_value_words(form); ++j) {
        const std::uint32_t word = *base++;
        values_.push_back(form == CardValueForm::Text ? text_map_[word] : word);
      }
    }
    bool fresh = false;
    const std::uint32_t card_key = keys_.intern(key, fresh);
    std::uint32_t patch = 0;
    if (fresh) {
      std::uint32_t* prototype = prototype_words_.take(values_.size());
      std::ranges::copy(values_, prototype);
      // Pushed only for a fresh key, which keeps prototypes_ in step with the card's key numbers.
      prototypes_.push_back(prototype);
    } else {
      scratch_.clear();
      // With a prototype of 5, 7 and chunk values of 5, 8 the form's patch is the one pair (1, 8).
      // Both sides must be in card numbers by now, or equal texts would seem to differ.
      append_patch(shapes_.list(key.shape), values_, prototypes_[card_key], scratch_);
      if (!scratch_.empty()) patch = patches_.intern(scratch_);
    }
    form_map_[id] = forms_.intern(StepForm{.key = card_key, .patch = patch}, fresh);
  }

  // Until here the form column holds the chunk's key numbers. The rewrite is in place, so a chunk
  // may be merged only once.
  for (std::size_t n = chunk.first_step; n < chunk.end_step; ++n) {
    card_.step_forms_[n] = form_map_[card_.step_forms_[n]];
    card_.step_patches_[n] = patch_map_[card_.step_patches_[n]];
  }

  // The column of local indices starts with the first chunk that needs
  // one; steps before it are numbered by position.
  if (!chunk.local_indices.empty()) {
    add_positions(chunk.local_from);
    card_.local_indices_.insert(card_.local_indices_.end(), chunk.local_indices.begin(), chunk.local_indices.end());
  } else if (!card_.local_indices_.empty()) {
    // Once the column exists it is read by card step, so it has to cover steps numbered by
    // position as well.
    add_positions(chunk.end_step);
  }
}

void CardAssembler::finish() {
  if (!card_.local_indices_.empty()) add_positions(card_.step_begin_.back());
  texts_.move_into(card_.text_blocks_, card_.texts_);
  card_.shapes_.reserve(shapes_.size());
  for (std::uint32_t id = 0; id < shapes_.size(); ++id) {
    const auto words = shapes_.list(id);
    Shape& shape = card_.shapes_.emplace_back();
    shape.entries.reserve(words.size() / 2);
    for (std::size_t e = 0; e < words.size(); e += 2) {
      const auto form = static_cast<CardValueForm>(words[e + 1]);
      // The running total is the entry's first word: entries of one, three and one words start at
      // 0, 1 and 4.
      shape.entries.push_back(ShapeEntry{.name = words[e], .form = form, .word = shape.words});
      shape.words += card_value_words(form);
    }
  }
  card_.keys_.reserve(keys_.size());
  for (std::uint32_t id = 0; id < keys_.size(); ++id) {
    const KeyRecord& key = keys_[id];
    card_.keys_.push_back(StepKey{.kind = static_cast<ProfileStepKind>(key.kind),
                                  .phase = key.phase,
                                  .epoch = key.epoch,
                                  .operation = key.operation,
                                  .kernel = key.kernel,
                                  .shape = key.shape,
                                  .prototype = prototypes_[id]});
  }
  card_.patches_.reserve(patches_.size());
  for (std::uint32_t id = 0; id < patches_.size(); ++id) {
    const auto pairs = patches_.list(id);
    card_.patches_.push_back(Patch{.pairs = pairs.data(), .size = static_cast<std::uint32_t>(pairs.size() / 2)});
  }
  // Read once a step, so held as plain arrays.
  const std::deque<StepForm> forms = forms_.release();
  card_.forms_.assign(forms.begin(), forms.end());
  // The prototypes and patch pairs given to the card are bare pointers into these blocks, so the
  // card takes over the blocks themselves to keep them alive.
  card_.word_blocks_ = prototype_words_.release();
  for (auto& block : patches_.store().release()) card_.word_blocks_.push_back(std::move(block));
}

void CardAssembler::add_positions(std::size_t end) {
  std::vector<std::uint32_t>& column = card_.local_indices_;
  std::size_t n = column.size();
  if (n >= end) return;
  column.reserve(end);
  // Finds the last tile that begins at or before step n, which passes over empty tiles: with
  // begins 0, 3, 3, 5, step 3 is in tile 2 and gets index 0. `end` may not exceed the last begin,
  // or the walk would run off the list.
  auto tile = std::ranges::upper_bound(card_.step_begin_, n) - 1;
  for (; n < end; ++n) {
    while (*(tile + 1) <= n) ++tile;
    column.push_back(tarn::low_bits<std::uint32_t>(n - *tile));
  }
}

}  // namespace tarn_runtime
