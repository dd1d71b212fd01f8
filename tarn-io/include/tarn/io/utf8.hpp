// UTF-8 checks for texts written out as JSON, XML, CSV or terminal tables:
// whether a text is well-formed, and a copy with every byte that does not
// begin a well-formed sequence replaced by U+FFFD. ASCII, the common case,
// is recognised a word at a time inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarn_io {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when its first byte does not begin one (overlong forms, surrogates and
// code points above U+10FFFF are not well-formed).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text) noexcept;

// `Word`'s bytes at `at`, which need not be aligned; one move.
template <class Word>
[[nodiscard]] inline Word load_word(const char* at) noexcept {
  Word word{};
  std::memcpy(&word, at, sizeof(Word));
  return word;
}

// True when no byte of `text` has its high bit set: ASCII, which is valid
// UTF-8 as it stands. Inline and a word at a time, since most texts are.
[[nodiscard]] inline bool is_ascii(std::string_view text) noexcept {
  const char* at = text.data();
  const std::size_t size = text.size();
  if (size >= 8) {
    auto bits = load_word<std::uint64_t>(at + size - 8);
    for (std::size_t offset = 0; offset + 8 <= size; offset += 8) bits |= load_word<std::uint64_t>(at + offset);
    return (bits & 0x8080808080808080ull) == 0;
  }
  if (size >= 4) return ((load_word<std::uint32_t>(at) | load_word<std::uint32_t>(at + size - 4)) & 0x80808080u) == 0;
  unsigned bits = 0;
  for (const char c : text) bits |= static_cast<unsigned char>(c);
  return bits < 0x80u;
}

// The full check behind is_valid_utf8, for a text that is not all ASCII.
[[nodiscard]] bool is_well_formed_utf8(std::string_view text) noexcept;

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  return is_ascii(text) || is_well_formed_utf8(text);
}

// `text` with every byte that does not begin a well-formed sequence replaced
// by U+FFFD. Returns `text` itself when it is valid, else a view of `scratch`.
[[nodiscard]] std::string_view valid_utf8(std::string_view text, std::string& scratch);

}  // namespace tarn_io
