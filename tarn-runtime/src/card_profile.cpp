#include "tarn/runtime/card_profile.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "profile_sample_region.hpp"
#include "profile_step_builder.hpp"
#include "tarn/base/text.hpp"
#include "worker_threads.hpp"

namespace tarn_runtime {

using card_detail::Patch;
using card_detail::Shape;
using card_detail::ShapeEntry;
using card_detail::StepForm;
using card_detail::StepKey;
using tarn_package::ProfileStepKind;

// --- Values -----------------------------------------------------------------------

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

class CardAssembler;

// Helpers of the card's construction; named (not anonymous) because the
// assembler that CardProfile befriends holds them.
namespace card_build {

// --- Interning ------------------------------------------------------------------

// Open addressing over numbers 0, 1, 2, ... whose keys live elsewhere; the
// caller says how a number's key compares.
class InternSlots {
 public:
  // The number whose key hashes to `hash` and for which same(number)
  // holds; else `fresh`, which is then taken.
  template <class Same>
  std::uint32_t find_or_add(std::uint64_t hash, std::uint32_t fresh, Same&& same) {
    if ((hashes_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        slots_[i] = fresh + 1;
        hashes_.push_back(hash);
        return fresh;
      }
      if (hashes_[slot - 1] == hash && same(slot - 1)) return slot - 1;
    }
  }

  void release() {
    slots_ = {};
    hashes_ = {};
  }

  // Empties the table but keeps its slots, so that a reused table does not
  // map fresh memory again.
  void clear() {
    std::ranges::fill(slots_, 0u);
    hashes_.clear();
  }

 private:
  void grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t id = 0; id < hashes_.size(); ++id) {
      std::size_t i = hashes_[id] & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(id + 1);
    }
    slots_ = std::move(slots);
  }

  std::vector<std::uint32_t> slots_;  // number + 1; 0 is empty
  std::deque<std::uint64_t> hashes_;  // by number; grows without a second copy
};

static std::uint32_t next_number(std::size_t count) {
  if (count >= 0xFFFFFFFFu) tarn::internal_error("card profile table holds too many entries");
  return static_cast<std::uint32_t>(count);
}

// Distinct texts, numbered in order of first use, stored in blocks that
// never move.
class TextTable {
 public:
  TextTable() {
    for (const std::string_view known : detail::kKnownTexts) intern(known);
  }

  std::uint32_t intern(std::string_view text) {
    const std::uint64_t hash = std::hash<std::string_view>{}(text);
    const std::uint32_t fresh = next_number(texts_.size());
    const std::uint32_t id = slots_.find_or_add(hash, fresh, [&](std::uint32_t n) { return texts_[n] == text; });
    if (id == fresh) texts_.push_back(store(text));
    return id;
  }

  [[nodiscard]] std::size_t size() const { return texts_.size(); }
  [[nodiscard]] std::string_view text(std::uint32_t id) const { return texts_[id]; }

  void clear() {
    slots_.clear();
    texts_.clear();
    blocks_.clear();
    left_ = 0;
    for (const std::string_view known : detail::kKnownTexts) intern(known);
  }

  void move_into(std::vector<std::unique_ptr<char[]>>& blocks, std::vector<std::string_view>& texts) {
    slots_.release();
    texts_.shrink_to_fit();
    blocks = std::move(blocks_);
    texts = std::move(texts_);
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;

  std::string_view store(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kBlock / 4) {
      auto& own = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
      std::memcpy(own.get(), text.data(), text.size());
      return {own.get(), text.size()};
    }
    if (left_ < text.size()) {
      cursor_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(kBlock)).get();
      left_ = kBlock;
    }
    std::memcpy(cursor_, text.data(), text.size());
    const std::string_view stored(cursor_, text.size());
    cursor_ += text.size();
    left_ -= text.size();
    return stored;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cursor_{nullptr};
  std::size_t left_{0};
  std::vector<std::string_view> texts_;
  InternSlots slots_;
};

