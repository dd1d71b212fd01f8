// Text forms made for people: decimal numbers without padding, tile-memory
// addresses as "0x" and lower-case hexadecimal, shapes joined with "x".
// Numbers are written with std::to_chars, so building text allocates once.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>

namespace tarn::text {

// Appends `value` in decimal.
template <std::unsigned_integral T>
void append_decimal(std::string& out, T value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

template <std::unsigned_integral T>
[[nodiscard]] std::string decimal(T value) {
  std::string out;
  append_decimal(out, value);
  return out;
}

// The value of a decimal in the form append_decimal writes it ("0", or
// digits without a leading zero) that fits 64 bits; none for any other text,
// so a value read this way writes back to the same text. Inline: trace
// writers call it on every argument, and a call returning the optional
// through memory costs more than the parse.
[[nodiscard]] inline std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 20 || (text.front() == '0' && text.size() > 1)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<unsigned>(c - '0');
    if (digit > 9 || value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Appends lower-case hexadecimal without prefix or padding (0 gives "0").
void append_hex(std::string& out, std::uint64_t value);

// "0x" followed by lower-case hexadecimal without padding: 0xabc, 0x0.
[[nodiscard]] std::string hex_address(std::uint64_t value);

// Decimal dimensions joined with "x": {64, 64, 64} gives "64x64x64", {} "".
template <std::ranges::input_range Dimensions>
requires std::unsigned_integral<std::ranges::range_value_t<Dimensions>>
[[nodiscard]] std::string join_dimensions(const Dimensions& dimensions) {
  std::string out;
  bool first = true;
  for (const auto dimension : dimensions) {
    if (!first) out.push_back('x');
    first = false;
    append_decimal(out, dimension);
  }
  return out;
}

// Concatenates pieces into one string with a single allocation.
[[nodiscard]] std::string concat(std::initializer_list<std::string_view> pieces);

}  // namespace tarn::text
