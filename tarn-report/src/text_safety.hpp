// Text from the records is written into JSON, XML, CSV and terminal tables.
// Names come from compiler metadata and may hold anything: invalid UTF-8,
// quotes, control characters. These helpers make every output valid for its
// format while keeping well-formed text byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn_report::detail {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when its first byte does not begin one (overlong forms, surrogates and
// code points above U+10FFFF are not well-formed).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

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
