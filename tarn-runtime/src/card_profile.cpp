#include "tarn/runtime/card_profile.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "profile_sample_region.hpp"
#include "profile_step_builder.hpp"
#include "worker_threads.hpp"

namespace tarn_runtime {

class CardProfileBuilder;

using tarn_package::ProfileStepKind;

// Helpers of the card's construction; named (not anonymous) because the
// builder that CardProfile befriends holds them.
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

// Distinct metadata lists, numbered in order of first use. A list is its
// shape (the names, interned once: lists of a card differ mostly in values)
// and its values, so an entry costs one word.
class ListTable {
 public:
  // A list is staged entry by entry, then interned.
  void begin_list() {
    names_.clear();
    values_.clear();
  }
  void add(std::uint32_t name, std::uint32_t value) {
    names_.push_back(name);
    values_.push_back(value);
  }
  std::uint32_t intern() {
    const std::uint32_t shape = intern_shape();
    const std::uint32_t fresh = next_number(list_shapes_.size());
    const std::uint64_t hash = hash_words(values_, 0x9E3779B97F4A7C15ull ^ shape);
    const std::uint32_t id = list_slots_.find_or_add(hash, fresh, [&](std::uint32_t n) {
      return list_shapes_[n] == shape && std::ranges::equal(std::span(list_values_[n], values_.size()), values_);
    });
    if (id == fresh) {
      std::uint32_t* at = words_.take(values_.size());
      std::ranges::copy(values_, at);
      list_shapes_.push_back(shape);
      list_values_.push_back(at);
    }
    return id;
  }
  [[nodiscard]] std::size_t size() const { return list_shapes_.size(); }
  void clear() {
    last_shape_ = 0xFFFFFFFFu;
    shape_slots_.clear();
    list_slots_.clear();
    shapes_.clear();
    list_shapes_.clear();
    list_values_.clear();
    words_.clear();
  }
  [[nodiscard]] CardMetadataList list(std::uint32_t id) const {
    const std::span<const std::uint32_t> names = shapes_[list_shapes_[id]];
    return {names.data(), list_values_[id], static_cast<std::uint32_t>(names.size())};
  }
  // The builder, which CardProfile befriends, takes the storage.
  friend class tarn_runtime::CardProfileBuilder;
  friend tarn::Result<LayoutCard> tarn_runtime::card_profile_of(const ProfileLayout&);

 private:
  std::uint32_t intern_shape() {
    if (names_.size() > 0xFFFFFFFFu) tarn::internal_error("card metadata list holds too many entries");
    // Steps in a row mostly have the same shape.
    if (last_shape_ < shapes_.size() && std::ranges::equal(shapes_[last_shape_], names_)) return last_shape_;
    const std::uint32_t fresh = next_number(shapes_.size());
    const std::uint32_t id =
        shape_slots_.find_or_add(hash_words(names_, 0x9E3779B97F4A7C15ull ^ names_.size()), fresh,
                                 [&](std::uint32_t n) { return std::ranges::equal(shapes_[n], names_); });
    if (id == fresh) {
      std::uint32_t* at = words_.take(names_.size());
      std::ranges::copy(names_, at);
      shapes_.emplace_back(at, names_.size());
    }
    last_shape_ = id;
    return id;
  }

  WordStore words_;
  std::deque<std::span<const std::uint32_t>> shapes_;
  std::deque<std::uint32_t> list_shapes_;
  std::deque<const std::uint32_t*> list_values_;
  InternSlots shape_slots_;
  InternSlots list_slots_;
  std::uint32_t last_shape_{0xFFFFFFFFu};
  std::vector<std::uint32_t> names_;
  std::vector<std::uint32_t> values_;
};

// --- One chunk of tiles, profiled by one thread -------------------------------

constexpr std::size_t kTilesPerChunk = 8;

// The card's columns, sized before any tile is profiled; each chunk writes
// its own range, with texts and lists numbered in its own tables until it
// is merged.
struct Columns {
  std::uint32_t* phases;
  std::uint32_t* epochs;
  ProfileStepKind* kinds;
  std::uint32_t* operations;
  std::uint32_t* kernels;
  std::uint32_t* lists;
};

struct Chunk {
  TextTable texts;
  ListTable lists;
  std::size_t first_step{};
  std::size_t end_step{};
  // Texts of small numbers, which most values are.
  std::vector<std::uint32_t> small_numbers = std::vector<std::uint32_t>(1024, kUnset);
  std::string scratch;
  std::exception_ptr failure;