// 32-bit words in blocks that never move (a growing array would hold its
// old and new copies at once).
class WordStore {
 public:
  std::uint32_t* take(std::size_t count) {
    if (count == 0) return nullptr;
    if (count > kBlock / 4) return blocks_.emplace_back(std::make_unique_for_overwrite<std::uint32_t[]>(count)).get();
    if (left_ < count) {
      cursor_ = blocks_.emplace_back(std::make_unique_for_overwrite<std::uint32_t[]>(kBlock)).get();
      left_ = kBlock;
    }
    std::uint32_t* at = cursor_;
    cursor_ += count;
    left_ -= count;
    return at;
  }
  void clear() {
    blocks_.clear();
    left_ = 0;
  }
  std::vector<std::unique_ptr<std::uint32_t[]>> release() {
    left_ = 0;
    return std::move(blocks_);
  }

 private:
  static constexpr std::size_t kBlock = 16 * 1024;

  std::vector<std::unique_ptr<std::uint32_t[]>> blocks_;
  std::uint32_t* cursor_{nullptr};
  std::size_t left_{0};
};

static std::uint64_t hash_words(std::span<const std::uint32_t> words, std::uint64_t hash) {
  for (const std::uint32_t word : words) {
    hash ^= word;
    hash *= 0xBF58476D1CE4E5B9ull;
    hash ^= hash >> 29;
  }
  return hash;
}

// Lists of words, numbered in order of first use, stored in blocks that
// never move.
class ListTable {
 public:
  std::uint32_t intern(std::span<const std::uint32_t> words) {
    const std::uint32_t fresh = next_number(begins_.size());
    const std::uint64_t hash = hash_words(words, 0x9E3779B97F4A7C15ull ^ words.size());
    const std::uint32_t id = slots_.find_or_add(hash, fresh, [&](std::uint32_t n) {
      return sizes_[n] == words.size() && std::ranges::equal(std::span(begins_[n], sizes_[n]), words);
    });
    if (id == fresh) {
      std::uint32_t* at = words_.take(words.size());
      std::ranges::copy(words, at);
      begins_.push_back(at);
      sizes_.push_back(static_cast<std::uint32_t>(words.size()));
    }
    return id;
  }
  [[nodiscard]] std::span<const std::uint32_t> list(std::uint32_t id) const { return {begins_[id], sizes_[id]}; }
  [[nodiscard]] std::size_t size() const { return begins_.size(); }
  void clear() {
    slots_.clear();
    begins_.clear();
    sizes_.clear();
    words_.clear();
  }
  void release_slots() { slots_.release(); }
  WordStore& store() { return words_; }

 private:
  WordStore words_;
  std::deque<const std::uint32_t*> begins_;
  std::deque<std::uint32_t> sizes_;
  InternSlots slots_;
};

// Records of whole 32-bit words, numbered in order of first use.
template <class Record>
class RecordTable {
  static_assert(sizeof(Record) % 4 == 0 && std::is_trivially_copyable_v<Record>);

 public:
  std::uint32_t intern(const Record& record, bool& fresh_record) {
    const auto words = std::bit_cast<std::array<std::uint32_t, sizeof(Record) / 4>>(record);
    const std::uint32_t fresh = next_number(records_.size());
    const std::uint32_t id = slots_.find_or_add(hash_words(words, 0x2545F4914F6CDD1Dull), fresh, [&](std::uint32_t n) {
      return std::bit_cast<std::array<std::uint32_t, sizeof(Record) / 4>>(records_[n]) == words;
    });
    fresh_record = id == fresh;
    if (fresh_record) records_.push_back(record);
    return id;
  }
  [[nodiscard]] const Record& operator[](std::uint32_t id) const { return records_[id]; }
  [[nodiscard]] std::size_t size() const { return records_.size(); }
  void clear() {
    slots_.clear();
    records_.clear();
  }
  std::deque<Record> release() {
    slots_.release();
    return std::move(records_);
  }

 private:
  std::deque<Record> records_;
  InternSlots slots_;
};

// What a step shares with the steps of other tiles, as a chunk or the card
// numbers it.
struct KeyRecord {
  std::uint32_t kind;
  std::uint32_t phase;
  std::uint32_t epoch;
  std::uint32_t operation;
  std::uint32_t kernel;
  std::uint32_t shape;
};

// The card's numbers of a text; a text that no number form writes is
// interned.
static CardNumbers encode_text(std::string_view text, TextTable& texts) {
  CardNumbers held = card_numbers_of(text);
  if (held.form == CardValueForm::Text) held.numbers[0] = texts.intern(text);
  return held;
}

// --- One chunk of tiles, profiled by one thread -------------------------------

