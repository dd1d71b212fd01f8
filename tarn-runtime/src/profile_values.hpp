// The names and values of profile step metadata as the step builders hand
// them to a sink, before any text is made: a name in pieces, a value as a
// number, an address, a shape, a transfer or a text; and their plain text
// (the number forms written as tarn/runtime/card_value.hpp states them).
// Private to the runtime's sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tarn/base/text.hpp"
#include "tarn/runtime/card_value.hpp"

namespace tarn_runtime::detail {

inline constexpr std::uint64_t kNoNumber = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint32_t kNotKnown = std::numeric_limits<std::uint32_t>::max();

// A metadata name: a fixed text, or head, a decimal number and tail
// ("input_" 0 "_tensor"), or head and tail ("next_" key).
struct Name {
  std::string_view head;
  std::uint64_t number{kNoNumber};
  std::string_view tail;
  std::uint32_t known{kNotKnown};
};

inline void append_name(std::string& out, const Name& name) {
  out.append(name.head);
  if (name.number != kNoNumber) tarn::text::append_decimal(out, name.number);
  out.append(name.tail);
}

struct Hex {
  std::uint64_t value;
};
struct Dimensions {
  std::span<const std::size_t> values;
};
// "tensor={},<peer_name>={},bytes={}"
struct TransferText {
  std::size_t tensor;
  std::string_view peer_name;
  std::uint16_t peer;
  std::uint32_t bytes;
};
using Value = std::variant<std::string_view, bool, std::uint64_t, Hex, Dimensions, TransferText>;

// The plain text form of a value: numbers in decimal, addresses as "0x" and
// lower-case hexadecimal, shapes joined with "x", booleans as words.
inline void append_value(std::string& out, const Value& value) {
  switch (value.index()) {
    case 0:
      out.append(std::get<0>(value));
      return;
    case 1:
      out.append(std::get<1>(value) ? "true" : "false");
      return;
    case 2:
      tarn::text::append_decimal(out, std::get<2>(value));
      return;
    case 3:
      card_value_text::append_hex(out, std::get<3>(value).value);
      return;
    case 4: {
      bool first = true;
      for (const std::size_t dimension : std::get<4>(value).values) {
        if (!first) out.push_back('x');
        first = false;
        tarn::text::append_decimal(out, dimension);
      }
      return;
    }
    default: {
      const auto& transfer = std::get<5>(value);
      card_value_text::append_transfer(out, transfer.tensor, transfer.peer_name, transfer.peer, transfer.bytes);
      return;
    }
  }
}

}  // namespace tarn_runtime::detail