  static constexpr std::uint32_t kUnset = 0xFFFFFFFFu;

  void clear() {
    texts.clear();
    lists.clear();
    std::ranges::fill(small_numbers, kUnset);
    failure = nullptr;
  }
};

// Writes one step into the chunk's range of the columns, interning as it
// goes.
class CardSink {
 public:
  CardSink(Chunk& chunk, const Columns& columns, std::size_t position)
      : chunk_(chunk), columns_(columns), position_(position) {
    if (position >= chunk.end_step) tarn::internal_error("card step beyond the steps counted for its tile");
  }

  void begin(std::size_t, std::size_t phase, std::size_t epoch, ProfileStepKind kind) {
    columns_.phases[position_] = tarn::low_bits<std::uint32_t>(phase);
    columns_.epochs[position_] = tarn::low_bits<std::uint32_t>(epoch);
    columns_.kinds[position_] = kind;
    chunk_.lists.begin_list();
  }
  void operation(std::initializer_list<std::string_view> pieces, std::string_view prefix = {}) {
    if (pieces.size() == 1 && prefix.empty()) {
      operation_ = chunk_.texts.intern(*pieces.begin());
      return;
    }
    std::string& text = chunk_.scratch;
    text.assign(prefix);
    for (const auto piece : pieces) text.append(piece);
    operation_ = chunk_.texts.intern(text);
  }
  void kernel(std::string_view kernel) { kernel_ = chunk_.texts.intern(kernel); }
  void reserve(std::size_t) {}
  void entry(const detail::Name& name, const detail::Value& value) {
    const std::uint32_t name_number = name_id(name);
    chunk_.lists.add(name_number, value_id(value));
  }
  void finish() {
    columns_.operations[position_] = operation_;
    columns_.kernels[position_] = kernel_;
    columns_.lists[position_] = chunk_.lists.intern();
  }

 private:
  std::uint32_t name_id(const detail::Name& name) {
    if (name.known != detail::kNotKnown) return name.known;
    if (name.number == detail::kNoNumber && name.tail.empty()) return chunk_.texts.intern(name.head);
    chunk_.scratch.clear();
    detail::append_name(chunk_.scratch, name);
    return chunk_.texts.intern(chunk_.scratch);
  }
  std::uint32_t value_id(const detail::Value& value) {
    if (const auto* text = std::get_if<std::string_view>(&value)) return chunk_.texts.intern(*text);
    if (const auto* flag = std::get_if<bool>(&value)) return *flag ? detail::kTrueText : detail::kFalseText;
    if (const auto* number = std::get_if<std::uint64_t>(&value); number && *number < chunk_.small_numbers.size()) {
      std::uint32_t& cached = chunk_.small_numbers[*number];
      if (cached == Chunk::kUnset) cached = format_and_intern(value);
      return cached;
    }
    return format_and_intern(value);
  }
  std::uint32_t format_and_intern(const detail::Value& value) {
    chunk_.scratch.clear();
    detail::append_value(chunk_.scratch, value);
    return chunk_.texts.intern(chunk_.scratch);
  }

  Chunk& chunk_;
  const Columns& columns_;
  std::size_t position_;
  std::uint32_t operation_{detail::kEmptyText};
  std::uint32_t kernel_{detail::kEmptyText};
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

class CardProfileBuilder {
 public:
  CardProfileBuilder(const ScheduleIndex& index, std::span<const tarn_compiler::LoweredTileProgram> programs,
                     ProfileGranularity granularity)
      : index_(index), programs_(programs), granularity_(granularity) {}

  // Every tile's step count (one walk that makes no steps) sizes the
  // columns; the walk also sets the boundaries, as the real one will. A
  // program that stops is left to stop again when it is profiled.
  void size_columns() {
    const detail::IndexLookup lookup(index_);
    card_.tile_numbers_.reserve(programs_.size());
    card_.step_begin_.reserve(programs_.size() + 1);
    card_.boundary_begin_.reserve(programs_.size() + 1);
    for (const auto& program : programs_) {
      card_.tile_numbers_.push_back(program.tile);
      card_.boundary_begin_.push_back(card_.boundary_begin_.back() + program.steps.size());
    }
    card_.boundaries_.resize(card_.boundary_begin_.back());
    for (std::size_t t = 0; t < programs_.size(); ++t) {
      detail::CountOut counted;
      try {
        detail::walk_program(counted, lookup, programs_[t], granularity_, tile_boundaries(t));
      } catch (...) {
      }
      card_.step_begin_.push_back(card_.step_begin_.back() + counted.size());
    }
    const std::size_t steps = card_.step_begin_.back();
    card_.phases_.resize(steps);
    card_.epochs_.resize(steps);
    card_.kinds_.resize(steps);
    card_.operations_.resize(steps);
    card_.kernels_.resize(steps);
    card_.lists_.resize(steps);
    columns_ = Columns{card_.phases_.data(),     card_.epochs_.data(),  card_.kinds_.data(),
                       card_.operations_.data(), card_.kernels_.data(), card_.lists_.data()};
  }