// Tiles are profiled in chunks of this many, on any thread; the chunks, and
// so the card, do not depend on the number of threads.
constexpr std::size_t kTilesPerChunk = 8;

// Where a chunk writes its steps' forms and patches: the card's columns,
// sized before any tile is profiled. Each chunk writes its own range with
// its own numbers until it is merged.
struct Columns {
  std::uint32_t* forms;
  std::uint32_t* patches;
};

struct Chunk {
  TextTable texts;
  ListTable shapes;  // (name, form) pairs
  RecordTable<KeyRecord> keys;
  WordStore base_words;
  std::deque<const std::uint32_t*> bases;  // by key: the values of its first step in the chunk
  ListTable patches;                       // (position, number) pairs; 0 is the empty patch
  std::size_t first_step{};
  std::size_t end_step{};
  std::exception_ptr failure;
  std::optional<tarn::Error> error;  // a failure reported to the caller
  // Local indices of card steps local_from.. onwards, from the chunk's first
  // tile whose steps are not numbered by position; empty before one.
  std::vector<std::uint32_t> local_indices;
  std::size_t local_from{};

  // The step being made.
  std::vector<std::uint32_t> shape_words;
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> patch_words;
  std::string scratch;
  std::uint32_t last_shape{kNone};

  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  Chunk() { patches.intern({}); }

  void clear() {
    texts.clear();
    shapes.clear();
    keys.clear();
    base_words.clear();
    bases.clear();
    patches.clear();
    patches.intern({});
    last_shape = kNone;
    failure = nullptr;
    error.reset();
    local_indices.clear();
  }
};

// The values of `words` that differ from `base`, as (position, number)
// pairs, text numbers marked; `shape` gives each entry's form.
static void append_patch(std::span<const std::uint32_t> shape, std::span<const std::uint32_t> words,
                         const std::uint32_t* base, std::vector<std::uint32_t>& out) {
  if (words.size() >= Patch::kTextBit) tarn::internal_error("card metadata list holds too many values");
  std::uint32_t position = 0;
  for (std::size_t e = 1; e < shape.size(); e += 2) {
    const auto form = static_cast<CardValueForm>(shape[e]);
    const std::uint32_t text = form == CardValueForm::Text ? Patch::kTextBit : 0;
    for (std::uint32_t j = card_value_words(form); j > 0; --j, ++position) {
      if (words[position] == base[position]) continue;
      out.push_back(position | text);
      out.push_back(words[position]);
    }
  }
}

// Writes one step into the chunk's range of the columns, interning as it
// goes.
class CardSink {
 public:
  CardSink(Chunk& chunk, const Columns& columns, std::size_t position)
      : chunk_(chunk), columns_(columns), position_(position) {
    if (position >= chunk.end_step) tarn::internal_error("card step beyond the steps counted for its tile");
  }

  void begin(std::size_t, std::size_t phase, std::size_t epoch, ProfileStepKind kind) {
    key_.kind = static_cast<std::uint32_t>(kind);
    key_.phase = tarn::low_bits<std::uint32_t>(phase);
    key_.epoch = tarn::low_bits<std::uint32_t>(epoch);
    chunk_.shape_words.clear();
    chunk_.words.clear();
  }
  void operation(std::initializer_list<std::string_view> pieces, std::string_view prefix = {}) {
    if (pieces.size() == 1 && prefix.empty()) {
      key_.operation = chunk_.texts.intern(*pieces.begin());
      return;
    }
    std::string& text = chunk_.scratch;
    text.assign(prefix);
    for (const auto piece : pieces) text.append(piece);
    key_.operation = chunk_.texts.intern(text);
  }
  void kernel(std::string_view kernel) { key_.kernel = chunk_.texts.intern(kernel); }
  void reserve(std::size_t) {}
  void entry(const detail::Name& name, const detail::Value& value) {
    const std::uint32_t name_number = name_id(name);
    const CardNumbers encoded = encode(value);
    chunk_.shape_words.push_back(name_number);
    chunk_.shape_words.push_back(static_cast<std::uint32_t>(encoded.form));
    for (std::uint32_t j = 0; j < card_value_words(encoded.form); ++j) chunk_.words.push_back(encoded.numbers[j]);
  }
  void finish() {
    key_.shape = intern_shape();
    bool fresh = false;
    const std::uint32_t key = chunk_.keys.intern(key_, fresh);
    if (fresh) {
      std::uint32_t* base = chunk_.base_words.take(chunk_.words.size());
      std::ranges::copy(chunk_.words, base);
      chunk_.bases.push_back(base);
    }
    chunk_.patch_words.clear();
    append_patch(chunk_.shape_words, chunk_.words, chunk_.bases[key], chunk_.patch_words);
    columns_.forms[position_] = key;
    columns_.patches[position_] = chunk_.patch_words.empty() ? 0 : chunk_.patches.intern(chunk_.patch_words);
  }

