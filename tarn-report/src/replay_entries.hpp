// How the index codes each group's entries (the cycles of the group's
// steps in each stretch it has steps in), and their reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "replay_index.hpp"

namespace tarn_report::replay_detail {

inline constexpr std::uint64_t kEntryPiece = std::numeric_limits<std::uint32_t>::max();  // an entry's most cycles
inline constexpr std::uint16_t kEntryEscape = 0xFFFF;
inline constexpr std::size_t kEntryEscapeWords = 5;

// The entries of one group in stretch order, the pieces of one stretch
// as one. Each stretch number is coded as its distance from the previous
// entry's in one word (a piece after the first: 0), or, where that distance
// is 0xFFFF or more or the entry is the first the index wrote for a run of
// tiles, as the word 0xFFFF and the number in the next four, lowest first.
class EntryReader {
 public:
  EntryReader(const IndexData& index, std::uint32_t group)
      : words_(index.entry_words.data() + index.word_begin[group]),
        cycles_(index.entry_cycles.data() + index.entry_begin[group]),
        left_(index.entry_begin[group + 1] - index.entry_begin[group]) {
    next();
  }
  [[nodiscard]] bool done() const noexcept { return done_; }
  [[nodiscard]] std::size_t stretch() const noexcept { return stretch_; }
  [[nodiscard]] std::uint64_t cycles() const noexcept { return cycles_now_; }
  void next() {
    if (left_ > 0) {
      decode();
    } else {
      done_ = true;
    }
  }

 private:
  void decode() {
    const std::uint16_t word = *words_++;
    if (word != kEntryEscape) {
      stretch_ += word;
    } else {
      std::uint64_t value = 0;
      for (unsigned part = 0; part < 4; ++part) value |= std::uint64_t{*words_++} << (16 * part);
      stretch_ = static_cast<std::size_t>(value);
    }
    cycles_now_ = *cycles_++;
    --left_;
    while (left_ > 0 && *words_ == 0) {
      ++words_;
      cycles_now_ += *cycles_++;
      --left_;
    }
  }

  const std::uint16_t* words_;
  const std::uint32_t* cycles_;
  std::size_t left_;
  std::size_t stretch_{0};
  std::uint64_t cycles_now_{0};
  bool done_{false};
};

}  // namespace tarn_report::replay_detail