  [[nodiscard]] std::size_t chunk_count() const { return (programs_.size() + kTilesPerChunk - 1) / kTilesPerChunk; }

  // Profiles the tiles of chunk `c` into their range of the columns; any
  // thread, any order.
  void profile(std::size_t c, Chunk* chunk) {
    const std::size_t first = c * kTilesPerChunk;
    const std::size_t end = std::min(first + kTilesPerChunk, programs_.size());
    chunk->first_step = card_.step_begin_[first];
    chunk->end_step = card_.step_begin_[end];
    const detail::IndexLookup lookup(index_);
    try {
      for (std::size_t t = first; t < end; ++t) {
        CardOut out(*chunk, columns_, card_.step_begin_[t]);
        detail::walk_program(out, lookup, programs_[t], granularity_, tile_boundaries(t));
        if (out.size() != card_.step_begin_[t + 1] - card_.step_begin_[t]) {
          tarn::internal_error("card steps differ from the steps counted for their tile");
        }
      }
    } catch (...) {
      chunk->failure = std::current_exception();
    }
  }

  // Renumbers a chunk's texts and lists into the card's; chunks in order.
  void merge(const Chunk& chunk) {
    text_map_.resize(chunk.texts.size());
    for (std::uint32_t id = 0; id < chunk.texts.size(); ++id) text_map_[id] = texts_.intern(chunk.texts.text(id));
    list_map_.resize(chunk.lists.size());
    for (std::uint32_t id = 0; id < chunk.lists.size(); ++id) {
      lists_.begin_list();
      for (const CardMetadata& entry : chunk.lists.list(id)) lists_.add(text_map_[entry.name], text_map_[entry.value]);
      list_map_[id] = lists_.intern();
    }
    for (std::size_t n = chunk.first_step; n < chunk.end_step; ++n) {
      columns_.operations[n] = text_map_[columns_.operations[n]];
      columns_.kernels[n] = text_map_[columns_.kernels[n]];
      columns_.lists[n] = list_map_[columns_.lists[n]];
    }
  }

  CardProfile finish() {
    texts_.move_into(card_.text_blocks_, card_.texts_);
    lists_.shape_slots_.release();
    lists_.list_slots_.release();
    card_.word_blocks_ = lists_.words_.release();
    card_.shapes_ = std::move(lists_.shapes_);
    card_.list_shapes_ = std::move(lists_.list_shapes_);
    card_.list_values_ = std::move(lists_.list_values_);
    return std::move(card_);
  }

 private:
  [[nodiscard]] std::span<ProfileBoundary> tile_boundaries(std::size_t t) {
    const std::size_t begin = card_.boundary_begin_[t];
    return std::span(card_.boundaries_).subspan(begin, card_.boundary_begin_[t + 1] - begin);
  }

  const ScheduleIndex& index_;
  std::span<const tarn_compiler::LoweredTileProgram> programs_;
  ProfileGranularity granularity_;
  CardProfile card_;
  Columns columns_{};
  TextTable texts_;
  ListTable lists_;
  std::vector<std::uint32_t> text_map_;
  std::vector<std::uint32_t> list_map_;
};

namespace {

// Chunks are profiled on any thread in any order and merged strictly in
// tile order by whichever thread finds the next one ready, so the card is
// the same for any number of threads: texts and lists are numbered in
// order of first use over the card.
class CardRun {
 public:
  explicit CardRun(CardProfileBuilder& builder)
      : builder_(builder), chunks_(builder.chunk_count()), ready_(chunks_), stop_at_(chunks_) {}

  void work() {
    for (;;) {
      const std::size_t c = next_.fetch_add(1);
      if (c >= chunks_) return;
      // Past a chunk that stopped, nothing is kept.
      if (c >= stop_at_.load()) continue;
      std::unique_ptr<Chunk> chunk = take_chunk();
      builder_.profile(c, chunk.get());
      if (chunk->failure) {
        std::size_t stop = stop_at_.load();
        while (c + 1 < stop && !stop_at_.compare_exchange_weak(stop, c + 1)) {
        }
      }
      deposit(c, std::move(chunk));
    }
  }

