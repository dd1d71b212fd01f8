// Reads the records that capture_schema.hpp describes from simdjson's
// On-Demand values, in one forward pass: no tree is built. Keys may come
// in any order; unknown, duplicate and missing keys are errors, as are
// integers out of their field's width. A failure throws ReadFailure with
// "{JSON pointer}: expected {what}, found {what}", to which the caller
// puts the file (and the line) in front.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_schema.hpp"
#include "json_path.hpp"
#include "recent_lengths.hpp"
#include "tarn/base/error.hpp"

namespace tarn_capture::detail {

namespace od = simdjson::ondemand;

// The first failure met; only that one is ever reported.
struct ReadFailure {
  std::string message;  // from the JSON pointer on
  tarn::ErrorKind kind = tarn::ErrorKind::InvalidInput;
};

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

template <class>
inline constexpr bool kNotReadable = false;

class RecordReader {
 public:
  // `begin` is the start of the text being read, for byte positions in
  // messages about the JSON itself.
  explicit RecordReader(const char* begin = nullptr) : begin_(begin) {}
  void set_begin(const char* begin) noexcept { begin_ = begin; }
  // What a failure at the top names: "the document", "the line".
  void set_root(std::string_view root) noexcept { root_ = root; }

  [[noreturn]] void fail(std::string_view expected, std::string_view found,
                         tarn::ErrorKind kind = tarn::ErrorKind::InvalidInput) const {
    const std::string pointer = path_.pointer();
    std::string message = pointer.empty() ? std::string(root_) : pointer;
    message += ": expected ";
    message += expected;
    message += ", found ";
    message += found;
    throw ReadFailure{std::move(message), kind};
  }

  // A failure of the JSON text itself (not of the records it holds).
  [[noreturn]] void fail_syntax(simdjson::error_code error, const char* where) const {
    if (error == simdjson::MEMALLOC) throw std::bad_alloc();  // the machine's fault, not the text's
    std::string found = simdjson::error_message(error);
    if (where != nullptr && begin_ != nullptr && where >= begin_) {
      found += " at byte " + std::to_string(where - begin_);
    }
    fail("well-formed JSON", found);
  }

  // What a value that is not of the expected type holds, for messages.
  [[noreturn]] void fail_value(od::value& value, std::string_view expected, simdjson::error_code error) {
    od::json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS) fail_syntax(error, location(value));
    switch (type) {
      case od::json_type::array:
        fail(expected, "an array");
      case od::json_type::object:
        fail(expected, "an object");
      case od::json_type::null:
        fail(expected, "null");
      case od::json_type::number:
      case od::json_type::string:
      case od::json_type::boolean:
        break;
    }
    if (error != simdjson::INCORRECT_TYPE && error != simdjson::NUMBER_OUT_OF_RANGE &&
        error != simdjson::NUMBER_ERROR) {
      fail_syntax(error, location(value));
    }
    fail(expected, printable(token(value)));
  }

