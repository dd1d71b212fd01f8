// The place being read or written in a capture document, as a JSON pointer
// (RFC 6901) for messages: "/graph/schedule/phases/17/Exchange/transfers/3".
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarn_capture::detail {

// The records nest a fixed number of levels deep (at most 9), so the path
// is a fixed array: pushing and popping cost a store and an increment.
class JsonPath {
 public:
  static constexpr std::size_t kMaxDepth = 16;

  // Keys must outlive their time on the path (literals, or the parser's
  // unescaped strings, which last as long as the document).
  void push(std::string_view key) noexcept { segments_[depth_++] = {key, 0, true}; }
  void push(std::size_t index) noexcept { segments_[depth_++] = {{}, index, false}; }
  void pop() noexcept { --depth_; }
  // Back at the top, as after a failure that left places on the path.
  void clear() noexcept { depth_ = 0; }

  // "" for the document itself, as RFC 6901 has it.
  [[nodiscard]] std::string pointer() const {
    std::string out;
    for (std::size_t i = 0; i < depth_; ++i) {
      const auto& segment = segments_[i];
      out += '/';
      if (!segment.is_key) {
        out += std::to_string(segment.index);
        continue;
      }
      for (const char c : segment.key) {
        if (c == '~') {
          out += "~0";
        } else if (c == '/') {
          out += "~1";
        } else {
          out += c;
        }
      }
    }
    return out;
  }

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_key;
  };
  std::array<Segment, kMaxDepth> segments_{};
  std::size_t depth_ = 0;
};

// One line of text, safe to print: control characters and the bytes of a
// broken UTF-8 sequence shown as \xNN, cut after `limit` bytes with "...".
[[nodiscard]] inline std::string printable(std::string_view text, std::size_t limit = 48) {
  std::string out;
  constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == limit) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F || byte >= 0x80) {
      // Non-ASCII is escaped too: the message stays plain ASCII whatever
      // the document holds, and no cut can split a character.
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 15];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

}  // namespace tarn_capture::detail