 private:
  std::uint32_t intern_shape() {
    // Steps in a row mostly have the same names.
    if (chunk_.last_shape != Chunk::kNone &&
        std::ranges::equal(chunk_.shapes.list(chunk_.last_shape), chunk_.shape_words)) {
      return chunk_.last_shape;
    }
    chunk_.last_shape = chunk_.shapes.intern(chunk_.shape_words);
    return chunk_.last_shape;
  }
  std::uint32_t name_id(const detail::Name& name) {
    if (name.known != detail::kNotKnown) return name.known;
    if (name.number == detail::kNoNumber && name.tail.empty()) return chunk_.texts.intern(name.head);
    chunk_.scratch.clear();
    detail::append_name(chunk_.scratch, name);
    return chunk_.texts.intern(chunk_.scratch);
  }
  // Numbers the builders give go straight in where their text would be
  // held as a number; everything else is written and read as a text would
  // be, so both routes agree.
  CardNumbers encode(const detail::Value& value) {
    if (const auto* text = std::get_if<std::string_view>(&value)) return encode_text(*text, chunk_.texts);
    if (const auto* flag = std::get_if<bool>(&value)) {
      return {CardValueForm::Text, {*flag ? detail::kTrueText : detail::kFalseText, 0, 0}};
    }
    if (const auto* number = std::get_if<std::uint64_t>(&value); number && *number <= 0xFFFFFFFFu) {
      return {CardValueForm::Decimal, {static_cast<std::uint32_t>(*number), 0, 0}};
    }
    if (const auto* hex = std::get_if<detail::Hex>(&value); hex && hex->value <= 0xFFFFFFFFu) {
      return {CardValueForm::Hex, {static_cast<std::uint32_t>(hex->value), 0, 0}};
    }
    if (const auto* transfer = std::get_if<detail::TransferText>(&value);
        transfer && transfer->tensor <= 0xFFFFFFFFu &&
        (transfer->peer_name == card_value_text::kDestinationTile ||
         transfer->peer_name == card_value_text::kSourceTile)) {
      return {transfer->peer_name == card_value_text::kDestinationTile ? CardValueForm::TransferTo
                                                                       : CardValueForm::TransferFrom,
              {static_cast<std::uint32_t>(transfer->tensor), transfer->peer, transfer->bytes}};
    }
    chunk_.scratch.clear();
    detail::append_value(chunk_.scratch, value);
    return encode_text(chunk_.scratch, chunk_.texts);
  }

  Chunk& chunk_;
  const Columns& columns_;
  std::size_t position_;
  KeyRecord key_{0, 0, 0, detail::kEmptyText, detail::kEmptyText, 0};
};

// The walk's view of the chunk: steps of the tile being profiled, from
// card step `first`.
class CardOut {
 public:
  CardOut(Chunk& chunk, const Columns& columns, std::size_t first) : chunk_(chunk), columns_(columns), first_(first) {}
  [[nodiscard]] std::size_t size() const { return count_; }
  template <class Build>
  void add(Build&& build) {
    CardSink sink(chunk_, columns_, first_ + count_);
    build(sink);
    sink.finish();
    ++count_;
  }
  // A stop discards the whole card, so the pair needs no staging.
  template <class First, class Second>
  void add_pair(First&& first, Second&& second) {
    add(first);
    add(second);
  }

 private:
  Chunk& chunk_;
  const Columns& columns_;
  std::size_t first_;
  std::size_t count_{0};
};

}  // namespace card_build

using namespace card_build;

// --- The card, chunk after chunk in tile order ---------------------------------

// Renumbers chunks into the card's tables, chunk after chunk in tile order.
// A key's prototype is the values of its first step on the card; a form is
// a key and the patch from its prototype to the values of the key's first
// step in a chunk; a step is its form and the patch from there.
class CardAssembler {
 public:
  explicit CardAssembler(CardProfile& card) : card_(card) { patches_.intern({}); }

