// Streaming JSON: text gathered in one buffer and handed on in pieces of
// about `piece_bytes` (to a std::ostream or to a callback), so that a
// document of any size needs only that much memory. Every JSON output of
// the tools goes through it; they differ only in a few options:
//
//   escapes       Short: \b \t \n \f \r and \u00XX (upper-case) for the other
//                 control characters; Hex: \u00xx (lower-case) for all of them.
//                 Quotes and backslashes are escaped either way.
//   invalid_utf8  Fail: string() and key() return false and write nothing;
//                 Replace: each offending byte becomes U+FFFD (valid_utf8).
//
// Two ways to write, which may be mixed:
//   - structured: start_object(), key(), string(), number(), ... place the
//     commas and colons from the nesting;
//   - raw: append(), append_number(), append_string() and text() write
//     exactly what they are given, for documents of a fixed shape whose
//     punctuation is written as literals (the JSON trace).
//
//   tarn_io::JsonWriter json(out, {.escapes = tarn_io::JsonEscapes::Hex});
//   json.start_object();
//   json.key("name");
//   json.string(name);
//   json.end_object();
//   if (!json.finish()) ...  // the stream failed
//
// The per-value code and the scan for texts to escape are inline: the JSON
// trace writes hundreds of megabytes through it. Escaping itself (few texts
// need it) and handing on pieces are in src/json_writer.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/io/utf8.hpp"

namespace tarn_io {

enum class JsonEscapes : std::uint8_t { Short, Hex };
enum class InvalidUtf8 : std::uint8_t { Fail, Replace };

struct JsonWriterOptions {
  JsonEscapes escapes = JsonEscapes::Short;
  InvalidUtf8 invalid_utf8 = InvalidUtf8::Fail;
  std::size_t piece_bytes = 64 * 1024;
};

// `text`, which must be valid UTF-8, quoted and escaped in the style
// `escapes`, appended to `out`: what JsonWriter writes of a text that is not
// plain ASCII, for writers that format their JSON themselves.
void append_json_quoted(std::string& out, std::string_view text, JsonEscapes escapes);

class JsonWriter {
 public:
  // Takes each piece; false stops the writing (flush() returns false).
  using Sink = std::function<bool(std::string_view)>;

  JsonWriter(std::ostream& out, JsonWriterOptions options);
  // A null sink keeps the whole text, for whole().
  JsonWriter(Sink sink, JsonWriterOptions options);
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  ~JsonWriter();

  // Structured values.
  void start_object() { open(false, '{'); }
  void end_object() { close('}'); }
  void start_array() { open(true, '['); }
  void end_array() { close(']'); }
  [[nodiscard]] bool key(std::string_view text) { return string(text); }
  // A key that is the caller's own printable ASCII with nothing to escape
  // (a field name): written as it is, without the scans a text gets.
  void literal_key(std::string_view text) {
    prefix();
    text_.push_back('"');
    text_.append(text);
    text_.push_back('"');
  }
  [[nodiscard]] bool string(std::string_view text) {
    if (!acceptable(text)) return false;
    prefix();
    return append_string(text);
  }
  void number(std::uint64_t value) {
    prefix();
    append_number(value);
  }
  void boolean(bool value) {
    prefix();
    append(value ? "true" : "false");
  }
  void null() {
    prefix();
    append("null");
  }
  // A value the caller formatted as JSON itself (a signed or fractional
  // number), placed in the nesting like any other.
  void value_text(std::string_view json) {
    prefix();
    append(json);
  }

  // Raw text, outside the nesting.
  void append(std::string_view json) { text_.append(json); }
  void append_number(std::uint64_t value) {
    std::array<char, 20> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    text_.append(digits.data(), end.ptr);
  }
  // `text` quoted and escaped; false (and nothing written) when it is not
  // UTF-8 and the writer fails on that.
  [[nodiscard]] bool append_string(std::string_view text) {
    if (plain(text)) {
      text_.push_back('"');
      text_.append(text);
      text_.push_back('"');
      return true;
    }
    return append_escaped(text);
  }
  // The buffer itself, for values of a form of the caller's own.
  [[nodiscard]] std::string& text() noexcept { return text_; }

  // Hands the buffer on once it has grown to a piece; false when the sink
  // refused it.
  [[nodiscard]] bool maybe_flush() { return text_.size() < options_.piece_bytes || flush(); }
  [[nodiscard]] bool flush();
  // Hands on the rest; true when every piece was taken.
  [[nodiscard]] bool finish();
  // What is held and not yet handed on.
  [[nodiscard]] std::string_view buffered() const noexcept { return text_; }
  // With a null sink, the whole text written so far.
  [[nodiscard]] std::string_view whole() {
    static_cast<void>(flush());
    return kept_.view();
  }

 private:
  void reserve();

  struct Level {
    std::uint64_t values = 0;  // in an object, keys and values alike
    bool array = false;
  };

  // The comma or colon before a value: in an object, every second one is a
  // member's value.
  void prefix() {
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.values > 0) text_.push_back(level.array || level.values % 2 == 0 ? ',' : ':');
    ++level.values;
  }
  void open(bool array, char bracket) {
    prefix();
    levels_.push_back({.values = 0, .array = array});
    text_.push_back(bracket);
  }
  void close(char bracket) {
    levels_.pop_back();
    text_.push_back(bracket);
  }

  [[nodiscard]] bool acceptable(std::string_view text) const noexcept {
    return options_.invalid_utf8 == InvalidUtf8::Replace || is_valid_utf8(text);
  }
  // Printable ASCII with nothing to escape: the common case, copied as is.
  [[nodiscard]] static bool plain(std::string_view text) noexcept {
    unsigned char special = 0;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      special |= static_cast<unsigned char>((byte < 0x20) | (byte >= 0x80) | (c == '"') | (c == '\\'));
    }
    return special == 0;
  }
  // A text with something to escape or not ASCII: the rare case, out of
  // line so that the plain case inlines into the callers' per-value code.
  [[nodiscard]] bool append_escaped(std::string_view text);

  // The whole text of a writer without a sink. It grows by realloc, which
  // moves a large block by remapping its pages where std::string would
  // copy them: a card's capture document is hundreds of megabytes.
  class KeptText {
   public:
    KeptText() = default;
    KeptText(const KeptText&) = delete;
    KeptText& operator=(const KeptText&) = delete;
    ~KeptText() { std::free(data_); }

    void append(std::string_view piece) {
      if (piece.size() > capacity_ - size_) grow(piece.size());
      std::memcpy(data_ + size_, piece.data(), piece.size());
      size_ += piece.size();
    }
    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }

   private:
    void grow(std::size_t more) {
      const std::size_t capacity = std::max(size_ + more, capacity_ + capacity_ / 2);
      auto* data = static_cast<char*>(std::realloc(data_, capacity));
      if (data == nullptr) throw std::bad_alloc();
      data_ = data;
      capacity_ = capacity;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  JsonWriterOptions options_;
  std::ostream* stream_ = nullptr;
  Sink sink_;
  std::string text_;
  std::vector<Level> levels_;
  std::string scratch_;
  KeptText kept_;
};

}  // namespace tarn_io
