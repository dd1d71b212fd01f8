/*
 * Checks UTF-8 and repairs it. One function judges the single sequence at the front of a view and
 * returns its length, with 0 for anything malformed. The whole-text check and the repair both walk
 * forward by that length, so they agree on what counts as well formed.
 */
#include "tarn/io/utf8.hpp"

namespace tarn_io {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

unsigned byte_at(std::string_view text, std::size_t index) noexcept { return static_cast<unsigned char>(text[index]); }

bool continuation(unsigned byte) noexcept { return (byte & 0xC0u) == 0x80u; }

}  // namespace

// Only the second byte's range depends on the lead byte; later bytes need just the 10xxxxxx
// pattern. For E0 80 AF the lead raises low to A0, 80 falls below it, and the result is 0.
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

// The result points into either text or scratch, so both must outlive it unchanged.
std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  if (is_valid_utf8(text)) return text;
  scratch.clear();
  std::size_t index = 0;
  while (index < text.size()) {
    const std::size_t length = utf8_sequence_length(text.substr(index));
    if (length == 0) {
      scratch.append(kReplacement);
      // Only one byte is skipped, so the next is judged afresh: a cut E2 82 yields two
      // replacements.
      ++index;
    } else {
      scratch.append(text.substr(index, length));
      index += length;
    }
  }
  return scratch;
}

}  // namespace tarn_io
