/*
 * Turns a format's name into a writer, and holds the plain forms of values that the writers share.
 * A name becomes a ResultFormat, from which result_writer() makes a sink over the caller's stream.
 * The append functions keep no state and add to the end of the string they are given, so a writer
 * can build a row in one buffer.
 */
#include "tarn/sql/result_format.hpp"

#include <charconv>
#include <cmath>

#include "result_writers.hpp"
#include "tarn/io/utf8.hpp"
#include "text_forms.hpp"

namespace tarn_sql {

// The match is exact: "CSV" gives none.
std::optional<ResultFormat> result_format_named(std::string_view name) {
  if (name == "text") return ResultFormat::Text;
  if (name == "csv") return ResultFormat::Csv;
  if (name == "tsv") return ResultFormat::Tsv;
  if (name == "json") return ResultFormat::Json;
  return std::nullopt;
}

std::unique_ptr<ResultSink> result_writer(ResultFormat format, std::ostream& out) {
  switch (format) {
    case ResultFormat::Csv:
      return detail::delimited_writer(out, detail::Delimited::Csv);
    case ResultFormat::Tsv:
      return detail::delimited_writer(out, detail::Delimited::Tsv);
    case ResultFormat::Json:
      return detail::json_writer(out);
    case ResultFormat::Text:
      break;
  }
  return detail::text_writer(out);
}

namespace detail {

// Writes the shortest digits that read back as the same double, so 0.1 stays 0.1 and 2.0 becomes
// 2. std::to_chars adds no terminator; `end.ptr` marks the length.
void append_real(std::string& out, double value) {
  if (std::isinf(value)) {
    out.append(value > 0 ? "Inf" : "-Inf");
    return;
  }
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end.ptr);
}

void append_integer(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end.ptr);
}

void append_hex_bytes(std::string& out, std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (const char c : bytes) {
    // A plain char may be negative, which would make the shifted index wrong.
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
}

// Text is added unescaped, so writers that need escaping handle text before calling this.
void append_plain(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null:
      return;
    case Value::Kind::Integer:
      return append_integer(out, value.integer);
    case Value::Kind::Real:
      return append_real(out, value.real);
    case Value::Kind::Text:
      out.append(value.bytes);
      return;
    case Value::Kind::Blob:
      return append_hex_bytes(out, value.bytes);
  }
}

void append_tsv_field(std::string& out, std::string_view text) {
  std::string scratch;
  for (const char c : tarn_io::valid_utf8(text, scratch)) {
    switch (c) {
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      // The backslash is escaped as well, so that a real tab and a backslash followed by t stay
      // distinct.
      case '\\':
        out.append("\\\\");
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace detail
}  // namespace tarn_sql
