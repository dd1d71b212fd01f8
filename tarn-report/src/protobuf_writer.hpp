// Protobuf wire-format writing for the binary trace, on libprotobuf's
// varint primitives: the sizes of fields, an Encoder that appends to a
// string (set-up packets, written rarely) and a RawWriter that writes at a
// pointer into room reserved beforehand (every slice's packets). Inline:
// the RawWriter runs a few dozen times per slice.
#pragma once

#include <google/protobuf/io/coded_stream.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text_safety.hpp"

namespace tarn_report::detail {

[[nodiscard]] inline std::size_t varint_size(std::uint64_t value) {
  return google::protobuf::io::CodedOutputStream::VarintSize64(value);
}
// Size of a field with its tag, of a varint or of `size` bytes.
[[nodiscard]] inline std::size_t field_size(std::uint32_t tag, std::uint64_t value) {
  return varint_size(tag) + varint_size(value);
}
[[nodiscard]] inline std::size_t bytes_field_size(std::uint32_t tag, std::size_t size) {
  return varint_size(tag) + varint_size(size) + size;
}

// The most bytes a field's tag and varint or length take.
inline constexpr std::size_t kFieldHeader = 5 + 10;

// Protobuf bytes appended to a string.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void varint(std::uint64_t value) {
    std::array<std::uint8_t, 10> bytes{};
    const auto* end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(value, bytes.data());
    out_.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(end - bytes.data()));
  }
  void field(std::uint32_t tag, std::uint64_t value) {
    varint(tag);
    varint(value);
  }
  void field(std::uint32_t tag, std::string_view bytes) {
    varint(tag);
    varint(bytes.size());
    out_.append(bytes);
  }

 private:
  std::string& out_;
};

// Sixteen bytes, loaded and stored as one.
struct Wide {
  std::array<std::uint64_t, 2> words;
};

// Protobuf bytes written at a pointer into room reserved beforehand.
struct RawWriter {
  std::uint8_t* at;

  void varint(std::uint64_t value) { at = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(value, at); }
  void field(std::uint32_t tag, std::uint64_t value) {
    varint(tag);
    varint(value);
  }
  void field(std::uint32_t tag, std::string_view bytes) {
    varint(tag);
    varint(bytes.size());
    raw(bytes);
  }
  void raw(std::string_view bytes) {
    const std::size_t size = bytes.size();
    const char* from = bytes.data();
    // A step's texts are mostly short: up to 32 bytes they are copied by
    // two fixed-width moves that overlap, instead of a call.
    if (size >= 16 && size <= 32) {
      store(0, load_word<Wide>(from));
      store(size - 16, load_word<Wide>(from + size - 16));
    } else if (size >= 8 && size < 16) {
      store(0, load_word<std::uint64_t>(from));
      store(size - 8, load_word<std::uint64_t>(from + size - 8));
    } else if (size >= 4 && size < 8) {
      store(0, load_word<std::uint32_t>(from));
      store(size - 4, load_word<std::uint32_t>(from + size - 4));
    } else if (size != 0) {  // an empty view may be null, which memcpy may not take
      std::memcpy(at, from, size);
    }
    at += size;
  }
  template <class Word>
  void store(std::size_t offset, const Word& word) {
    std::memcpy(at + offset, &word, sizeof(Word));
  }
  // The tag and length of a message whose body follows.
  void header(std::uint32_t tag, std::size_t size) {
    varint(tag);
    varint(size);
  }
};

}  // namespace tarn_report::detail
