// Interning of the binary trace's names (event names, argument names) per
// packet sequence, in a fixed table of recent texts, and the short text
// keys it compares by. Inline: every slice looks up its names here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text_safety.hpp"

namespace tarn_report::detail {

// A text's length and its first and last bytes, up to eight of each: the
// whole text when it is 16 bytes or shorter, so that two such texts are
// equal exactly when their keys are.
struct TextKey {
  std::uint64_t head{};
  std::uint64_t tail{};
  std::uint64_t size{};
  friend bool operator==(const TextKey&, const TextKey&) = default;
};
inline constexpr std::size_t kWholeKey = 16;

[[nodiscard]] inline TextKey text_key(std::string_view text) noexcept {
  const char* at = text.data();
  TextKey key{.size = text.size()};
  if (key.size >= 8) {
    key.head = load_word<std::uint64_t>(at);
    key.tail = load_word<std::uint64_t>(at + key.size - 8);
  } else if (key.size >= 4) {
    key.head = load_word<std::uint32_t>(at);
    key.tail = load_word<std::uint32_t>(at + key.size - 4);
  } else if (key.size > 0) {  // an empty view may be null
    key.head = static_cast<unsigned char>(at[0]) |
               static_cast<unsigned>(static_cast<unsigned char>(at[key.size / 2])) << 8 |
               static_cast<unsigned>(static_cast<unsigned char>(at[key.size - 1])) << 16;
  }
  return key;
}

// Texts of equal keys (text_key) compared in full: inline loads of the two
// middle words up to 32 bytes, which cover names like these.
[[nodiscard]] inline bool same_long_text(std::string_view left, std::string_view right) noexcept {
  const std::size_t size = left.size();
  if (size <= 2 * kWholeKey) {
    return load_word<std::uint64_t>(left.data() + 8) == load_word<std::uint64_t>(right.data() + 8) &&
           load_word<std::uint64_t>(left.data() + size - 16) == load_word<std::uint64_t>(right.data() + size - 16);
  }
  return std::memcmp(left.data(), right.data(), size) == 0;
}

// Interning ids of one sequence's texts, kept in a fixed table of recent
// texts (slot by hash, newest wins) so that nothing grows with the trace.
// A name pushed out of the table and met again gets a new id, which the
// format allows.
template <unsigned SlotBits>
class InternTable {
 public:
  struct Id {
    std::uint64_t iid{};
    bool added{};  // new: the packet must carry its entry
  };

  explicit InternTable(std::uint64_t first_iid = 1)
      : first_(first_iid), next_(first_iid), slots_(kSlots), long_texts_(kSlots) {}

  Id name(std::string_view text) { return find(text); }

  // A new sequence: nothing is interned on it yet.
  void clear() {
    ++generation_;
    next_ = first_;
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << SlotBits;
  struct Slot {
    TextKey key;
    std::uint64_t generation{};
    std::uint64_t iid{};
    std::uint64_t last_use{};
  };

  Id find(std::string_view text) {
    const TextKey key = text_key(text);
    // The top bits of a product depend on every bit of its factors. Each
    // text has two slots to choose from, so that two busy texts that hash
    // alike do not keep pushing each other out.
    const std::uint64_t mixed = (key.head ^ (key.tail * 0x9E3779B97F4A7C15ull) ^ key.size) * 0xBF58476D1CE4E5B9ull;
    const auto first = static_cast<std::size_t>(mixed >> (64 - SlotBits)) & ~std::size_t{1};
    ++clock_;
    for (std::size_t index = first; index < first + 2; ++index) {
      Slot& slot = slots_[index];
      if (slot.generation != generation_ || slot.key != key ||
          (key.size > kWholeKey && !same_long_text(long_texts_[index], text))) {
        continue;
      }
      slot.last_use = clock_;
      return {slot.iid, false};
    }
    // New here: it takes a slot of the two that an earlier sequence left,
    // else the one used least lately. Only this sequence's lookups decide,
    // so that the ids do not depend on which thread encoded which sequence
    // before.
    const bool first_left = slots_[first].generation != generation_;
    const bool second_left = slots_[first + 1].generation != generation_;
    const std::size_t index = first_left                                             ? first
                              : second_left                                          ? first + 1
                              : slots_[first].last_use <= slots_[first + 1].last_use ? first
                                                                                     : first + 1;
    Slot& slot = slots_[index];
    slot = {.key = key, .generation = generation_, .iid = next_++, .last_use = clock_};
    if (key.size > kWholeKey) long_texts_[index].assign(text);
    return {slot.iid, true};
  }

  std::uint64_t first_;
  std::uint64_t next_;
  std::uint64_t generation_ = 1;
  std::uint64_t clock_ = 0;  // lookups so far
  std::vector<Slot> slots_;
  std::vector<std::string> long_texts_;  // the texts longer than a key
};

}  // namespace tarn_report::detail