  CardProfile finish() {
    if (failure_) std::rethrow_exception(failure_);
    return builder_.finish();
  }

 private:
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
      if (failure_) continue;
      if (next->failure) {
        failure_ = next->failure;
        continue;
      }
      try {
        builder_.merge(*next);
        next->clear();
        const std::lock_guard lock(mutex_);
        spare_.push_back(std::move(next));
      } catch (...) {
        failure_ = std::current_exception();
        stop_at_.store(0);
      }
    }
  }

  CardProfileBuilder& builder_;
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
};

}  // namespace

CardProfile profile_card(const ScheduleIndex& index, std::span<const tarn_compiler::LoweredTileProgram> programs,
                         ProfileGranularity granularity, const CardProfileOptions& options) {
  CardProfileBuilder builder(index, programs, granularity);
  builder.size_columns();
  CardRun run(builder);
  auto work = [&run] { run.work(); };
  detail::run_on_threads(detail::worker_count(options.threads, builder.chunk_count()), work);
  return run.finish();
}

CardProfile profile_card(const tarn_compiler::Schedule& schedule,
                         std::span<const tarn_compiler::LoweredTileProgram> programs, ProfileGranularity granularity,
                         const CardProfileOptions& options) {
  const ScheduleIndex index(schedule);
  return profile_card(index, programs, granularity, options);
}

// --- A layout's steps as a card ---------------------------------------------------

tarn::Result<LayoutCard> card_profile_of(const ProfileLayout& layout) {
  if (layout.tiles.size() > std::size_t{0xFFFF} + 1) {
    return tarn::fail("profile layout has more tiles than a card profile holds");
  }
  LayoutCard out;
  out.layout.output_offset = layout.output_offset;
  out.layout.tiles.reserve(layout.tiles.size());
  CardProfile& card = out.card;
  card.tile_numbers_.reserve(layout.tiles.size());
  card.step_begin_.reserve(layout.tiles.size() + 1);
  card.boundary_begin_.reserve(layout.tiles.size() + 1);
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const ProfileTileLayout& tile = layout.tiles[t];
    for (std::size_t k = 0; k < tile.steps.size(); ++k) {
      if (tile.steps[k].local_index != k) return tarn::fail("profile step local index is not its position");
    }
    card.tile_numbers_.push_back(static_cast<std::uint16_t>(t));
    card.step_begin_.push_back(card.step_begin_.back() + tile.steps.size());
    card.boundary_begin_.push_back(0);
    out.layout.tiles.push_back(CardTileLayout{.physical_tile = tile.physical_tile,
                                              .file_offset = tile.file_offset,
                                              .boundary_samples = tile.boundary_samples});
  }
  const std::size_t steps = card.step_begin_.back();
  card.phases_.resize(steps);
  card.epochs_.resize(steps);
  card.kinds_.resize(steps);
  card.operations_.resize(steps);
  card.kernels_.resize(steps);
  card.lists_.resize(steps);
  const Columns columns{card.phases_.data(),     card.epochs_.data(),  card.kinds_.data(),
                        card.operations_.data(), card.kernels_.data(), card.lists_.data()};
  // One chunk holds the whole card: its tables are the card's, numbered in
  // order of first use as profile_card numbers them.
  Chunk chunk;
  chunk.first_step = 0;
  chunk.end_step = steps;
  std::size_t n = 0;
  for (const ProfileTileLayout& tile : layout.tiles) {
    for (std::size_t k = 0; k < tile.steps.size(); ++k, ++n) {
      const tarn_package::ProfileStep& step = tile.steps[k];
      CardSink sink(chunk, columns, n);
      sink.begin(k, step.phase, step.epoch, step.kind);
      sink.operation({step.operation});
      sink.kernel(step.kernel);
      sink.reserve(step.metadata.size());
      for (const tarn_package::ProfileMetadata& entry : step.metadata) {
        sink.entry(
            detail::Name{.head = entry.name, .number = detail::kNoNumber, .tail = {}, .known = detail::kNotKnown},
            detail::Value{std::string_view(entry.value)});
      }
      sink.finish();
    }
  }
  chunk.texts.move_into(card.text_blocks_, card.texts_);
  chunk.lists.shape_slots_.release();
  chunk.lists.list_slots_.release();
  card.word_blocks_ = chunk.lists.words_.release();
  card.shapes_ = std::move(chunk.lists.shapes_);
  card.list_shapes_ = std::move(chunk.lists.list_shapes_);
  card.list_values_ = std::move(chunk.lists.list_values_);
  return out;
}

