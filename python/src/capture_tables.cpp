/*
 * Turns a card profile and its samples into columns: one table with a row per step, and a long
 * table with a row per metadata entry. Both builders cut the card at tile boundaries into parts,
 * and a part writes just its own run of rows, so the shared buffers need no locks. Steps are known
 * by their card-wide number, which is the row in the step table and the value in the metadata
 * table's step column. Text columns hold codes into a category list, and that list must be
 * complete before the column is allocated, because its length sets the code width.
 */
#include "capture_tables.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <ranges>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tarn/base/ordered_run.hpp"
#include "tarn/package/profile_step.hpp"
#include "tarn/report/timeline.hpp"

namespace tarn_python {
namespace {

using tarn_runtime::CardProfile;

// Below this many steps a part is not worth a thread.
constexpr std::size_t kStepsPerPart = std::size_t{1} << 16;

// Runs body(part) for parts 0 .. parts - 1 on up to `threads` threads,
// each part claimed once. `body` must not throw.
template <class Body>
void run_parts(std::size_t threads, std::size_t parts, const Body& body) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The shared counter hands out part numbers, so a thread that finishes early takes the next
    // one. Each thread stops at its first number not below `parts`, which leaves the counter past
    // the end.
    for (std::size_t part = next.fetch_add(1); part < parts; part = next.fetch_add(1)) body(part);
  };
  tarn::run_on_threads(tarn::worker_count(threads, parts), work);
}

// Tiles cut into about `parts` ranges of equal steps: range p is tiles
// [bounds[p], bounds[p + 1]).
std::vector<std::size_t> tile_ranges(const CardProfile& card, std::size_t parts) {
  // Returns parts + 1 bounds that never decrease. A range may be empty, for instance when one tile
  // holds more steps than a part's share, so callers must accept parts without tiles.
  const std::size_t tiles = card.tile_count();
  const std::size_t steps = card.step_count();
  std::vector<std::size_t> bounds{0};
  for (std::size_t p = 1; p < parts; ++p) {
    // This is steps * p / parts rounded down, split so that the large product is not formed. With
    // 10 steps in 4 parts the targets are 2, 5 and 7: for p = 2, 10 / 4 * 2 = 4 plus 2 * 2 / 4 =
    // 1.
    const std::size_t target = steps / parts * p + steps % parts * p / parts;
    // Searching from the previous bound keeps the bounds in order. The binary search relies on
    // first_step not decreasing from tile to tile.
    const auto all = std::views::iota(bounds.back(), tiles);
    const auto at = std::ranges::partition_point(all, [&](std::size_t t) { return card.first_step(t) < target; });
    // The end iterator is mapped to `tiles` rather than dereferenced; this part and those after it
    // then start at the end and the last ones are empty.
    bounds.push_back(at == all.end() ? tiles : *at);
  }
  bounds.push_back(tiles);
  return bounds;
}

// The step count caps the parts: 1,000,000 steps allow at most 1,000,000 / 65536 = 15, even if 8
// workers would ask for 32. Below 65536 steps the division gives 0, and the outer max keeps one
// part so that the callers' loops still cover the card.
std::size_t part_count(std::size_t threads, std::size_t steps) {
  // A few parts per thread, so that a thread slowed by others still finishes
  // with the rest.
  return std::max<std::size_t>(1, std::min(4 * tarn::worker_count(threads, steps), steps / kStepsPerPart));
}

// Texts of a column, sorted, and each text number's code.
struct Dictionary {
  std::vector<std::string> categories;
  std::unordered_map<std::uint32_t, std::int64_t> code_of;
};

