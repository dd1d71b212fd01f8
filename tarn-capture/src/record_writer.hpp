// Writes the records that capture_schema.hpp describes through tarn-io's
// JSON writer. Texts are checked to be UTF-8 (JSON cannot carry anything
// else without changing it) and every integer is written exactly. A text
// that cannot be written throws WriteFailure naming its JSON pointer.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "capture_schema.hpp"
#include "json_path.hpp"
#include "tarn/io/json_writer.hpp"

namespace tarn_capture::detail {

// The first failure met; an empty message stands for the sink's own
// failure, which the caller names.
struct WriteFailure {
  std::string message;
};

template <class>
inline constexpr bool kNotWritable = false;

class RecordWriter {
 public:
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  // `flush` takes each piece of text; null keeps the whole text in text().
  explicit RecordWriter(std::function<bool(std::string_view)> flush)
      : json_(std::move(flush), {.escapes = tarn_io::JsonEscapes::Short,
                                 .invalid_utf8 = tarn_io::InvalidUtf8::Fail,
                                 .piece_bytes = kFlushBytes}) {}

  // Keys are the schema's own ASCII literals and numbers.
  void key(std::string_view literal) { json_.literal_key(literal); }
  void string(std::string_view text) {
    if (text.size() > UINT32_MAX) fail("is longer than 4 GiB");
    if (!json_.string(text)) fail("is not valid UTF-8");
  }
  void number(std::uint64_t value) { json_.number(value); }
  void boolean(bool value) { json_.boolean(value); }
  void start_object() { json_.start_object(); }
  void end_object() { json_.end_object(); }
  void start_array() { json_.start_array(); }
  void end_array() { json_.end_array(); }
  // A line's end: the writer is back at the top level.
  void newline() { json_.append("\n"); }

  // A member whose value `write` produces, with the member on the path.
  template <class Write>
  requires std::invocable<Write&>
  void member(std::string_view name, Write&& write) {
    key(name);
    path_.push(name);
    write();
    path_.pop();
  }

  [[noreturn]] void fail(std::string_view what) const {
    throw WriteFailure{"the text at " + path_.pointer() + " " + std::string(what)};
  }

  JsonPath& path() noexcept { return path_; }

  void maybe_flush() {
    if (!json_.maybe_flush()) throw WriteFailure{};
  }
  void flush() {
    if (!json_.flush()) throw WriteFailure{};
  }
  // The text kept (a writer without a sink), or not yet flushed.
  [[nodiscard]] std::string& text() noexcept { return json_.text(); }

  // ---- records, as capture_schema.hpp describes them ----

  template <class T>
  void write(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      boolean(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      string(value);
    } else if constexpr (schema::IsIdentifier<T>) {
      number(value.value);
    } else if constexpr (schema::IsEnumeration<T>) {
      string(schema::Enumeration<T>::names.at(static_cast<std::size_t>(value)));
    } else if constexpr (std::is_unsigned_v<T>) {
      number(value);
    } else if constexpr (schema::IsTextMap<T>) {
      start_object();
      for (const auto& [name, text] : value) {
        path_.push(name);
        string(name);
        string(text);
        path_.pop();
      }
      end_object();
    } else if constexpr (schema::IsTileMap<T>) {
      start_object();
      for (const auto& [tile, bytes] : value) {
        key(std::to_string(tile));
        number(bytes);
      }
      end_object();
    } else if constexpr (schema::IsVectorOf<T>::value) {
      start_array();
      std::size_t index = 0;
      for (const auto& item : value) {
        path_.push(index++);
        write(item);
        path_.pop();
        if constexpr (schema::IsRecord<typename schema::IsVectorOf<T>::Element>) maybe_flush();
      }
      end_array();
    } else if constexpr (schema::IsVariant<T>) {
      using Base = typename schema::Variant<T>::Base;
      const Base& base = value;
      start_object();
      std::visit(
          [&](const auto& alternative) {
            member(schema::Variant<T>::names.at(base.index()), [&] { write(alternative); });
          },
          base);
      end_object();
    } else if constexpr (schema::IsRecord<T>) {
      start_object();
      std::apply([&](const auto&... field) { (member(field.name, [&] { write(value.*(field.member)); }), ...); },
                 schema::Record<T>::fields);
      end_object();
    } else {
      static_assert(kNotWritable<T>, "no way to write this type");
    }
  }

 private:
  tarn_io::JsonWriter json_;
  JsonPath path_;
};

}  // namespace tarn_capture::detail