// --- Reading the card ------------------------------------------------------------

std::span<const ProfileBoundary> CardProfile::boundaries(std::size_t tile) const {
  const std::size_t begin = boundary_begin_.at(tile);
  return std::span(boundaries_).subspan(begin, boundary_begin_.at(tile + 1) - begin);
}

CardMetadataList CardProfile::metadata(std::uint32_t list) const {
  const std::span<const std::uint32_t> names = shapes_[list_shapes_.at(list)];
  return {names.data(), list_values_[list], static_cast<std::uint32_t>(names.size())};
}

CardStepView CardProfile::step(std::size_t tile, std::size_t k) const {
  if (k >= tile_step_count(tile)) tarn::internal_error("card step outside the tile's steps");
  const std::size_t n = step_begin_[tile] + k;
  return CardStepView{.local_index = tarn::low_bits<std::uint32_t>(k),
                      .phase = phases_[n],
                      .epoch = epochs_[n],
                      .kind = kinds_[n],
                      .operation = texts_[operations_[n]],
                      .kernel = texts_[kernels_[n]],
                      .metadata_list = lists_[n],
                      .metadata = metadata(lists_[n])};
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
  for (const CardMetadata& entry : view.metadata) {
    out.metadata.push_back({std::string(texts_[entry.name]), std::string(texts_[entry.value])});
  }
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
  std::size_t entry_bytes = 0;
  for (const auto shape : shapes_) entry_bytes += shape.size_bytes() + sizeof shape;
  for (const std::uint32_t shape : list_shapes_) {
    entry_bytes += shapes_[shape].size_bytes() + sizeof shape + sizeof(const std::uint32_t*);
  }
  return bytes(tile_numbers_) + bytes(step_begin_) + bytes(boundary_begin_) + bytes(phases_) + bytes(epochs_) +
         bytes(kinds_) + bytes(operations_) + bytes(kernels_) + bytes(lists_) + bytes(boundaries_) + bytes(texts_) +
         text_bytes + entry_bytes;
}

// --- Decoding ------------------------------------------------------------------------

tarn::Result<void> decode_card_into(const CardProfile& card, const CardProfileLayout& layout,
                                    std::span<const std::byte> output, std::uint64_t clock_hz, CardSamples& samples) {
  if (layout.tiles.size() != card.tile_count()) {
    tarn::internal_error("card profile layout does not have one entry per card tile");
  }
  if (layout.output_offset > output.size()) return tarn::fail("profile output offset exceeds host result");
  const std::span<const std::byte> profile = output.subspan(layout.output_offset);
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const CardTileLayout& tile = layout.tiles[t];
    const auto bytes =
        detail::tile_sample_bytes(profile, tile.file_offset, card.tile_step_count(t), tile.boundary_samples);
    if (!bytes) return std::unexpected(bytes.error());
  }

  samples.clock_hz_ = clock_hz;
  if (samples.size_ != card.step_count() || !samples.start_ || !samples.end_) {
    samples.start_ = std::make_unique_for_overwrite<std::uint32_t[]>(card.step_count());
    samples.end_ = std::make_unique_for_overwrite<std::uint32_t[]>(card.step_count());
    samples.size_ = card.step_count();
  }
  for (std::size_t t = 0; t < layout.tiles.size(); ++t) {
    const CardTileLayout& tile = layout.tiles[t];
    const std::byte* bytes = profile.data() + tile.file_offset;
    const std::size_t count = card.tile_step_count(t);
    std::uint32_t* start = samples.start_.get() + card.first_step(t);
    std::uint32_t* end = samples.end_.get() + card.first_step(t);
    if (tile.boundary_samples) {
      // Each stored value ends one step and starts the next.
      for (std::size_t k = 0; k < count; ++k) {
        start[k] = detail::little_endian_u32(bytes + 4 * k);
        end[k] = detail::little_endian_u32(bytes + 4 * k + 4);
      }
    } else {
      for (std::size_t k = 0; k < count; ++k) {
        start[k] = detail::little_endian_u32(bytes + 8 * k);
        end[k] = detail::little_endian_u32(bytes + 8 * k + 4);
      }
    }
  }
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
