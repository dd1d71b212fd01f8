#include "tarn/io/json_writer.hpp"

namespace tarn_io {

// The constructors, the destructor and flush() run once a writer or once a
// piece, so they are out of line: kept out of the callers' per-value code,
// which the compiler then inlines whole.
JsonWriter::JsonWriter(std::ostream& out, JsonWriterOptions options) : options_(options), stream_(&out) { reserve(); }

JsonWriter::JsonWriter(Sink sink, JsonWriterOptions options) : options_(options), sink_(std::move(sink)) { reserve(); }

JsonWriter::~JsonWriter() = default;

void JsonWriter::reserve() {
  text_.reserve(options_.piece_bytes + options_.piece_bytes / 4);
  levels_.reserve(16);
}

bool JsonWriter::flush() {
  bool taken = true;
  if (stream_ != nullptr) {
    stream_->write(text_.data(), static_cast<std::streamsize>(text_.size()));
  } else if (sink_) {
    taken = sink_(text_);
  } else {
    kept_.append(text_);
  }
  text_.clear();
  return taken;
}

bool JsonWriter::finish() {
  if (!flush()) return false;
  if (stream_ == nullptr) return true;
  stream_->flush();
  return static_cast<bool>(*stream_);
}

bool JsonWriter::append_escaped(std::string_view text) {
  if (options_.invalid_utf8 == InvalidUtf8::Fail) {
    if (!is_valid_utf8(text)) return false;
  } else {
    text = valid_utf8(text, scratch_);
  }
  append_json_quoted(text_, text, options_.escapes);
  return true;
}

void append_json_quoted(std::string& out, std::string_view text, JsonEscapes escapes) {
  // The two-character forms of the Short style, by control character.
  constexpr std::string_view kShort = "uuuuuuuubtnufruuuuuuuuuuuuuuuuuu";
  const bool short_forms = escapes == JsonEscapes::Short;
  const std::string_view hex = short_forms ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte >= 0x20) {
      out.push_back(c);
    } else if (short_forms && kShort[byte] != 'u') {
      out.push_back('\\');
      out.push_back(kShort[byte]);
    } else {
      out.append("\\u00");
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  out.push_back('"');
}

}  // namespace tarn_io