// Collects the text number that `text_of` picks from each form's key. The first sort is by number,
// because unique drops only neighbouring duplicates; the second is by text, and a text's place in
// that order becomes its code.
template <class TextOf>
Dictionary dictionary_of(const CardProfile& card, const TextOf& text_of) {
  std::vector<std::uint32_t> ids;
  for (std::size_t f = 0; f < card.form_count(); ++f) ids.push_back(text_of(card.form_key(f)));
  std::ranges::sort(ids);
  const auto [first, last] = std::ranges::unique(ids);
  ids.erase(first, last);
  std::ranges::sort(ids, {}, [&](std::uint32_t id) { return card.text(id); });
  Dictionary dictionary;
  for (const std::uint32_t id : ids) {
    dictionary.code_of.emplace(id, static_cast<std::int64_t>(dictionary.categories.size()));
    dictionary.categories.emplace_back(card.text(id));
  }
  return dictionary;
}

// What the step table takes from a form, looked up once per form.
struct FormColumns {
  std::uint32_t phase{};
  std::uint32_t epoch{};
  std::int64_t kind{};
  std::int64_t operation{};
  std::int64_t kernel{};
};

// Interns keys of two words as codes in first-met order: open addressing
// with linear probing in one array, since a card's metadata holds about a
// million distinct values, which a node per key would scatter over memory.
class Interner {
 public:
  using Key = std::array<std::uint64_t, 2>;

  // Returns the key's code, adding the key if it is new. A code is also the key's index in keys(),
  // which the merge in metadata_table relies on.
  std::uint32_t code(const Key& key) {
    // Keeps the array at most half full, so probing meets an empty slot and ends. The first call
    // grows from 0 to 64 slots; with 32 keys held, 2 * 33 > 64 makes the next call grow to 128,
    // even if its key is already known.
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash(key) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.code == kEmpty) {
        slot = {key, static_cast<std::uint32_t>(keys_.size())};
        keys_.push_back(key);
        return slot.code;
      }
      if (slot.key == key) return slot.code;
    }
  }
  [[nodiscard]] const std::vector<Key>& keys() const noexcept { return keys_; }

 private:
  // Marks a free slot, so this value cannot serve as a code.
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    Key key{};
    std::uint32_t code{kEmpty};
  };

  // Callers keep only the low bits of the result, and a multiplication carries influence only
  // upwards. The shifts therefore fold high bits back down; without them, keys that differ only in
  // high bits would share a slot.
  static std::size_t hash(const Key& key) noexcept {
    std::uint64_t h = (key[0] ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 29) ^ key[1]) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
  void grow() {
    // The size starts at 64 and doubles, so it stays a power of two, as `hash & mask` requires.
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, 2 * slots_.size())));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.code == kEmpty) continue;
      std::size_t at = hash(slot.key) & mask;
      while (slots_[at].code != kEmpty) at = (at + 1) & mask;
      // The old slots hold distinct keys, so the first free place is right without comparing.
      // Codes move along unchanged and keys_ is not touched.
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<Key> keys_;
};

// A metadata value as the card holds it, in two words: its numbers, or
// where its text lies in the card's string table (each text is held once,
// so one text is one place); the form in the low byte of the second word.
// Comparing these costs less than writing out the text.
Interner::Key value_key(const tarn_runtime::CardValue& value) noexcept {
  // The form takes 8 bits, and the text size or third number is shifted above it. Numbers {1, 2,
  // 3} give the words 0x200000001 and 0x300 | form. A text key holds an address, so it is usable
  // only while the card's string table stays in place.
  const auto form = static_cast<std::uint64_t>(value.form());
  if (value.form() == tarn_runtime::CardValueForm::Text) {
    return {reinterpret_cast<std::uintptr_t>(value.text().data()), value.text().size() << 8 | form};
  }
  const auto& n = value.numbers();
  return {std::uint64_t{n[0]} | std::uint64_t{n[1]} << 32, std::uint64_t{n[2]} << 8 | form};
}

// Undoes value_key. For a text the result views the card's own characters and copies nothing.
tarn_runtime::CardValue value_of_key(const Interner::Key& key) {
  const auto form = static_cast<tarn_runtime::CardValueForm>(key[1] & 0xFF);
  if (form == tarn_runtime::CardValueForm::Text) {
    return tarn_runtime::CardValue(std::string_view(reinterpret_cast<const char*>(key[0]), key[1] >> 8));
  }
  return tarn_runtime::CardValue(form, {static_cast<std::uint32_t>(key[0]), static_cast<std::uint32_t>(key[0] >> 32),
                                        static_cast<std::uint32_t>(key[1] >> 8)});
}

}  // namespace