  // The card's tiles in order, each with its number and boundary count;
  // then, with the boundaries sized, each one's step count. A layout's tiles
  // are numbered by position and hold no numbers.
  void reserve_tiles(std::size_t tiles, bool numbered) {
    if (numbered) card_.tile_numbers_.reserve(tiles);
    card_.step_begin_.reserve(tiles + 1);
    card_.boundary_begin_.reserve(tiles + 1);
  }
  void add_tile(std::uint16_t number, std::size_t boundaries) {
    card_.tile_numbers_.push_back(number);
    card_.boundary_begin_.push_back(card_.boundary_begin_.back() + boundaries);
  }
  // A layout's tile: numbered by its position, without boundaries.
  void add_layout_tile() { card_.boundary_begin_.push_back(card_.boundary_begin_.back()); }
  void size_boundaries() { card_.boundaries_.resize(card_.boundary_begin_.back()); }
  void add_steps(std::size_t steps) { card_.step_begin_.push_back(card_.step_begin_.back() + steps); }
  [[nodiscard]] std::size_t step_begin(std::size_t tile) const { return card_.step_begin_[tile]; }
  [[nodiscard]] std::span<ProfileBoundary> tile_boundaries(std::size_t tile) {
    const std::size_t begin = card_.boundary_begin_[tile];
    return std::span(card_.boundaries_).subspan(begin, card_.boundary_begin_[tile + 1] - begin);
  }

  // Sizes the step columns to every tile's steps added so far: once, when
  // all are known, or after each tile when they arrive one by one.
  [[nodiscard]] Columns size_columns() {
    const std::size_t steps = card_.step_begin_.back();
    card_.step_forms_.resize(steps);
    card_.step_patches_.resize(steps);
    return Columns{card_.step_forms_.data(), card_.step_patches_.data()};
  }

  // Gives back what growing the columns tile by tile left over.
  void trim_columns() {
    card_.step_forms_.shrink_to_fit();
    card_.step_patches_.shrink_to_fit();
    card_.tile_numbers_.shrink_to_fit();
    card_.local_indices_.shrink_to_fit();
    card_.step_begin_.shrink_to_fit();
    card_.boundary_begin_.shrink_to_fit();
  }

