// One chunk of a card's tiles as one thread profiles it: its own tables
// (texts, shapes, keys and their first values, patches), the sink through
// which the step builders write each step's form and patch into the chunk's
// range of the card's columns, and the walk's view of a tile's steps.
// Private to the runtime's sources.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "card_intern.hpp"
#include "card_known_texts.hpp"
#include "profile_values.hpp"
#include "tarn/base/checked.hpp"
#include "tarn/base/error.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/runtime/card_value.hpp"
#include "tarn/runtime/internal/card_storage.hpp"

namespace tarn_runtime::card_build {

using card_detail::Patch;
using tarn_package::ProfileStepKind;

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
[[nodiscard]] inline CardNumbers encode_text(std::string_view text, TextTable& texts) {
  CardNumbers held = card_numbers_of(text);
  if (held.form == CardValueForm::Text) held.numbers[0] = texts.intern(text);
  return held;
}

// Tiles are profiled in chunks of this many, on any thread; the chunks, and
// so the card, do not depend on the number of threads.
constexpr std::size_t kTilesPerChunk = 8;

[[nodiscard]] inline std::size_t chunk_count(std::size_t tiles) {
  return (tiles + kTilesPerChunk - 1) / kTilesPerChunk;
}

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

  // Steps read from records: the metadata of the last step of each sort
  // (kind, kernel and number of entries), by position, as this chunk
  // numbers it. Steps of a sort repeat their names and many of their
  // values, and a text equal to the one in its place there takes its
  // numbers without being hashed and looked up. A few sorts are kept,
  // the oldest making room for a new one.
  struct Remembered {
    std::uint32_t name;
    std::string value;
    CardNumbers numbers;
  };
  struct RememberedStep {
    std::uint32_t kind;
    std::uint32_t kernel;
    std::size_t entries;
    std::vector<Remembered> metadata;
  };
  static constexpr std::size_t kRememberedSorts = 16;
  std::vector<RememberedStep> remembered;
  std::size_t next_remembered{0};

  // The sort's memory: found, or made in the place of the oldest.
  RememberedStep& remembered_step(std::uint32_t kind, std::uint32_t kernel, std::size_t entries) {
    for (RememberedStep& step : remembered) {
      if (step.kind == kind && step.kernel == kernel && step.entries == entries) return step;
    }
    if (remembered.size() < kRememberedSorts) {
      return remembered.emplace_back(RememberedStep{kind, kernel, entries, {}});
    }
    RememberedStep& step = remembered[next_remembered];
    next_remembered = (next_remembered + 1) % kRememberedSorts;
    step.kind = kind;
    step.kernel = kernel;
    step.entries = entries;
    step.metadata.clear();
    return step;
  }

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
    local_indices.clear();
    remembered.clear();
    next_remembered = 0;
  }
};

// The values of `words` that differ from `base`, as (position, number)
// pairs, text numbers marked; `shape` gives each entry's form.
inline void append_patch(std::span<const std::uint32_t> shape, std::span<const std::uint32_t> words,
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
  [[nodiscard]] std::uint32_t kernel_number() const { return key_.kernel; }
  void reserve(std::size_t) {}
  void entry(const detail::Name& name, const detail::Value& value) {
    const std::uint32_t name_number = name_id(name);
    entry(name_number, encode(value));
  }
  // An entry whose name and value this chunk has numbered already.
  void entry(std::uint32_t name, const CardNumbers& value) {
    chunk_.shape_words.push_back(name);
    chunk_.shape_words.push_back(static_cast<std::uint32_t>(value.form));
    for (std::uint32_t j = 0; j < card_value_words(value.form); ++j) chunk_.words.push_back(value.numbers[j]);
  }
  // The numbers entry() takes for a metadata name and a value given as text.
  std::uint32_t name_number(std::string_view name) { return chunk_.texts.intern(name); }
  CardNumbers text_numbers(std::string_view text) { return encode_text(text, chunk_.texts); }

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

}  // namespace tarn_runtime::card_build