  static std::string_view token(od::value& value) {
    std::string_view text = value.raw_json_token();
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t')) {
      text.remove_suffix(1);
    }
    return text;
  }

  static const char* location(od::value& value) {
    const char* where = nullptr;
    if (value.current_location().get(where) != simdjson::SUCCESS) return nullptr;
    return where;
  }

  // ---- scalars ----

  std::uint64_t unsigned_integer(od::value value, std::string_view expected, std::uint64_t max) {
    std::uint64_t number = 0;
    if (const auto error = value.get_uint64().get(number); error != simdjson::SUCCESS) {
      fail_value(value, expected, error);
    }
    if (number > max) fail(expected, printable(token(value)));
    return number;
  }

  template <class T>
  T unsigned_number(od::value value) {
    static_assert(std::is_unsigned_v<T> && sizeof(T) <= 8);
    constexpr std::string_view kNames[] = {
        "an unsigned 8-bit integer", "an unsigned 16-bit integer", "", "an unsigned 32-bit integer", "", "", "",
        "an unsigned 64-bit integer"};
    return static_cast<T>(unsigned_integer(value, kNames[sizeof(T) - 1], std::numeric_limits<T>::max()));
  }
  std::uint64_t u64(od::value value) { return unsigned_number<std::uint64_t>(value); }

  bool boolean(od::value value) {
    bool flag = false;
    if (const auto error = value.get_bool().get(flag); error != simdjson::SUCCESS) {
      fail_value(value, "true or false", error);
    }
    return flag;
  }

  std::string_view string_view(od::value value) {
    std::string_view text;
    if (const auto error = value.get_string().get(text); error != simdjson::SUCCESS) {
      fail_value(value, "a string", error);
    }
    return text;
  }
  // A string's text, valid while the text read is.
  std::string_view text(od::value value) {
    // Most texts hold no escapes: taken straight from the text they skip
    // the parser's unescaping into its own buffer first. The parser has
    // checked the whole text's UTF-8 and that no string holds a control
    // character before any value is read.
    const std::string_view text = token(value);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"' && text.find('\\') == std::string_view::npos) {
      od::raw_json_string raw;
      if (value.get_raw_json_string().get(raw) == simdjson::SUCCESS) return text.substr(1, text.size() - 2);
    }
    return string_view(value);
  }

  template <std::size_t N>
  std::size_t enumeration(od::value value, const Keys<N>& names) {
    const std::string_view text = string_view(value);
    for (std::size_t i = 0; i < N; ++i) {
      if (text == names[i]) return i;
    }
    std::string expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) expected += ", ";
      expected += '"';
      expected += names[i];
      expected += '"';
    }
    fail(expected, "\"" + printable(text) + "\"");
  }

  // ---- composites ----

  template <class Each>
  void array(od::value value, Each&& each) {
    od::array elements;
    if (const auto error = value.get_array().get(elements); error != simdjson::SUCCESS) {
      fail_value(value, "an array", error);
    }
    std::size_t index = 0;
    for (auto element : elements) {
      od::value item;
      if (const auto error = std::move(element).get(item); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      path_.push(index);
      each(item);
      path_.pop();
      ++index;
    }
  }

  // A list read into `out` element by element, each read over the element
  // already there, so that a list read again and again keeps its elements'
  // memory; `out` ends as long as the array. Lists of scalars are counted
  // first; counting a list of records would walk their content twice, so
  // one starts from the longest of the last few lists of its kind (a
  // compute phase's commands are about as many as the last ones').
  template <class T>
  void list_into(od::value value, std::vector<T>& out) {
    od::array elements;
    if (const auto error = value.get_array().get(elements); error != simdjson::SUCCESS) {
      fail_value(value, "an array", error);
    }
    if constexpr (std::is_arithmetic_v<T> || schema::IsIdentifier<T>) {
      if (std::size_t count = 0; elements.count_elements().get(count) == simdjson::SUCCESS && count > out.size()) {
        out.reserve(count);
      }
    } else if (const std::size_t hint = recent_lengths<T>().longest(); out.capacity() < hint) {
      out.reserve(hint);
    }
    std::size_t index = 0;
    for (auto element : elements) {
      od::value item;
      if (const auto error = std::move(element).get(item); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      path_.push(index);
      if (index == out.size()) out.emplace_back();
      read(item, out[index]);
      path_.pop();
      ++index;
    }
    out.resize(index);
    if constexpr (!std::is_arithmetic_v<T> && !schema::IsIdentifier<T>) recent_lengths<T>().add(index);
  }

  // An object of fields: `field(k, value)` for the key keys[k].
  template <std::size_t N, class Field>
  void object(od::value value, const Keys<N>& keys, Field&& field) {
    od::object members;
    if (const auto error = value.get_object().get(members); error != simdjson::SUCCESS) {
      fail_value(value, "an object", error);
    }
    fields(members, keys, field);
  }

  template <std::size_t N, class Field>
  void fields(od::object& members, const Keys<N>& keys, Field&& field) {
    static_assert(N <= 32);
    std::uint32_t seen = 0;
    std::size_t next = 0;  // keys usually come in the writer's order: try that one first
    for (auto member : members) {
      od::field entry;
      if (const auto error = std::move(member).get(entry); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      const std::size_t k = match(entry, keys, "keys", next);
      next = k + 1 == N ? 0 : k + 1;
      path_.push(keys[k]);
      if ((seen & (1u << k)) != 0) fail("each key once", "\"" + std::string(keys[k]) + "\" a second time");
      seen |= 1u << k;
      field(k, entry.value());
      path_.pop();
    }
    constexpr std::uint32_t all = N == 32 ? ~0u : (1u << N) - 1;
    if (seen != all) {
      const auto missing = static_cast<std::size_t>(std::countr_zero(~seen & all));
      fail("the key \"" + std::string(keys[missing]) + "\"", "an object without it");
    }
  }

  // The index of the entry's key in `keys`, tried from keys[first] on; an
  // unknown key fails.
  template <std::size_t N>
  std::size_t match(od::field& entry, const Keys<N>& keys, std::string_view what = "keys", std::size_t first = 0) {
    // Most keys are written without escapes: compare the raw text first.
    const char* raw = entry.key().raw();
    for (std::size_t tried = 0, i = first; tried < N; ++tried, i = i + 1 == N ? 0 : i + 1) {
      const auto& key = keys[i];
      if (std::memcmp(raw, key.data(), key.size()) == 0 && raw[key.size()] == '"') return i;
    }
    std::string_view key;
    if (const auto error = entry.unescaped_key().get(key); error != simdjson::SUCCESS) fail_syntax(error, raw);
    for (std::size_t i = 0; i < N; ++i) {
      if (key == keys[i]) return i;
    }
    std::string expected = N == 0 ? "an empty object" : N == 1 ? "the key " : "one of the " + std::string(what) + " ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) expected += ", ";
      expected += '"';
      expected += keys[i];
      expected += '"';
    }
    fail(expected, "\"" + printable(key) + "\"");
  }

  // A tagged union: an object with one key, the variant's name.
  template <std::size_t N, class Each>
  void tagged(od::value value, const Keys<N>& names, Each&& variant, std::string_view what = "variants") {
    od::object members;
    if (const auto error = value.get_object().get(members); error != simdjson::SUCCESS) {
      fail_value(value, "an object with one key, the variant's name", error);
    }
    bool first = true;
    for (auto member : members) {
      od::field entry;
      if (const auto error = std::move(member).get(entry); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      if (!first) {
        std::string_view key;
        if (entry.unescaped_key().get(key) != simdjson::SUCCESS) key = "?";
        fail("an object with one key, the variant's name", "a second key \"" + printable(key) + "\"");
      }
      first = false;
      const std::size_t k = match(entry, names, what);
      path_.push(names[k]);
      variant(k, entry.value());
      path_.pop();
    }
    if (first) fail("an object with one key, the variant's name", "an empty object");
  }

  // ---- records, as capture_schema.hpp describes them ----

  template <class T>
  void read(od::value value, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
      out = boolean(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out.assign(text(value));
    } else if constexpr (schema::IsIdentifier<T>) {
      out.value = unsigned_number<std::size_t>(value);
    } else if constexpr (schema::IsEnumeration<T>) {
      out = static_cast<T>(enumeration(value, schema::Enumeration<T>::names));
    } else if constexpr (std::is_unsigned_v<T>) {
      out = unsigned_number<T>(value);
    } else if constexpr (schema::IsTextMap<T>) {
      text_map(value, out);
    } else if constexpr (schema::IsTileMap<T>) {
      tile_map(value, out);
    } else if constexpr (schema::IsVectorOf<T>::value) {
      list_into(value, out);
    } else if constexpr (schema::IsVariant<T>) {
      using Base = typename schema::Variant<T>::Base;
      tagged(value, schema::Variant<T>::names, [&](std::size_t k, od::value fields) {
        read_alternative(k, fields, static_cast<Base&>(out), std::make_index_sequence<std::variant_size_v<Base>>{});
      });
    } else if constexpr (schema::IsRecord<T>) {
      static constexpr auto kKeys = schema::field_names<T>();
      object(value, kKeys,
             [&](std::size_t k, od::value v) { read_field(k, v, out, std::make_index_sequence<kKeys.size()>{}); });
    } else {
      static_assert(kNotReadable<T>, "no way to read this type");
    }
  }

  JsonPath& path() noexcept { return path_; }

 private:
  template <class T, std::size_t... I>
  void read_field(std::size_t k, od::value v, T& out, std::index_sequence<I...>) {
    static_cast<void>(v);  // records without fields
    static_cast<void>(out);
    static_cast<void>(
        ((k == I ? (read(v, out.*(std::get<I>(schema::Record<T>::fields).member)), true) : false) || ...));
  }

  template <class Base, std::size_t... I>
  void read_alternative(std::size_t k, od::value v, Base& out, std::index_sequence<I...>) {
    static_cast<void>(
        ((k == I ? (read(v, out.index() == I ? std::get<I>(out) : out.template emplace<I>()), true) : false) || ...));
  }

  // An object read as a map: `entry(key, value)` for each member, with the
  // key on the path; a key met twice fails.
  template <class Map, class Entry>
  void map_into(od::value value, Map& out, std::string_view expected, Entry&& entry) {
    out.clear();
    od::object members;
    if (const auto error = value.get_object().get(members); error != simdjson::SUCCESS) {
      fail_value(value, expected, error);
    }
    for (auto member : members) {
      od::field field;
      if (const auto error = std::move(member).get(field); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      std::string_view key;
      if (const auto error = field.unescaped_key().get(key); error != simdjson::SUCCESS) fail_syntax(error, nullptr);
      path_.push(key);
      const auto size = out.size();
      entry(key, field.value());
      if (out.size() == size) fail("each key once", "\"" + printable(key) + "\" a second time");
      path_.pop();
    }
  }

  void text_map(od::value value, std::map<std::string, std::string>& out) {
    map_into(value, out, "an object of texts", [&](std::string_view key, od::value text) {
      out.emplace_hint(out.end(), std::string(key), std::string(this->text(text)));
    });
  }

  void tile_map(od::value value, std::map<std::uint16_t, std::uint32_t>& out) {
    map_into(value, out, "an object from tile numbers to bytes", [&](std::string_view key, od::value bytes) {
      // Decimal without sign or leading zeros, so that one tile has one key.
      std::uint32_t tile = 0;
      bool ok = !key.empty() && key.size() <= 5 && (key.size() == 1 || key[0] != '0');
      for (const char c : key) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        tile = tile * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (!ok || tile > UINT16_MAX) fail("a tile number from 0 to 65535 as the key", "\"" + printable(key) + "\"");
      out.emplace_hint(out.end(), static_cast<std::uint16_t>(tile), unsigned_number<std::uint32_t>(bytes));
    });
  }

  // One slot per kind of record, numbered as they are first met by this
  // reader's code.
  template <class T>
  RecentLengths& recent_lengths() {
    static const std::size_t slot = next_slot_++;
    if (slot >= last_lengths_.size()) last_lengths_.resize(slot + 1);
    return last_lengths_[slot];
  }
  static inline std::atomic<std::size_t> next_slot_{0};

  const char* begin_;
  std::vector<RecentLengths> last_lengths_;
  std::string_view root_ = "the document";
  JsonPath path_;
};

}  // namespace tarn_capture::detail
