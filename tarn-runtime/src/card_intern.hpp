// The card's interning kit: tables that number distinct texts, word lists
// and records in order of first use, stored in blocks that never move, over
// one open-addressing index. Each chunk of tiles has its own, and the card's
// assembler renumbers them into the card's. Private to the runtime's
// sources.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "card_known_texts.hpp"
#include "tarn/base/error.hpp"

namespace tarn_runtime::card_build {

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

[[nodiscard]] inline std::uint32_t next_number(std::size_t count) {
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

[[nodiscard]] inline std::uint64_t hash_words(std::span<const std::uint32_t> words, std::uint64_t hash) {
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

}  // namespace tarn_runtime::card_build
