// Streaming JSON onto a std::ostream through RapidJSON's writer: the writer
// fills a small buffer that is handed to the stream whenever it grows past
// kFlushBytes, so a document of any size needs only that much memory.
#pragma once

#include "text_safety.hpp"

// SSE2 is part of x86-64: RapidJSON then scans strings for characters to
// escape sixteen bytes at a time.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace tarn_report::detail {

class JsonOut {
 public:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  explicit JsonOut(std::ostream& out) : out_(out), writer_(buffer_) {}

  // Keys are this library's own ASCII literals. Strings are made valid
  // UTF-8 first; RapidJSON escapes quotes, backslashes and control
  // characters.
  void key(std::string_view literal) {
    writer_.Key(literal.data(), static_cast<rapidjson::SizeType>(literal.size()), false);
  }
  void string(std::string_view text) {
    const auto valid = valid_utf8(text, scratch_);
    writer_.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()), true);
  }
  // A text known to be ASCII without anything to escape (a literal, a kind).
  void literal(std::string_view text) {
    writer_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), false);
  }
  void number(std::uint64_t value) { writer_.Uint64(value); }
  // A number already in JSON form (a fixed-point time).
  void raw_number(std::string_view text) { writer_.RawValue(text.data(), text.size(), rapidjson::kNumberType); }
  void null() { writer_.Null(); }
  void start_object() { writer_.StartObject(); }
  void end_object() { writer_.EndObject(); }
  void start_array() { writer_.StartArray(); }
  void end_array() { writer_.EndArray(); }

  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, std::uint64_t value) {
    key(name);
    number(value);
  }

  // Hands the buffer to the stream once it has grown large enough.
  void maybe_flush() {
    if (buffer_.GetSize() >= kFlushBytes) flush();
  }

  // Writes out the rest; true when the stream took every byte.
  [[nodiscard]] bool finish() {
    flush();
    out_.flush();
    return static_cast<bool>(out_);
  }

 private:
  void flush() {
    out_.write(buffer_.GetString(), static_cast<std::streamsize>(buffer_.GetSize()));
    buffer_.Clear();
  }

  std::ostream& out_;
  rapidjson::StringBuffer buffer_;
  rapidjson::Writer<rapidjson::StringBuffer> writer_;
  std::string scratch_;
};

}  // namespace tarn_report::detail
