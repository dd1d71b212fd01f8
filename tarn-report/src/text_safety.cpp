#include "text_safety.hpp"

#include <cstdint>

namespace tarn_report::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

unsigned byte_at(std::string_view text, std::size_t index) noexcept { return static_cast<unsigned char>(text[index]); }

bool continuation(unsigned byte) noexcept { return (byte & 0xC0u) == 0x80u; }

// Decodes the well-formed sequence of `length` bytes at the start of `text`.
std::uint32_t code_point(std::string_view text, std::size_t length) noexcept {
  const unsigned lead = byte_at(text, 0);
  if (length == 1) return lead;
  std::uint32_t value = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte_at(text, i) & 0x3Fu);
  return value;
}

template <class Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto rest = text.substr(index);
    const std::size_t length = utf8_sequence_length(rest);
    if (length == 0) {
      visit(std::string_view{}, std::uint32_t{0xFFFD});
      ++index;
    } else {
      visit(rest.substr(0, length), code_point(rest, length));
      index += length;
    }
  }
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
  for_each_code_point(text, [&](std::string_view bytes, std::uint32_t point) {
    switch (point) {
      case '&':
        out.append("&amp;");
        return;
      case '<':
        out.append("&lt;");
        return;
      case '>':
        out.append("&gt;");
        return;
      case '"':
        out.append("&quot;");
        return;
      case '\'':
        out.append("&apos;");
        return;
      default:
        break;
    }
    const bool allowed = bytes.size() > 0 && (point >= 0x20u || point == '\t' || point == '\n' || point == '\r') &&
                         point != 0xFFFEu && point != 0xFFFFu;
    out.append(allowed ? bytes : kReplacement);
  });
}

void append_csv_field(std::string& out, std::string_view text) {
  std::string scratch;
  const std::string_view valid = valid_utf8(text, scratch);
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

void append_display_text(std::string& out, std::string_view text) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  for_each_code_point(text, [&](std::string_view bytes, std::uint32_t point) {
    if (bytes.empty()) {
      out.append(kReplacement);
    } else if (point < 0x20u || (point >= 0x7Fu && point <= 0x9Fu)) {
      out.append("\\x");
      out.push_back(kHexDigits[point >> 4]);
      out.push_back(kHexDigits[point & 0xFu]);
    } else {
      out.append(bytes);
    }
  });
}

std::size_t display_width(std::string_view text) noexcept {
  std::size_t width = 0;
  for (const char c : text) {
    if (!continuation(static_cast<unsigned char>(c))) ++width;
  }
  return width;
}

void append_csv_group(std::string& out, tarn_package::ProfileStepKind kind, std::string_view operation,
                      std::string_view kernel) {
  out.append(tarn_package::to_string(kind));
  out.push_back(',');
  append_csv_field(out, operation);
  out.push_back(',');
  append_csv_field(out, kernel);
}

}  // namespace tarn_report::detail
