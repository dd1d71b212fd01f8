// Which argument values the binary trace writes as integers: those whose
// text is a canonical decimal integer within 64 bits, which a viewer shows
// as the same text. A card's Decimal value is one from its number, without
// a text; a text the card kept as text (one beyond 32 bits, say) is one by
// canonical_integer's rule alone. Inline: every argument of every slice asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tarn/base/text.hpp"
#include "tarn/runtime/card_value.hpp"

namespace tarn_report::detail {

struct Integer {
  std::uint64_t magnitude{};
  bool negative{};
};

// The integer a text is in canonical form: "0", or digits without a leading
// zero, after a '-' for a negative one, within 64 bits (-2^63 to 2^64 - 1).
// None for any other text ("007", "+5", "-0", "0x7e000", "64x64").
[[nodiscard]] inline std::optional<Integer> canonical_integer(std::string_view text) noexcept {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  const auto magnitude = tarn::text::parse_decimal(text);
  // "-0" has no integer of its own, and below -2^63 none fits.
  if (!magnitude || (negative && (*magnitude == 0 || *magnitude > (std::uint64_t{1} << 63)))) return std::nullopt;
  return Integer{.magnitude = *magnitude, .negative = negative};
}

// The integer a metadata value's text is, by canonical_integer's rule:
// Decimal values always (their text is their number's canonical form), Hex
// and transfer values never ("0x", "=" are in their texts).
[[nodiscard]] inline std::optional<Integer> integer_value(const tarn_runtime::CardValue& value) noexcept {
  switch (value.form()) {
    case tarn_runtime::CardValueForm::Text:
      return canonical_integer(value.text());
    case tarn_runtime::CardValueForm::Decimal:
      return Integer{.magnitude = value.numbers()[0]};
    case tarn_runtime::CardValueForm::Hex:
    case tarn_runtime::CardValueForm::TransferTo:
    case tarn_runtime::CardValueForm::TransferFrom:
      break;
  }
  return std::nullopt;
}

}  // namespace tarn_report::detail