unsigned code_width(std::size_t count) noexcept {
  // The comparison is strict: 126 categories take one byte, while 127 take two, although their
  // highest code, 126, would still fit in an int8.
  if (count < static_cast<std::size_t>(std::numeric_limits<std::int8_t>::max())) return 1;
  if (count < static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) return 2;
  if (count < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 4;
  return 8;
}

void CodeColumn::allocate(std::size_t rows) {
  // The width is fixed here from the current categories. Adding categories afterwards could
  // produce codes that set() would cut short.
  width = code_width(categories.size());
  data = std::make_unique_for_overwrite<std::byte[]>(rows * width);
  size = rows;
}

// Needs allocate() first, a row below `size` and a code that fits the width, none of which is
// checked. Different rows occupy separate bytes, so threads may fill one column together. The
// buffer is raw bytes, hence memcpy rather than a typed store.
void CodeColumn::set(std::size_t row, std::int64_t code) noexcept {
  std::byte* at = data.get() + row * width;
  switch (width) {
    case 1: {
      const auto narrow = static_cast<std::int8_t>(code);
      std::memcpy(at, &narrow, 1);
      break;
    }
    case 2: {
      const auto narrow = static_cast<std::int16_t>(code);
      std::memcpy(at, &narrow, 2);
      break;
    }
    case 4: {
      const auto narrow = static_cast<std::int32_t>(code);
      std::memcpy(at, &narrow, 4);
      break;
    }
    default:
      std::memcpy(at, &code, 8);
  }
}

tarn::Result<StepTable> step_table(const CardProfile& card, const tarn_runtime::CardSamples& samples,
                                   const TableOptions& options) {
  const std::size_t rows = card.step_count();
  // 65536 tiles are still accepted, since the highest tile number is then 65535, the largest that
  // the 16-bit column holds.
  if (card.tile_count() > std::size_t{1} << 16) {
    return tarn::fail(tarn::ErrorKind::OutOfRange,
                      "the card has " + std::to_string(card.tile_count()) + " tiles, more than 65536");
  }
  // Samples are read below by card step number, so both must have the same length.
  if (samples.size() != rows) tarn::internal_error("samples of another card");

  StepTable table;
  table.rows = rows;
  table.tile = Column<std::uint16_t>(rows);
  table.index = Column<std::uint32_t>(rows);
  table.phase = Column<std::uint32_t>(rows);
  table.epoch = Column<std::uint32_t>(rows);
  table.start = Column<std::int64_t>(rows);
  table.end = Column<std::int64_t>(rows);
  table.cycles = Column<std::int64_t>(rows);
  // A row's kind code is the enumeration's numeric value, so this list must follow that numbering.
  for (const auto kind : {tarn_package::ProfileStepKind::Exchange, tarn_package::ProfileStepKind::Compute,
                          tarn_package::ProfileStepKind::Synchronization, tarn_package::ProfileStepKind::Idle}) {
    table.kind.categories.emplace_back(tarn_package::to_string(kind));
  }
  Dictionary operations = dictionary_of(card, [](const auto& key) { return key.operation; });
  Dictionary kernels = dictionary_of(card, [](const auto& key) { return key.kernel; });
  // Only the category lists are moved out; the code_of maps stay in use for the form lookups
  // below.
  table.operation.categories = std::move(operations.categories);
  table.kernel.categories = std::move(kernels.categories);
  table.kind.allocate(rows);
  table.operation.allocate(rows);
  table.kernel.allocate(rows);

  // Resolving the codes per form keeps hash lookups out of the per-step loop, which then just
  // indexes this array.
  std::vector<FormColumns> forms(card.form_count());
  for (std::size_t f = 0; f < forms.size(); ++f) {
    const auto& key = card.form_key(f);
    forms[f] = {.phase = key.phase,
                .epoch = key.epoch,
                .kind = static_cast<std::int64_t>(key.kind),
                .operation = operations.code_of.at(key.operation),
                .kernel = kernels.code_of.at(key.kernel)};
  }

  const std::size_t parts = part_count(options.threads, rows);
  const std::vector<std::size_t> bounds = tile_ranges(card, parts);
  // One counter and one overflow slot per part, so that threads do not write to the same element.
  std::vector<std::uint64_t> unplaced(parts, 0);
  // The lowest tile whose timeline does not fit, of each part.
  std::vector<std::optional<std::size_t>> overflow(parts);
  const auto step_forms = card.step_forms();
  const auto starts = samples.start_cycles();
  const auto ends = samples.end_cycles();
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  run_parts(options.threads, parts, [&](std::size_t part) {
    for (std::size_t t = bounds[part]; t < bounds[part + 1]; ++t) {
      // A new timeline for each tile, fed that tile's steps in order. This is why parts may not
      // split a tile.
      tarn_report::TileTimeline timeline;
      const std::size_t first = card.first_step(t);
      const std::size_t count = card.tile_step_count(t);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t n = first + k;
        const FormColumns& form = forms[step_forms[n]];
        table.tile.data[n] = static_cast<std::uint16_t>(t);
        table.index.data[n] = card.step(t, k).local_index;
        table.phase.data[n] = form.phase;
        table.epoch.data[n] = form.epoch;
        table.kind.set(n, form.kind);
        table.operation.set(n, form.operation);
        table.kernel.set(n, form.kernel);
        table.cycles.data[n] = tarn_report::sample_cycles(starts[n], ends[n]);
        const auto placed = timeline.place(starts[n], ends[n]);
        // Tiles rise within a part and only the first hit is kept. Parts rise too, so the scan
        // after the run reports the card's lowest such tile.
        if (placed && placed->end > kLargest && !overflow[part]) overflow[part] = t;
        if (placed && placed->end <= kLargest) {
          table.start.data[n] = static_cast<std::int64_t>(placed->start);
          table.end.data[n] = static_cast<std::int64_t>(placed->end);
        } else {
          // The columns start uninitialised, so this branch must write both cells as well. Only
          // samples that could not be placed are counted; a timeline that is too long makes the
          // whole call fail instead.
          table.start.data[n] = -1;
          table.end.data[n] = -1;
          if (!placed) ++unplaced[part];
        }
      }
    }
  });
  for (const auto& tile : overflow) {
    if (tile) {
      return tarn::fail(tarn::ErrorKind::OutOfRange,
                        "tile " + std::to_string(*tile) + "'s timeline passes 2^63 - 1 cycles");
    }
  }
  for (const std::uint64_t count : unplaced) table.unplaced += count;
  return table;
}

