// The writer's fast path: records formatted straight into a byte buffer,
// their punctuation known from the schema, with none of RecordWriter's
// bookkeeping (nesting levels, the JSON pointer, a sink per piece). It
// writes the very bytes RecordWriter writes. A text that RecordWriter would
// refuse only marks the writer failed: the caller then writes the same
// records again through RecordWriter, whose failure names the place, so
// that the paths are kept only where a message needs one.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "capture_schema.hpp"
#include "tarn/io/json_writer.hpp"
#include "tarn/io/utf8.hpp"

namespace tarn_capture::detail {

// `value` in decimal at `at`; the end of the digits. Inline, unlike
// std::to_chars: most of a capture's numbers are a few digits long and
// written one after another.
[[gnu::always_inline]] inline char* put_decimal(char* at, std::uint64_t value) noexcept {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::size_t digits = 1;
  for (std::uint64_t rest = value;; rest /= 10000, digits += 4) {
    if (rest < 10) break;
    if (rest < 100) {
      digits += 1;
      break;
    }
    if (rest < 1000) {
      digits += 2;
      break;
    }
    if (rest < 10000) {
      digits += 3;
      break;
    }
  }
  char* const end = at + digits;
  char* place = end;
  while (value >= 100) {
    place -= 2;
    std::memcpy(place, kPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(place - 2, kPairs + 2 * value, 2);
  } else {
    place[-1] = static_cast<char>('0' + value);
  }
  return end;
}

// Bytes appended at the end of one block that grows by realloc; room() gives
// a place to write at most so many bytes and added() takes what was written.
class TextBuffer {
 public:
  TextBuffer() : data_(static_cast<char*>(std::malloc(kFirstBytes))), capacity_(kFirstBytes) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { std::free(data_); }

  [[nodiscard]] char* room(std::size_t bytes) {
    if (bytes > capacity_ - size_) grow(bytes);
    return data_ + size_;
  }
  void added(const char* end) noexcept { size_ = static_cast<std::size_t>(end - data_); }

  void append(const char* bytes, std::size_t size) {
    if (size == 0) return;  // an empty text's bytes may be null, which memcpy may not take
    std::memcpy(room(size), bytes, size);
    size_ += size;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) {
    *room(1) = c;
    ++size_;
  }
  void number(std::uint64_t value) { added(put_decimal(room(20), value)); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const char* data() const noexcept { return data_; }
  [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
  void clear() noexcept { size_ = 0; }
  void truncate(std::size_t size) noexcept { size_ = std::min(size, size_); }

 private:
  static constexpr std::size_t kFirstBytes = 4096;

  void grow(std::size_t more) {
    const std::size_t capacity = std::max(size_ + more, 2 * capacity_);
    auto* data = static_cast<char*>(std::realloc(data_, capacity));
    if (data == nullptr) throw std::bad_alloc();
    data_ = data;
    capacity_ = capacity;
  }

  char* data_;
  std::size_t size_ = 0;
  std::size_t capacity_;
};

// Printable ASCII with nothing to escape, as JsonWriter copies it as it is;
// eight bytes at a time, as most texts are.
[[nodiscard]] inline bool plain_text(std::string_view text) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // Whether a byte is below 0x20, '"', '\\' or not ASCII; the tests for a
  // byte below a bound are exact as to whether there is one.
  const auto special = [](std::uint64_t word) {
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    return ((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
           (word & kHigh);
  };
  const char* at = text.data();
  const std::size_t size = text.size();
  if (size >= 8) {
    std::uint64_t found = special(tarn_io::load_word<std::uint64_t>(at + size - 8));
    for (std::size_t offset = 0; offset + 8 <= size; offset += 8) {
      found |= special(tarn_io::load_word<std::uint64_t>(at + offset));
    }
    return (found & kHigh) == 0;
  }
  unsigned char found = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    found |= static_cast<unsigned char>((byte < 0x20) | (byte >= 0x80) | (c == '"') | (c == '\\'));
  }
  return found == 0;
}

// `text` quoted as RecordWriter::string writes it; false, with nothing
// written, where RecordWriter fails (too long, or not UTF-8).
[[nodiscard]] inline bool put_string(TextBuffer& out, std::string_view text) {
  if (plain_text(text)) {
    if (text.size() > UINT32_MAX) return false;
    char* at = out.room(text.size() + 2);
    *at++ = '"';
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
    out.added(at);
    return true;
  }
  if (text.size() > UINT32_MAX || !tarn_io::is_valid_utf8(text)) return false;
  std::string escaped;
  tarn_io::append_json_quoted(escaped, text, tarn_io::JsonEscapes::Short);
  out.append(escaped);
  return true;
}

// `separator` ('{' or ',') and "name": for a key of the schema's own.
[[gnu::always_inline]] inline void put_key(TextBuffer& out, char separator, std::string_view name) {
  char* at = out.room(name.size() + 4);
  *at++ = separator;
  *at++ = '"';
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  *at++ = '"';
  *at++ = ':';
  out.added(at);
}

template <class>
inline constexpr bool kNotDirect = false;

// RecordWriter::write without a path: the same cases, in the same order.
class DirectWriter {
 public:
  explicit DirectWriter(TextBuffer& out) noexcept : out_(&out) {}

  // Whether a text could not be written since the writer was made.
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] TextBuffer& out() noexcept { return *out_; }
  void fail() noexcept { failed_ = true; }

  void string(std::string_view text) {
    if (!put_string(*out_, text)) fail();
  }

  template <class T>
  void write(const T& value) {
    TextBuffer& out = *out_;
    if constexpr (std::is_same_v<T, bool>) {
      out.append(value ? std::string_view("true") : std::string_view("false"));
    } else if constexpr (std::is_same_v<T, std::string>) {
      string(value);
    } else if constexpr (schema::IsIdentifier<T>) {
      out.number(value.value);
    } else if constexpr (schema::IsEnumeration<T>) {
      string(schema::Enumeration<T>::names.at(static_cast<std::size_t>(value)));
    } else if constexpr (std::is_unsigned_v<T>) {
      out.number(value);
    } else if constexpr (schema::IsTextMap<T>) {
      char separator = '{';
      for (const auto& [name, text] : value) {
        out.push_back(separator);
        separator = ',';
        string(name);
        out.push_back(':');
        string(text);
      }
      close(separator, '}');
    } else if constexpr (schema::IsTileMap<T>) {
      char separator = '{';
      for (const auto& [tile, bytes] : value) {
        char* at = out.room(24);
        *at++ = separator;
        *at++ = '"';
        at = std::to_chars(at, at + 5, tile).ptr;
        *at++ = '"';
        *at++ = ':';
        out.added(at);
        out.number(bytes);
        separator = ',';
      }
      close(separator, '}');
    } else if constexpr (schema::IsVectorOf<T>::value) {
      char separator = '[';
      for (const auto& item : value) {
        out.push_back(separator);
        separator = ',';
        write(item);
      }
      close(separator, ']');
    } else if constexpr (schema::IsVariant<T>) {
      using Base = typename schema::Variant<T>::Base;
      const Base& base = value;
      std::visit(
          [&](const auto& alternative) {
            put_key(out, '{', schema::Variant<T>::names.at(base.index()));
            write(alternative);
          },
          base);
      out.push_back('}');
    } else if constexpr (schema::IsRecord<T>) {
      constexpr auto& kFields = schema::Record<T>::fields;
      constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(kFields)>>;
      if constexpr (kCount == 0) {
        out.append(std::string_view("{}"));
      } else {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          ((put_key(out, I == 0 ? '{' : ',', std::get<I>(kFields).name), write(value.*(std::get<I>(kFields).member))),
           ...);
        }
        (std::make_index_sequence<kCount>{});
        out.push_back('}');
      }
    } else {
      static_assert(kNotDirect<T>, "no way to write this type");
    }
  }

 private:
  // The end of an object or array whose separator is still `separator`: an
  // empty one when it never took a value.
  void close(char separator, char bracket) {
    if (separator != ',') out_->push_back(separator);
    out_->push_back(bracket);
  }

  TextBuffer* out_;
  bool failed_ = false;
};

}  // namespace tarn_capture::detail
