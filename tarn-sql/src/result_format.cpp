#include "tarn/sql/result_format.hpp"

#include <charconv>
#include <cmath>

#include "result_writers.hpp"
#include "tarn/io/utf8.hpp"
#include "text_forms.hpp"

namespace tarn_sql {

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
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end.ptr);
}

void append_hex_bytes(std::string& out, std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
  }
}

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

void append_csv_field(std::string& out, std::string_view text) {
  std::string scratch;
  const std::string_view valid = tarn_io::valid_utf8(text, scratch);
  const bool quote = valid.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!valid.empty() && (valid.front() == ' ' || valid.back() == ' '));
  if (!quote) {
    out.append(valid);
    return;
  }
  out.push_back('"');
  for (const char c : valid) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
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
      case '\\':
        out.append("\\\\");
        break;
      default:
        out.push_back(c);
    }
  }
}

void append_display_text(std::string& out, std::string_view text) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string scratch;
  const std::string_view valid = tarn_io::valid_utf8(text, scratch);
  for (std::size_t at = 0; at < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[at]);
    // C1 controls are U+0080 ... U+009F: 0xC2 0x80 ... 0xC2 0x9F.
    const bool c1 = byte == 0xC2 && at + 1 < valid.size() && static_cast<unsigned char>(valid[at + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      const unsigned point = c1 ? static_cast<unsigned char>(valid[at + 1]) : byte;
      out.append("\\x");
      out.push_back(kDigits[point >> 4]);
      out.push_back(kDigits[point & 0xF]);
      at += c1 ? 2 : 1;
    } else {
      out.push_back(valid[at]);
      ++at;
    }
  }
}

std::size_t display_width(std::string_view text) noexcept {
  std::size_t width = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  }
  return width;
}

}  // namespace detail
}  // namespace tarn_sql