MetadataTable metadata_table(const CardProfile& card, const TableOptions& options) {
  // Both the counting and the filling pass use these same bounds; the row offsets are valid only
  // for this cut.
  const std::size_t parts = part_count(options.threads, card.step_count());
  const std::vector<std::size_t> bounds = tile_ranges(card, parts);

  // Entries of each part, and where the part's rows begin.
  std::vector<std::size_t> begin(parts + 1, 0);
  run_parts(options.threads, parts, [&](std::size_t part) {
    std::size_t entries = 0;
    for (std::size_t t = bounds[part]; t < bounds[part + 1]; ++t) {
      for (std::size_t k = 0; k < card.tile_step_count(t); ++k) entries += card.step(t, k).metadata.size();
    }
    begin[part + 1] = entries;
  });
  // Turns counts into offsets. Parts with 3, 0 and 5 entries leave {0, 3, 0, 5}, which becomes {0,
  // 3, 3, 8}: the last part fills rows 3 to 7, and 8 is the row total.
  for (std::size_t part = 0; part < parts; ++part) begin[part + 1] += begin[part];
  const std::size_t rows = begin[parts];

  MetadataTable table;
  table.rows = rows;
  table.step = Column<std::uint64_t>(rows);
  // Codes of each part's own dictionaries first; renumbered once merged.
  Column<std::uint32_t> local_names(rows);
  Column<std::uint32_t> local_values(rows);
  std::vector<Interner> names(parts);
  std::vector<Interner> values(parts);
  // Interning allocates and may throw, which run_parts does not allow in a body. Each part stores
  // its exception here, and the first in part order is rethrown on the calling thread.
  std::vector<std::exception_ptr> failed(parts);
  run_parts(options.threads, parts, [&](std::size_t part) {
    try {
      std::size_t row = begin[part];
      for (std::size_t t = bounds[part]; t < bounds[part + 1]; ++t) {
        const std::size_t first = card.first_step(t);
        for (std::size_t k = 0; k < card.tile_step_count(t); ++k) {
          for (const tarn_runtime::CardMetadata entry : card.step(t, k).metadata) {
            table.step.data[row] = first + k;
            local_names.data[row] = names[part].code({entry.name, 0});
            local_values.data[row] = values[part].code(value_key(entry.value));
            ++row;
          }
        }
      }
    } catch (...) {
      failed[part] = std::current_exception();
    }
  });
  for (const auto& thrown : failed) {
    if (thrown) std::rethrow_exception(thrown);
  }

  // Merged in part order: codes in the order the values are first met.
  std::vector<std::vector<std::int64_t>> name_codes(parts);
  std::vector<std::vector<std::int64_t>> value_codes(parts);
  Interner all_names;
  Interner all_values;
  for (std::size_t part = 0; part < parts; ++part) {
    // Element i of name_codes[part] is the merged code of that part's local code i. If part 0 met
    // A, B and part 1 met B, C, the merged codes are A 0, B 1, C 2, and name_codes[1] is {1, 2}.
    // Since parts follow card order, the numbering does not depend on how many there are.
    for (const auto& name : names[part].keys()) name_codes[part].push_back(all_names.code(name));
    for (const auto& value : values[part].keys()) value_codes[part].push_back(all_values.code(value));
    // Frees the part's dictionary as soon as it is merged, so that not all of them stay in memory
    // beside the merged one.
    names[part] = {};
    values[part] = {};
  }
  for (const auto& name : all_names.keys()) {
    table.name.categories.emplace_back(card.text(static_cast<std::uint32_t>(name[0])));
  }
  // Categories must be distinct texts. Number forms write distinct numbers
  // as distinct texts, and a text is held once; only a text that reads as a
  // number could meet a number's text, so such a text takes the number's key.
  Interner texts;
  std::vector<std::int64_t> text_code_of;
  text_code_of.reserve(all_values.keys().size());
  for (const auto& key : all_values.keys()) {
    auto canonical = key;
    if (const auto value = value_of_key(key); value.form() == tarn_runtime::CardValueForm::Text) {
      const tarn_runtime::CardNumbers numbers = tarn_runtime::card_numbers_of(value.text());
      if (numbers.form != tarn_runtime::CardValueForm::Text) {
        canonical = value_key(tarn_runtime::CardValue(numbers.form, numbers.numbers));
      }
    }
    // Indexed by the code in all_values. If a number and a text that reads as it have codes 0 and
    // 1, both get category 0 and this holds {0, 0}.
    text_code_of.push_back(texts.code(canonical));
  }
  table.value.categories.reserve(texts.keys().size());
  for (const auto& key : texts.keys()) table.value.categories.push_back(value_of_key(key).str());
  for (auto& codes : value_codes) {
    // Folds the second mapping into the first, so that the last pass needs one lookup per row from
    // local code to category.
    for (std::int64_t& code : codes) code = text_code_of[static_cast<std::size_t>(code)];
  }
  table.name.allocate(rows);
  table.value.allocate(rows);
  run_parts(options.threads, parts, [&](std::size_t part) {
    for (std::size_t row = begin[part]; row < begin[part + 1]; ++row) {
      table.name.set(row, name_codes[part][local_names.data[row]]);
      table.value.set(row, value_codes[part][local_values.data[row]]);
    }
  });
  return table;
}

}  // namespace tarn_python