  void merge(const Chunk& chunk) {
    text_map_.resize(chunk.texts.size());
    for (std::uint32_t id = 0; id < chunk.texts.size(); ++id) text_map_[id] = texts_.intern(chunk.texts.text(id));

    shape_map_.resize(chunk.shapes.size());
    for (std::uint32_t id = 0; id < chunk.shapes.size(); ++id) {
      const auto shape = chunk.shapes.list(id);
      scratch_.assign(shape.begin(), shape.end());
      for (std::size_t e = 0; e < scratch_.size(); e += 2) scratch_[e] = text_map_[scratch_[e]];
      shape_map_[id] = shapes_.intern(scratch_);
    }

    patch_map_.resize(chunk.patches.size());
    for (std::uint32_t id = 0; id < chunk.patches.size(); ++id) {
      const auto patch = chunk.patches.list(id);
      scratch_.assign(patch.begin(), patch.end());
      for (std::size_t e = 0; e < scratch_.size(); e += 2) {
        if ((scratch_[e] & Patch::kTextBit) != 0) scratch_[e + 1] = text_map_[scratch_[e + 1]];
      }
      patch_map_[id] = patches_.intern(scratch_);
    }

    form_map_.resize(chunk.keys.size());
    for (std::uint32_t id = 0; id < chunk.keys.size(); ++id) {
      KeyRecord key = chunk.keys[id];
      const auto shape = chunk.shapes.list(key.shape);
      key.operation = text_map_[key.operation];
      key.kernel = text_map_[key.kernel];
      key.shape = shape_map_[key.shape];
      // The chunk's first values of the key, in card numbers.
      values_.clear();
      const std::uint32_t* base = chunk.bases[id];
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
        prototypes_.push_back(prototype);
      } else {
        scratch_.clear();
        append_patch(shapes_.list(key.shape), values_, prototypes_[card_key], scratch_);
        if (!scratch_.empty()) patch = patches_.intern(scratch_);
      }
      form_map_[id] = forms_.intern(StepForm{.key = card_key, .patch = patch}, fresh);
    }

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
      add_positions(chunk.end_step);
    }
  }

  void finish() {
    if (!card_.local_indices_.empty()) add_positions(card_.step_begin_.back());
    texts_.move_into(card_.text_blocks_, card_.texts_);
    card_.shapes_.reserve(shapes_.size());
    for (std::uint32_t id = 0; id < shapes_.size(); ++id) {
      const auto words = shapes_.list(id);
      Shape& shape = card_.shapes_.emplace_back();
      shape.entries.reserve(words.size() / 2);
      for (std::size_t e = 0; e < words.size(); e += 2) {
        const auto form = static_cast<CardValueForm>(words[e + 1]);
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
    card_.word_blocks_ = prototype_words_.release();
    for (auto& block : patches_.store().release()) card_.word_blocks_.push_back(std::move(block));
  }

 private:
  // Extends the column of local indices to card step `end` with the
  // positions of the steps in their tiles.
  void add_positions(std::size_t end) {
    std::vector<std::uint32_t>& column = card_.local_indices_;
    std::size_t n = column.size();
    if (n >= end) return;
    column.reserve(end);
    auto tile = std::ranges::upper_bound(card_.step_begin_, n) - 1;
    for (; n < end; ++n) {
      while (*(tile + 1) <= n) ++tile;
      column.push_back(tarn::low_bits<std::uint32_t>(n - *tile));
    }
  }

  CardProfile& card_;
  TextTable texts_;
  ListTable shapes_;
  RecordTable<KeyRecord> keys_;
  WordStore prototype_words_;
  std::deque<const std::uint32_t*> prototypes_;
  ListTable patches_;
  RecordTable<StepForm> forms_;
  std::vector<std::uint32_t> text_map_;
  std::vector<std::uint32_t> shape_map_;
  std::vector<std::uint32_t> patch_map_;
  std::vector<std::uint32_t> form_map_;
  std::vector<std::uint32_t> scratch_;
  std::vector<std::uint32_t> values_;
};

namespace {

// Chunks are profiled on any thread in any order and merged strictly in
// tile order by whichever thread finds the next one ready, so the card is
// the same for any number of threads. `profile(c, chunk)` fills chunk c.
template <class Profile>
class CardRun {
 public:
  CardRun(CardAssembler& assembler, std::size_t chunks, Profile profile)
      : assembler_(assembler), profile_(std::move(profile)), chunks_(chunks), ready_(chunks_), stop_at_(chunks_) {}

  void run(std::size_t threads) {
    auto work = [this] { this->work(); };
    detail::run_on_threads(detail::worker_count(threads, chunks_), work);
  }

  // The first stop in tile order, rethrown; else its failure, if any.
  [[nodiscard]] tarn::Result<void> finish() {
    if (failure_) std::rethrow_exception(failure_);
    if (error_) return std::unexpected(*error_);
    assembler_.finish();
    return {};
  }

 private:
  void work() {
    for (;;) {
      const std::size_t c = next_.fetch_add(1);
      if (c >= chunks_) return;
      // Past a chunk that stopped, nothing is kept.
      if (c >= stop_at_.load()) continue;
      std::unique_ptr<Chunk> chunk = take_chunk();
      try {
        profile_(c, *chunk);
      } catch (...) {
        chunk->failure = std::current_exception();
      }
      if (chunk->failure || chunk->error) {
        std::size_t stop = stop_at_.load();
        while (c + 1 < stop && !stop_at_.compare_exchange_weak(stop, c + 1)) {
        }
      }
      deposit(c, std::move(chunk));
    }
  }

  // Merged chunks are reused: their tables keep their memory.
  std::unique_ptr<Chunk> take_chunk() {
    {
      const std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        auto chunk = std::move(spare_.back());
        spare_.pop_back();
        return chunk;
      }
    }
    return std::make_unique<Chunk>();
  }

  void deposit(std::size_t c, std::unique_ptr<Chunk> chunk) {
    {
      const std::lock_guard lock(mutex_);
      ready_[c] = std::move(chunk);
      if (merging_) return;
      merging_ = true;
    }
    for (;;) {
      std::unique_ptr<Chunk> next;
      {
        const std::lock_guard lock(mutex_);
        if (merged_ >= chunks_ || !ready_[merged_]) {
          merging_ = false;
          return;
        }
        next = std::move(ready_[merged_]);
        ++merged_;
      }
      // Only the merging thread reaches here, one at a time.
      if (failure_ || error_) continue;
      if (next->failure) {
        failure_ = next->failure;
        continue;
      }
      if (next->error) {
        error_ = next->error;
        continue;
      }
      try {
        assembler_.merge(*next);
        next->clear();
        const std::lock_guard lock(mutex_);
        spare_.push_back(std::move(next));
      } catch (...) {
        failure_ = std::current_exception();
        stop_at_.store(0);
      }
    }
  }

  CardAssembler& assembler_;
  Profile profile_;
  std::size_t chunks_;
  std::atomic<std::size_t> next_{0};

  std::mutex mutex_;
  std::vector<std::unique_ptr<Chunk>> ready_;
  std::vector<std::unique_ptr<Chunk>> spare_;
  std::size_t merged_{0};
  bool merging_{false};
  std::atomic<std::size_t> stop_at_;

  // The merging thread's; read by finish() once every worker has ended.
  std::exception_ptr failure_;
  std::optional<tarn::Error> error_;
};

std::size_t chunk_count(std::size_t tiles) { return (tiles + kTilesPerChunk - 1) / kTilesPerChunk; }

}  // namespace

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

  CardRun run(assembler, chunk_count(programs.size()), [&](std::size_t c, Chunk& chunk) {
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
  run.run(options.threads);
  if (!run.finish()) tarn::internal_error("card profile stopped without an error");
  return card;
}

CardProfile profile_card(const tarn_compiler::Schedule& schedule,
                         std::span<const tarn_compiler::LoweredTileProgram> programs, ProfileGranularity granularity,
                         const CardProfileOptions& options) {
  const ScheduleIndex index(schedule);
  return profile_card(index, programs, granularity, options);
}

// --- A layout's steps as a card ---------------------------------------------------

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

  CardRun run(assembler, chunk_count(layout.tiles.size()), [&](std::size_t c, Chunk& chunk) {
    const std::size_t first = c * kTilesPerChunk;
    const std::size_t end = std::min(first + kTilesPerChunk, layout.tiles.size());
    chunk.first_step = assembler.step_begin(first);
    chunk.end_step = assembler.step_begin(end);
    for (std::size_t t = first; t < end; ++t) {
      add_layout_steps(chunk, columns, assembler.step_begin(t), layout.tiles[t].steps);
    }
  });
  run.run(options.threads);
  if (!run.finish()) tarn::internal_error("card profile of a layout stopped without an error");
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

// --- Reading the card ------------------------------------------------------------

std::size_t CardProfile::tile_number(std::size_t tile) const {
  if (tile >= tile_count()) throw std::out_of_range("card tile outside the card");
  return tile_numbers_.empty() ? tile : tile_numbers_[tile];
}

std::span<const ProfileBoundary> CardProfile::boundaries(std::size_t tile) const {
  const std::size_t begin = boundary_begin_.at(tile);
  return std::span(boundaries_).subspan(begin, boundary_begin_.at(tile + 1) - begin);
}

CardStepView CardProfile::step(std::size_t tile, std::size_t k) const {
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

std::size_t CardProfile::memory_bytes() const noexcept {
  const auto bytes = [](const auto& vector) { return vector.capacity() * sizeof(vector[0]); };
  std::size_t text_bytes = 0;
  for (const auto text : texts_) text_bytes += text.size();
  std::size_t table_bytes =
      keys_.size() * sizeof(StepKey) + forms_.size() * sizeof(StepForm) + patches_.size() * sizeof(Patch);
  for (const Shape& shape : shapes_) table_bytes += sizeof shape + bytes(shape.entries);
  for (const StepKey& key : keys_) table_bytes += 4 * std::size_t{shapes_[key.shape].words};
  for (const Patch& patch : patches_) table_bytes += 8 * std::size_t{patch.size};
  return bytes(tile_numbers_) + bytes(local_indices_) + bytes(step_begin_) + bytes(boundary_begin_) +
         bytes(boundaries_) + bytes(step_forms_) + bytes(step_patches_) + bytes(texts_) + text_bytes + table_bytes;
}

// --- Decoding ------------------------------------------------------------------------

namespace {

// `count` steps of shared boundary values: each value ends one step and
// starts the next. Two plain loads a step vectorise, and beat two copies
// of the tile's values.
[[gnu::always_inline]] inline void split_boundaries(std::uint32_t* start, std::uint32_t* end, const std::byte* bytes,
                                                    std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    start[k] = detail::little_endian_u32(bytes + 4 * k);
    end[k] = detail::little_endian_u32(bytes + 4 * k + 4);
  }
}

// `count` pairs of little-endian values, split into their columns; one load
// a pair, which vectorises.
[[gnu::always_inline]] inline void split_pairs(std::uint32_t* first, std::uint32_t* second, const std::byte* bytes,
                                               std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t pair;
    std::memcpy(&pair, bytes + 8 * k, sizeof pair);
    if constexpr (std::endian::native == std::endian::big) pair = __builtin_bswap64(pair);
    first[k] = static_cast<std::uint32_t>(pair);
    second[k] = static_cast<std::uint32_t>(pair >> 32);
  }
}

// Every tile's values into the columns, tile after tile: one pass.
[[gnu::always_inline]] inline void decode_values(const CardProfile& card, const CardProfileLayout& layout,
                                                 const std::byte* profile, std::uint32_t* start, std::uint32_t* end) {
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const CardTileLayout& tile = layout.tiles[t];
    const std::byte* bytes = profile + tile.file_offset;
    const std::size_t count = card.tile_step_count(t);
    if (tile.boundary_samples) {
      split_boundaries(start, end, bytes, count);
    } else {
      split_pairs(start, end, bytes, count);
    }
    start += count;
    end += count;
  }
}

