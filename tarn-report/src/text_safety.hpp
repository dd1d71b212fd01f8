// Text from the records is written into JSON, XML, CSV and terminal tables.
// Names come from compiler metadata and may hold anything: invalid UTF-8,
// quotes, control characters. These helpers make every output valid for its
// format while keeping well-formed text byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tarn/io/utf8.hpp"
#include "tarn/package/profile_step.hpp"

namespace tarn_report::detail {

// The UTF-8 checks live with the JSON writer in tarn-io.
using tarn_io::is_ascii;
using tarn_io::is_valid_utf8;
using tarn_io::is_well_formed_utf8;
using tarn_io::load_word;
using tarn_io::utf8_sequence_length;
using tarn_io::valid_utf8;

// XML character data or attribute value: markup characters escaped, and
// invalid UTF-8 and characters that XML 1.0 forbids (C0 controls other than
// tab, line feed and carriage return; U+FFFE, U+FFFF) replaced by U+FFFD.
void append_xml_escaped(std::string& out, std::string_view text);

// One CSV field (RFC 4180): quoted when it holds a comma, quote, line break
// or surrounding blank, with quotes doubled; invalid UTF-8 replaced.
void append_csv_field(std::string& out, std::string_view text);

// The three CSV fields that name a group of steps: kind, operation and
// kernel (the kernel summary's group), with the commas between them.
void append_csv_group(std::string& out, tarn_package::ProfileStepKind kind, std::string_view operation,
                      std::string_view kernel);

// Text for a terminal table: invalid UTF-8 replaced, and control characters
// (C0, DEL, C1) shown as \xNN so that no name can move the cursor or start
// an escape sequence.
void append_display_text(std::string& out, std::string_view text);

// Number of code points: the column width of text from append_display_text.
[[nodiscard]] std::size_t display_width(std::string_view text) noexcept;

}  // namespace tarn_report::detail
