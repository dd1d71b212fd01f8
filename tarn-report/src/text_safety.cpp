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

std::size_t utf8_sequence_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const unsigned lead = byte_at(text, 0);
  if (lead < 0x80u) return 1;
  std::size_t length = 0;
  unsigned low = 0x80u;  // allowed range of the second byte
  unsigned high = 0xBFu;
  if (lead >= 0xC2u && lead <= 0xDFu) {
    length = 2;
  } else if (lead >= 0xE0u && lead <= 0xEFu) {
    length = 3;
    if (lead == 0xE0u) low = 0xA0u;   // no overlong forms
    if (lead == 0xEDu) high = 0x9Fu;  // no surrogates
  } else if (lead >= 0xF0u && lead <= 0xF4u) {
    length = 4;
    if (lead == 0xF0u) low = 0x90u;
    if (lead == 0xF4u) high = 0x8Fu;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const unsigned second = byte_at(text, 1);
  if (second < low || second > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!continuation(byte_at(text, i))) return 0;
  }
  return length;
}

bool is_well_formed_utf8(std::string_view text) noexcept {
  std::size_t index = 0;
  // Its ASCII start is skipped eight bytes at a time while no byte has its
  // high bit set.
  while (index + 8 <= text.size() && (load_word<std::uint64_t>(text.data() + index) & 0x8080808080808080ull) == 0) {
    index += 8;
  }
  while (index < text.size()) {
    if (byte_at(text, index) < 0x80u) {
      ++index;
      continue;
    }
    const std::size_t length = utf8_sequence_length(text.substr(index));
    if (length == 0) return false;
    index += length;
  }
  return true;
}

std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  if (is_valid_utf8(text)) return text;
  scratch.clear();
  for_each_code_point(
      text, [&](std::string_view bytes, std::uint32_t) { scratch.append(bytes.empty() ? kReplacement : bytes); });
  return scratch;
}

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

}  // namespace tarn_report::detail
