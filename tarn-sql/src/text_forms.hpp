// How the result writers write one value: numbers, and texts made safe for
// their format.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "tarn/sql/result.hpp"
#include "text_safety.hpp"

namespace tarn_sql::detail {

// A real's shortest text that reads back as the same double; "Inf", "-Inf".
void append_real(std::string& out, double value);
void append_integer(std::string& out, std::int64_t value);
// Bytes as lower-case hexadecimal digits.
void append_hex_bytes(std::string& out, std::string_view bytes);

// A value in the formats' shared way (result_format.hpp); a text as it is.
void append_plain(std::string& out, const Value& value);

// A TSV field: \t \n \r \\ escaped; invalid UTF-8 replaced.
void append_tsv_field(std::string& out, std::string_view text);
// A CSV field (RFC 4180), text for a terminal (control characters as \xNN,
// so that no value can move the cursor) and its width: the reports' own,
// so that a table reads alike in a report and in a query's result.
using tarn_report::detail::append_csv_field;
using tarn_report::detail::append_display_text;
using tarn_report::detail::display_width;

// Buffered output: written to the stream once a piece has gathered.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { flush(); }
  [[nodiscard]] std::string& text() noexcept { return text_; }
  void maybe_flush() {
    if (text_.size() >= kPiece) flush();
  }
  void flush() {
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    out_.flush();
    text_.clear();
  }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  std::ostream& out_;
  std::string text_;
};

}  // namespace tarn_sql::detail