using DecodeValues = void (*)(const CardProfile&, const CardProfileLayout&, const std::byte*, std::uint32_t*,
                              std::uint32_t*);

void decode_values_portable(const CardProfile& card, const CardProfileLayout& layout, const std::byte* profile,
                            std::uint32_t* start, std::uint32_t* end) {
  decode_values(card, layout, profile, start, end);
}

// Wider vectors nearly halve the time where the processor has them. The
// choice is made on first use (not by the loader, which runs before a
// sanitizer's runtime is ready).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
__attribute__((target("avx2"))) void decode_values_avx2(const CardProfile& card, const CardProfileLayout& layout,
                                                        const std::byte* profile, std::uint32_t* start,
                                                        std::uint32_t* end) {
  decode_values(card, layout, profile, start, end);
}

DecodeValues widest_decode_values() {
  return __builtin_cpu_supports("avx2") != 0 ? decode_values_avx2 : decode_values_portable;
}
#else
DecodeValues widest_decode_values() { return decode_values_portable; }
#endif

}  // namespace

tarn::Result<void> decode_card_into(const CardProfile& card, const CardProfileLayout& layout,
                                    std::span<const std::byte> output, std::uint64_t clock_hz, CardSamples& samples) {
  if (layout.tiles.size() != card.tile_count()) {
    tarn::internal_error("card profile layout does not have one entry per card tile");
  }
  if (layout.output_offset > output.size()) return tarn::fail("profile output offset exceeds host result");
  const std::span<const std::byte> profile = output.subspan(layout.output_offset);
  // Every tile is checked before any value is written, so that a failure
  // leaves `samples` as it was; the checks cost a few operations a tile.
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const CardTileLayout& tile = layout.tiles[t];
    const auto bytes =
        detail::tile_sample_bytes(profile, tile.file_offset, card.tile_step_count(t), tile.boundary_samples);
    if (!bytes) return std::unexpected(bytes.error());
  }

  const std::size_t steps = card.step_count();
  samples.clock_hz_ = clock_hz;
  if (samples.size_ != steps || !samples.start_ || !samples.end_) {
    samples.start_ = std::make_unique_for_overwrite<std::uint32_t[]>(steps);
    samples.end_ = std::make_unique_for_overwrite<std::uint32_t[]>(steps);
    samples.size_ = steps;
  }
  static const DecodeValues decode = widest_decode_values();
  decode(card, layout, profile.data(), samples.start_.get(), samples.end_.get());
  return {};
}

tarn::Result<CardSamples> decode_card(const CardProfile& card, const CardProfileLayout& layout,
                                      std::span<const std::byte> output, std::uint64_t clock_hz) {
  CardSamples samples;
  auto decoded = decode_card_into(card, layout, output, clock_hz, samples);
  if (!decoded) return std::unexpected(decoded.error());
  return samples;
}

}  // namespace tarn_runtime
