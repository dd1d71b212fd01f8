// Text from the records is written into JSON, XML, CSV and terminal tables.
// Names come from compiler metadata and may hold anything: invalid UTF-8,
// quotes, control characters. These helpers make every output valid for its
// format while keeping well-formed text byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarn_report::detail {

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

// XML character data or attribute value: markup characters escaped, and
// invalid UTF-8 and characters that XML 1.0 forbids (C0 controls other than
// tab, line feed and carriage return; U+FFFE, U+FFFF) replaced by U+FFFD.
void append_xml_escaped(std::string& out, std::string_view text);

// One CSV field (RFC 4180): quoted when it holds a comma, quote, line break
// or surrounding blank, with quotes doubled; invalid UTF-8 replaced.
void append_csv_field(std::string& out, std::string_view text);

// Text for a terminal table: invalid UTF-8 replaced, and control characters
// (C0, DEL, C1) shown as \xNN so that no name can move the cursor or start
// an escape sequence.
void append_display_text(std::string& out, std::string_view text);

// Number of code points: the column width of text from append_display_text.
[[nodiscard]] std::size_t display_width(std::string_view text) noexcept;

}  // namespace tarn_report::detail
