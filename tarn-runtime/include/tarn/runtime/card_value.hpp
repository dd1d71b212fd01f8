// The text of a profile step's metadata value, stated once: the number
// forms a value takes (a decimal, "0x" hexadecimal, a transfer to or from a
// peer tile), how each is written, and how a text is read back into one.
// The step builders write their values with these writers, and the compact
// card holds a value as numbers exactly where card_numbers_of reads its
// text back, so the numbers are written out on demand to the very text.
//
//   const CardNumbers held = card_numbers_of("tensor=1,destination_tile=2,bytes=3");
//   // held.form == CardValueForm::TransferTo, held.numbers == {1, 2, 3}
//   std::string text = CardValue(held.form, held.numbers).str();  // the same text
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/base/text.hpp"

namespace tarn_runtime {

// How a metadata value's text is made from the numbers the card holds.
enum class CardValueForm : std::uint8_t {
  Text,          // a text of the card's table
  Decimal,       // "123"
  Hex,           // "0x1f"
  TransferTo,    // "tensor=1,destination_tile=2,bytes=3"
  TransferFrom,  // "tensor=1,source_tile=2,bytes=3"
};

// Numbers a value of this form holds (a text, its number in the table).
[[nodiscard]] constexpr std::uint32_t card_value_words(CardValueForm form) noexcept {
  return form == CardValueForm::TransferTo || form == CardValueForm::TransferFrom ? 3 : 1;
}

// The pieces of the text forms.
namespace card_value_text {
inline constexpr std::string_view kHexPrefix = "0x";
inline constexpr std::string_view kTensor = "tensor=";
inline constexpr std::string_view kDestinationTile = "destination_tile";
inline constexpr std::string_view kSourceTile = "source_tile";
inline constexpr std::string_view kBytes = ",bytes=";

// "0x" and lower-case hexadecimal without padding.
inline void append_hex(std::string& out, std::uint64_t value) {
  out.append(kHexPrefix);
  tarn::text::append_hex(out, value);
}

// "tensor=T,<peer_name>=P,bytes=B".
inline void append_transfer(std::string& out, std::uint64_t tensor, std::string_view peer_name, std::uint64_t peer,
                            std::uint64_t bytes) {
  out.append(kTensor);
  tarn::text::append_decimal(out, tensor);
  out.push_back(',');
  out.append(peer_name);
  out.push_back('=');
  tarn::text::append_decimal(out, peer);
  out.append(kBytes);
  tarn::text::append_decimal(out, bytes);
}
}  // namespace card_value_text

// One metadata value: a text of the card, or numbers that are written out
// on demand to exactly the text the per-tile records carry. A number is
// held only when its canonical text (no sign, no leading zero) fits 32 bits,
// so the text round-trips.
class CardValue {
 public:
  CardValue() = default;
  explicit CardValue(std::string_view text) noexcept : text_(text) {}
  CardValue(CardValueForm form, std::array<std::uint32_t, 3> numbers) noexcept : form_(form), numbers_(numbers) {}

  [[nodiscard]] CardValueForm form() const noexcept { return form_; }
  [[nodiscard]] std::string_view text() const noexcept { return text_; }  // of a Text value
  [[nodiscard]] const std::array<std::uint32_t, 3>& numbers() const noexcept { return numbers_; }

  void append_to(std::string& out) const;
  [[nodiscard]] std::string str() const;

  friend bool operator==(const CardValue&, const CardValue&) = default;

 private:
  CardValueForm form_{CardValueForm::Text};
  std::string_view text_;
  std::array<std::uint32_t, 3> numbers_{};
};

// A text read as numbers: the number form that writes exactly `text`, or
// form Text (and no numbers) where none does.
struct CardNumbers {
  CardValueForm form{CardValueForm::Text};
  std::array<std::uint32_t, 3> numbers{};
};

namespace card_value_detail {

// A canonical decimal ("0", or no leading zero) that fits 32 bits.
[[nodiscard]] inline std::optional<std::uint32_t> canonical_decimal(std::string_view text) {
  const auto value = tarn::text::parse_decimal(text);
  if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Lower-case hexadecimal without padding that fits 32 bits.
[[nodiscard]] inline std::optional<std::uint32_t> canonical_hex(std::string_view text) {
  if (text.empty() || text.size() > 8 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value << 4 | digit;
  }
  return value;
}

// Splits `text` at `separator` into a canonical decimal and what follows.
[[nodiscard]] inline std::optional<std::uint32_t> decimal_before(std::string_view& text, std::string_view separator) {
  const std::size_t at = separator.empty() ? text.size() : text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const auto value = canonical_decimal(text.substr(0, at));
  text.remove_prefix(std::min(text.size(), at + separator.size()));
  return value;
}

// "tensor=T,destination_tile=P,bytes=B" (or source_tile) with canonical numbers.
[[nodiscard]] inline std::optional<CardNumbers> transfer_of(std::string_view text) {
  using namespace card_value_text;
  if (!text.starts_with(kTensor)) return std::nullopt;
  text.remove_prefix(kTensor.size());
  const auto tensor = decimal_before(text, ",");
  if (!tensor) return std::nullopt;
  CardValueForm form;
  if (text.starts_with(kDestinationTile) && text.substr(kDestinationTile.size()).starts_with('=')) {
    form = CardValueForm::TransferTo;
    text.remove_prefix(kDestinationTile.size() + 1);
  } else if (text.starts_with(kSourceTile) && text.substr(kSourceTile.size()).starts_with('=')) {
    form = CardValueForm::TransferFrom;
    text.remove_prefix(kSourceTile.size() + 1);
  } else {
    return std::nullopt;
  }
  const auto peer = decimal_before(text, kBytes);
  if (!peer) return std::nullopt;
  const auto bytes = canonical_decimal(text);
  if (!bytes) return std::nullopt;
  return CardNumbers{form, {*tensor, *peer, *bytes}};
}

}  // namespace card_value_detail

// The one rule for which values the card holds as numbers: any text that
// one of the number forms writes back exactly. Inline: the card reads every
// metadata value of a capture through it.
[[nodiscard]] inline CardNumbers card_numbers_of(std::string_view text) {
  using namespace card_value_detail;
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    if (const auto decimal = canonical_decimal(text)) return {CardValueForm::Decimal, {*decimal, 0, 0}};
    if (text.starts_with(card_value_text::kHexPrefix)) {
      if (const auto hex = canonical_hex(text.substr(card_value_text::kHexPrefix.size()))) {
        return {CardValueForm::Hex, {*hex, 0, 0}};
      }
    }
  } else if (text.starts_with(card_value_text::kTensor)) {
    if (const auto transfer = transfer_of(text)) return *transfer;
  }
  return {};
}

}  // namespace tarn_runtime
